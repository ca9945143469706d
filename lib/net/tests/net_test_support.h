#pragma once
// Test helpers: a manager polled on a plain thread, a virtual clock, blocking peer sockets.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mongoose.h"

// The library's clock in these tests: virtual unless a test leaves it at real time.
void net_test_clock_set(uint64_t ms);
void net_test_clock_real();
// The library's heap in these tests, nearly used up: refuse makes every allocation of more than
// one element (the manager's poll set) fail until it is cleared; single objects still succeed.
void net_test_heap_refuse(bool refuse);
// Also refuses every allocation of more than bytes (0: none), a receive buffer's growth among them.
void net_test_heap_refuse_above(size_t bytes);
// What the library logged since the last call (each line after its level and function).
std::string net_test_log_take();

// Runs fn on the poll thread between polls and waits for it.
class PollThread {
public:
    explicit PollThread(struct mg_mgr* mgr);
    ~PollThread();
    void run(const std::function<void()>& fn);
    void stop();

private:
    struct mg_mgr* mgr_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::function<void()> job_;
    std::atomic<bool> job_done_{true};
    std::thread thread_;
};

// Waits up to a generous bound for cond; true when it held.
bool net_wait_for(const std::function<bool()>& cond, int seconds = 20);

// Connects to 127.0.0.1:port, from the loopback address src when given.
int net_tcp_connect(uint16_t port, const char* src = nullptr);
int net_tcp_listen(uint16_t* port);
bool net_send_all(int fd, const std::string& data);
// Closes with a reset (RST) instead of an orderly close.
void net_tcp_reset(int fd);
// Reads until the peer closes (or the bound passes).
std::string net_recv_all(int fd, int seconds = 20);
uint16_t net_port_of(const struct mg_connection* c);
