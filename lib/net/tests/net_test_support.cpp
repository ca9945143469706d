/*
 * Stands in for the platform under the networking library and for the peer at the other end of the
 * wire. The library calls the allocator, log and millisecond clock defined here, and atomics or a
 * lock hold their state, so a test can switch it while the library runs on another thread. A
 * PollThread owns the polling loop, and work that touches the manager is passed to it through
 * run(). The socket helpers are independent of the manager and use plain system calls over
 * loopback.
 */
#include "net_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

static std::atomic<bool> clock_virtual{false};
static std::atomic<bool> heap_refused{false};
static std::atomic<size_t> heap_refused_above{0};

// Two independent switches apply in turn. With a limit of 4096 bytes, one object of 4096 is still
// given and one of 4097 is refused.
void* mg_calloc(size_t count, size_t size) {
    // Arrays (the poll set) fail while single objects (connections, buffers) are still given.
    if(heap_refused && count > 1) return nullptr;
    if(heap_refused_above != 0 && count * size > heap_refused_above) return nullptr;
    return calloc(count, size);
}

void mg_free(void* ptr) {
    free(ptr);
}

void net_test_heap_refuse(bool refuse) {
    heap_refused = refuse;
}

void net_test_heap_refuse_above(size_t bytes) {
    heap_refused_above = bytes;
}

static std::mutex log_lock;
static std::string log_text;

void mg_log_prefix(int level, const char*, int, const char* fname) {
    std::lock_guard<std::mutex> g(log_lock);
    log_text += std::to_string(level) + " " + fname + " ";
}

void mg_log(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    mg_vsnprintf(buf, sizeof(buf), fmt, &ap);
    va_end(ap);
    fprintf(stderr, "%s\n", buf);
    std::lock_guard<std::mutex> g(log_lock);
    // Finishes the entry whose level and function name mg_log_prefix has already appended, so the
    // newline is added only here.
    log_text += std::string(buf) + "\n";
}

std::string net_test_log_take() {
    std::lock_guard<std::mutex> g(log_lock);
    std::string text;
    text.swap(log_text);
    return text;
}
static std::atomic<uint64_t> clock_now{0};

uint64_t mg_millis(void) {
    if(clock_virtual) return clock_now;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void net_test_clock_set(uint64_t ms) {
    // The time is stored before the flag, so a poll thread that sees the virtual clock also sees
    // its new value.
    clock_now = ms;
    clock_virtual = true;
}

void net_test_clock_real() {
    clock_virtual = false;
}

PollThread::PollThread(struct mg_mgr* mgr) : mgr_(mgr) {
    thread_ = std::thread([this] {
        while(!stop_) {
            mg_mgr_poll(mgr_, 5);
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> g(lock_);
                // Taking the job out leaves job_ empty, so it runs once, and the lock is free
                // again while it runs.
                job.swap(job_);
            }
            if(job) {
                job();
                job_done_ = true;
            }
        }
    });
}

PollThread::~PollThread() {
    stop();
}

void PollThread::run(const std::function<void()>& fn) {
    // Cleared before the job is posted: done afterwards, it could wipe out the mark of a job
    // already finished, and the wait would never end. The loop must still be running, since
    // nothing else picks the job up.
    job_done_ = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        job_ = fn;
    }
    while(!job_done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PollThread::stop() {
    stop_ = true;
    // The check lets a test call stop() itself and the destructor call it again. Once joined, the
    // caller has the manager to itself.
    if(thread_.joinable()) thread_.join();
}

bool net_wait_for(const std::function<bool()>& cond, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while(std::chrono::steady_clock::now() < end) {
        if(cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

int net_tcp_connect(uint16_t port, const char* src) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    if(src != nullptr) {
        inet_pton(AF_INET, src, &sa.sin_addr);
        // The port is still 0 here, so the system picks the source port; the same structure then
        // becomes the destination.
        bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    }
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int net_tcp_listen(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    listen(fd, 8);
    socklen_t sl = sizeof(sa);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &sl);
    *port = ntohs(sa.sin_port);
    return fd;
}

bool net_send_all(int fd, const std::string& data) {
    size_t off = 0;
    while(off < data.size()) {
        // send may take only part of the data, hence the offset; MSG_NOSIGNAL turns a vanished
        // peer into an error instead of SIGPIPE.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if(n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

void net_tcp_reset(int fd) {
    // Lingering switched on with a time of zero makes close drop unsent data and send RST.
    struct linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
}

std::string net_recv_all(int fd, int seconds) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[65536];
    while(std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        // Short waits of 50 ms let the loop notice its deadline on a silent connection.
        if(poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if(n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

uint16_t net_port_of(const struct mg_connection* c) {
    return ntohs(c->loc.port);
}
