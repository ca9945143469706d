/* Private state of the host kernel. Everything here is guarded by Kernel::m unless noted. */
#pragma once

#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "FreeRTOS.h"
#include "host_kernel.h"
#include "task.h"

namespace hk {

/* The kernel lock. It knows the thread that holds it, so that a check failing inside the kernel
 * can let go of it before the crash report, which reads kernel state through the same calls. */
class KernelMutex {
public:
    void lock() {
        m_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if(!m_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        m_.unlock();
    }
    bool held_by_me() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    /* Waits on cv with the lock let go meanwhile, as std::condition_variable waits on m_. */
    template<typename Wait> auto wait_on(Wait&& wait) {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        std::unique_lock<std::mutex> inner(m_, std::adopt_lock);
        auto result = wait(inner);
        inner.release();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return result;
    }

private:
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
};

using Lock = std::unique_lock<KernelMutex>;

/* A condition variable on the kernel lock. Every task switch is a notify and a wait on one: a
 * plain std::condition_variable on the lock's own mutex, since condition_variable_any takes a
 * mutex of its own besides on every wait and every notify. */
class KernelCondition {
public:
    void wait(Lock& lock) {
        lock.mutex()->wait_on([this](std::unique_lock<std::mutex>& inner) {
            cv_.wait(inner);
            return true;
        });
    }
    template<typename Predicate> void wait(Lock& lock, Predicate done) {
        while(!done()) wait(lock);
    }
    template<typename TimePoint> std::cv_status wait_until(Lock& lock, const TimePoint& at) {
        return lock.mutex()->wait_on([&](std::unique_lock<std::mutex>& inner) { return cv_.wait_until(inner, at); });
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

enum class TaskState : uint8_t { Ready, Running, Blocked, Suspended, Deleted };

/* The POSIX side of a task. Lives on the C++ heap, apart from the caller-owned control block,
 * so that the thread can finish after its control block has been given back. */
struct HostTask {
    pthread_t thread{};
    KernelCondition cv;
    bool running = false; /* this task may execute now */
    bool die = false; /* leave the thread at the next wake */
    sigjmp_buf exit_jump;
    uint8_t* stack = nullptr; /* host stack, mapped by the kernel */
    size_t stack_size = 0;
    uint8_t* entry_sp = nullptr; /* where the task function was entered */
    struct Tcb* tcb = nullptr;
    /* A wait in a host call (host_kernel_poll): the thread polls outside the scheduler while the
     * task counts as blocked, and the kernel writes to kick_fd to have it back (time-out, stop). */
    bool kicked = false; /* kick_fd has been written to since it was last read */
    int kick_fd = -1;
    std::vector<pollfd> poll_set;

    HostTask() = default;
    HostTask(const HostTask&) = delete;
    HostTask& operator=(const HostTask&) = delete;
    ~HostTask() {
        if(kick_fd >= 0) close(kick_fd);
    }
};

constexpr uint32_t kTcbMagic = 0x7A5CB10Cu;

struct Tcb {
    uint32_t magic;
    HostTask* host;
    TaskFunction_t function;
    void* argument;
    char name[configMAX_TASK_NAME_LEN];
    UBaseType_t priority; /* effective, raised by priority inheritance */
    UBaseType_t base_priority;
    TaskState state;
    uint64_t ready_seq; /* order among ready tasks of one priority */
    const void* wait_object; /* what a blocked task waits for; null for delays and suspension */
    uint64_t wait_seq;
    bool timed;
    uint64_t wake_tick;
    bool woken; /* woken by its object rather than by the time-out */
    uint32_t group_bits; /* event group wait */
    bool group_all;
    bool group_clear;
    uint32_t group_result;
    uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    StackType_t* stack;
    uint32_t stack_words;
    uint64_t runtime_ns;
    uint64_t switched_in_ns;
    uint32_t number;
    uint32_t mutexes_held;
    uint64_t switches_in;
    /* Its thread waits in a host call (host_kernel_poll); cleared when the kernel lets the task
     * go, so that a late wake of a task of a stopped kernel touches nothing of its thread. */
    bool outside;
};
static_assert(sizeof(Tcb) <= sizeof(StaticTask_t), "StaticTask_t too small");

struct Event {
    uint64_t at_ns;
    uint32_t id;
    int irq;
    void (*callback)(void*);
    void* context;
};

struct Kernel {
    KernelMutex m; /* never destroyed: abandoned waits may still refer to it */
    HostClockMode clock = HostClockReal;
    uint64_t vtime_ns = 0;
    std::chrono::steady_clock::time_point real_start = std::chrono::steady_clock::now();
    uint32_t tick_offset = 0;

    bool started = false;
    bool stopping = false;
    bool stop_requested = false;
    HostKernelStopReason stop_reason = HostKernelStopNone;
    int stop_code = 0;
    KernelCondition stop_cv;
    std::vector<std::pair<void (*)(void*), void*>> stop_hooks;

    std::vector<Tcb*> tasks; /* creation order */
    std::vector<HostTask*> finished; /* threads that left and wait to be joined */
    Tcb* current = nullptr;
    Tcb* idle = nullptr;
    Tcb* timer_task = nullptr;
    int suspended = 0;
    bool yield_pending = false;
    /* The idle task's thread waits with nothing to do (its last look found no ready task and,
     * under virtual time, no deadline). Another thread may then switch away from it directly. */
    bool idle_parked = false;
    /* A task was readied while the parked idle task was current, in interrupt context: the
     * switch happens when the interrupt ends. Written under the lock; read as a hint without. */
    std::atomic<bool> dispatch_pending{false};
    /* Threads inside an interrupt handler. No task is switched to meanwhile, as on the chip,
     * where no task runs during a handler: the idle task waits, and the handler's end decides. */
    std::atomic<int> isr_active{0};
    /* The idle task waits for a handler to end before it looks for a ready task. Set under the
     * lock before the idle task looks at isr_active again, so that a handler's end either sees
     * it or was seen to have come first; cleared under the lock. */
    std::atomic<bool> idle_waits_isr{false};
    bool slice_pending = false;
    uint64_t last_slice_tick = 0;
    uint64_t seq = 0;
    uint32_t task_numbers = 0;
    uint64_t context_switches = 0;
    uint64_t idle_wakeups = 0;

    std::vector<Event> events; /* ordered by time, then id */
    std::vector<std::pair<int, uint64_t>> events_run; /* per interrupt number */
    uint32_t event_ids = 0;

    std::thread* tick_thread = nullptr;
    bool tick_stop = false;
    KernelCondition tick_cv;
};

Kernel& kernel();

/* Context of the calling thread. */
bool in_isr();
bool is_task_context(); /* a task's thread, not inside an interrupt, scheduler started */
Tcb* self_tcb(); /* the calling task, or null */
bool irq_masked_by_me();

uint64_t now_ns_locked();
uint64_t tick64_locked();

/* Scheduling primitives, all under the kernel lock. */
void make_ready(Tcb* task, bool by_timeout);
/* The idle task is current and a task may have become ready: switches to it now, at the end of
 * the interrupt, or by waking the idle task, whichever is due. */
void wake_idle();
Tcb* wake_one(const void* object);
void wake_all(const void* object);
bool has_waiter(const void* object);
/* Blocks the calling task on object (or none) for ticks; true when woken by the object. */
bool block_current(Lock& lock, const void* object, TickType_t ticks);
/* Switches to a better ready task when one is pending and switching is allowed now. */
void preempt_point(Lock& lock);
/* Entry of every kernel call from a task: stops the task when the kernel shuts down. */
void enter(Lock& lock);
void process_time(Lock& lock);
[[noreturn]] void die(HostTask* host, Lock& lock);

/* Remaining ticks of a wait that began at start with ticks; false when it has run out. */
bool remaining_ticks(uint64_t start, TickType_t ticks, TickType_t* remaining);

void timers_reset();
void timers_create_task();

void interrupt_lock();
void interrupt_unlock();
void interrupt_reset();

} // namespace hk

#define HK_ASSERT(x) configASSERT(x)
