/* Message queues, semaphores, mutexes, event flags, stream buffers and kernel timers. Waits take
 * ticks (1 ms; 0 = do not wait; TizoWaitForever). Misuse crashes; shortage and time-outs come
 * back as TizoStatus values or short counts. Queues, semaphores, event flags and stream buffers
 * can be subscribed to an event loop. */
#pragma once

#include "base.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TizoMessageQueue TizoMessageQueue;
TizoMessageQueue* tizo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void tizo_message_queue_free(TizoMessageQueue* queue);
TizoStatus tizo_message_queue_put(TizoMessageQueue* queue, const void* message, uint32_t timeout);
TizoStatus tizo_message_queue_get(TizoMessageQueue* queue, void* message, uint32_t timeout);
uint32_t tizo_message_queue_get_count(TizoMessageQueue* queue);
uint32_t tizo_message_queue_get_space(TizoMessageQueue* queue);
TizoStatus tizo_message_queue_reset(TizoMessageQueue* queue);

typedef struct TizoSemaphore TizoSemaphore;
TizoSemaphore* tizo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void tizo_semaphore_free(TizoSemaphore* semaphore);
TizoStatus tizo_semaphore_acquire(TizoSemaphore* semaphore, uint32_t timeout);
TizoStatus tizo_semaphore_release(TizoSemaphore* semaphore);
uint32_t tizo_semaphore_get_count(TizoSemaphore* semaphore);
uint32_t tizo_semaphore_get_space(TizoSemaphore* semaphore);

typedef enum {
    TizoMutexTypeNormal = 0,
    TizoMutexTypeRecursive = 1,
} TizoMutexType;
typedef struct TizoMutex TizoMutex;
TizoMutex* tizo_mutex_alloc(TizoMutexType type);
void tizo_mutex_free(TizoMutex* mutex);
TizoStatus tizo_mutex_acquire(TizoMutex* mutex, uint32_t timeout);
TizoStatus tizo_mutex_release(TizoMutex* mutex);
TizoThreadId tizo_mutex_get_owner(TizoMutex* mutex);

typedef struct TizoEventFlag TizoEventFlag;
TizoEventFlag* tizo_event_flag_alloc(void);
void tizo_event_flag_free(TizoEventFlag* flag);
uint32_t tizo_event_flag_set(TizoEventFlag* flag, uint32_t flags);
uint32_t tizo_event_flag_clear(TizoEventFlag* flag, uint32_t flags);
uint32_t tizo_event_flag_get(TizoEventFlag* flag);
uint32_t tizo_event_flag_wait(TizoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

typedef struct TizoStreamBuffer TizoStreamBuffer;
TizoStreamBuffer* tizo_stream_buffer_alloc(size_t size, size_t trigger_level);
void tizo_stream_buffer_free(TizoStreamBuffer* buffer);
size_t tizo_stream_buffer_send(TizoStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout);
size_t tizo_stream_buffer_receive(TizoStreamBuffer* buffer, void* data, size_t length, uint32_t timeout);
size_t tizo_stream_buffer_bytes_available(TizoStreamBuffer* buffer);
size_t tizo_stream_buffer_spaces_available(TizoStreamBuffer* buffer);
TizoStatus tizo_stream_buffer_reset(TizoStreamBuffer* buffer);

typedef enum {
    TizoTimerTypeOnce = 0,
    TizoTimerTypePeriodic = 1,
} TizoTimerType;
typedef void (*TizoTimerCallback)(void* context);
typedef struct TizoTimer TizoTimer;
/* The callback runs on the kernel timer task: short work only; never flush or free from it. */
TizoTimer* tizo_timer_alloc(TizoTimerCallback callback, TizoTimerType type, void* context);
void tizo_timer_free(TizoTimer* timer);
TizoStatus tizo_timer_start(TizoTimer* timer, uint32_t ticks);
void tizo_timer_stop(TizoTimer* timer);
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
