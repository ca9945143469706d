/* TizoThread. The thread object begins with the kernel's task block, so the task handle and the
 * thread pointer are one value. A thread ends by handing itself to the reaper on "Init", which
 * deletes the task and reports Stopped there. */
#include "thread.h"

#include <FreeRTOS.h>
#include <task.h>

#include <cstring>
#include <new>


#include "check.h"
#include "kernel.h"
#include "kernel_objects.h"
#include "log.h"
#include "memmgr.h"
#include "port.h"
#include "thread_i.h"
#include "tizo_string.h"

#define TAG "TizoThread"

// Settings are written while the thread is stopped, apart from the signal handler and the stream
// callbacks, which the running thread may change for itself. One object can be started again after
// it has stopped.
struct TizoThread {
    StaticTask_t container;
    // Owned by the thread: from the heap for ordinary threads, from the pool for services.
    StackType_t* stack_buffer;
    // Volatile because tizo_thread_join polls it from another task while the thread and the reaper
    // write it.
    volatile TizoThreadState state;
    // Result of the last finished run; the getter insists on a stopped thread.
    int32_t ret;
    TizoThreadCallback callback;
    void* context;
    TizoThreadStateCallback state_callback;
    void* state_context;
    TizoThreadSignalCallback signal_callback;
    void* signal_context;
    // The name and app id are private copies, and either may be null.
    char* name;
    char* appid;
    TizoThreadPriority priority;
    // In bytes; the start call converts it to stack words.
    size_t stack_size;
    // Bytes still allocated to the thread when its callback returned, measured only with heap
    // tracing on.
    size_t heap_size;
    // The buffer holds text that has not been written yet, usually an unfinished line. Without a
    // write callback the text goes to the log output.
    struct {
        TizoThreadStdoutWriteCallback write_callback;
        TizoString* buffer;
        void* context;
    } output;
    struct {
        TizoThreadStdinReadCallback read_callback;
        TizoString* unread_buffer;
        void* context;
    } input;
    // Services live in pool memory and must run forever, so freeing, joining and resizing them are
    // refused.
    bool is_service;
    bool heap_trace_enabled;
};

static_assert(offsetof(TizoThread, container) == 0, "the task block comes first");

