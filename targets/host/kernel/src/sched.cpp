/* The scheduler: one task executes at a time, the highest-priority ready one. Task creation and
 * queries are in tasks.cpp, the clocks and timed events in clock.cpp, waits in host calls in
 * poll.cpp. */
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <time.h>
#include <unistd.h>

#include "host_leaks.h"
#include "sched_i.h"

namespace hk {

namespace {

Kernel* g_kernel = new Kernel(); /* leaked on purpose: outlives every thread */

thread_local int t_active_irq = 0;

} // namespace

constinit thread_local HostTask* t_self = nullptr;
constinit thread_local int t_isr_nesting = 0;
constinit thread_local int t_defer_dispatch = 0;

Tcb* pick_best_ready() {
    Kernel& k = kernel();
    Tcb* best = nullptr;
    for(Tcb* t : k.tasks) {
        if(t->state != TaskState::Ready) continue;
        if(!best || t->priority > best->priority ||
           (t->priority == best->priority && t->ready_seq < best->ready_seq)) {
            best = t;
        }
    }
    return best;
}

void wait_until_running(HostTask* host, Lock& lock) {
    while(!host->running || host->die) {
        if(host->die) die(host, lock);
        host->cv.wait(lock);
    }
}

/* Makes next the current task and lets its thread go on. Under the real clock a parked idle task
 * has nothing to do when it becomes current, so its thread is left waiting. */
void hand_over(Tcb* next) {
    Kernel& k = kernel();
    Tcb* prev = k.current;
    uint64_t now = now_ns_locked();
    if(prev) {
        prev->runtime_ns += now - prev->switched_in_ns;
        prev->host->running = false;
    }
    k.current = next;
    next->state = TaskState::Running;
    next->switched_in_ns = now;
    next->host->running = true;
    if(!(next == k.idle && k.idle_parked && k.clock == HostClockReal)) next->host->cv.notify_one();
    k.context_switches++;
    next->switches_in++;
}

/* Makes next the current task. When the caller is the previous task it waits for its turn. */
void switch_to(Tcb* next, Lock& lock, bool wait_for_turn) {
    Tcb* prev = kernel().current;
    hand_over(next);
    if(wait_for_turn && t_self && prev == t_self->tcb && t_isr_nesting == 0) {
        wait_until_running(prev->host, lock);
    }
}

/* The parked idle task is current: the best ready task takes over from the thread that readied
 * it, as the idle task itself would have done once woken. */
void dispatch_from_idle() {
    Kernel& k = kernel();
    if(k.suspended > 0) return; /* xTaskResumeAll dispatches */
    if(k.isr_active.load() > 0) return; /* the handler's end dispatches */
    k.dispatch_pending.store(false, std::memory_order_relaxed);
    if(!k.idle || k.current != k.idle || k.stopping) return;
    if(!k.idle_parked) {
        k.idle->host->cv.notify_one();
        return;
    }
    Tcb* best = pick_best_ready();
    if(!best || best->priority < k.idle->priority) return;
    k.idle->state = TaskState::Ready;
    k.idle->ready_seq = ++k.seq;
    k.yield_pending = false;
    hand_over(best);
}

namespace {

void idle_main(void*) {
    Kernel& k = kernel();
    Lock lock(k.m);
    Tcb* self = t_self->tcb;
    for(;;) {
        if(t_self->die) die(t_self, lock);
        /* Another thread may have switched away from the parked idle task. */
        if(!t_self->running) {
            wait_until_running(t_self, lock);
            k.idle_wakeups++;
        }
        /* Not while a handler runs: what it readies is weighed as a whole when it ends. */
        if(k.isr_active.load() > 0) {
            k.idle_waits_isr.store(true);
            /* Looked at again once the mark is seen: a handler that ended in between missed it. */
            if(k.isr_active.load() > 0) {
                k.idle_parked = true;
                self->host->cv.wait(lock);
                k.idle_parked = false;
                k.idle_wakeups++;
                continue;
            }
            k.idle_waits_isr.store(false);
        }
        /* The idle task gives way to every other ready task, those of its own priority too. */
        Tcb* best = pick_best_ready();
        if(best && best->priority >= self->priority) {
            self->state = TaskState::Ready;
            self->ready_seq = ++k.seq;
            switch_to(best, lock);
            continue;
        }
        k.yield_pending = false;
        if(k.clock == HostClockVirtual) {
            uint64_t next = UINT64_MAX;
            for(Tcb* t : k.tasks) {
                if(t->state == TaskState::Blocked && t->timed) {
                    next = std::min<uint64_t>(next, t->wake_tick * 1000000ull);
                }
            }
            if(!k.events.empty()) next = std::min(next, k.events.front().at_ns);
            if(next != UINT64_MAX) {
                if(next > k.vtime_ns) k.vtime_ns = next;
                process_time(lock);
                continue;
            }
        }
        k.idle_parked = true;
        self->host->cv.wait(lock);
        k.idle_parked = false;
        k.idle_wakeups++;
    }
}

} // namespace

Kernel& kernel() {
    return *g_kernel;
}

bool in_isr() {
    return t_isr_nesting > 0;
}

bool is_task_context() {
    return t_self && t_isr_nesting == 0 && kernel().started;
}

Tcb* self_tcb() {
    return t_self && t_isr_nesting == 0 ? t_self->tcb : nullptr;
}

void make_ready(Tcb* task, bool by_timeout) {
    Kernel& k = kernel();
    task->state = TaskState::Ready;
    task->woken = !by_timeout;
    task->timed = false;
    task->wait_object = nullptr;
    task->ready_seq = ++k.seq;
    kick(task);
    if(k.current && (task->priority > k.current->priority || k.current == k.idle)) {
        k.yield_pending = true;
        if(k.current == k.idle) wake_idle();
    }
}

void wake_idle() {
    Kernel& k = kernel();
    if(t_isr_nesting > 0) {
        /* The handler's end switches (or wakes the idle task), once all it readies is known. */
        k.dispatch_pending.store(true, std::memory_order_relaxed);
    } else if(!k.idle_parked) {
        k.idle->host->cv.notify_one();
    } else if(t_isr_nesting > 0 || t_defer_dispatch > 0 || k.suspended > 0) {
        k.dispatch_pending.store(true, std::memory_order_relaxed);
    } else {
        dispatch_from_idle();
    }
}

Tcb* wake_one(const void* object) {
    Kernel& k = kernel();
    Tcb* best = nullptr;
    for(Tcb* t : k.tasks) {
        if(t->state != TaskState::Blocked || t->wait_object != object) continue;
        if(!best || t->priority > best->priority ||
           (t->priority == best->priority && t->wait_seq < best->wait_seq)) {
            best = t;
        }
    }
    if(best) make_ready(best, false);
    return best;
}

void wake_all(const void* object) {
    while(wake_one(object)) {
    }
}

bool has_waiter(const void* object) {
    for(Tcb* t : kernel().tasks) {
        if(t->state == TaskState::Blocked && t->wait_object == object) return true;
    }
    return false;
}

/* The calling task waits for object (or none) for ticks. */
void mark_blocked(Tcb* self, const void* object, TickType_t ticks) {
    self->state = TaskState::Blocked;
    self->wait_object = object;
    self->wait_seq = ++kernel().seq;
    self->woken = false;
    self->timed = ticks != portMAX_DELAY;
    self->wake_tick = tick64_locked() + ticks;
}

namespace {

/* The task the idle task would give way to: the best ready one of any priority, its own too. */
Tcb* best_ready_but_idle() {
    Kernel& k = kernel();
    Tcb* best = nullptr;
    for(Tcb* t : k.tasks) {
        if(t == k.idle || t->state != TaskState::Ready) continue;
        if(!best || t->priority > best->priority || (t->priority == best->priority && t->ready_seq < best->ready_seq)) {
            best = t;
        }
    }
    return best;
}

/* Under virtual time a task that blocks with no other task ready moves the clock itself, as the
 * idle task would once switched to, so that the task the next deadline readies gets the processor
 * straight from this thread, or this task runs on when that task is itself, with no turn of the
 * idle task's thread in between: each such turn is two hand-offs between host threads. The time
 * that passes is the idle task's. The task to switch to; the idle task when nothing is due, or
 * when the idle task must do it (a handler runs on another thread, a stop is under way). */
Tcb* pass_time_for_idle(Lock& lock, Tcb* self) {
    Kernel& k = kernel();
    for(;;) {
        if(k.clock != HostClockVirtual || !k.idle || k.stopping || k.isr_active.load() > 0) return k.idle;
        uint64_t next = UINT64_MAX;
        for(Tcb* t : k.tasks) {
            if(t->state == TaskState::Blocked && t->timed) next = std::min<uint64_t>(next, t->wake_tick * 1000000ull);
        }
        if(!k.events.empty()) next = std::min(next, k.events.front().at_ns);
        if(next == UINT64_MAX) return k.idle;
        if(next > k.vtime_ns) {
            const uint64_t passed = next - k.vtime_ns;
            k.vtime_ns = next;
            k.idle->runtime_ns += passed;
            self->switched_in_ns += passed;
        }
        process_time(lock);
        /* A blocked task has no time slice to end. */
        k.slice_pending = false;
        if(Tcb* best = best_ready_but_idle()) {
            k.yield_pending = false;
            return best;
        }
    }
}

} // namespace

bool block_current(Lock& lock, const void* object, TickType_t ticks) {
    Kernel& k = kernel();
    Tcb* self = self_tcb();
    /* Blocking needs a running task that may be switched out. */
    HK_ASSERT(self && k.started && self == k.current);
    HK_ASSERT(k.suspended == 0 && !irq_masked_by_me());
    mark_blocked(self, object, ticks);
    Tcb* next = pick_best_ready();
    HK_ASSERT(next);
    if(next == k.idle) {
        /* The idle task would give way at once to a task of its own priority. */
        Tcb* other = best_ready_but_idle();
        next = other ? other : pass_time_for_idle(lock, self);
        /* A stop asked for by an event that ran meanwhile, the lock let go, may have freed every
         * other task: this one leaves now, as it would at its next kernel call. */
        if(k.stopping) die(self->host, lock);
    }
    if(next == self) {
        /* Woken by the time that passed: it runs on. */
        self->state = TaskState::Running;
        return self->woken;
    }
    switch_to(next, lock);
    return self->woken;
}

void preempt_point(Lock& lock) {
    Kernel& k = kernel();
    if(!k.yield_pending || !is_task_context() || k.suspended || irq_masked_by_me()) return;
    Tcb* self = t_self->tcb;
    if(self != k.current) return;
    k.yield_pending = false;
    Tcb* best = pick_best_ready();
    if(!best) return;
    bool slice = k.slice_pending && best->priority == self->priority;
    if(best->priority > self->priority || slice) {
        self->state = TaskState::Ready;
        if(slice) self->ready_seq = ++k.seq;
        k.slice_pending = false;
        switch_to(best, lock);
    }
}

void enter(Lock& lock) {
    if(t_self && kernel().stopping && t_isr_nesting == 0) die(t_self, lock);
}

void die(HostTask* host, Lock& lock) {
    const bool stopped = kernel().stopping;
    lock.unlock();
    /* A task stopped with its board leaves what its frames hold abandoned with the board. */
    uint8_t* const frame = static_cast<uint8_t*>(__builtin_frame_address(0));
    uint8_t* const top = host->stack + host->stack_size;
    if(stopped && frame > host->stack && frame < top) host_kernel_keep_referents(frame, (size_t)(top - frame));
    siglongjmp(host->exit_jump, 1);
}

} // namespace hk

