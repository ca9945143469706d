/* The heap's lock and memory checker on the host. The lock is recursive, and a fresh board takes
 * it back from a thread that was stopped (or halted by a crash) while it held it. The checker is
 * AddressSanitizer's manual poisoning, a no-op in a build without it. */
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sanitizer/asan_interface.h>

#include <core/port.h>

namespace {

class HostLock {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(m_);
        const std::thread::id me = std::this_thread::get_id();
        if(depth_ > 0 && owner_ == me) {
            depth_++;
            return;
        }
        cv_.wait(guard, [this] { return depth_ == 0; });
        owner_ = me;
        depth_ = 1;
    }
    void unlock() {
        std::lock_guard<std::mutex> guard(m_);
        if(depth_ > 0 && --depth_ == 0) {
            owner_ = std::thread::id();
            cv_.notify_one();
        }
    }
    void reset() {
        std::lock_guard<std::mutex> guard(m_);
        depth_ = 0;
        owner_ = std::thread::id();
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_;
    unsigned depth_ = 0;
};

HostLock g_lock;

} // namespace

extern "C" {

void tizo_port_heap_lock(void) {
    g_lock.lock();
}

void tizo_port_heap_unlock(void) {
    g_lock.unlock();
}

void tizo_port_heap_lock_reset(void) {
    g_lock.reset();
}

void tizo_port_heap_poison(const void* start, size_t size) {
    ASAN_POISON_MEMORY_REGION(start, size);
}

void tizo_port_heap_unpoison(const void* start, size_t size) {
    ASAN_UNPOISON_MEMORY_REGION(start, size);
}

} // extern "C"
