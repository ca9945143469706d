/* GET /api/version on the device's web server against nginx (one worker, the same body) under
 * wrk with 1 and with 16 connections: 3 rounds of each, device and nginx in turn so that a change
 * of the machine's load touches both, then the medians, the spread (lowest to highest) and the
 * ratio of the medians. Goals: the device gives at least half of nginx's rate with one
 * connection and 0.8 of it with 16. */
#include <algorithm>
#include <cstdio>
#include <vector>

#include "web_bench_support.h"

namespace {

constexpr int kRounds = 3;
constexpr int kSeconds = 3;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    if(!web_bench::tools_present("web_rounds")) return 1;
    web_bench::Servers servers;
    if(servers.device_port == 0) {
        printf("web_rounds: the device did not start its web server\n");
        servers.finish();
        return 1;
    }
    int status = 0;
    for(int conns : {1, 16}) {
        std::vector<double> device, nginx;
        for(int round = 0; round < kRounds; round++) {
            device.push_back(web_bench::run_wrk(servers.device_port, conns, kSeconds).rps);
            nginx.push_back(web_bench::run_wrk(servers.nginx_port, conns, kSeconds).rps);
        }
        double d = median(device), n = median(nginx);
        double goal = conns == 1 ? 0.5 : 0.8;
        printf("web_rounds: -c %-2d device %.0f req/s (%.0f-%.0f)  nginx %.0f req/s (%.0f-%.0f)  ratio %.3f (goal %.1f)\n",
            conns, d, *std::min_element(device.begin(), device.end()), *std::max_element(device.begin(), device.end()), n,
            *std::min_element(nginx.begin(), nginx.end()), *std::max_element(nginx.begin(), nginx.end()),
            n > 0 ? d / n : 0.0, goal);
        if(d <= 0 || n <= 0) status = 1;
    }
    if(!servers.finish()) status = 1;
    return status;
}
