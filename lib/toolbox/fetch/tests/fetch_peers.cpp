/*
 * Runs the servers that the download tests talk to, all on the loopback address with ports picked
 * by the kernel. One kind is a Python child process that tells its port through a pipe; the other
 * is a thread in the test process that accepts one connection at a time and plays the same steps
 * to each. Constructors return once connections can be made and throw when the setup fails.
 * Destructors wait for the process or thread to end. The thread shares its stop flag and the
 * recorded requests with the test under one mutex.
 */
#include "fetch_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fetch_test {

namespace {

// The port is left 0 in the address, so the kernel picks a free one and getsockname tells which.
// Clients can connect as soon as this returns; they queue until accepted.
int listen_local(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

std::string local_url(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

} // namespace

/* Python's own file server, over TLS when given a certificate; it prints the port it took. */
constexpr const char* kServer = R"(
import functools, http.server, ssl, sys
folder, cert, key = sys.argv[1:4]
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("Serving HTTP on 127.0.0.1 port %d" % server.server_address[1], flush=True)
server.serve_forever()
)";

HttpServer::HttpServer(const std::string& folder, const std::string& cert, const std::string& key) {
    int out[2];
    if(pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if(pid_ == 0) {
        // The copy on stdout survives the exec, while both original pipe ends close on it.
        dup2(out[1], STDOUT_FILENO);
        execl("/usr/bin/python3", "python3", "-c", kServer, folder.c_str(), cert.c_str(), key.c_str(), (char*)nullptr);
        _exit(127);
    }
    // Without this close the parent would hold a write end itself, and the read below would not
    // see the end of the pipe if Python died.
    close(out[1]);
    std::string text;
    char c;
    while(port_ == 0 && read(out[0], &c, 1) == 1) {
        text.push_back(c);
        unsigned port = 0;
        if(c == '\n' && sscanf(text.c_str(), "Serving HTTP on %*s port %u", &port) == 1) port_ = (uint16_t)port;
        if(c == '\n') text.clear();
    }
    close(out[0]);
    if(port_ == 0) throw std::runtime_error("http.server did not start");
}

HttpServer::~HttpServer() {
    if(pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string HttpServer::url(const std::string& path) const {
    return local_url(port_, path);
}

RawServer::RawServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listen_fd_ = listen_local(&port_);
    // Started last, since the thread uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Wakes the poll in serve. The descriptor is closed after the join, so its number cannot be
    // reused while the thread still polls it.
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
}

std::string RawServer::url(const std::string& path) const {
    return local_url(port_, path);
}

std::vector<std::string> RawServer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void RawServer::serve() {
    for(;;) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if(poll(&p, 1, 100) < 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(stop_) return;
        }
        if(!(p.revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) continue;
        std::string head;
        char c;
        while(head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && recv(fd, &c, 1, 0) == 1) {
            head.push_back(c);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the reply is played, so a test that has its answer also finds its
            // request. A head cut short by the client is kept as well.
            requests_.push_back(head);
        }
        bool reset = false;
        for(const Step& step : steps_) {
            // Without MSG_NOSIGNAL, a client that has closed early would end the test process with
            // SIGPIPE.
            if(!step.bytes.empty() && send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) break;
            if(step.pause_ms > 0) {
                /* A pause ends early when the client goes away or the server stops. */
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.pause_ms);
                bool gone = false;
                while(!gone && std::chrono::steady_clock::now() < until) {
                    pollfd q = {fd, POLLIN, 0};
                    if(poll(&q, 1, 50) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0) gone = true;
                    std::lock_guard<std::mutex> lock(mutex_);
                    if(stop_) gone = true;
                }
                // Skips the remaining steps and this step's reset, so the connection gets the
                // orderly close.
                if(gone) break;
            }
            if(step.reset) {
                reset = true;
                break;
            }
        }
        if(reset) {
            // Lingering for 0 seconds makes close drop unsent data and send a reset, which the
            // client sees as an error instead of an end of stream.
            struct linger hard = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        } else {
            shutdown(fd, SHUT_RDWR);
        }
        close(fd);
    }
}

Certificate make_certificate(const std::string& folder, const std::string& name) {
    // The paths stand in single quotes in the shell command, so they may hold spaces but no single
    // quote. The address is also a subject alternative name, which clients check against the URL's
    // host.
    Certificate made = {folder + "/" + name + ".pem", folder + "/" + name + ".key"};
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                made.key + "' -out '" + made.cert + "' 2>/dev/null";
    if(system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return made;
}

uint16_t closed_port() {
    uint16_t port = 0;
    int fd = listen_local(&port);
    // The port is free from here on but not reserved, so use it soon.
    close(fd);
    return port;
}

}
