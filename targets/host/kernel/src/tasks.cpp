/* Tasks: creation and deletion, suspension, priorities, and what is asked about them. Each task
 * is a POSIX thread on a host stack the kernel maps. */
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host_sanitizers.h"
#include "sched_i.h"

namespace hk {

namespace {

// Size of the host mapping each task's thread runs on, whatever stack depth the task declares; the
// declared depth only enters the reported figures. The lowest 4096 bytes become the guard page,
// which leaves 520192 usable.
constexpr size_t kHostStackSize = 512 * 1024;

// Body of each task's thread. It waits for its first turn before touching the task, then runs the
// task function without the kernel lock.
void* task_thread_main(void* argument) {
    HostTask* host = static_cast<HostTask*>(argument);
    t_self = host;
    // die() jumps back here with 1, so a leaving task ends by returning from its thread, which can
    // then be joined. This must be set before the first wait, because a task deleted or stopped
    // before it ever ran leaves from inside wait_until_running.
    if(sigsetjmp(host->exit_jump, 0) != 0) {
        return nullptr;
    }
    Tcb* tcb = nullptr;
    {
        Lock lock(kernel().m);
        wait_until_running(host, lock);
        // Read only after the wait: vTaskDelete clears host->tcb, but it also sets die, and then
        // the wait does not return.
        tcb = host->tcb;
    }
    /* The task's name on its thread, for a profiler or debugger; the host cuts it to 15 bytes. */
    char thread_name[16] = {};
    memcpy(thread_name, tcb->name, std::min(strlen(tcb->name), sizeof(thread_name) - 1));
    pthread_setname_np(pthread_self(), thread_name);
    // Upper end for the stack measurement. Until a task has had its first turn this is unset and
    // its usage reads as 0.
    host->entry_sp = static_cast<uint8_t*>(__builtin_frame_address(0));
    tcb->function(tcb->argument);
    /* A task function must never return. */
    host_kernel_assert_failed(__FILE__, __LINE__);
    return nullptr;
}

/* The task of handle, or the calling task for null. */
Tcb* resolve(TaskHandle_t handle) {
    if(handle) return tcb_of(handle);
    Tcb* self = self_tcb();
    HK_ASSERT(self);
    return self;
}

} // namespace

// vTaskDelete zeroes the magic, so a handle kept after deletion trips the assertion as long as its
// memory has not been reused.
Tcb* tcb_of(TaskHandle_t handle) {
    Tcb* tcb = reinterpret_cast<Tcb*>(handle);
    HK_ASSERT(tcb && tcb->magic == kTcbMagic);
    return tcb;
}

void reap_finished(Lock& lock) {
    Kernel& k = kernel();
    if(k.finished.empty()) return;
    std::vector<HostTask*> done;
    // The list is taken over while the lock is still held, so two threads reaping at once never
    // join the same thread.
    done.swap(k.finished);
    // A leaving thread may need the lock to wake up and see die, so joining with it held would
    // deadlock. Callers must expect kernel state to have changed on return.
    lock.unlock();
    for(HostTask* host : done) {
        pthread_join(host->thread, nullptr);
        // Only after the join, since the thread runs on this very mapping.
        munmap(host->stack, host->stack_size);
        delete host;
    }
    lock.lock();
}

} // namespace hk

using namespace hk;

