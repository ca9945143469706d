#include "saver.h"

#include <atomic>

#include <core/check.h>
#include <core/kernel.h>
#include <core/kernel_objects.h>
#include <core/log.h>
#include <core/memmgr.h>

#define SAVER_SAVED 0x1U
#define SAVER_FAILED 0x2U

struct Saver {
    TizoEventLoopTimer* retry; /* null without an event loop */
    const char* tag;
    const char* what;
    SaverWriteCallback write;
    void* context;
    std::atomic<bool> due;
    TizoEventFlag* outcome;
};

namespace {

/* While storage fails, the savers take turns at it: a retry within SAVER_RETRY_MS of any
 * saver's failed attempt waits for its next round. Each request to a failing card costs a
 * re-initialisation of the card on the storage thread, and every saver probing at once would
 * keep that thread (and everyone waiting on it) busy for as long as the card is gone. */
std::atomic<bool> g_failing{false};
std::atomic<uint32_t> g_failed_at{0};

void on_retry(void* context) {
    saver_retry(static_cast<Saver*>(context));
}

} // namespace

extern "C" {

Saver* saver_alloc(TizoEventLoop* loop, const char* tag, const char* what, SaverWriteCallback write, void* context) {
    tizo_check(tag && what && write);
    Saver* saver = new(tizo_malloc(sizeof(Saver))) Saver{};
    saver->tag = tag;
    saver->what = what;
    saver->write = write;
    saver->context = context;
    saver->outcome = tizo_event_flag_alloc();
    if(loop) saver->retry = tizo_event_loop_timer_alloc(loop, on_retry, TizoEventLoopTimerTypePeriodic, saver);
    return saver;
}

void saver_free(Saver* saver) {
    tizo_check(saver);
    if(saver->retry) tizo_event_loop_timer_free(saver->retry);
    tizo_event_flag_free(saver->outcome);
    saver->~Saver();
    tizo_free(saver);
}

bool saver_save(Saver* saver) {
    tizo_check(saver);
    const uint32_t started = tizo_get_tick();
    const bool saved = saver->write(saver->context);
    if(saved) {
        g_failing.store(false, std::memory_order_release);
    } else {
        g_failed_at.store(started, std::memory_order_relaxed);
        g_failing.store(true, std::memory_order_release);
    }
    const bool was_due = saver->due.load(std::memory_order_acquire);
    if(saved && was_due) {
        TIZO_LOG_I(saver->tag, "Saved %s after an earlier failure", saver->what);
        if(saver->retry) tizo_event_loop_timer_stop(saver->retry);
    } else if(!saved && !was_due) {
        TIZO_LOG_W(saver->tag, "Failed to save %s, trying again until storage takes it", saver->what);
        if(saver->retry) tizo_event_loop_timer_start(saver->retry, SAVER_RETRY_MS);
    }
    saver->due.store(!saved, std::memory_order_release);
    tizo_event_flag_set(saver->outcome, saved ? SAVER_SAVED : SAVER_FAILED);
    return saved;
}

void saver_retry(Saver* saver) {
    tizo_check(saver);
    if(!saver->due.load(std::memory_order_acquire)) return;
    if(g_failing.load(std::memory_order_acquire) &&
        tizo_get_tick() - g_failed_at.load(std::memory_order_relaxed) < SAVER_RETRY_MS) {
        return;
    }
    saver_save(saver);
}

bool saver_is_due(const Saver* saver) {
    tizo_check(saver);
    return saver->due.load(std::memory_order_acquire);
}

void saver_wait_begin(Saver* saver) {
    tizo_check(saver);
    tizo_event_flag_clear(saver->outcome, SAVER_SAVED | SAVER_FAILED);
}

bool saver_wait(Saver* saver, uint32_t timeout_ms) {
    tizo_check(saver);
    const uint32_t flags = tizo_event_flag_wait(saver->outcome, SAVER_SAVED | SAVER_FAILED, TizoFlagWaitAny, timeout_ms);
    return !(flags & TizoFlagError) && (flags & SAVER_SAVED) && !(flags & SAVER_FAILED);
}

} // extern "C"
