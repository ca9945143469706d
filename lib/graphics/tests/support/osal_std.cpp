// The operating-system layer over the C++ standard library, for the tests.
#include "osal_std.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// The flag remembers a signal that arrives before anyone waits. Several signals before one wait
// merge into a single wake-up.
struct SyncBox {
    std::mutex m;
    std::condition_variable cv;
    bool pending = false;
};

} // namespace

// The list lives as long as the process and grows with each lv_thread_init. Deleting a thread does
// not remove its entry, so entries from earlier tests remain unless a caller clears them.
std::vector<CreatedThread>& test_osal_threads()
{
    static std::vector<CreatedThread> threads;
    return threads;
}

extern "C" {

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data)
{
    if(thread == nullptr || callback == nullptr) return LV_RESULT_INVALID;
    // Priority and stack size are only recorded, as std::thread takes neither.
    test_osal_threads().push_back({name ? name : "", prio, stack_size});
    thread->callback = callback;
    thread->user_data = user_data;
    // The lambda copies both values, so the new thread does not read the lv_thread_t, which may
    // still be changing.
    thread->handle = new std::thread([callback, user_data] { callback(user_data); });
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread)
{
    auto* t = static_cast<std::thread*>(thread->handle);
    if(t == nullptr) return LV_RESULT_INVALID;
    // Blocks until the callback returns, so the callback must have a way to finish. Destroying a
    // std::thread that was not joined would terminate the process.
    t->join();
    delete t;
    thread->handle = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex)
{
    // The timed variant is needed for lv_mutex_lock_timeout. It is not recursive, so a thread must
    // not lock it again while holding it.
    mutex->handle = new std::timed_mutex();
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex)
{
    static_cast<std::timed_mutex*>(mutex->handle)->lock();
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms)
{
    bool ok = static_cast<std::timed_mutex*>(mutex->handle)->try_lock_for(std::chrono::milliseconds(timeout_ms));
    return ok ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex)
{
    static_cast<std::timed_mutex*>(mutex->handle)->unlock();
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex)
{
    delete static_cast<std::timed_mutex*>(mutex->handle);
    mutex->handle = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync)
{
    sync->handle = new SyncBox();
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync)
{
    auto* b = static_cast<SyncBox*>(sync->handle);
    std::unique_lock<std::mutex> lock(b->m);
    // The predicate returns at once for an earlier signal and ignores spurious wake-ups.
    b->cv.wait(lock, [b] { return b->pending; });
    b->pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync)
{
    auto* b = static_cast<SyncBox*>(sync->handle);
    {
        std::lock_guard<std::mutex> lock(b->m);
        b->pending = true;
    }
    // Notified after the lock is released, so the woken thread can take it without waiting.
    b->cv.notify_one();
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync)
{
    delete static_cast<SyncBox*>(sync->handle);
    sync->handle = nullptr;
    return LV_RESULT_OK;
}

} // extern "C"
