/* A scoped hold of a mutex, for C++ callers of the core runtime. */
#pragma once

#include "check.h"
#include "kernel_objects.h"

#ifdef __cplusplus

/* Holds the mutex from its construction to the end of its scope. Waits at most timeout ticks
 * (for ever unless given); not getting the mutex in that time, or a release that fails, is a
 * crash: a caller that can go on without the mutex calls tizo_mutex_acquire itself. Not for
 * interrupt context. */
class TizoMutexGuard {
public:
    explicit TizoMutexGuard(TizoMutex* mutex, uint32_t timeout = TizoWaitForever) : mutex_(mutex) {
        tizo_check(mutex_);
        tizo_check(tizo_mutex_acquire(mutex_, timeout) == TizoStatusOk);
    }
    ~TizoMutexGuard() { tizo_check(tizo_mutex_release(mutex_) == TizoStatusOk); }
    TizoMutexGuard(const TizoMutexGuard&) = delete;
    TizoMutexGuard& operator=(const TizoMutexGuard&) = delete;

private:
    TizoMutex* mutex_;
};

#endif
