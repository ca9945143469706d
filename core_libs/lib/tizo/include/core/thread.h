/* TizoThread: a kernel task with a name, an application id, a state with its callback, a signal
 * callback, per-thread standard output and input, and an orderly end. The final Stopped state is
 * always reported on "Init" (the reaper). The thread object is the kernel task handle.
 *
 * The state callback runs on the thread that makes the change: Starting on the caller of
 * tizo_thread_start, Running and Stopping on the thread itself, Stopped on "Init". Calls that
 * allocate run on a thread, never in an interrupt (the heap crashes there). */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TizoThread TizoThread;
typedef void* TizoThreadId;

typedef enum {
    TizoThreadStateStopped = 0,
    TizoThreadStateStopping = 1,
    TizoThreadStateStarting = 2,
    TizoThreadStateRunning = 3,
} TizoThreadState;

typedef enum {
    TizoThreadPriorityIdle = 0,
    TizoThreadPriorityInit = 4,
    TizoThreadPriorityLowest = 14,
    TizoThreadPriorityLow = 15,
    TizoThreadPriorityNormal = 16,
    TizoThreadPriorityHigh = 17,
    TizoThreadPriorityHighest = 18,
    TizoThreadPriorityIsr = 31,
} TizoThreadPriority;

typedef int32_t (*TizoThreadCallback)(void* context);
typedef void (*TizoThreadStateCallback)(TizoThread* thread, TizoThreadState state, void* context);
typedef bool (*TizoThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*TizoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*TizoThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

/* A Stopped thread at TizoThreadPriorityNormal, owned by the caller. Its application id is the
 * creating thread's ("driver" before the scheduler runs, "unknown" from a task that is not a
 * runtime thread). Every setter requires the thread to be Stopped. */
TizoThread* tizo_thread_alloc(void);
/* tizo_thread_alloc with name, stack size, callback and context set. */
TizoThread* tizo_thread_alloc_ex(const char* name, uint32_t stack_size, TizoThreadCallback callback, void* context);
/* Object and stack from the memory pool, never freed; the body must never return (a return
 * crashes), so a service is never joined or freed. */
TizoThread* tizo_thread_alloc_service(
    const char* name, uint32_t stack_size, TizoThreadCallback callback, void* context);
/* Only while Stopped; frees the stack too. */
void tizo_thread_free(TizoThread* thread);
/* The thread keeps copies of name and appid. */
void tizo_thread_set_name(TizoThread* thread, const char* name);
void tizo_thread_set_appid(TizoThread* thread, const char* appid);
/* In bytes, a multiple of 4 up to 262140; the stack is allocated here. */
void tizo_thread_set_stack_size(TizoThread* thread, size_t stack_size);
void tizo_thread_set_callback(TizoThread* thread, TizoThreadCallback callback);
void tizo_thread_set_context(TizoThread* thread, void* context);
/* At most TizoThreadPriorityIsr; it takes effect at the next start. */
void tizo_thread_set_priority(TizoThread* thread, TizoThreadPriority priority);
void tizo_thread_set_state_callback(TizoThread* thread, TizoThreadStateCallback callback);
void tizo_thread_set_state_context(TizoThread* thread, void* context);
/* Counts the thread's heap use from its start; when the body returns, the balance still
 * allocated is logged (as an error unless 0). */
void tizo_thread_enable_heap_trace(TizoThread* thread);
void tizo_thread_disable_heap_trace(TizoThread* thread);
/* While Stopped, or at any time by the thread itself. */
void tizo_thread_set_signal_callback(TizoThread* thread, TizoThreadSignalCallback callback, void* context);

/* Creates the task for a Stopped thread with a callback and a stack; a thread of higher priority
 * runs before this returns. When the body returns, its value is kept, its standard output flushed
 * and the thread goes Stopping, then Stopped once "Init" has deleted the task. */
void tizo_thread_start(TizoThread* thread);
/* Polls every 2 ticks until the thread is Stopped; always true. Not for services or the caller
 * itself, and not from an interrupt. */
bool tizo_thread_join(TizoThread* thread);
/* Any context. */
TizoThreadState tizo_thread_get_state(TizoThread* thread);
/* The body's return value; only once Stopped. */
int32_t tizo_thread_get_return_code(TizoThread* thread);
/* The thread's kernel task handle (the same pointer). */
TizoThreadId tizo_thread_get_id(TizoThread* thread);
/* The calling task's handle, runtime thread or not; in interrupt context the interrupted task's. */
TizoThreadId tizo_thread_get_current_id(void);
/* The calling runtime thread; NULL in interrupt context, before the scheduler runs, and on a
 * task not started by tizo_thread_start (the kernel's idle and timer tasks). */
TizoThread* tizo_thread_get_current(void);
TizoThreadSignalCallback tizo_thread_get_signal_callback(TizoThread* thread);
/* Calls the signal callback on the caller's thread; false when none is set. */
bool tizo_thread_signal(TizoThread* thread, uint32_t signal, void* arg);
/* The calling task's priority, at most TizoThreadPriorityIsr. A priority lent to it by a mutex
 * it holds stays until it gives the mutex back. Not from an interrupt. */
void tizo_thread_set_current_priority(TizoThreadPriority priority);
/* Lets a ready task of the same or higher priority run. Crashes in an interrupt. */
void tizo_thread_yield(void);
/* Suspends the task (NULL: the caller) for good: nothing here resumes it. Not from an
 * interrupt. */
void tizo_thread_suspend(TizoThreadId thread_id);
/* The task's own text, not a copy; NULL in an interrupt or for NULL. */
const char* tizo_thread_get_name(TizoThreadId thread_id);
/* A runtime thread's application id, not a copy; "system" for other tasks, in an interrupt or
 * for NULL. */
const char* tizo_thread_get_appid(TizoThreadId thread_id);
/* Bytes of stack never used yet (its high-water mark); 0 in an interrupt or for NULL. */
uint32_t tizo_thread_get_stack_space(TizoThreadId thread_id);
/* The one pointer slot kept for the firmware: index 0, else a crash. NULL task: the caller. */
void* tizo_thread_local_storage_pointer_get(TizoThreadId thread_id, uint32_t index);
void tizo_thread_local_storage_pointer_set(TizoThreadId thread_id, uint32_t index, void* value);

/* Thread flags (kernel notification index 1). Options: bit 0 wait for all, bit 1 no clear. */
#define TizoFlagWaitAny 0x00000000U
#define TizoFlagWaitAll 0x00000001U
#define TizoFlagNoClear 0x00000002U
#define TizoFlagError 0x80000000U
/* Sets flags on the task; returns its flags after the set, or TizoStatusErrorParameter (top bit
 * set, as every error here) for NULL or a flag with the top bit. Any context. */
uint32_t tizo_thread_flags_set(TizoThreadId thread_id, uint32_t flags);
/* Waits up to timeout for any or all of flags on the calling task; returns its flags as they were
 * when the wait was met and clears the awaited ones unless TizoFlagNoClear. Flags that came for
 * a wait that ran out stay for the next. TizoStatusErrorResource for an unmet wait of 0,
 * TizoStatusErrorTimeout, TizoStatusErrorParameter for a flag with the top bit,
 * TizoStatusErrorISR in an interrupt. */
uint32_t tizo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

/* Standard streams of the calling runtime thread (a crash on any other thread or in an
 * interrupt); the callbacks run on that thread. A new stdout callback gets what comes after
 * what was pending, which goes to the old one first; with none, output goes to the log. */
void tizo_thread_set_stdout_callback(TizoThreadStdoutWriteCallback callback, void* context);
void tizo_thread_set_stdin_callback(TizoThreadStdinReadCallback callback, void* context);
/* Keeps text until a newline and writes each line whole; data ending in a newline goes out in one
 * write. NULL data or size 0 flushes. Returns size. */
size_t tizo_thread_stdout_write(const char* data, size_t size);
/* Writes what is pending; returns 0. */
int32_t tizo_thread_stdout_flush(void);
/* Up to size bytes from the stdin callback, which waits at most timeout; 0 without one. */
size_t tizo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);

