/* What the web benches share: the firmware and nginx started side by side on free ports of
 * 127.0.0.1, nginx with one worker answering GET /api/version with the device's body. */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace web_bench {

// Runs two servers as child processes and measures them through text: the console file that gives
// the firmware's port, and wrk's printed report. Constructing Servers creates a temporary folder,
// starts the firmware found beside the running executable, waits for its port, then configures and
// starts nginx; run_wrk can then be aimed at either port. No destructor stops the children, so
// finish() has to be called, and whatever is wanted from the folder has to be read before it.
inline std::string bin_dir() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if(n <= 0) return ".";
    std::string path(exe, (size_t)n);
    return path.substr(0, path.rfind('/'));
}

// A program that cannot be executed still yields a pid here; its child just ends with status 127.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
    pid_t pid = fork();
    if(pid == 0) {
        FILE* f = freopen(out.c_str(), "w", stdout);
        (void)f;
        dup2(fileno(stdout), 2);
        std::vector<char*> argv;
        for(const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers that the child inherited through fork.
        _exit(127);
    }
    return pid;
}

// Allows about 5 s (50 polls of 100 ms) after SIGTERM, then kills; both paths reap the child.
inline void stop(pid_t pid) {
    // kill() with 0 or -1 would signal a whole group of processes instead of one child.
    if(pid <= 0) return;
    kill(pid, SIGTERM);
    for(int i = 0; i < 50; i++) {
        if(waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A file that cannot be opened reads as an empty string, so the port poll can begin before the
// console file exists.
inline std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// sin_port stays 0, which makes the kernel pick an unused port; getsockname reads it back.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

/* The device and nginx, running; ports 0 when one did not start. */
struct Servers {
    std::string dir;
    pid_t device = 0, nginx = 0;
    int device_port = 0, nginx_port = 0;

    Servers() {
        char tmpl[] = "/tmp/tavrik-web-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string console = dir + "/console.txt";
        device = spawn({bin_dir() + "/tavrik-firmware", "--data", dir + "/device"}, console);
        std::regex line("Web server on 127\\.0\\.0\\.1:(\\d+)");
        // Gives up after about 60 s (600 polls of 100 ms), leaving device_port at 0.
        for(int i = 0; i < 600 && device_port == 0; i++) {
            std::smatch m;
            std::string text = read_file(console);
            if(std::regex_search(text, m, line)) device_port = std::stoi(m[1]);
            else std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        nginx_port = free_port();
        // "daemon off" keeps nginx in the spawned process, so the stored pid is the one to stop.
        // The temporary stream closes at the end of this statement, so the file is complete before
        // nginx starts.
        std::ofstream(dir + "/nginx.conf") << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\nerror_log "
                                           << dir << "/nginx.err;\nevents {}\nhttp {\n access_log off;\n server {\n  listen 127.0.0.1:"
                                           << nginx_port
                                           << ";\n  location = /api/version {\n   default_type application/json;\n"
                                              "   return 200 '{\"api_semver\":\"17.0.0\"}\\n';\n  }\n }\n}\n";
        nginx = spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    /* False when the temporary folder could not be removed. */
    bool finish() {
        stop(nginx);
        stop(device);
        std::string rm = "rm -rf '" + dir + "'";
        return system(rm.c_str()) == 0;
    }
};

// These defaults remain when wrk's output has no matching line.
struct Figures {
    double rps = 0;
    std::string p99 = "?";
};

/* GET /api/version with wrk: one thread, conns connections for seconds. */
inline Figures run_wrk(int port, int conns, int seconds) {
    std::string cmd = "wrk -t1 -c" + std::to_string(conns) + " -d" + std::to_string(seconds) +
                      "s --latency http://127.0.0.1:" + std::to_string(port) + "/api/version 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    Figures f;
    if(p == nullptr) return f;
    char line[512];
    while(fgets(line, sizeof(line), p) != nullptr) {
        double v;
        char unit[32];
        if(sscanf(line, "Requests/sec: %lf", &v) == 1) f.rps = v;
        // A line such as "  99%  1.25ms" gives "1.25ms", kept as text with its unit.
        if(sscanf(line, " 99%% %31s", unit) == 1) f.p99 = unit;
    }
    pclose(p);
    return f;
}

inline bool tools_present(const char* bench) {
    if(system("command -v wrk >/dev/null && command -v nginx >/dev/null") == 0) return true;
    printf("%s: wrk or nginx missing (Debian packages wrk, nginx-light)\n", bench);
    return false;
}

} // namespace web_bench
