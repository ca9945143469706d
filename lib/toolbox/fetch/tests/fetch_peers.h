/* Peers for the download tests, on 127.0.0.1 at free ports: Python's http.server over a folder,
 * and a raw socket server that answers each connection with a script of its own (bytes, pauses,
 * an early close), so that servers that misbehave can be played exactly. */
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fetch_test {

class HttpServer {
public:
    /* Serves the files of folder; the port is known once the constructor returns. With a
     * certificate and its key (PEM files) it serves HTTPS. */
    explicit HttpServer(const std::string& folder, const std::string& cert = "", const std::string& key = "");
    ~HttpServer();
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    int pid_ = -1;
    uint16_t port_ = 0;
};

/* One step of a reply: bytes to send, then a pause; with reset the connection then ends in a
 * reset (RST) instead of an orderly close, and the steps after it are not played. */
struct Step {
    std::string bytes;
    int pause_ms = 0;
    bool reset = false;
};

class RawServer {
public:
    /* Every connection reads a whole request head and then plays the steps, then closes. */
    explicit RawServer(std::vector<Step> steps);
    ~RawServer();
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    /* The request heads received so far. */
    std::vector<std::string> requests();

private:
    void serve();
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<Step> steps_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    bool stop_ = false;
    std::thread thread_;
};

/* Makes a self-signed ECDSA certificate for 127.0.0.1 and its key in folder with openssl; the
 * paths of the PEM files. */
struct Certificate {
    std::string cert;
    std::string key;
};
Certificate make_certificate(const std::string& folder, const std::string& name);

/* A port on 127.0.0.1 that nothing listens on. */
uint16_t closed_port();

}
