/* Message queues, semaphores, mutexes, event flags, stream buffers and kernel timers. Waits take
 * ticks (1 ms; 0 = do not wait; TizoWaitForever). Misuse crashes; shortage and time-outs come
 * back as TizoStatus values or short counts. Queues, semaphores, event flags and stream buffers
 * can be subscribed to an event loop.
 *
 * Common to every object: _alloc and _free run on a thread, never in an interrupt (the heap
 * crashes there); the caller owns what _alloc returns, and freeing an object still subscribed to
 * an event loop crashes. A wait that runs out returns TizoStatusErrorTimeout; with a wait of 0 the
 * same shortage returns TizoStatusErrorResource at once. In interrupt context, or with interrupts
 * masked, the calls that allow it never wait. */
#pragma once

#include "base.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TizoMessageQueue TizoMessageQueue;
/* msg_count messages of msg_size bytes each, both above 0, copied in and out by value. */
TizoMessageQueue* tizo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void tizo_message_queue_free(TizoMessageQueue* queue);
/* Copies message to the back, waiting up to timeout for room. Any context; in an interrupt the
 * timeout must be 0. TizoStatusErrorParameter for a null message or a wait in an interrupt. */
TizoStatus tizo_message_queue_put(TizoMessageQueue* queue, const void* message, uint32_t timeout);
/* Copies the front message into message and removes it, waiting up to timeout for one. Any
 * context, as put. */
TizoStatus tizo_message_queue_get(TizoMessageQueue* queue, void* message, uint32_t timeout);
/* Messages waiting, and room left. Not from an interrupt. */
uint32_t tizo_message_queue_get_count(TizoMessageQueue* queue);
uint32_t tizo_message_queue_get_space(TizoMessageQueue* queue);
/* Drops every message. TizoStatusErrorISR in an interrupt or with interrupts masked. */
TizoStatus tizo_message_queue_reset(TizoMessageQueue* queue);

typedef struct TizoSemaphore TizoSemaphore;
/* Binary when max_count is 1, counting above; initial_count at most max_count. */
TizoSemaphore* tizo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void tizo_semaphore_free(TizoSemaphore* semaphore);
/* Takes one count, waiting up to timeout. Any context; in an interrupt the timeout must be 0,
 * else TizoStatusErrorParameter. */
TizoStatus tizo_semaphore_acquire(TizoSemaphore* semaphore, uint32_t timeout);
/* Gives one count back without waiting; TizoStatusErrorResource when it is at max_count. Any
 * context. */
TizoStatus tizo_semaphore_release(TizoSemaphore* semaphore);
/* Counts available, and counts taken (max_count - count). Not from an interrupt. */
uint32_t tizo_semaphore_get_count(TizoSemaphore* semaphore);
uint32_t tizo_semaphore_get_space(TizoSemaphore* semaphore);

typedef enum {
    TizoMutexTypeNormal = 0,
    TizoMutexTypeRecursive = 1,
} TizoMutexType;
typedef struct TizoMutex TizoMutex;
/* A mutex lends its holder the priority of a higher-priority waiter. Acquire and release are for
 * threads: TizoStatusErrorISR in an interrupt. */
TizoMutex* tizo_mutex_alloc(TizoMutexType type);
void tizo_mutex_free(TizoMutex* mutex);
/* Waits up to timeout for the mutex. A recursive mutex is taken again by its holder at once (one
 * release for each acquire); a normal one taken again by its holder waits on itself until the
 * time-out. */
TizoStatus tizo_mutex_acquire(TizoMutex* mutex, uint32_t timeout);
/* TizoStatusErrorResource when the caller does not hold the mutex. */
TizoStatus tizo_mutex_release(TizoMutex* mutex);
/* The holding thread, or NULL when free. Any context. */
TizoThreadId tizo_mutex_get_owner(TizoMutex* mutex);

typedef struct TizoEventFlag TizoEventFlag;
/* 24 flag bits (0x00FFFFFF): a flag outside them crashes, so a returned value with the top bit
 * set (TizoFlagError) is a TizoStatus, never flags. */
TizoEventFlag* tizo_event_flag_alloc(void);
void tizo_event_flag_free(TizoEventFlag* flag);
/* Sets flags and wakes the waiters they satisfy. On a thread, returns the flags as they are after
 * the set (a woken waiter may have cleared some already). In an interrupt the set is handed to
 * the kernel timer task and happens there: returns flags, or TizoStatusErrorResource when its
 * queue is full. */
