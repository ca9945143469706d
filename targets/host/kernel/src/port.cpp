/* The interrupt mask. On the host it is one lock: interrupt-context threads hold it while their
 * handler runs, and critical sections hold it, so the two exclude each other as on one core. */
#include "kernel_i.h"

namespace hk {

namespace {

struct InterruptLock {
    std::mutex m;
    std::condition_variable cv;
    bool owned = false;
};

InterruptLock* g_irq = new InterruptLock();
thread_local int t_irq_depth = 0;

} // namespace

void interrupt_lock() {
    if(t_irq_depth > 0) {
        t_irq_depth++;
        return;
    }
    std::unique_lock<std::mutex> lock(g_irq->m);
    g_irq->cv.wait(lock, [] { return !g_irq->owned; });
    g_irq->owned = true;
    t_irq_depth = 1;
}

void interrupt_unlock() {
    HK_ASSERT(t_irq_depth > 0);
    if(--t_irq_depth > 0) return;
    std::unique_lock<std::mutex> lock(g_irq->m);
    g_irq->owned = false;
    g_irq->cv.notify_one();
}

void interrupt_reset() {
    std::unique_lock<std::mutex> lock(g_irq->m);
    g_irq->owned = false;
    t_irq_depth = 0;
    g_irq->cv.notify_all();
}

bool irq_masked_by_me() {
    return t_irq_depth > 0;
}

} // namespace hk

using namespace hk;

extern "C" {

void vPortEnterCritical(void) {
    interrupt_lock();
}

void vPortExitCritical(void) {
    interrupt_unlock();
    if(!irq_masked_by_me() && is_task_context()) {
        Lock lock(kernel().m);
        preempt_point(lock);
    }
}

UBaseType_t ulPortRaiseBASEPRI(void) {
    UBaseType_t previous = irq_masked_by_me() ? 1 : 0;
    interrupt_lock();
    return previous;
}

void vPortSetBASEPRI(UBaseType_t previous) {
    (void)previous;
    interrupt_unlock();
}

BaseType_t xPortIsInsideInterrupt(void) {
    return in_isr() ? pdTRUE : pdFALSE;
}

void vPortYieldFromISR(BaseType_t woken) {
    if(!woken) return;
    Kernel& k = kernel();
    Lock lock(k.m);
    k.yield_pending = true;
    if(k.idle && k.current == k.idle) wake_idle();
}

bool host_kernel_irq_masked(void) {
    return irq_masked_by_me();
}

void host_irq_disable(void) {
    interrupt_lock();
}

void host_irq_enable(void) {
    interrupt_unlock();
}

} // extern "C"
