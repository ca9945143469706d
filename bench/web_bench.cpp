/* GET /api/version on the device's web server against nginx serving the same body on the same
 * machine: requests per second with wrk (a few seconds each, one thread, 8 connections), the
 * ratio, and the 99th percentile latency of both. */
#include <cstdio>
#include <string>

#include "web_bench_support.h"

int main() {
    if(!web_bench::tools_present("web")) return 1;
    web_bench::Servers servers;
    int status = 0;
    if(servers.device_port == 0) {
        printf("web: the device did not start its web server\n");
        status = 1;
    } else {
        web_bench::Figures d = web_bench::run_wrk(servers.device_port, 8, 3);
        web_bench::Figures n = web_bench::run_wrk(servers.nginx_port, 8, 3);
        printf("web: GET /api/version  device %.0f req/s (p99 %s)  nginx %.0f req/s (p99 %s)  ratio %.3f\n", d.rps,
            d.p99.c_str(), n.rps, n.p99.c_str(), n.rps > 0 ? d.rps / n.rps : 0.0);
        if(d.rps <= 0 || n.rps <= 0) status = 1;
    }
    if(!servers.finish()) status = 1;
    return status;
}
