/*
 * Runs a real mosquitto broker and its command-line clients as child processes for tests. A broker
 * gets a temporary directory holding its configuration, password file, certificates and log; it
 * starts on a free loopback port and counts as up once its log says so and the port accepts a
 * connection. Child output goes to files, which the waiting code polls. A process object owns its
 * child and kills it on destruction, and the broker's directory goes away with the broker, so read
 * logs and client output before that.
 */
#include "net_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

// A file that cannot be opened reads as an empty string, which the polling loops simply take as
// "not there yet".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binding to port 0 lets the kernel choose; getsockname then tells which port it was. The port is
// released again before returning, so it is a suggestion, not a reservation.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    socklen_t sl = sizeof(sa);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &sl);
    close(fd);
    return ntohs(sa.sin_port);
}

bool port_open(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

int sh(const std::string& cmd) {
    return system(cmd.c_str());
}

// A CA, a server certificate for "localhost" and 127.0.0.1 and a client certificate, all
// ECDSA P-256 like the device's own.
void make_certificates(const std::string& d) {
    std::string q = "cd '" + d + "' && ";
    std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
    // The keys come first because the requests and certificates below are made from them.
    sh(q + key + "ca.key 2>/dev/null && " + key + "server.key 2>/dev/null && " + key + "client.key 2>/dev/null && " +
        key + "other.key 2>/dev/null");
    sh(q + "openssl req -x509 -new -key ca.key -subj /CN=tavrik-test-ca -days 2 -out ca.crt 2>/dev/null");
    sh(q + "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext && "
           "openssl req -new -key server.key -subj /CN=localhost -out server.csr 2>/dev/null && "
           "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
           "-extfile server.ext -out server.crt 2>/dev/null");
    sh(q + "openssl req -new -key client.key -subj /CN=device -out client.csr 2>/dev/null && "
           "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
           "-out client.crt 2>/dev/null");
    // A second authority nobody trusts, with a server certificate of its own.
    sh(q + "openssl req -x509 -new -key other.key -subj /CN=other-ca -days 2 -out other.crt 2>/dev/null");
    // The broker drops root before it reads its files.
    sh("chmod -R a+rX '" + d + "'");
}

}  // namespace

