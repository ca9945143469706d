/* GET /api/version on the device's web server against nginx serving the same body on the same
 * machine: requests per second with wrk (a few seconds each, one thread, 8 connections), the
 * ratio, and the 99th percentile latency of both; then the device's figures again while a status
 * stream client that switched the stream on reads nothing (past its first unanswered PING), with
 * the updates its queue lost. */
#include <cstdio>
#include <string>

#include "bench_rounds.h"
#include "web_bench_support.h"

namespace {

/* A status stream client on the local host, switched on and never read again. -1 when the
 * upgrade failed. */
int silent_stream_client(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int window = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    const std::string upgrade = "GET /api/status/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    std::string head;
    char ch = 0;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
              send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) == (ssize_t)upgrade.size();
    while(ok && head.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1) head += ch;
    // A masked text frame with a zero mask: the payload stands as it is.
    const std::string enable = std::string("\x81\x8f\0\0\0\0", 6) + "{\"enable\":true}";
    if(!ok || head.rfind("HTTP/1.1 101", 0) != 0 ||
        send(fd, enable.data(), enable.size(), MSG_NOSIGNAL) != (ssize_t)enable.size()) {
        close(fd);
        return -1;
    }
    return fd;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

} // namespace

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
        int stream = silent_stream_client(servers.device_port);
        if(stream < 0) {
            printf("web: the status stream did not open\n");
            status = 1;
        } else {
            size_t log_from = web_bench::read_file(servers.dir + "/console.txt").size();
            // The heartbeat PINGs after 10 s; the client answers none.
            std::this_thread::sleep_for(std::chrono::seconds(bench_size(12, 0)));
            web_bench::Figures s = web_bench::run_wrk(servers.device_port, 8, bench_size(3, 1));
            std::string log = web_bench::read_file(servers.dir + "/console.txt");
            printf("web: GET /api/version  with a status stream client that reads nothing  device %.0f req/s (p99 %s)  "
                   "queue overflows %d\n",
                s.rps, s.p99.c_str(), count_of(log.substr(log_from < log.size() ? log_from : log.size()), "Queue overflow"));
            close(stream);
            if(s.rps <= 0) status = 1;
        }
    }
    if(!servers.finish()) status = 1;
    return status;
}