using namespace hk;

extern "C" {

void host_kernel_configure(const HostKernelConfig* config) {
    Kernel& k = kernel();
    Lock lock(k.m);
    HK_ASSERT(!k.started);
    reap_finished(lock);
    for(Tcb* t : k.tasks) {
        /* Tasks created but never run: their threads still wait for a first turn. */
        t->host->die = true;
        t->host->cv.notify_one();
        k.finished.push_back(t->host);
    }
    k.tasks.clear();
    reap_finished(lock);
    k.clock = config ? config->clock : HostClockReal;
    k.tick_offset = config ? config->initial_tick : 0;
    k.vtime_ns = 0;
    k.real_start = std::chrono::steady_clock::now();
    k.stopping = false;
    k.stop_requested = false;
    k.stop_reason = HostKernelStopNone;
    k.stop_code = 0;
    k.stop_hooks.clear();
    k.current = nullptr;
    k.idle = nullptr;
    k.timer_task = nullptr;
    k.suspended = 0;
    k.yield_pending = false;
    k.idle_parked = false;
    k.dispatch_pending.store(false);
    k.isr_active.store(0);
    k.idle_waits_isr.store(false);
    k.slice_pending = false;
    k.last_slice_tick = 0;
    k.seq = 0;
    k.task_numbers = 0;
    k.context_switches = 0;
    k.idle_wakeups = 0;
    k.events.clear();
    k.events_run.clear();
    lock.unlock();
    interrupt_reset();
    timers_reset();
}

void host_kernel_request_stop(HostKernelStopReason reason, int code) {
    Kernel& k = kernel();
    Lock lock(k.m);
    if(k.stop_requested) return;
    k.stop_requested = true;
    k.stop_reason = reason;
    k.stop_code = code;
    /* From now on nothing is scheduled: every task leaves at its next wake or kernel call. */
    k.stopping = true;
    for(Tcb* t : k.tasks) {
        t->host->die = true;
        t->host->cv.notify_one();
        kick(t);
    }
    k.stop_cv.notify_all();
}

HostKernelStopReason host_kernel_stop_reason(void) {
    Lock lock(kernel().m);
    return kernel().stop_reason;
}

int host_kernel_stop_code(void) {
    Lock lock(kernel().m);
    return kernel().stop_code;
}

bool host_kernel_is_started(void) {
    return kernel().started;
}

void host_kernel_on_stop(void (*callback)(void*), void* context) {
    Lock lock(kernel().m);
    kernel().stop_hooks.emplace_back(callback, context);
}

void host_isr_enter(int irq) {
    interrupt_lock();
    if(t_isr_nesting++ == 0) kernel().isr_active.fetch_add(1);
    t_active_irq = irq;
}

void host_isr_exit(void) {
    HK_ASSERT(t_isr_nesting > 0);
    t_isr_nesting--;
    if(t_isr_nesting > 0) {
        interrupt_unlock();
        return;
    }
    t_active_irq = 0;
    interrupt_unlock();
    /* What the handler readied while the idle task was current runs now, switched to from here;
     * an idle task that waited for the handler's end looks again. */
    Kernel& k = kernel();
    k.isr_active.fetch_sub(1);
    /* The lock only when there is something to do: most handlers ready nothing while a task runs. */
    if(!k.idle_waits_isr.load() && !k.dispatch_pending.load(std::memory_order_relaxed)) return;
    Lock lock(k.m);
    if(k.dispatch_pending.load(std::memory_order_relaxed) && t_defer_dispatch == 0) dispatch_from_idle();
    if(k.idle_waits_isr.load() && k.isr_active.load() == 0) {
        k.idle_waits_isr.store(false);
        if(k.idle) k.idle->host->cv.notify_one();
    }
}

bool host_kernel_in_isr(void) {
    return t_isr_nesting > 0;
}

int host_kernel_active_irq(void) {
    return t_active_irq;
}

bool host_kernel_current_is_task(void) {
    return t_self != nullptr;
}

void host_kernel_crash_enter(void) {
    KernelMutex& m = kernel().m;
    if(m.held_by_me()) m.unlock();
}

void host_kernel_park_forever(void) {
    if(t_self) {
        Lock lock(kernel().m);
        t_self->running = false;
        for(;;) {
            if(t_self->die) die(t_self, lock);
            t_self->cv.wait(lock);
        }
    }
    for(;;) pause();
}

uint64_t host_kernel_context_switches(void) {
    Lock lock(kernel().m);
    return kernel().context_switches;
}

uint64_t host_kernel_idle_wakeups(void) {
    Lock lock(kernel().m);
    return kernel().idle_wakeups;
}

void vTaskStartScheduler(void) {
    Kernel& k = kernel();
    {
        Lock lock(k.m);
        HK_ASSERT(!k.started);
    }
    StaticTask_t* tcb;
    StackType_t* stack;
    uint32_t words;
    vApplicationGetIdleTaskMemory(&tcb, &stack, &words);
    TaskHandle_t idle = xTaskCreateStatic(idle_main, "(-_-)", words, nullptr, tskIDLE_PRIORITY, stack, tcb);
    timers_create_task();

    Lock lock(k.m);
    k.idle = tcb_of(idle);
    k.started = true;
    k.real_start = std::chrono::steady_clock::now() - std::chrono::nanoseconds(k.vtime_ns);
    Tcb* first = pick_best_ready();
    switch_to(first, lock, false);
    if(k.clock == HostClockReal) {
        k.tick_stop = false;
        k.tick_thread = new std::thread(tick_thread_main);
    }

    k.stop_cv.wait(lock, [&] { return k.stop_requested; });

    /* Stop: every task leaves where it waits, or at its next kernel call. */
    for(Tcb* t : k.tasks) {
        k.finished.push_back(t->host);
        t->outside = false;
    }
    k.tasks.clear();
    k.current = nullptr;
    k.tick_stop = true;
    k.tick_cv.notify_all();
    std::thread* ticker = k.tick_thread;
    k.tick_thread = nullptr;
    std::vector<HostTask*> leaving;
    leaving.swap(k.finished);
    auto hooks = k.stop_hooks;
    lock.unlock();
    if(ticker) {
        ticker->join();
        delete ticker;
    }
    for(HostTask* host : leaving) {
        /* A task that never calls the kernel again cannot be stopped. */
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        if(pthread_timedjoin_np(host->thread, nullptr, &deadline) != 0) {
            fprintf(stderr, "host kernel: a task did not stop; giving up\n");
            fflush(stderr);
            _exit(3);
        }
        munmap(host->stack, host->stack_size);
        delete host;
    }
    interrupt_reset();
    for(auto& hook : hooks) hook.first(hook.second);
    lock.lock();
    k.started = false;
    k.stop_hooks.clear();
}

void vTaskSuspendAll(void) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    HK_ASSERT(!in_isr());
    k.suspended++;
}

