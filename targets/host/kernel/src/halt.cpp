/* Hooks for the end of a halted process. Apart from the scheduler, so that host parts outside the
 * kernel (the control socket) can register without taking the kernel in. */
#include <atomic>
#include <cstdint>

#include <sanitizer/lsan_interface.h>

#include "host_kernel.h"
#include "host_leaks.h"

#include "host_sanitizers.h"

namespace {

constexpr int kHooks = 8;
std::atomic<void (*)(void)> g_hooks[kHooks];

} // namespace

extern "C" {

void host_kernel_on_halt(void (*callback)(void)) {
    for(auto& hook : g_hooks) {
        void (*expected)(void) = nullptr;
        if(hook.load() == callback || hook.compare_exchange_strong(expected, callback)) return;
    }
}

void host_kernel_run_halt_hooks(void) {
    for(auto& hook : g_hooks) {
        void (*callback)(void) = hook.exchange(nullptr);
        if(callback) callback();
    }
}

/* The words may lie in poisoned bytes (a wiped heap's headers, a stack's redzones): they are read
 * unchecked. A word that points into no live block of the C++ heap is passed over by the leak
 * checker, which is off (a no-op) unless detect_leaks is set. */
#if HOST_ADDRESS_SANITIZER
__attribute__((no_sanitize_address))
#endif
void host_kernel_keep_referents(const void* start, size_t size) {
#if HOST_ADDRESS_SANITIZER
    const uintptr_t first = ((uintptr_t)start + sizeof(uintptr_t) - 1) & ~(uintptr_t)(sizeof(uintptr_t) - 1);
    const uintptr_t end = (uintptr_t)start + size;
    for(uintptr_t at = first; at + sizeof(uintptr_t) <= end; at += sizeof(uintptr_t)) {
        const uintptr_t word = *reinterpret_cast<const uintptr_t*>(at);
        if(word >= 4096) __lsan_ignore_object(reinterpret_cast<const void*>(word));
    }
#else
    (void)start;
    (void)size;
#endif
}

} // extern "C"
