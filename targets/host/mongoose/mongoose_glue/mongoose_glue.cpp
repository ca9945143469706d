/* The network library's clock, random source, heap, log and readiness wait, bound to the
 * system. These definitions replace the library's defaults at link time; they live in the file
 * of mg_init_early, which the network start-up calls, so that the linker always takes them. */
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <host_kernel.h>
#include <tizo.h>
#include <tizo_hal_random.h>

#include "mongoose_glue.h"

namespace {

/* The interrupt number under which the readiness thread enters interrupt context. */
constexpr int kReadyIrq = 16 + 121;

/* One task waiting for readiness of its descriptors (the caller's own array, which stays put
 * while the task waits: a wait allocates nothing). */
struct Waiter {
    const pollfd* fds;
    unsigned long count;
    TizoSemaphore* ready;
    bool armed; /* not yet given: still watched */
};

/* A host thread that watches the descriptors of every waiting task and gives its semaphore when
 * one is ready; the task itself then polls without waiting. */
struct Readiness {
    std::mutex mutex;
    std::vector<Waiter*> waiters;
    int wake_fd = -1;
    bool stop = false;
    std::thread thread;
} g_ready;

void wake_readiness() {
    uint64_t one = 1;
    ssize_t n = write(g_ready.wake_fd, &one, sizeof(one));
    (void)n;
}

void readiness_run() {
    std::vector<pollfd> fds;
    std::vector<Waiter*> owners;
    for(;;) {
        fds.clear();
        owners.clear();
        {
            std::lock_guard<std::mutex> lock(g_ready.mutex);
            if(g_ready.stop) return;
            fds.push_back({g_ready.wake_fd, POLLIN, 0});
            owners.push_back(nullptr);
            for(Waiter* w : g_ready.waiters) {
                if(!w->armed) continue;
                for(unsigned long i = 0; i < w->count; i++) {
                    fds.push_back({w->fds[i].fd, w->fds[i].events, 0});
                    owners.push_back(w);
                }
            }
        }
        if(poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        std::lock_guard<std::mutex> lock(g_ready.mutex);
        if(g_ready.stop) return;
        if(fds[0].revents) {
            uint64_t count;
            ssize_t n = read(g_ready.wake_fd, &count, sizeof(count));
            (void)n;
        }
        for(size_t i = 1; i < fds.size(); i++) {
            if(fds[i].revents == 0) continue;
            Waiter* w = owners[i];
            /* Only waiters still registered: one that left is never touched after. */
            bool present = false;
            for(Waiter* x : g_ready.waiters) present |= x == w;
            if(!present || !w->armed) continue;
            w->armed = false;
            if(host_kernel_is_started()) {
                host_isr_enter(kReadyIrq);
                tizo_semaphore_release(w->ready);
                host_isr_exit();
            }
        }
    }
}

void readiness_stop(void*) {
    {
        std::lock_guard<std::mutex> lock(g_ready.mutex);
        g_ready.stop = true;
    }
    if(g_ready.thread.joinable()) {
        wake_readiness();
        g_ready.thread.join();
    }
    std::lock_guard<std::mutex> lock(g_ready.mutex);
    g_ready.waiters.clear();
    if(g_ready.wake_fd >= 0) close(g_ready.wake_fd);
    g_ready.wake_fd = -1;
    g_ready.stop = false;
}

/* Called with the mutex held. The thread and its descriptor go with the kernel, so the next boot
 * of a test starts afresh. */
void readiness_start_locked() {
    if(g_ready.thread.joinable()) return;
    g_ready.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    tizo_check(g_ready.wake_fd >= 0);
    host_kernel_on_stop(readiness_stop, nullptr);
    g_ready.thread = std::thread(readiness_run);
}

/* How long a task polls by itself before it hands the wait to the readiness thread. A peer that
 * answers at once (a client's next request on a kept connection) is there within microseconds,
 * and taking it here saves the hand-off's two thread switches; the task yields while it polls. */
constexpr auto kSpinBeforeHandOff = std::chrono::microseconds(60);

/* The tick as a 64-bit count: the 32-bit tick wraps after 49 days. */
std::atomic<uint64_t> g_millis{0};

} // namespace

extern "C" void mg_init_early(void) {
    mg_log_level = MG_LL_INFO;
}

/* The library's own names (C++ linkage, as it declares them). */

/* The firmware heap crashes when it runs out; the library copes with NULL instead. Its buffers
 * never take the heap's last kHeapReserve bytes, which the rest of the firmware needs. */
constexpr size_t kHeapReserve = 64 * 1024;

void* mg_calloc(size_t count, size_t size) {
    if(size != 0 && count > SIZE_MAX / size) return nullptr;
    size_t bytes = count * size;
    if(bytes > SIZE_MAX - kHeapReserve || bytes + kHeapReserve > memmgr_heap_get_max_free_block()) return nullptr;
    return tizo_calloc(count, size);
}

void mg_free(void* ptr) {
    tizo_free(ptr);
}

uint64_t mg_millis(void) {
    uint32_t tick = tizo_get_tick();
    uint64_t last = g_millis.load();
    for(;;) {
        uint32_t step = tick - (uint32_t)last;
        /* Forward by step, across a wrap of the tick too; a tick behind the last one read is a
         * new kernel (a test's next boot) and starts the count again. */
        uint64_t now = step < 0x80000000u ? last + step : tick;
        if(g_millis.compare_exchange_weak(last, now)) return now;
    }
}

bool mg_random(void* buf, size_t len) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while(len > 0) {
        uint32_t part = len > UINT32_MAX ? UINT32_MAX : (uint32_t)len;
        tizo_hal_random_fill_buf(p, part);
        p += part;
        len -= part;
    }
    return true;
}

