/* Tasks and the scheduler: one task executes at a time, the highest-priority ready one. */
#include <sys/eventfd.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <time.h>
#include <unistd.h>

#include "host_leaks.h"
#include "host_sanitizers.h"
#include "kernel_i.h"

namespace hk {

namespace {

Kernel* g_kernel = new Kernel(); /* leaked on purpose: outlives every thread */

thread_local HostTask* t_self = nullptr;
thread_local int t_isr_nesting = 0;
thread_local int t_active_irq = 0;
/* While above 0, a task readied on this thread with the parked idle task current is switched to
 * only when the count is back to 0, so that everything readied together is weighed. */
thread_local int t_defer_dispatch = 0;

constexpr size_t kHostStackSize = 512 * 1024;

Tcb* tcb_of(TaskHandle_t handle) {
    Tcb* tcb = reinterpret_cast<Tcb*>(handle);
    HK_ASSERT(tcb && tcb->magic == kTcbMagic);
    return tcb;
}

Tcb* resolve(TaskHandle_t handle) {
    if(handle) return tcb_of(handle);
    Tcb* self = self_tcb();
    HK_ASSERT(self);
    return self;
}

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
void switch_to(Tcb* next, Lock& lock, bool wait_for_turn = true) {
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

/* Asks the kernel to have the task of host back from its wait in a host call. */
void kick(Tcb* task) {
    if(!task->outside) return;
    HostTask* host = task->host;
    if(host->kick_fd < 0) return;
    if(host->kicked) return;
    host->kicked = true;
    uint64_t one = 1;
    ssize_t n = write(host->kick_fd, &one, sizeof(one));
    (void)n;
}

void reap_finished(Lock& lock) {
    Kernel& k = kernel();
    if(k.finished.empty()) return;
    std::vector<HostTask*> done;
    done.swap(k.finished);
    lock.unlock();
    for(HostTask* host : done) {
        pthread_join(host->thread, nullptr);
        munmap(host->stack, host->stack_size);
        delete host;
    }
    lock.lock();
}

void* task_thread_main(void* argument) {
    HostTask* host = static_cast<HostTask*>(argument);
    t_self = host;
    if(sigsetjmp(host->exit_jump, 0) != 0) {
        return nullptr;
    }
    Tcb* tcb = nullptr;
    {
        Lock lock(kernel().m);
        wait_until_running(host, lock);
        tcb = host->tcb;
    }
    /* The task's name on its thread, for a profiler or debugger; the host cuts it to 15 bytes. */
    char thread_name[16] = {};
    memcpy(thread_name, tcb->name, std::min(strlen(tcb->name), sizeof(thread_name) - 1));
    pthread_setname_np(pthread_self(), thread_name);
    host->entry_sp = static_cast<uint8_t*>(__builtin_frame_address(0));
    tcb->function(tcb->argument);
    /* A task function must never return. */
    host_kernel_assert_failed(__FILE__, __LINE__);
    return nullptr;
}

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
    if(!k.idle_parked) {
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

bool block_current(Lock& lock, const void* object, TickType_t ticks) {
    Kernel& k = kernel();
    Tcb* self = self_tcb();
    /* Blocking needs a running task that may be switched out. */
    HK_ASSERT(self && k.started && self == k.current);
    HK_ASSERT(k.suspended == 0 && !irq_masked_by_me());
    mark_blocked(self, object, ticks);
    Tcb* next = pick_best_ready();
    HK_ASSERT(next);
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

namespace {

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

void process_time(Lock& lock) {
    Kernel& k = kernel();
    uint64_t tick = tick64_locked();
    t_defer_dispatch++;
    for(Tcb* t : k.tasks) {
        if(t->state == TaskState::Blocked && t->timed && t->wake_tick <= tick) make_ready(t, true);
    }
    t_defer_dispatch--;
    if(k.dispatch_pending.load(std::memory_order_relaxed) && t_defer_dispatch == 0 && t_isr_nesting == 0) {
        dispatch_from_idle();
    }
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

HostClockMode host_kernel_clock_mode(void) {
    return kernel().clock;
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
        if(due || k.vtime_ns / 1000000ull != before) {
            process_time(lock);
            preempt_point(lock);
        }
    }
    return (uint32_t)(now_ns_locked() * HOST_KERNEL_CYCLES_PER_US / 1000ull);
}

uint32_t host_kernel_event_at(uint64_t time_ns, int irq, void (*callback)(void*), void* context) {
    Kernel& k = kernel();
    Lock lock(k.m);
    Event event{time_ns, ++k.event_ids, irq, callback, context};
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

void host_isr_enter(int irq) {
    interrupt_lock();
    t_isr_nesting++;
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
    /* What the handler readied while the idle task was parked runs now, switched to from here. */
    Kernel& k = kernel();
    if(k.dispatch_pending.load(std::memory_order_relaxed) && t_defer_dispatch == 0) {
        Lock lock(k.m);
        if(k.dispatch_pending.load(std::memory_order_relaxed)) dispatch_from_idle();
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

size_t host_kernel_task_switches(HostKernelTaskSwitches* out, size_t capacity) {
    Kernel& k = kernel();
    Lock lock(k.m);
    size_t n = 0;
    for(Tcb* t : k.tasks) {
        if(n == capacity) break;
        snprintf(out[n].name, sizeof(out[n].name), "%s", t->name);
        out[n].switches_in = t->switches_in;
        n++;
    }
    return n;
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

/* AddressSanitizer puts redzones around the locals of every frame, which makes frames several
 * times larger; the figure is scaled back so that the stack sizes chosen for the device still
 * hold in a sanitized build. */
constexpr size_t kSanitizedStackScale = HOST_ADDRESS_SANITIZER ? 4 : 1;

size_t host_kernel_task_stack_used(void* task) {
    Tcb* tcb = tcb_of(static_cast<TaskHandle_t>(task));
    HostTask* host = tcb->host;
    if(!host->entry_sp) return 0;
    /* The stack grows down from where the task function was entered towards the guard page at
     * the bottom; the deepest point is the lowest word that is no longer zero. */
    const uint64_t* words = reinterpret_cast<const uint64_t*>(host->stack);
    size_t i = 4096 / sizeof(uint64_t);
    size_t end = (size_t)(host->entry_sp - host->stack) / sizeof(uint64_t);
    while(i < end && words[i] == 0) i++;
    const size_t used = (size_t)(host->entry_sp - host->stack) - i * sizeof(uint64_t);
    return (used / kSanitizedStackScale + sizeof(uint64_t) - 1) & ~(sizeof(uint64_t) - 1);
}

TaskHandle_t xTaskCreateStatic(
    TaskFunction_t function,
    const char* name,
    uint32_t stack_depth_words,
    void* parameters,
    UBaseType_t priority,
    StackType_t* stack_buffer,
    StaticTask_t* task_buffer) {
    HK_ASSERT(function && task_buffer && stack_buffer && priority < configMAX_PRIORITIES);
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    reap_finished(lock);

    Tcb* tcb = new(task_buffer) Tcb{};
    tcb->magic = kTcbMagic;
    tcb->function = function;
    tcb->argument = parameters;
    snprintf(tcb->name, sizeof(tcb->name), "%s", name ? name : "");
    tcb->priority = tcb->base_priority = priority;
    tcb->stack = stack_buffer;
    tcb->stack_words = stack_depth_words;
    tcb->number = ++k.task_numbers;

    HostTask* host = new HostTask();
    host->tcb = tcb;
    /* A task made once a stop is under way (the idle and timer tasks of a run whose stop came
     * before its scheduler started) leaves at its first turn instead of waiting for one. */
    host->die = k.stopping;
    host->stack_size = kHostStackSize;
    void* stack = mmap(nullptr, host->stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    HK_ASSERT(stack != MAP_FAILED);
    mprotect(stack, 4096, PROT_NONE);
    host->stack = static_cast<uint8_t*>(stack);
    tcb->host = host;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, host->stack, host->stack_size);
    int rc = pthread_create(&host->thread, &attr, task_thread_main, host);
    pthread_attr_destroy(&attr);
    HK_ASSERT(rc == 0);

    tcb->state = TaskState::Ready;
    tcb->ready_seq = ++k.seq;
    k.tasks.push_back(tcb);
    if(k.started && k.current && (priority > k.current->priority || k.current == k.idle)) {
        k.yield_pending = true;
        if(k.current == k.idle) wake_idle();
    }
    preempt_point(lock);
    return reinterpret_cast<TaskHandle_t>(tcb);
}

void vTaskDelete(TaskHandle_t handle) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    Tcb* tcb = resolve(handle);
    HK_ASSERT(tcb != k.idle);
    std::erase(k.tasks, tcb);
    tcb->state = TaskState::Deleted;
    tcb->magic = 0;
    HostTask* host = tcb->host;
    host->tcb = nullptr;
    host->die = true;
    k.finished.push_back(host);
    if(tcb == k.current) {
        Tcb* next = pick_best_ready();
        HK_ASSERT(next);
        k.current = nullptr;
        switch_to(next, lock, false);
        if(t_self == host) die(host, lock);
    } else {
        host->cv.notify_one();
        kick(tcb);
    }
    tcb->outside = false;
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

void vTaskEndScheduler(void) {
    host_kernel_request_stop(HostKernelStopRequested, 0);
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

int host_kernel_poll(struct pollfd* fds, size_t count, TickType_t ticks) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    Tcb* self = self_tcb();
    HK_ASSERT(self && k.started && self == k.current);
    HK_ASSERT(k.suspended == 0 && !irq_masked_by_me());
    HostTask* host = t_self;
    if(host->kick_fd < 0) {
        host->kick_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        HK_ASSERT(host->kick_fd >= 0);
    }
    /* A kick that came after the last wait had ended is no reason to end this one. */
    if(host->kicked) {
        uint64_t stale;
        ssize_t drained = read(host->kick_fd, &stale, sizeof(stale));
        (void)drained;
        host->kicked = false;
    }
    host->poll_set.assign(fds, fds + count);
    host->poll_set.push_back(pollfd{host->kick_fd, POLLIN, 0});

    mark_blocked(self, host, ticks);
    self->outside = true;
    Tcb* next = pick_best_ready();
    HK_ASSERT(next);
    hand_over(next);
    lock.unlock();

    int polled;
    do {
        polled = poll(host->poll_set.data(), host->poll_set.size(), -1);
    } while(polled < 0 && errno == EINTR);
    const int error = errno;

    lock.lock();
    if(host->die) die(host, lock);
    self->outside = false;
    /* Still waiting for the kernel (no time-out, no suspension): ready again, and when nothing
     * else runs, running at once on this thread. */
    if(self->state == TaskState::Blocked && self->wait_object == host) make_ready(self, false);
    wait_until_running(host, lock);
    if(polled < 0) {
        errno = error;
        return -1;
    }
    int ready = 0;
    for(size_t i = 0; i < count; i++) {
        fds[i].revents = host->poll_set[i].revents;
        if(fds[i].revents) ready++;
    }
    return ready;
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

void vTaskSuspend(TaskHandle_t handle) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    Tcb* tcb = resolve(handle);
    if(tcb == self_tcb()) {
        HK_ASSERT(k.started && k.suspended == 0 && !irq_masked_by_me());
        tcb->state = TaskState::Suspended;
        tcb->wait_object = nullptr;
        tcb->timed = false;
        Tcb* next = pick_best_ready();
        switch_to(next, lock);
        return;
    }
    HK_ASSERT(tcb != k.current);
    tcb->state = TaskState::Suspended;
    tcb->wait_object = nullptr;
    tcb->timed = false;
}

void vTaskResume(TaskHandle_t handle) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    Tcb* tcb = tcb_of(handle);
    if(tcb->state != TaskState::Suspended) return;
    make_ready(tcb, false);
    preempt_point(lock);
}

TickType_t xTaskGetTickCount(void) {
    Kernel& k = kernel();
    Lock lock(k.m);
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

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    if(t_self && t_isr_nesting == 0) return reinterpret_cast<TaskHandle_t>(t_self->tcb);
    Lock lock(kernel().m);
    return reinterpret_cast<TaskHandle_t>(kernel().current);
}

TaskHandle_t xTaskGetIdleTaskHandle(void) {
    Lock lock(kernel().m);
    return reinterpret_cast<TaskHandle_t>(kernel().idle);
}

char* pcTaskGetName(TaskHandle_t handle) {
    Tcb* tcb = handle ? reinterpret_cast<Tcb*>(handle) : reinterpret_cast<Tcb*>(xTaskGetCurrentTaskHandle());
    return tcb && tcb->magic == kTcbMagic ? tcb->name : nullptr;
}

eTaskState eTaskGetState(TaskHandle_t handle) {
    Lock lock(kernel().m);
    Tcb* tcb = reinterpret_cast<Tcb*>(handle);
    if(!tcb || tcb->magic != kTcbMagic) return eDeleted;
    switch(tcb->state) {
    case TaskState::Running: return eRunning;
    case TaskState::Ready: return eReady;
    case TaskState::Blocked: return eBlocked;
    case TaskState::Suspended: return eSuspended;
    case TaskState::Deleted: return eDeleted;
    }
    return eInvalid;
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t handle) {
    Lock lock(kernel().m);
    return resolve(handle)->priority;
}

void vTaskPrioritySet(TaskHandle_t handle, UBaseType_t priority) {
    HK_ASSERT(priority < configMAX_PRIORITIES);
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    Tcb* tcb = resolve(handle);
    tcb->base_priority = priority;
    if(tcb->mutexes_held == 0 || priority > tcb->priority) tcb->priority = priority;
    Tcb* best = pick_best_ready();
    if(k.current && best && best->priority > k.current->priority) k.yield_pending = true;
    preempt_point(lock);
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t handle) {
    Tcb* tcb;
    {
        Lock lock(kernel().m);
        tcb = resolve(handle);
    }
    size_t used = host_kernel_task_stack_used(tcb);
    size_t declared = (size_t)tcb->stack_words * sizeof(StackType_t);
    return used >= declared ? 0 : (UBaseType_t)((declared - used) / sizeof(StackType_t));
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
    Lock lock(kernel().m);
    return kernel().tasks.size();
}

UBaseType_t uxTaskGetSystemState(TaskStatus_t* status, UBaseType_t size, uint32_t* total_run_time) {
    Kernel& k = kernel();
    Lock lock(k.m);
    uint64_t now = now_ns_locked();
    if(size < k.tasks.size()) return 0;
    UBaseType_t n = 0;
    for(Tcb* t : k.tasks) {
        TaskStatus_t& s = status[n++];
        s.xHandle = reinterpret_cast<TaskHandle_t>(t);
        s.pcTaskName = t->name;
        s.xTaskNumber = t->number;
        switch(t->state) {
        case TaskState::Running: s.eCurrentState = eRunning; break;
        case TaskState::Ready: s.eCurrentState = eReady; break;
        case TaskState::Blocked: s.eCurrentState = eBlocked; break;
        case TaskState::Suspended: s.eCurrentState = eSuspended; break;
        case TaskState::Deleted: s.eCurrentState = eDeleted; break;
        }
        s.uxCurrentPriority = t->priority;
        s.uxBasePriority = t->base_priority;
        uint64_t runtime = t->runtime_ns + (t == k.current ? now - t->switched_in_ns : 0);
        s.ulRunTimeCounter = (uint32_t)(runtime / 1000);
        s.pxStackBase = t->stack;
        s.pxEndOfStack = t->stack + t->stack_words - 1;
        size_t used = host_kernel_task_stack_used(t);
        size_t declared = (size_t)t->stack_words * sizeof(StackType_t);
        s.usStackHighWaterMark = used >= declared ? 0 : (uint32_t)((declared - used) / sizeof(StackType_t));
    }
    if(total_run_time) *total_run_time = (uint32_t)(now / 1000);
    return n;
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t handle, BaseType_t index) {
    HK_ASSERT(index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
    Lock lock(kernel().m);
    Tcb* tcb = handle ? reinterpret_cast<Tcb*>(handle) : self_tcb();
    /* A deleted task has no slots any more. */
    return tcb && tcb->magic == kTcbMagic ? tcb->tls[index] : nullptr;
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t handle, BaseType_t index, void* value) {
    HK_ASSERT(index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
    Lock lock(kernel().m);
    resolve(handle)->tls[index] = value;
}

void host_kernel_assert_failed(const char* file, int line) __attribute__((weak));
void host_kernel_assert_failed(const char* file, int line) {
    fprintf(stderr, "kernel assertion failed at %s:%d\n", file, line);
    abort();
}

} // extern "C"
