/* Hooks for the end of a halted process. Apart from the scheduler, so that host parts outside the
 * kernel (the control socket) can register without taking the kernel in. */
#include <atomic>

#include "host_kernel.h"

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

} // extern "C"