void mg_log_prefix(int level, const char* file, int line, const char* fname) {
    (void)file;
    const char* colour;
    const char* letter;
    switch(level) {
    case MG_LL_ERROR: colour = "\033[0;31m", letter = "E"; break;
    case MG_LL_INFO: colour = "\033[0;32m", letter = "I"; break;
    case MG_LL_DEBUG: colour = "\033[0;34m", letter = "D"; break;
    case MG_LL_VERBOSE: colour = "\033[0;35m", letter = "T"; break;
    default: colour = "\033[0m", letter = " "; break;
    }
    char head[160];
    size_t n = mg_snprintf(head, sizeof(head), "%lu %s[%s][%s] \033[0m", (unsigned long)tizo_get_tick(), colour,
        letter, "Mongoose");
    if(n < sizeof(head)) mg_snprintf(head + n, sizeof(head) - n, "%s:%u ", fname, (unsigned)line);
    tizo_log_puts(head);
}

void mg_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* text = mg_vmprintf(fmt, &ap);
    va_end(ap);
    if(text != nullptr) {
        tizo_log_puts(text);
        mg_free(text);
    }
    tizo_log_puts("\r\n");
}

int mg_poll_wait(struct pollfd* fds, unsigned long count, int ms) {
    int ready = poll(fds, (nfds_t)count, 0);
    if(ready != 0 || ms == 0) return ready;
    /* Interrupt context and other non-task threads cannot block on the kernel. */
    if(!host_kernel_current_is_task() || tizo_kernel_is_irq_or_masked()) return poll(fds, (nfds_t)count, ms);
    const auto spin_until = std::chrono::steady_clock::now() + kSpinBeforeHandOff;
    do {
        sched_yield();
        ready = poll(fds, (nfds_t)count, 0);
        if(ready != 0) return ready;
    } while(std::chrono::steady_clock::now() < spin_until);
    Waiter waiter{fds, count, tizo_semaphore_alloc(1, 0), true};
    {
        std::lock_guard<std::mutex> lock(g_ready.mutex);
        readiness_start_locked();
        g_ready.waiters.push_back(&waiter);
    }
    wake_readiness();
    tizo_semaphore_acquire(waiter.ready, ms < 0 ? TizoWaitForever : tizo_ms_to_ticks((uint32_t)ms));
    {
        std::lock_guard<std::mutex> lock(g_ready.mutex);
        for(size_t i = 0; i < g_ready.waiters.size(); i++) {
            if(g_ready.waiters[i] == &waiter) {
                g_ready.waiters.erase(g_ready.waiters.begin() + (long)i);
                break;
            }
        }
    }
    tizo_semaphore_free(waiter.ready);
    return poll(fds, (nfds_t)count, 0);
}