extern "C" {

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
    // Starts above the guard page, which is mapped without access: reading it would fault.
    size_t i = 4096 / sizeof(uint64_t);
    size_t end = (size_t)(host->entry_sp - host->stack) / sizeof(uint64_t);
    while(i < end && words[i] == 0) i++;
    const size_t used = (size_t)(host->entry_sp - host->stack) - i * sizeof(uint64_t);
    // Rounded up to a multiple of 8: 8040 bytes at a scale of 4 give 2010, reported as 2016.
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

    // The task lives in the caller's buffer, which must therefore last as long as the task does.
    // The host side is allocated separately and outlives it until joined.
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
    // Anonymous memory starts zeroed, which the stack measurement relies on to tell untouched
    // words.
    void* stack = mmap(nullptr, host->stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    HK_ASSERT(stack != MAP_FAILED);
    mprotect(stack, 4096, PROT_NONE);
    host->stack = static_cast<uint8_t*>(stack);
    tcb->host = host;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, host->stack, host->stack_size);
    // The new thread starts at once but stops at the kernel lock held here, so it cannot see a
    // task that is only half set up.
    int rc = pthread_create(&host->thread, &attr, task_thread_main, host);
    pthread_attr_destroy(&attr);
    HK_ASSERT(rc == 0);

    tcb->state = TaskState::Ready;
    tcb->ready_seq = ++k.seq;
    k.tasks.push_back(tcb);
    // With the idle task current, a new task of any priority counts, since idle gives way even to
    // its equals.
    if(k.started && k.current && (priority > k.current->priority || k.current == k.idle)) {
        k.yield_pending = true;
        if(k.current == k.idle) wake_idle();
    }
    // A task of priority 2 that creates one of priority 5 is switched out here, before it gets the
    // handle back.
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
    // The thread cannot be joined here, as it may be the caller itself; a later reap_finished does
    // it.
    k.finished.push_back(host);
    if(tcb == k.current) {
        Tcb* next = pick_best_ready();
        HK_ASSERT(next);
        // Cleared so that hand_over does no accounting on the deleted task and switch_to has no
        // previous task to wait for.
        k.current = nullptr;
        switch_to(next, lock, false);
        // Does not return, so a task deleting itself never reaches the end of this function.
        if(t_self == host) die(host, lock);
    } else {
        host->cv.notify_one();
        kick(tcb);
    }
    tcb->outside = false;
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
        // The caller sleeps in here until it has been resumed and is given the processor again.
        switch_to(next, lock);
        return;
    }
    // Only the running task can suspend itself; another thread or a handler cannot stop it midway.
    HK_ASSERT(tcb != k.current);
    tcb->state = TaskState::Suspended;
    // A blocked task loses its wait and its timeout: neither can make it ready any more.
    tcb->wait_object = nullptr;
    tcb->timed = false;
}

void vTaskResume(TaskHandle_t handle) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    Tcb* tcb = tcb_of(handle);
    // A task that is merely blocked keeps waiting; resuming does not cut its wait short.
    if(tcb->state != TaskState::Suspended) return;
    make_ready(tcb, false);
    preempt_point(lock);
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    // A task is current whenever it runs its own code, so no lock is needed. Handlers and outside
    // threads get the scheduler's current task, null when there is none.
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
    // While mutexes are held the priority is only ever raised here. With an effective 5, setting 3
    // changes just the base, while setting 7 applies at once.
    if(tcb->mutexes_held == 0 || priority > tcb->priority) tcb->priority = priority;
    Tcb* best = pick_best_ready();
    // Compared with the current task, which covers both raising another task and lowering the
    // caller.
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
    // The host stack is far larger than the declared one, so usage can exceed the declaration; the
    // margin then reads 0 instead of wrapping around.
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
    // All or nothing: an array too small for every task is left untouched, as is the total.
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
        // hand_over books run time only when a task is switched out, so the current one gets its
        // open stretch added: 5000000 ns booked plus 2000000 since switch-in reads 7000
        // microseconds.
        uint64_t runtime = t->runtime_ns + (t == k.current ? now - t->switched_in_ns : 0);
        // Truncated to 32 bits, so the counter wraps after about 71 minutes of run time.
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
    // A null handle outside a task yields null here, whereas the setter asserts through resolve.
    Tcb* tcb = handle ? reinterpret_cast<Tcb*>(handle) : self_tcb();
    /* A deleted task has no slots any more. */
    return tcb && tcb->magic == kTcbMagic ? tcb->tls[index] : nullptr;
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t handle, BaseType_t index, void* value) {
    HK_ASSERT(index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
    Lock lock(kernel().m);
    resolve(handle)->tls[index] = value;
}

} // extern "C"