Peer::Peer(const std::vector<std::string>& args, const std::string& out_path) : out_path_(out_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Runs after descriptor 1 is opened, so stderr shares the same file and offset and the two
    // streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn call; posix_spawnp wants them
    // non-const and ended by a null. args must hold at least the program name.
    for(const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A pid_ of -1 means there is no child to wait for, whether it failed to start or was already
    // reaped. The other methods test for it first.
    if(posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

Peer::~Peer() {
    kill_now();
}

// Returns the exit status, or 128 plus the signal number, so SIGKILL (9) gives 137. On timeout it
// returns -1 and leaves the child running, still owned by this object.
int Peer::wait(int seconds) {
    if(pid_ < 0) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while(std::chrono::steady_clock::now() < end) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if(r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Reaps the child when it has ended and drops its status, so a later wait() returns -1.
bool Peer::exited() {
    if(pid_ < 0) return true;
    int status = 0;
    if(waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

void Peer::kill_now() {
    if(pid_ < 0) return;
    kill(pid_, SIGKILL);
    // Collects the killed child so no zombie remains; clearing pid_ afterwards keeps a later call
    // from signalling a reused process id.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Peer::output() const {
    return read_file(out_path_);
}

Broker::Broker(const BrokerOptions& opts) : opts_(opts) {
    char tmpl[] = "/tmp/tavrik-mqtt-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if(!opts.password_user.empty()) {
        sh("mosquitto_passwd -b -c '" + dir_ + "/passwords' '" + opts.password_user + "' '" + opts.password_pass +
            "' 2>/dev/null");
    }
    if(opts.tls) make_certificates(dir_);
    std::string conf_path = dir_ + "/broker.conf";
    // The free port may be taken by another test between the look-up and the bind: try again.
    for(int attempt = 0; attempt < 5 && peer_ == nullptr; attempt++) {
        port_ = free_port();
        write_conf(conf_path);
        // Opening the log truncates it, so text from a failed attempt cannot pass for this one's.
        peer_ = new Peer({"mosquitto", "-c", conf_path}, dir_ + "/broker.log");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while(std::chrono::steady_clock::now() < end) {
            // A broker that quits, for example because its port was taken, moves on to the next
            // attempt without sitting out the 30 seconds.
            if(peer_->exited()) break;
            std::string text = log();
            size_t opened = text.find("Opening ipv4 listen socket on port " + std::to_string(port_));
            // Looks for " running" only after the listen line. The log shows that this broker
            // opened the port, where a bare connection might reach some other process.
            if(opened != std::string::npos && text.find(" running", opened) != std::string::npos && port_open(port_)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Kills a broker that never came up. After five failed attempts peer_ stays null.
        delete peer_;
        peer_ = nullptr;
    }
}

// Called for each attempt, since the port changes.
void Broker::write_conf(const std::string& path) {
    std::ofstream conf(path);
    conf << "listener " << port_ << " 127.0.0.1\n";
    // extra_conf goes in verbatim, so it must end with a newline or the next setting would run
    // into it.
    conf << "persistence false\nlog_dest stderr\nlog_type all\nconnection_messages true\n" << opts_.extra_conf;
    if(opts_.password_user.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        conf << "allow_anonymous false\npassword_file " << dir_ << "/passwords\n";
    }
    if(opts_.tls) {
        conf << "cafile " << dir_ << "/ca.crt\ncertfile " << dir_ << "/server.crt\nkeyfile " << dir_
             << "/server.key\ntls_version tlsv1.3\n";
        if(opts_.require_certificate) conf << "require_certificate true\n";
    }
    // Flushes the file before the broker is started on it.
    conf.close();
    sh("chmod -R a+rX '" + dir_ + "'");
}

Broker::~Broker() {
    // The broker has to be gone before its directory is removed, or it could still be writing
    // there.
    stop();
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir_, ec);
}

std::string Broker::url() const {
    return std::string(opts_.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Broker::log() const {
    return read_file(dir_ + "/broker.log");
}

// Searches the whole log, so text from before the call counts too.
bool Broker::wait_log(const std::string& text, int seconds) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while(std::chrono::steady_clock::now() < end) {
        if(log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline catches text that came during the final sleep, and makes a
    // wait of 0 seconds a single check.
    return log().find(text) != std::string::npos;
}

// Deleting the peer kills the broker. A second call does nothing, and the log stays readable
// because the directory remains.
void Broker::stop() {
    delete peer_;
    peer_ = nullptr;
}

// Builds the part of a client's command line that fits this broker's port, TLS and login settings;
// the caller appends its own options.
std::vector<std::string> Broker::client_args(const char* tool, const std::string& id) const {
    std::vector<std::string> a = {tool, "-h", "127.0.0.1", "-p", std::to_string(port_), "-V", "mqttv5", "-i", id};
    if(opts_.tls) {
        // --insecure drops the host name check only; the certificate must still chain to the test
        // CA.
        a.insert(a.end(), {"--cafile", dir_ + "/ca.crt", "--insecure"});
        if(opts_.require_certificate) a.insert(a.end(), {"--cert", dir_ + "/client.crt", "--key", dir_ + "/client.key"});
    }
    if(!opts_.password_user.empty()) a.insert(a.end(), {"-u", opts_.password_user, "-P", opts_.password_pass});
    return a;
}

std::string Broker::file(const std::string& name) const {
    return read_file(dir_ + "/" + name);
}

// Returns once the broker has logged its SUBACK, so messages published afterwards reach this
// client; ready_ is false if that did not show in time. Give each subscriber of a broker its own
// id: a repeated one would match the older log line and share the output file.
Subscriber::Subscriber(Broker& broker, const std::string& id, const std::vector<std::string>& extra)
    : peer_(
          [&] {
              std::vector<std::string> a = broker.client_args("mosquitto_sub", id);
              a.insert(a.end(), extra.begin(), extra.end());
              return a;
          }(),
          broker.dir() + "/" + id + ".out") {
    ready_ = broker.wait_log("Sending SUBACK to " + id);
}

int run_peer(const std::vector<std::string>& args, std::string* output) {
    char tmpl[] = "/tmp/tavrik-peer-XXXXXX";
    int fd = mkstemp(tmpl);
    // Only the unique name is needed; Peer opens the file again by path.
    close(fd);
    int rc;
    {
        // The scope ends the child before the file is unlinked, even when wait() timed out and rc
        // is -1.
        Peer p(args, tmpl);
        rc = p.wait();
        if(output != nullptr) *output = p.output();
    }
    unlink(tmpl);
    return rc;
}