namespace {

// Slot 0 is the one offered to callers through the local storage functions, which reject any other
// index, so they cannot overwrite the thread pointer here.
constexpr BaseType_t kThreadSlot = 1;
// FreeRTOS stream and message buffers use notification index 0; flags kept there would mix with
// theirs.
constexpr UBaseType_t kFlagsIndex = 1;
constexpr uint32_t kMaxStack = 262140;

// Queue of pointers to ended threads, filled by thread_body and emptied by tizo_background.
TizoMessageQueue* g_reaper = nullptr;

// Stores the state before calling back, so a callback that asks for the state sees the new one.
// The callback runs on whichever task makes the change.
void set_state(TizoThread* thread, TizoThreadState state) {
    thread->state = state;
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

void check_stopped(TizoThread* thread) {
    tizo_check(thread);
    tizo_check(thread->state == TizoThreadStateStopped);
}

char* copy_text(const char* text) {
    return text ? tizo_strdup(text) : nullptr;
}

// A task started here holds its own address in the slot. Comparing the two tells it from kernel
// tasks, whose slot does not match, and gives null for those.
TizoThread* runtime_thread_of(TaskHandle_t task) {
    if(!task) return nullptr;
    void* slot = pvTaskGetThreadLocalStoragePointer(task, kThreadSlot);
    return slot == task ? static_cast<TizoThread*>(slot) : nullptr;
}

void output_write(TizoThread* thread, const char* data, size_t size) {
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        tizo_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

int32_t output_flush(TizoThread* thread) {
    TizoString* buffer = thread->output.buffer;
    if(tizo_string_empty(buffer)) return 0;
    // The writer gets a pointer into the buffer, which is reset right after the call, so a
    // callback must copy what it wants to keep.
    output_write(thread, tizo_string_get_cstr(buffer), tizo_string_size(buffer));
    tizo_string_reset(buffer);
    return 0;
}

// Entry point of each thread's task: registers the thread, runs its callback, settles the heap
// trace and output, then hands the thread to the reaper. It never returns, which a FreeRTOS task
// function must not do.
void thread_body(void* context) {
    TizoThread* thread = static_cast<TizoThread*>(context);
    tizo_check(thread == reinterpret_cast<TizoThread*>(xTaskGetCurrentTaskHandle()));
    // The kernel clears the slots when it creates a task, also when the same block is used for a
    // restart, so anything found here means the slot is in use by something else.
    tizo_check(pvTaskGetThreadLocalStoragePointer(nullptr, kThreadSlot) == nullptr);
    // From here on tizo_thread_get_current finds this thread, which the Running callback below may
    // already need.
    vTaskSetThreadLocalStoragePointer(nullptr, kThreadSlot, thread);

    tizo_check(thread->state == TizoThreadStateStarting);
    set_state(thread, TizoThreadStateRunning);

    // Tracing begins after the Running callback, so what that callback allocates is not counted.
    if(thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(thread);
    thread->ret = thread->callback(thread->context);
    if(thread->is_service) tizo_crash("Service threads MUST NOT return");

    if(thread->heap_trace_enabled) {
        // The balance is read after a pause, so blocks that other tasks release in the meantime do
        // not count as left over.
        tizo_delay_ms(33);
        thread->heap_size = memmgr_heap_get_thread_memory(thread);
        tizo_log_print_format(
            thread->heap_size ? TizoLogLevelError : TizoLogLevelInfo,
            TAG,
            "%s allocation balance: %zu",
            thread->name ? thread->name : "Thread",
            thread->heap_size);
        memmgr_heap_disable_thread_trace(thread);
    }

    tizo_check(thread->state == TizoThreadStateRunning);
    // Writes out a last line without a newline while this thread can still do it, and before
    // Stopping is reported.
    output_flush(thread);
    set_state(thread, TizoThreadStateStopping);

    // Only the pointer is queued. If all 8 places are taken the thread waits here until the reaper
    // catches up.
    tizo_check(tizo_message_queue_put(g_reaper, &thread, TizoWaitForever) == TizoStatusOk);
    // The task does not delete itself: FreeRTOS would leave that clean-up to the idle task, and
    // nobody could tell when stack and task block are free for reuse. The reaper may delete it
    // before or after this line.
    vTaskSuspend(nullptr);
}

TizoThread* allocate(bool from_pool) {
    void* memory = from_pool ? memmgr_alloc_from_pool(sizeof(TizoThread)) : tizo_malloc(sizeof(TizoThread));
    // The empty parentheses zero the whole object. The setters called right after allocation
    // require Stopped, so that state has to be the zero value.
    TizoThread* thread = new(memory) TizoThread();
    thread->output.buffer = tizo_string_alloc();
    thread->input.unread_buffer = tizo_string_alloc();
    thread->priority = TizoThreadPriorityNormal;
    // Before the scheduler runs there is no current thread to inherit from. Later the creator's
    // app id is copied: a thread made by "clock" is "clock" too, and one made by a plain kernel
    // task is "unknown".
    if(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        thread->appid = tizo_strdup("driver");
    } else {
        TizoThread* parent = tizo_thread_get_current();
        thread->appid = tizo_strdup(parent && parent->appid ? parent->appid : "unknown");
    }
    switch(tizo_port_heap_track()) {
    case TizoPortHeapTrackAll: thread->heap_trace_enabled = true; break;
    // Tree mode passes tracing on from creator to child, so switching it on for one thread covers
    // what it creates afterwards.
    case TizoPortHeapTrackTree: {
        TizoThread* parent = tizo_thread_get_current();
        if(parent) thread->heap_trace_enabled = parent->heap_trace_enabled;
        break;
    }
    default: break;
    }
    return thread;
}

} // namespace

// Must run before the first thread ends, because thread_body puts its pointer into this queue.
void tizo_thread_init(void) {
    g_reaper = tizo_message_queue_alloc(8, sizeof(TizoThread*));
}

extern "C" {

TizoThread* tizo_thread_alloc(void) {
    return allocate(false);
}

// Goes through the public setters, so their checks apply here as well. The thread is returned
// stopped and has to be started by the caller.
TizoThread* tizo_thread_alloc_ex(const char* name, uint32_t stack_size, TizoThreadCallback callback, void* context) {
    TizoThread* thread = tizo_thread_alloc();
    tizo_thread_set_name(thread, name);
    tizo_thread_set_stack_size(thread, stack_size);
    tizo_thread_set_callback(thread, callback);
    tizo_thread_set_context(thread, context);
    return thread;
}

// Fills in the stack directly, because tizo_thread_set_stack_size takes heap memory and refuses
// services. Since a service cannot be freed, its pool memory stays in use for good.
TizoThread* tizo_thread_alloc_service(const char* name, uint32_t stack_size, TizoThreadCallback callback, void* context) {
    TizoThread* thread = allocate(true);
    tizo_thread_set_name(thread, name);
    tizo_check(stack_size > 0 && stack_size <= kMaxStack && stack_size % 4 == 0);
    thread->stack_buffer = static_cast<StackType_t*>(memmgr_alloc_from_pool(stack_size));
    thread->stack_size = stack_size;
    thread->callback = callback;
    thread->context = context;
    thread->is_service = true;
    return thread;
}

// The owned parts go first and the object last, as their pointers are stored in it. The Stopped
// check ensures that the kernel has let go of the task block and stack.
void tizo_thread_free(TizoThread* thread) {
    check_stopped(thread);
    tizo_check(!thread->is_service);
    tizo_free(thread->name);
    tizo_free(thread->appid);
    tizo_free(thread->stack_buffer);
    tizo_string_free(thread->output.buffer);
    tizo_string_free(thread->input.unread_buffer);
    tizo_free(thread);
}

// Only the stored copy changes. The kernel takes its own copy at the next start, and
// tizo_thread_get_name reads that one.
void tizo_thread_set_name(TizoThread* thread, const char* name) {
    check_stopped(thread);
    tizo_free(thread->name);
    thread->name = copy_text(name);
}

void tizo_thread_set_appid(TizoThread* thread, const char* appid) {
    check_stopped(thread);
    tizo_free(thread->appid);
    thread->appid = copy_text(appid);
}

void tizo_thread_set_stack_size(TizoThread* thread, size_t stack_size) {
    check_stopped(thread);
    // Sizes are whole 4-byte words up to kMaxStack: 262140 passes, while 262144, 1022 and 0 do
    // not. Checked before the old stack is released.
    tizo_check(stack_size > 0 && stack_size <= kMaxStack && stack_size % 4 == 0);
    tizo_check(!thread->is_service);
    tizo_free(thread->stack_buffer);
    thread->stack_buffer = static_cast<StackType_t*>(tizo_malloc(stack_size));
    thread->stack_size = stack_size;
}

void tizo_thread_set_callback(TizoThread* thread, TizoThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void tizo_thread_set_context(TizoThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

// Takes effect at the next start. tizo_thread_set_current_priority changes the running task alone,
// so a restart returns to the value stored here.
void tizo_thread_set_priority(TizoThread* thread, TizoThreadPriority priority) {
    check_stopped(thread);
    tizo_check(priority <= TizoThreadPriorityIsr);
    thread->priority = priority;
}

void tizo_thread_set_state_callback(TizoThread* thread, TizoThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void tizo_thread_set_state_context(TizoThread* thread, void* context) {
    check_stopped(thread);
    thread->state_context = context;
}

void tizo_thread_enable_heap_trace(TizoThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = true;
}

void tizo_thread_disable_heap_trace(TizoThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = false;
}

void tizo_thread_set_signal_callback(TizoThread* thread, TizoThreadSignalCallback callback, void* context) {
    tizo_check(thread);
    // A running thread may change its own handler, but no other thread may do it for it.
    tizo_check(thread->state == TizoThreadStateStopped || tizo_thread_get_current() == thread);
    thread->signal_callback = callback;
    thread->signal_context = context;
}

// Creates the kernel task inside the thread object and its stack buffer. Callback and stack size
// have to be set beforehand; a missing name becomes an empty one.
void tizo_thread_start(TizoThread* thread) {
    tizo_check(thread);
    tizo_check(thread->callback);
    tizo_check(thread->state == TizoThreadStateStopped);
    tizo_check(thread->stack_size > 0);
    // Set before the task exists, because a task of higher priority runs inside the create call
    // and checks for Starting at once.
    set_state(thread, TizoThreadStateStarting);
    TaskHandle_t handle = xTaskCreateStatic(
        thread_body,
        thread->name ? thread->name : "",
        (uint32_t)(thread->stack_size / sizeof(StackType_t)),
        thread,
        thread->priority,
        thread->stack_buffer,
        &thread->container);
    tizo_check(reinterpret_cast<TizoThread*>(handle) == thread);
}

// Polls every 2 ticks without a time limit, so the result is always true. A thread that was never
// started counts as stopped and the call returns immediately.
bool tizo_thread_join(TizoThread* thread) {
    tizo_check(thread);
    tizo_check(!thread->is_service);
    tizo_check(tizo_thread_get_current() != thread);
    while(thread->state != TizoThreadStateStopped) tizo_delay_tick(2);
    return true;
}

TizoThreadState tizo_thread_get_state(TizoThread* thread) {
    tizo_check(thread);
    return thread->state;
}

int32_t tizo_thread_get_return_code(TizoThread* thread) {
    check_stopped(thread);
    return thread->ret;
}

// The id is the address of the object, equal to the kernel's task handle because the task block
// comes first.
TizoThreadId tizo_thread_get_id(TizoThread* thread) {
    tizo_check(thread);
    return thread;
}

TizoThreadId tizo_thread_get_current_id(void) {
    return xTaskGetCurrentTaskHandle();
}

// Null in an interrupt, before the scheduler starts, and on tasks that did not pass through
// thread_body.
TizoThread* tizo_thread_get_current(void) {
    if(!tizo_port_on_task() || xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return nullptr;
    return static_cast<TizoThread*>(pvTaskGetThreadLocalStoragePointer(nullptr, kThreadSlot));
}

TizoThreadSignalCallback tizo_thread_get_signal_callback(TizoThread* thread) {
    tizo_check(thread);
    return thread->signal_callback;
}

// The handler runs at once on the caller's thread, not on the one being signalled, so what it
// shares with that thread needs protection. False means there is no handler or the handler
// returned false.
bool tizo_thread_signal(TizoThread* thread, uint32_t signal, void* arg) {
    tizo_check(thread);
    if(!thread->signal_callback) return false;
    return thread->signal_callback(signal, arg, thread->signal_context);
}

void tizo_thread_set_current_priority(TizoThreadPriority priority) {
    tizo_check(priority <= TizoThreadPriorityIsr);
    vTaskPrioritySet(nullptr, priority);
}

void tizo_thread_yield(void) {
    tizo_check(!tizo_port_in_isr());
    taskYIELD();
}

// FreeRTOS reads a null handle as the calling task, so a null id suspends the caller.
void tizo_thread_suspend(TizoThreadId thread_id) {
    vTaskSuspend(static_cast<TaskHandle_t>(thread_id));
}

const char* tizo_thread_get_name(TizoThreadId thread_id) {
    if(tizo_port_in_isr() || !thread_id) return nullptr;
    return pcTaskGetName(static_cast<TaskHandle_t>(thread_id));
}

const char* tizo_thread_get_appid(TizoThreadId thread_id) {
    if(tizo_port_in_isr() || !thread_id) return "system";
    TizoThread* thread = runtime_thread_of(static_cast<TaskHandle_t>(thread_id));
    if(!thread) return "system";
    return thread->appid ? thread->appid : "system";
}

uint32_t tizo_thread_get_stack_space(TizoThreadId thread_id) {
    if(tizo_port_in_isr() || !thread_id) return 0;
    // The kernel reports the least free stack there has ever been, in words, not what is free now;
    // times 4 gives bytes, so 100 words become 400.
    return (uint32_t)uxTaskGetStackHighWaterMark(static_cast<TaskHandle_t>(thread_id)) * 4;
}

void* tizo_thread_local_storage_pointer_get(TizoThreadId thread_id, uint32_t index) {
    tizo_check(index == 0);
    return pvTaskGetThreadLocalStoragePointer(static_cast<TaskHandle_t>(thread_id), 0);
}

void tizo_thread_local_storage_pointer_set(TizoThreadId thread_id, uint32_t index, void* value) {
    tizo_check(index == 0);
    vTaskSetThreadLocalStoragePointer(static_cast<TaskHandle_t>(thread_id), 0, value);
}

// Adds flags to the target's notification word and returns the old word joined with the new flags:
// 0x1 held and 0x2 set gives 0x3. A target of higher priority may already have consumed them by
// the time this returns.
uint32_t tizo_thread_flags_set(TizoThreadId thread_id, uint32_t flags) {
    if(!thread_id || (flags & TizoFlagError)) return (uint32_t)TizoStatusErrorParameter;
    TaskHandle_t task = static_cast<TaskHandle_t>(thread_id);
    uint32_t previous = 0;
    if(tizo_port_in_isr()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyAndQueryIndexedFromISR(task, kFlagsIndex, flags, eSetBits, &previous, &woken);
        // Switches on leaving the interrupt if the flags woke a task of higher priority than the
        // interrupted one.
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyAndQueryIndexed(task, kFlagsIndex, flags, eSetBits, &previous);
    }
    return previous | flags;
}

// Waits on the calling thread's own flags. Returns the flag word, or an error with the top bit
// set, which is why that bit is refused as a flag.
uint32_t tizo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(tizo_port_in_isr()) return (uint32_t)TizoStatusErrorISR;
    if(flags & TizoFlagError) return (uint32_t)TizoStatusErrorParameter;
    bool all = options & TizoFlagWaitAll;
    uint32_t clear = (options & TizoFlagNoClear) ? 0 : flags;
    uint32_t start = tizo_get_tick();
    for(;;) {
        /* The flags stay in the notification word until the wait is met, so a wait for all that
         * runs out leaves the ones that did arrive for the next wait. Clearing returns the word
         * as it was, in one kernel call, so a flag set meanwhile is not lost. */
        uint32_t value = ulTaskNotifyValueClearIndexed(nullptr, kFlagsIndex, 0);
        // With 0x4 set and 0xC wanted, waiting for any is met and waiting for all is not.
        bool met = all ? (value & flags) == flags : (value & flags) != 0;
        // Returns the whole word as it was before clearing, so callers have to mask out flags they
        // did not ask for. Only the requested flags are cleared.
        if(met) return clear ? ulTaskNotifyValueClearIndexed(nullptr, kFlagsIndex, clear) : value;
        if(timeout == 0) return (uint32_t)TizoStatusErrorResource;
        uint32_t remaining = timeout;
        if(timeout != TizoWaitForever) {
            // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to
            // 0x10 is 0x20 ticks. Measuring from the start keeps unrelated flags from stretching
            // the timeout.
            uint32_t elapsed = tizo_get_tick() - start;
            if(elapsed >= timeout) return (uint32_t)TizoStatusErrorTimeout;
            remaining = timeout - elapsed;
        }
        /* Wakes at the next flag set (or at once for one set since the last look). */
        xTaskNotifyWaitIndexed(kFlagsIndex, 0, 0, nullptr, remaining);
    }
}

void tizo_thread_set_stdout_callback(TizoThreadStdoutWriteCallback callback, void* context) {
    TizoThread* thread = tizo_thread_get_current();
    tizo_check(thread);
    // Pending text belongs to the old destination and is written there before the switch.
    output_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void tizo_thread_set_stdin_callback(TizoThreadStdinReadCallback callback, void* context) {
    TizoThread* thread = tizo_thread_get_current();
    tizo_check(thread);
    thread->input.read_callback = callback;
    thread->input.context = context;
}

// Sends text on line by line and holds back an unfinished line. Null data or a size of 0 flushes
// instead and returns 0.
size_t tizo_thread_stdout_write(const char* data, size_t size) {
    TizoThread* thread = tizo_thread_get_current();
    tizo_check(thread);
    if(!data || size == 0) return (size_t)output_flush(thread);
    if(data[size - 1] == '\n') {
        /* A whole line: one write, with what was pending in front of it. */
        if(tizo_string_empty(thread->output.buffer)) {
            // Passes the caller's data on without copying it. Newlines inside do not split it:
            // "a\nb\n" is one write.
            output_write(thread, data, size);
        } else {
            for(size_t i = 0; i < size; i++) tizo_string_push_back(thread->output.buffer, data[i]);
            output_flush(thread);
        }
        return size;
    }
    // Data with an open end: "x\ny" writes "x\n", together with what was pending, and keeps "y".
    for(size_t i = 0; i < size; i++) {
        tizo_string_push_back(thread->output.buffer, data[i]);
        if(data[i] == '\n') output_flush(thread);
    }
    return size;
}

int32_t tizo_thread_stdout_flush(void) {
    TizoThread* thread = tizo_thread_get_current();
    tizo_check(thread);
    return output_flush(thread);
}

// Takes unread bytes first and asks the callback only for the rest: with 1 byte unread and a size
// of 4, the callback gets a size of 3. The timeout matters only to the callback, and the result
// may be smaller than the size asked for.
size_t tizo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    TizoThread* thread = tizo_thread_get_current();
    tizo_check(thread);
    size_t taken = 0;
    TizoString* unread = thread->input.unread_buffer;
    size_t available = tizo_string_size(unread);
    if(available) {
        taken = available < size ? available : size;
        memcpy(buffer, tizo_string_get_cstr(unread), taken);
        // Drops the bytes just handed out and keeps the rest for the next read.
        tizo_string_right(unread, taken);
    }
    if(taken < size && thread->input.read_callback) {
        taken += thread->input.read_callback(buffer + taken, size - taken, timeout, thread->input.context);
    }
    return taken;
}

// The reaper's loop, which never returns and so needs a thread to itself. State callbacks for
// Stopped run here, and a slow one holds up the ending of other threads.
void tizo_background(void) {
    for(;;) {
        TizoThread* thread = nullptr;
        tizo_check(tizo_message_queue_get(g_reaper, &thread, TizoWaitForever) == TizoStatusOk);
        // Makes sure the pointer is a thread that registered itself. The slot is part of the task,
        // so this has to come before the deletion.
        tizo_check(pvTaskGetThreadLocalStoragePointer(reinterpret_cast<TaskHandle_t>(thread), kThreadSlot) == thread);
        // Deletion comes before Stopped, because a joining thread may free or restart the object
        // as soon as it sees that state, and the kernel must be done with its stack and task block
        // by then.
        vTaskDelete(reinterpret_cast<TaskHandle_t>(thread));
        set_state(thread, TizoThreadStateStopped);
    }
}

} // extern "C"
