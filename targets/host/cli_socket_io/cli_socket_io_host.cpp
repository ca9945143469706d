/* The host thread that waits on the computer's sockets and terminal for every session. It runs
 * outside the scheduler, so it reaches the firmware only as an interrupt handler would: by
 * giving semaphores, which wakes their waiters at once. */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <cli_socket_port.h>
#include <host_kernel.h>

namespace {

/* The interrupt number under which the host thread enters interrupt context. */
constexpr int kHostIrq = 16 + 120;
/* Accepted connections waiting for the server thread; more wait in the listen backlog. */
constexpr size_t kAcceptQueueLimit = 8;

struct Watch {
    int in_fd;
    int out_fd;
    TizoSemaphore* ready;
    uint32_t* events;
    bool rx;
    bool tx;
};

struct Accepted {
    int fd;
    std::string local; /* the address the connection arrived at */
    std::string peer;
    int port;
};

struct Io {
    std::mutex mutex;
    std::vector<Watch> watches;
    std::deque<Accepted> accepted;
    std::vector<int> listen_fds;
    TizoSemaphore* accept_ready = nullptr;
    int wake_fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
} g_io;

void wake() {
    uint64_t one = 1;
    ssize_t n = write(g_io.wake_fd, &one, sizeof(one));
    (void)n;
}

/* Called with the mutex held, so a session that forgets its descriptors is never touched after. */
void give(TizoSemaphore* ready) {
    if(!host_kernel_is_started()) return;
    host_isr_enter(kHostIrq);
    /* A semaphore already given is fine: its waiter has not taken the last news yet. */
    tizo_semaphore_release(ready);
    host_isr_exit();
}

void raise_events(Watch& watch, uint32_t bits) {
    __atomic_fetch_or(watch.events, bits, __ATOMIC_SEQ_CST);
    give(watch.ready);
}

void accept_all(int listen_fd) {
    for(;;) {
        if(g_io.accepted.size() >= kAcceptQueueLimit) return;
        sockaddr_in address = {};
        socklen_t length = sizeof(address);
        int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if(fd < 0) {
            /* A failure is reported once; the listener waits until the server thread took it. */
            if(errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                g_io.accepted.push_back({-1, "", "", errno});
                give(g_io.accept_ready);
            }
            return;
        }
        /* A session's output is pushed at the end of each batch (the client marks the pieces with
         * more behind them), never held back until the peer acknowledges the last one. */
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        char peer[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address.sin_addr, peer, sizeof(peer));
        sockaddr_in local_address = {};
        length = sizeof(local_address);
        char local[INET_ADDRSTRLEN] = "";
        if(getsockname(fd, reinterpret_cast<sockaddr*>(&local_address), &length) == 0) {
            inet_ntop(AF_INET, &local_address.sin_addr, local, sizeof(local));
        }
        g_io.accepted.push_back({fd, local, peer, ntohs(address.sin_port)});
        give(g_io.accept_ready);
    }
}

void run() {
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, uint32_t>> owners; /* watch index and the bit it raises */
    for(;;) {
        fds.clear();
        owners.clear();
        {
            std::lock_guard<std::mutex> lock(g_io.mutex);
            if(g_io.stop) return;
            fds.push_back({g_io.wake_fd, POLLIN, 0});
            owners.push_back({SIZE_MAX, 0});
            const bool error_waiting = !g_io.accepted.empty() && g_io.accepted.back().fd < 0;
            if(g_io.accepted.size() < kAcceptQueueLimit && !error_waiting) {
                for(int listen_fd : g_io.listen_fds) {
                    fds.push_back({listen_fd, POLLIN, 0});
                    owners.push_back({SIZE_MAX, 1});
                }
            }
            for(size_t i = 0; i < g_io.watches.size(); i++) {
                const Watch& watch = g_io.watches[i];
                if(watch.rx) {
                    fds.push_back({watch.in_fd, POLLIN, 0});
                    owners.push_back({i, CliSocketClientEventTcpRx});
                }
                if(watch.tx) {
                    fds.push_back({watch.out_fd, POLLOUT, 0});
                    owners.push_back({i, CliSocketClientEventTcpTxDone});
                }
            }
        }
        if(poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;

        std::lock_guard<std::mutex> lock(g_io.mutex);
        if(g_io.stop) return;
        if(fds[0].revents) {
            uint64_t count;
            ssize_t n = read(g_io.wake_fd, &count, sizeof(count));
            (void)n;
        }
        for(size_t i = 1; i < fds.size(); i++) {
            if(!fds[i].revents) continue;
            if(owners[i].first == SIZE_MAX) {
                accept_all(fds[i].fd);
                continue;
            }
            /* The list may have changed while the thread waited: match by descriptor. */
            const bool rx = owners[i].second == CliSocketClientEventTcpRx;
            for(Watch& watch : g_io.watches) {
                if(rx && watch.rx && watch.in_fd == fds[i].fd) {
                    watch.rx = false;
                    raise_events(watch, CliSocketClientEventTcpRx);
                } else if(!rx && watch.tx && watch.out_fd == fds[i].fd) {
                    watch.tx = false;
                    raise_events(watch, CliSocketClientEventTcpTxDone);
                }
            }
        }
    }
}

void stop_io(void*) {
    g_io.stop = true;
    if(g_io.thread.joinable()) {
        wake();
        g_io.thread.join();
    }
    std::lock_guard<std::mutex> lock(g_io.mutex);
    for(const Accepted& accepted : g_io.accepted) close(accepted.fd);
    g_io.accepted.clear();
    g_io.watches.clear();
    for(int listen_fd : g_io.listen_fds) close(listen_fd);
    if(g_io.wake_fd >= 0) close(g_io.wake_fd);
    g_io.listen_fds.clear();
    g_io.wake_fd = -1;
    g_io.accept_ready = nullptr;
    g_io.stop = false;
}

} // namespace

void cli_socket_io_start(const int* listen_fds, size_t count, TizoSemaphore* accept_ready) {
    std::lock_guard<std::mutex> lock(g_io.mutex);
    tizo_check(!g_io.thread.joinable());
    g_io.listen_fds.assign(listen_fds, listen_fds + count);
    g_io.accept_ready = accept_ready;
    g_io.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    tizo_check(g_io.wake_fd >= 0);
    /* Descriptors and the thread go with the kernel, so a test's next boot starts afresh. */
    host_kernel_on_stop(stop_io, nullptr);
    g_io.thread = std::thread(run);
}

void cli_socket_io_watch(int in_fd, int out_fd, TizoSemaphore* ready, uint32_t* events, bool rx, bool tx) {
    {
        std::lock_guard<std::mutex> lock(g_io.mutex);
        Watch* found = nullptr;
        for(Watch& watch : g_io.watches) {
            if(watch.ready == ready) found = &watch;
        }
        if(!found) {
            g_io.watches.push_back({in_fd, out_fd, ready, events, false, false});
            found = &g_io.watches.back();
        }
        found->rx |= rx;
        found->tx |= tx;
    }
    wake();
}

void cli_socket_io_forget(int in_fd, int out_fd) {
    {
        std::lock_guard<std::mutex> lock(g_io.mutex);
        std::erase_if(g_io.watches, [&](const Watch& w) { return w.in_fd == in_fd && w.out_fd == out_fd; });
    }
    wake();
}

bool cli_socket_io_take_accepted(int* fd, char* local, char* peer, size_t address_size, int* port) {
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(g_io.mutex);
        if(!g_io.accepted.empty()) {
            const Accepted& next = g_io.accepted.front();
            *fd = next.fd;
            snprintf(local, address_size, "%s", next.local.c_str());
            snprintf(peer, address_size, "%s", next.peer.c_str());
            *port = next.port;
            g_io.accepted.pop_front();
            taken = true;
        }
    }
    if(taken) wake();
    return taken;
}