/* Statistics of every kernel task. */
typedef struct {
    TizoThreadId thread;
    const char* app_id;
    const char* name;
    uint8_t priority;
    uint32_t stack_address;
    size_t heap;
    uint32_t stack_size;
    uint32_t stack_min_free;
    const char* state;
    float cpu;
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick;
} TizoThreadListItem;

typedef struct TizoThreadList TizoThreadList;

/* Brings list up to date with every kernel task, the scheduler suspended meanwhile, then
 * processes it; always true. Not from an interrupt. */
bool tizo_thread_enumerate(TizoThreadList* list);
/* A kernel task state's name ("Running" ...), "?" for an unknown one. Any context. */
const char* tizo_thread_state_name(int state);
/* Owned by the caller, with the items it holds; single owner, no lock. */
TizoThreadList* tizo_thread_list_alloc(void);
void tizo_thread_list_free(TizoThreadList* list);
size_t tizo_thread_list_size(const TizoThreadList* list);
/* position below the size, else a crash. */
TizoThreadListItem* tizo_thread_list_get_at(TizoThreadList* list, size_t position);
/* The thread's item, appended zeroed when it has none. */
TizoThreadListItem* tizo_thread_list_get_or_insert(TizoThreadList* list, TizoThreadId thread);
/* Takes the run-time total: drops the items not seen at tick (tasks gone) and sets each item's
 * cpu to its share of the run time since the last call, in percent. */
void tizo_thread_list_process(TizoThreadList* list, uint32_t runtime, uint32_t tick);
/* The share of the last interval spent in interrupt handlers (0 to 1). */
float tizo_thread_list_get_isr_time(const TizoThreadList* list);

/* Runs the reaper for ever on "Init": deletes the task of each thread that ended and reports it
 * Stopped. */
void tizo_background(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
