/*
 * Implements the library's thread, mutex and thread sync functions on the runtime's own
 * primitives, and routes the library's allocations to the runtime's heap. Threads and mutexes keep
 * their runtime object in the handle field of the library's struct, while a thread sync needs no
 * object: it pairs two fields, guarded by a critical section, with a flag of the waiting thread.
 * Null arguments and bad priorities crash, and runtime errors from waits and locks become
 * LV_RESULT_INVALID. The heap hooks have to be in place before the library makes its first
 * allocation.
 */
#include "lvgl_osal.h"

#include <lv_image_decoder.h>
#include <lv_mem.h>
#include <lv_osal.h>
#include <tizo.h>

namespace {

/* Thread flag the waiter of a thread sync sleeps on. */
constexpr uint32_t kSyncFlag = 1U << 0;

// Has no default branch; a value outside the five falls out of the switch into the crash.
TizoThreadPriority map_priority(lv_thread_prio_t prio) {
    switch(prio) {
    case LV_THREAD_PRIO_LOWEST:
        return TizoThreadPriorityLowest;
    case LV_THREAD_PRIO_LOW:
        return TizoThreadPriorityLow;
    case LV_THREAD_PRIO_MID:
        return TizoThreadPriorityNormal;
    case LV_THREAD_PRIO_HIGH:
        return TizoThreadPriorityHigh;
    case LV_THREAD_PRIO_HIGHEST:
        return TizoThreadPriorityHighest;
    }
    tizo_crash("TizoOsal: Invalid thread priority");
}

// Adapts the library's void callback to the runtime's entry signature. It reads the callback from
// the lv_thread_t on the new thread, so that struct must still exist when the thread gets to run.
int32_t thread_entry(void* context) {
    lv_thread_t* thread = static_cast<lv_thread_t*>(context);
    thread->callback(thread->user_data);
    return 0;
}

TizoMutex* mutex_of(lv_mutex_t* mutex) {
    tizo_check(mutex);
    tizo_check(mutex->handle);
    return static_cast<TizoMutex*>(mutex->handle);
}

void* heap_malloc(size_t size) {
    return tizo_malloc(size);
}

void* heap_realloc(void* pointer, size_t size) {
    return tizo_realloc(pointer, size);
}

void heap_free(void* pointer) {
    memmgr_guard_free(pointer);
}

/* The heap needs room for outside input: the decoded images nobody draws go, unless the library
 * is busy (then its own next guarded request gives them back). */
void give_back_images(void*) {
    if(!lv_is_initialized() || lv_lock_timeout(0) != LV_RESULT_OK) return;
    lv_image_cache_give_back();
    lv_unlock();
}

} // namespace

extern "C" {

void lvgl_osal_set_heap_hooks(void) {
    lv_mem_hooks_t hooks = {heap_malloc, heap_realloc, heap_free, memmgr_heap_get_max_free_block, memmgr_guard_alloc,
        memmgr_guard_can_take};
    lv_mem_set_hooks(&hooks);
    // Removing first keeps a repeated call from leaving the reclaimer registered twice.
    memmgr_guard_remove_reclaimer(give_back_images, nullptr);
    memmgr_guard_add_reclaimer(give_back_images, nullptr);
}

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
    size_t stack_size, void* user_data) {
    tizo_check(thread);
    tizo_check(callback);
    tizo_check(name);
    thread->callback = callback;
    thread->user_data = user_data;
    TizoThread* t = tizo_thread_alloc_ex(name, (uint32_t)stack_size, thread_entry, thread);
    tizo_thread_set_priority(t, map_priority(prio));
    // Stored before the start, because a thread of higher priority can run before
    // tizo_thread_start returns.
    thread->handle = t;
    tizo_thread_start(t);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    UNUSED(thread);
    tizo_crash("TizoOsal: Cannot delete threads");
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    tizo_check(mutex);
    mutex->handle = tizo_mutex_alloc(TizoMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    return tizo_mutex_acquire(mutex_of(mutex), TizoWaitForever) == TizoStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

// A timeout and any other failure to acquire both give LV_RESULT_INVALID.
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms) {
    TizoMutex* m = mutex_of(mutex);
    return tizo_mutex_acquire(m, tizo_ms_to_ticks(timeout_ms)) == TizoStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    return tizo_mutex_release(mutex_of(mutex)) == TizoStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    tizo_mutex_free(mutex_of(mutex));
    // A later use of the deleted mutex then stops at the handle check in mutex_of.
    mutex->handle = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    tizo_check(sync);
    sync->handle = nullptr;
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    tizo_check(sync);
    bool pending;
    {
        // Consuming a pending signal and registering as the waiter must be one step. Otherwise a
        // signal in between would find no waiter and set sync_pending, and this thread would sleep
        // through it.
        TizoCriticalSection critical;
        pending = sync->sync_pending;
        sync->sync_pending = false;
        if(!pending) sync->sync_thread = tizo_thread_get_current_id();
    }
    if(pending) return LV_RESULT_OK;
    // A signal that comes after the critical section but before this call has already set the
    // flag, so the wait returns at once. Bit 0 of the thread's flags therefore belongs to the
    // sync.
    uint32_t flags = tizo_thread_flags_wait(kSyncFlag, TizoFlagWaitAny, TizoWaitForever);
    return (flags & TizoFlagError) ? LV_RESULT_INVALID : LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    tizo_check(sync);
    TizoThreadId waiter;
    {
        TizoCriticalSection critical;
        waiter = sync->sync_thread;
        // Cleared so that one wait takes one signal; the next signal without a new waiter is
        // stored as pending.
        sync->sync_thread = nullptr;
        if(waiter == nullptr) sync->sync_pending = true;
    }
    if(waiter != nullptr) tizo_thread_flags_set(waiter, kSyncFlag);
    return LV_RESULT_OK;
}

// The sync allocates nothing, so there is nothing to free.
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    UNUSED(sync);
    return LV_RESULT_OK;
}

} // extern "C"