uint32_t tizo_event_flag_set(TizoEventFlag* flag, uint32_t flags);
/* Clears flags; returns the flags before the clear. In an interrupt the clear is handed to the
 * timer task as for set (TizoStatusErrorResource when its queue is full). */
uint32_t tizo_event_flag_clear(TizoEventFlag* flag, uint32_t flags);
/* The flags now. Any context. */
uint32_t tizo_event_flag_get(TizoEventFlag* flag);
/* Waits up to timeout for any (TizoFlagWaitAny) or all (TizoFlagWaitAll) of flags, which must not
 * be 0; returns the flags as they were when the wait was met, and clears the awaited ones unless
 * TizoFlagNoClear. Threads only: crashes in an interrupt. */
uint32_t tizo_event_flag_wait(TizoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

typedef struct TizoStreamBuffer TizoStreamBuffer;
/* A byte stream of size bytes for one writer and one reader at a time. A waiting reader wakes,
 * and a subscribed loop hears In, once trigger_level bytes are in (0 counts as 1). */
TizoStreamBuffer* tizo_stream_buffer_alloc(size_t size, size_t trigger_level);
void tizo_stream_buffer_free(TizoStreamBuffer* buffer);
/* Waits up to timeout for room for all of data, then writes what fits; returns the bytes written
 * (fewer, or 0, when the wait ran out). Any context; in an interrupt it never waits. */
size_t tizo_stream_buffer_send(TizoStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout);
/* Takes up to length bytes; when the buffer is empty, first waits up to timeout for the trigger
 * level. Returns the bytes taken (0 when the wait ran out). Any context; in an interrupt it never
 * waits. */
size_t tizo_stream_buffer_receive(TizoStreamBuffer* buffer, void* data, size_t length, uint32_t timeout);
/* Bytes to read, and room to write. Not from an interrupt. */
size_t tizo_stream_buffer_bytes_available(TizoStreamBuffer* buffer);
size_t tizo_stream_buffer_spaces_available(TizoStreamBuffer* buffer);
/* Empties the buffer; TizoStatusError, changing nothing, while a thread waits on either side. Not
 * from an interrupt. */
TizoStatus tizo_stream_buffer_reset(TizoStreamBuffer* buffer);

typedef enum {
    TizoTimerTypeOnce = 0,
    TizoTimerTypePeriodic = 1,
} TizoTimerType;
typedef void (*TizoTimerCallback)(void* context);
typedef struct TizoTimer TizoTimer;
/* The callback runs on the kernel timer task: short work only; never flush or free from it. The
 * timer is stopped until started. Threads only, not with interrupts masked. */
TizoTimer* tizo_timer_alloc(TizoTimerCallback callback, TizoTimerType type, void* context);
/* Deletes the timer and waits until the timer task has done everything queued before it, so that
 * no callback runs afterwards. Threads only, not with interrupts masked. */
void tizo_timer_free(TizoTimer* timer);
/* (Re)starts the timer to fire ticks from now (0 counts as 1), then every ticks when periodic;
 * restarting a running timer counts from now. The command goes to the timer task without waiting:
 * TizoStatusErrorResource when its queue is full. Not from an interrupt. */
TizoStatus tizo_timer_start(TizoTimer* timer, uint32_t ticks);
/* Stops the timer; a callback already under way runs to its end. Any context: a thread waits for
 * room in the timer task's queue; in an interrupt or with interrupts masked a full queue
 * crashes. */
void tizo_timer_stop(TizoTimer* timer);
/* Waits until the timer task has handled every command and pended call queued so far. Threads
 * only, not with interrupts masked. */
void tizo_timer_flush(void);

/* The api lock: the caller allocates an event flag, sends it with its request and waits for the
 * value 1; the service sets 1 once it has written the result. */
typedef TizoEventFlag* TizoApiLock;
#define TIZO_API_LOCK_EVENT (1U << 0)
#define api_lock_alloc_locked() tizo_event_flag_alloc()
#define api_lock_wait_unlock(lock) tizo_event_flag_wait(lock, TIZO_API_LOCK_EVENT, TizoFlagWaitAny, TizoWaitForever)
#define api_lock_free(lock) tizo_event_flag_free(lock)
#define api_lock_unlock(lock) tizo_event_flag_set(lock, TIZO_API_LOCK_EVENT)
#define api_lock_wait_unlock_and_free(lock) \
    do { \
        api_lock_wait_unlock(lock); \
        api_lock_free(lock); \
    } while(0)

#ifdef __cplusplus
}
#endif