BaseType_t xTaskResumeAll(void) {
    Kernel& k = kernel();
    Lock lock(k.m);
    HK_ASSERT(k.suspended > 0);
    k.suspended--;
    if(k.suspended == 0 && k.dispatch_pending.load(std::memory_order_relaxed)) dispatch_from_idle();
    if(k.suspended == 0 && k.yield_pending) {
        uint64_t before = k.context_switches;
        preempt_point(lock);
        return k.context_switches != before ? pdTRUE : pdFALSE;
    }
    return pdFALSE;
}

BaseType_t xTaskGetSchedulerState(void) {
    Kernel& k = kernel();
    Lock lock(k.m);
    if(!k.started) return taskSCHEDULER_NOT_STARTED;
    return k.suspended ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

void taskYIELD(void) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    if(!is_task_context() || k.suspended || irq_masked_by_me()) return;
    Tcb* self = t_self->tcb;
    Tcb* best = pick_best_ready();
    if(best && best->priority >= self->priority) {
        self->state = TaskState::Ready;
        self->ready_seq = ++k.seq;
        switch_to(best, lock);
    }
}

void host_kernel_assert_failed(const char* file, int line) __attribute__((weak));
void host_kernel_assert_failed(const char* file, int line) {
    fprintf(stderr, "kernel assertion failed at %s:%d\n", file, line);
    abort();
}

} // extern "C"
