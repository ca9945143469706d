/* The operating-system layer: threads, mutexes and thread signals the library needs.
 * The library calls the lv_thread_*, lv_mutex_* and lv_thread_sync_* functions below; the
 * system supplies them (the adaptation layer on the device, small std::thread versions in the
 * tests). The global lock (lv_lock) is built on them. */
#pragma once

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_THREAD_PRIO_LOWEST,
    LV_THREAD_PRIO_LOW,
    LV_THREAD_PRIO_MID,
    LV_THREAD_PRIO_HIGH,
    LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

/* The storage of these records belongs to the library; the layer keeps its own objects behind
 * the handle fields. */
typedef struct {
    void* handle;
    void (*callback)(void*);
    void* user_data;
} lv_thread_t;

typedef struct {
    void* handle;
} lv_mutex_t;

/* One waiter; a signal that finds no waiter is remembered once. */
typedef struct {
    void* handle;
    void* sync_thread;
    bool sync_pending;
} lv_thread_sync_t;

/* Supplied by the operating-system layer. */
lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
/* LV_RESULT_INVALID when the mutex could not be taken within timeout_ms. */
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

/* The library's global lock (plain, not recursive). lv_timer_handler takes it itself; any other
 * thread takes it around every call that creates, changes or deletes objects. */
void lv_lock(void);
lv_result_t lv_lock_timeout(uint32_t timeout_ms);
void lv_unlock(void);

#ifdef __cplusplus
}
#endif
