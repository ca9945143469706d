/* TizoThread: a kernel task with a name, an application id, a state with its callback, a signal
 * callback, per-thread standard output and input, and an orderly end. The final Stopped state is
 * always reported on "Init" (the reaper). The thread object is the kernel task handle. */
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

/* Every setter requires the thread to be Stopped. */
TizoThread* tizo_thread_alloc(void);
TizoThread* tizo_thread_alloc_ex(const char* name, uint32_t stack_size, TizoThreadCallback callback, void* context);
/* Object and stack from the memory pool, never freed; the body must never return. */
TizoThread* tizo_thread_alloc_service(
    const char* name, uint32_t stack_size, TizoThreadCallback callback, void* context);
void tizo_thread_free(TizoThread* thread);
void tizo_thread_set_name(TizoThread* thread, const char* name);
void tizo_thread_set_appid(TizoThread* thread, const char* appid);
void tizo_thread_set_stack_size(TizoThread* thread, size_t stack_size);
void tizo_thread_set_callback(TizoThread* thread, TizoThreadCallback callback);
void tizo_thread_set_context(TizoThread* thread, void* context);
void tizo_thread_set_priority(TizoThread* thread, TizoThreadPriority priority);
void tizo_thread_set_state_callback(TizoThread* thread, TizoThreadStateCallback callback);
void tizo_thread_set_state_context(TizoThread* thread, void* context);
void tizo_thread_enable_heap_trace(TizoThread* thread);
void tizo_thread_disable_heap_trace(TizoThread* thread);
/* While Stopped, or at any time by the thread itself. */
void tizo_thread_set_signal_callback(TizoThread* thread, TizoThreadSignalCallback callback, void* context);

void tizo_thread_start(TizoThread* thread);
/* Polls every 2 ticks until the thread is Stopped. Not for services or the caller itself. */
bool tizo_thread_join(TizoThread* thread);
TizoThreadState tizo_thread_get_state(TizoThread* thread);
int32_t tizo_thread_get_return_code(TizoThread* thread);
TizoThreadId tizo_thread_get_id(TizoThread* thread);
TizoThreadId tizo_thread_get_current_id(void);
TizoThread* tizo_thread_get_current(void);
TizoThreadSignalCallback tizo_thread_get_signal_callback(TizoThread* thread);
/* Calls the signal callback on the caller's thread; false when none is set. */
bool tizo_thread_signal(TizoThread* thread, uint32_t signal, void* arg);
void tizo_thread_set_current_priority(TizoThreadPriority priority);
void tizo_thread_yield(void);
void tizo_thread_suspend(TizoThreadId thread_id);
const char* tizo_thread_get_name(TizoThreadId thread_id);
const char* tizo_thread_get_appid(TizoThreadId thread_id);
uint32_t tizo_thread_get_stack_space(TizoThreadId thread_id);
void* tizo_thread_local_storage_pointer_get(TizoThreadId thread_id, uint32_t index);
void tizo_thread_local_storage_pointer_set(TizoThreadId thread_id, uint32_t index, void* value);

/* Thread flags (kernel notification index 1). Options: bit 0 wait for all, bit 1 no clear. */
#define TizoFlagWaitAny 0x00000000U
#define TizoFlagWaitAll 0x00000001U
#define TizoFlagNoClear 0x00000002U
#define TizoFlagError 0x80000000U
uint32_t tizo_thread_flags_set(TizoThreadId thread_id, uint32_t flags);
uint32_t tizo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

/* Standard streams of the calling runtime thread. */
void tizo_thread_set_stdout_callback(TizoThreadStdoutWriteCallback callback, void* context);
void tizo_thread_set_stdin_callback(TizoThreadStdinReadCallback callback, void* context);
TizoThreadStdoutWriteCallback tizo_thread_get_stdout_callback(void);
size_t tizo_thread_stdout_write(const char* data, size_t size);
int32_t tizo_thread_stdout_flush(void);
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

bool tizo_thread_enumerate(TizoThreadList* list);
const char* tizo_thread_state_name(int state);
TizoThreadList* tizo_thread_list_alloc(void);
void tizo_thread_list_free(TizoThreadList* list);
size_t tizo_thread_list_size(const TizoThreadList* list);
TizoThreadListItem* tizo_thread_list_get_at(TizoThreadList* list, size_t position);
TizoThreadListItem* tizo_thread_list_get_or_insert(TizoThreadList* list, TizoThreadId thread);
void tizo_thread_list_process(TizoThreadList* list, uint32_t runtime, uint32_t tick);
float tizo_thread_list_get_isr_time(const TizoThreadList* list);

/* Runs the reaper for ever on "Init". */
void tizo_background(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
