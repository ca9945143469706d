/* The network library's clock, random source, heap, log and readiness wait, bound to the
 * system. These definitions replace the library's defaults at link time; they live in the file
 * of mg_init_early, which the network start-up calls, so that the linker always takes them. */
#include <poll.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include <host_kernel.h>
#include <tizo.h>
#include <tizo_hal_random.h>

#include "mongoose_glue.h"

namespace {

/* The tick as a 64-bit count: the 32-bit tick wraps after 49 days. */
std::atomic<uint64_t> g_millis{0};

} // namespace

extern "C" void mg_init_early(void) {
    mg_log_level = MG_LL_INFO;
    /* Every receive buffer together stays within a quarter of the heap, and peers never take the
     * half of it kept for the device's own and trusted connections. */
    const size_t heap = memmgr_get_total_heap();
    mg_recv_set_total(heap / 4, heap / 8);
}

/* The library's own names (C++ linkage, as it declares them). */

/* The firmware heap crashes when it runs out; the library copes with NULL instead. Its buffers
 * never take the reserve of the heap that the rest of the firmware needs. */
void* mg_calloc(size_t count, size_t size) {
    if(size != 0 && count > SIZE_MAX / size) return nullptr;
    size_t bytes = count * size;
    return memmgr_budget_alloc(nullptr, bytes ? bytes : 1);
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
    /* The task's own thread waits in poll while the kernel counts it as blocked: the time-out is
     * kernel time (virtual time included), and readiness needs no other thread's hand-off. */
    return host_kernel_poll(fds, count, ms < 0 ? portMAX_DELAY : tizo_ms_to_ticks((uint32_t)ms));
}
