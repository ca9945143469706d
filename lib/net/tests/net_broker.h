#pragma once
// A mosquitto broker started by a test on 127.0.0.1 on a free port, optionally with TLS 1.3 and
// certificates made for it, and peer processes (mosquitto_sub, mosquitto_pub) beside it.

#include <sys/types.h>

#include <string>
#include <vector>

// A child process with its standard output and error in a file.
class Peer {
public:
    Peer(const std::vector<std::string>& args, const std::string& out_path);
    ~Peer();
    // Waits up to a generous bound for the exit; returns the exit status (-1 when it did not end).
    int wait(int seconds = 30);
    void kill_now();
    bool exited();
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::string out_path_;
};

struct BrokerOptions {
    bool tls = false;
    bool require_certificate = false;  // TLS: clients must present a certificate of the test CA
    std::string password_user;  // when set, only this user with password_pass is admitted
    std::string password_pass;
    std::string extra_conf;  // lines added to the broker's configuration (limits it states)
};

class Broker {
public:
    explicit Broker(const BrokerOptions& opts = BrokerOptions());
    ~Broker();
    bool running() const {
        return peer_ != nullptr;
    }
    uint16_t port() const {
        return port_;
    }
    std::string url() const;
    const std::string& dir() const {
        return dir_;
    }
    // The broker's log so far.
    std::string log() const;
    // Waits until the log holds text; true when it did.
    bool wait_log(const std::string& text, int seconds = 30) const;
    void stop();
    // Peer command lines for mosquitto_sub / mosquitto_pub against this broker (MQTT 5, with
    // the test CA and a client certificate when the broker needs them).
    std::vector<std::string> client_args(const char* tool, const std::string& id) const;
    // Reads a file of the test folder (a certificate, a key) whole.
    std::string file(const std::string& name) const;

private:
    void write_conf(const std::string& path);
    BrokerOptions opts_;
    std::string dir_;
    uint16_t port_ = 0;
    Peer* peer_ = nullptr;
};

// A subscriber that has been acknowledged by the broker when the constructor returns.
class Subscriber {
public:
    Subscriber(Broker& broker, const std::string& id, const std::vector<std::string>& extra);
    int wait(int seconds = 30) {
        return peer_.wait(seconds);
    }
    std::string output() const {
        return peer_.output();
    }
    bool ready() const {
        return ready_;
    }

private:
    Peer peer_;
    bool ready_ = false;
};

// Runs a peer to its end; returns its exit status.
int run_peer(const std::vector<std::string>& args, std::string* output = nullptr);
