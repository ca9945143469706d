/* The clocks (real, and virtual time that jumps to the next deadline), the tick and delays, and
 * events run in interrupt context at a kernel time. */
#include <algorithm>

#include "sched_i.h"

namespace hk {

namespace {

// Derives ticks, delays and the cycle counter from one nanosecond count, and turns its passing
// into work. process_time is the centre: it readies tasks whose wait has run out, asks for a
// time-slice switch, then runs due events in interrupt context. The tick thread calls it at
// millisecond boundaries, and reads of the virtual cycle counter call it when they make something
// due. Kernel state is guarded by k.m, which the helpers named _locked expect to be held already.
void count_event(int irq) {
    for(auto& entry : kernel().events_run) {
        if(entry.first == irq) {
            entry.second++;
            return;
        }
    }
    kernel().events_run.emplace_back(irq, 1);
}

} // namespace

// Sleeps until the next whole millisecond since real_start, not for a fixed span, so processing
// time does not add up as drift: at 2300000 ns it waits for 3000000. tick_stop is tested again
// because process_time may drop the lock.
void tick_thread_main() {
    Kernel& k = kernel();
    Lock lock(k.m);
    while(!k.tick_stop) {
        process_time(lock);
        if(k.tick_stop) break;
        uint64_t now = now_ns_locked();
        uint64_t next_ms = (now / 1000000ull + 1) * 1000000ull;
        k.tick_cv.wait_until(lock, k.real_start + std::chrono::nanoseconds(next_ms));
    }
}

uint64_t now_ns_locked() {
    Kernel& k = kernel();
    if(k.clock == HostClockVirtual) return k.vtime_ns;
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now() - k.real_start)
        .count();
}

uint64_t tick64_locked() {
    return now_ns_locked() / 1000000ull;
}

// Lets a wait that is resumed early continue with what is left: start 100 and ticks 50 leave 30 at
// tick 120, and false comes back from tick 150 on. start must come from tick64_locked, without
// tick_offset; being 64-bit, the deadline is not upset by a tick wrap.
bool remaining_ticks(uint64_t start, TickType_t ticks, TickType_t* remaining) {
    if(ticks == portMAX_DELAY) {
        *remaining = portMAX_DELAY;
        return true;
    }
    uint64_t now = tick64_locked();
    uint64_t deadline = start + ticks;
    if(now >= deadline) return false;
    *remaining = (TickType_t)(deadline - now);
    return true;
}

void process_time(Lock& lock) {
    Kernel& k = kernel();
    uint64_t tick = tick64_locked();
    // Holds back dispatching until the loop has readied all the due tasks, so the choice is made
    // once among them.
    t_defer_dispatch++;
    for(Tcb* t : k.tasks) {
        if(t->state == TaskState::Blocked && t->timed && t->wake_tick <= tick) make_ready(t, true);
    }
    t_defer_dispatch--;
    if(k.dispatch_pending.load(std::memory_order_relaxed) && t_defer_dispatch == 0 && t_isr_nesting == 0) {
        dispatch_from_idle();
    }
    // Runs once per tick value, however often process_time is called within the same millisecond.
    if(tick != k.last_slice_tick) {
        k.last_slice_tick = tick;
        if(k.current && k.current != k.idle) {
            for(Tcb* t : k.tasks) {
                if(t->state == TaskState::Ready && t->priority == k.current->priority) {
                    k.slice_pending = true;
                    k.yield_pending = true;
                    break;
                }
            }
        }
    }
    /* Interrupts wait while this thread masks them. */
    if(irq_masked_by_me()) return;
    while(!k.events.empty() && k.events.front().at_ns <= now_ns_locked() && !k.stopping) {
        Event event = k.events.front();
        // The event is copied and removed before the lock is dropped, because the callback may
        // schedule or cancel events and change the vector. The loop then starts again from the
        // front and reads the time anew.
        k.events.erase(k.events.begin());
        count_event(event.irq);
        lock.unlock();
        host_isr_enter(event.irq);
        event.callback(event.context);
        host_isr_exit();
        lock.lock();
    }
}

} // namespace hk

using namespace hk;

extern "C" {

uint64_t host_kernel_time_ns(void) {
    Lock lock(kernel().m);
    return now_ns_locked();
}

uint32_t host_kernel_cycle_counter(void) {
    Kernel& k = kernel();
    Lock lock(k.m);
    if(k.clock == HostClockVirtual) {
        uint64_t before = k.vtime_ns / 1000000ull;
        k.vtime_ns += 1000;
        bool due = !k.events.empty() && k.events.front().at_ns <= k.vtime_ns;
        // Timed waits can only run out when the millisecond changes, so other reads skip the work
        // unless an event is due.
        if(due || k.vtime_ns / 1000000ull != before) {
            process_time(lock);
            preempt_point(lock);
        }
    }
    // 1000 ns give 160 cycles. The cast keeps the low 32 bits, so the counter wraps after about
    // 26.8 seconds.
    return (uint32_t)(now_ns_locked() * HOST_KERNEL_CYCLES_PER_US / 1000ull);
}

uint32_t host_kernel_event_at(uint64_t time_ns, int irq, void (*callback)(void*), void* context) {
    Kernel& k = kernel();
    Lock lock(k.m);
    Event event{time_ns, ++k.event_ids, irq, callback, context};
    // upper_bound places an event behind those with the same time, so equal times run in the order
    // they were scheduled.
    auto it = std::upper_bound(k.events.begin(), k.events.end(), event, [](const Event& a, const Event& b) {
        return a.at_ns < b.at_ns;
    });
    k.events.insert(it, event);
    /* Under virtual time the idle task moves the clock; under the real one the tick thread runs events. */
    if(k.idle && k.current == k.idle && k.clock == HostClockVirtual) k.idle->host->cv.notify_one();
    return event.id;
}

void host_kernel_event_cancel(uint32_t id) {
    Kernel& k = kernel();
    Lock lock(k.m);
    std::erase_if(k.events, [id](const Event& e) { return e.id == id; });
}

uint64_t host_kernel_irq_event_count(int irq) {
    Kernel& k = kernel();
    Lock lock(k.m);
    for(const auto& entry : k.events_run) {
        if(entry.first == irq) return entry.second;
    }
    return 0;
}

size_t host_kernel_irq_events(HostKernelIrqEvents* out, size_t capacity) {
    Kernel& k = kernel();
    Lock lock(k.m);
    size_t n = 0;
    for(const auto& entry : k.events_run) {
        if(n == capacity) break;
        out[n++] = HostKernelIrqEvents{entry.first, entry.second};
    }
    return n;
}

void vTaskDelay(TickType_t ticks) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    if(ticks == 0) {
        lock.unlock();
        taskYIELD();
        return;
    }
    block_current(lock, nullptr, ticks);
}

TickType_t xTaskGetTickCount(void) {
    Kernel& k = kernel();
    Lock lock(k.m);
    // The offset is added only to the reported tick; deadlines use the plain count. With an offset
    // of 0xFFFFFFF0, tick 16 reads as 0.
    return (TickType_t)(tick64_locked() + k.tick_offset);
}

void vTaskSetTimeOutState(TimeOut_t* timeout) {
    Kernel& k = kernel();
    Lock lock(k.m);
    uint64_t now = tick64_locked() + k.tick_offset;
    timeout->xOverflowCount = (BaseType_t)(now >> 32);
    timeout->xTimeOnEntering = (TickType_t)now;
}

TickType_t xTaskGetTickCountFromISR(void) {
    return xTaskGetTickCount();
}

} // extern "C"
