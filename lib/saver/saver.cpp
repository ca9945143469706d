#include "saver.h"

#include <atomic>

#include <core/check.h>
#include <core/kernel.h>
#include <core/kernel_objects.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/pubsub.h>
#include <storage.h>

#define SAVER_SAVED 0x1U
#define SAVER_FAILED 0x2U

struct Saver {
    TizoEventLoop* loop; /* null without one */
    TizoEventLoopTimer* retry; /* null without an event loop */
    bool retrying; /* the timer runs */
    const char* tag;
    const char* what;
    SaverWriteCallback write;
    void* context;
    std::atomic<bool> due;
    TizoEventFlag* outcome;
    /* From saver_read_later on: */
    SaverReadCallback read;
    std::atomic<bool> unread;
    Storage* storage; /* open while the mounts are listened to */
    TizoPubSubSubscription* mounts;
    TizoSemaphore* mounted; /* a mount seen, for the owner's loop; null without one */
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

void note_attempt(bool succeeded, uint32_t started) {
    if(succeeded) {
        g_failing.store(false, std::memory_order_release);
    } else {
        g_failed_at.store(started, std::memory_order_relaxed);
        g_failing.store(true, std::memory_order_release);
    }
}

/* The retry timer runs while a save or a read is due. */
void keep_timer(Saver* saver) {
    if(!saver->retry) return;
    const bool wanted = saver->due.load(std::memory_order_acquire) || saver->unread.load(std::memory_order_acquire);
    if(wanted && !saver->retrying) tizo_event_loop_timer_start(saver->retry, SAVER_RETRY_MS);
    if(!wanted && saver->retrying) tizo_event_loop_timer_stop(saver->retry);
    saver->retrying = wanted;
}

void stop_listening(Saver* saver) {
    if(!saver->mounts) return;
    tizo_pubsub_unsubscribe(storage_get_pubsub(saver->storage), saver->mounts);
    saver->mounts = nullptr;
    tizo_record_close(RECORD_STORAGE);
    saver->storage = nullptr;
}

/* True when the file is read, now or before. */
bool read_file(Saver* saver) {
    if(!saver->unread.load(std::memory_order_acquire)) return true;
    if(!saver->read(saver->context)) return false;
    saver->unread.store(false, std::memory_order_release);
    TIZO_LOG_I(saver->tag, "Read %s after an earlier failure", saver->what);
    stop_listening(saver);
    return true;
}

/* On the storage thread: a card mounted again ends the turns of a failing medium, and wakes the
 * owner's loop for its read. */
void on_storage_event(const void* message, void* context) {
    if(static_cast<const StorageEvent*>(message)->type != StorageEventTypeCardMount) return;
    g_failing.store(false, std::memory_order_release);
    Saver* saver = static_cast<Saver*>(context);
    if(saver->mounted) tizo_semaphore_release(saver->mounted);
}

void on_mounted(void* object, void* context) {
    tizo_semaphore_acquire(static_cast<TizoSemaphore*>(object), 0);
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
    saver->loop = loop;
    if(loop) saver->retry = tizo_event_loop_timer_alloc(loop, on_retry, TizoEventLoopTimerTypePeriodic, saver);
    return saver;
}

void saver_free(Saver* saver) {
    tizo_check(saver);
    stop_listening(saver);
    if(saver->mounted) {
        tizo_event_loop_unsubscribe(saver->loop, saver->mounted);
        tizo_semaphore_free(saver->mounted);
    }
    if(saver->retry) tizo_event_loop_timer_free(saver->retry);
    tizo_event_flag_free(saver->outcome);
    saver->~Saver();
    tizo_free(saver);
}

bool saver_save(Saver* saver) {
    tizo_check(saver);
    const uint32_t started = tizo_get_tick();
    const bool saved = read_file(saver) && saver->write(saver->context);
    note_attempt(saved, started);
    const bool was_due = saver->due.load(std::memory_order_acquire);
    if(saved && was_due) {
        TIZO_LOG_I(saver->tag, "Saved %s after an earlier failure", saver->what);
    } else if(!saved && !was_due) {
        TIZO_LOG_W(saver->tag, "Failed to save %s, trying again until storage takes it", saver->what);
    }
    saver->due.store(!saved, std::memory_order_release);
    keep_timer(saver);
    tizo_event_flag_set(saver->outcome, saved ? SAVER_SAVED : SAVER_FAILED);
    return saved;
}

void saver_retry(Saver* saver) {
    tizo_check(saver);
    const bool due = saver->due.load(std::memory_order_acquire);
    if(!due && !saver->unread.load(std::memory_order_acquire)) return;
    if(g_failing.load(std::memory_order_acquire) &&
        tizo_get_tick() - g_failed_at.load(std::memory_order_relaxed) < SAVER_RETRY_MS) {
        return;
    }
    if(due) {
        saver_save(saver);
        return;
    }
    const uint32_t started = tizo_get_tick();
    note_attempt(read_file(saver), started);
    keep_timer(saver);
}

bool saver_is_due(const Saver* saver) {
    tizo_check(saver);
    return saver->due.load(std::memory_order_acquire);
}

void saver_read_later(Saver* saver, SaverReadCallback read) {
    tizo_check(saver && read);
    if(saver->unread.load(std::memory_order_acquire)) return;
    TIZO_LOG_W(saver->tag, "Could not read %s: it is read again before anything is saved", saver->what);
    saver->read = read;
    saver->unread.store(true, std::memory_order_release);
    if(saver->loop && !saver->mounted) {
        saver->mounted = tizo_semaphore_alloc(1, 0);
        tizo_event_loop_subscribe_semaphore(saver->loop, saver->mounted, TizoEventLoopEventIn, on_mounted, saver);
    }
    saver->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    saver->mounts = tizo_pubsub_subscribe(storage_get_pubsub(saver->storage), on_storage_event, saver);
    keep_timer(saver);
}

bool saver_is_unread(const Saver* saver) {
    tizo_check(saver);
    return saver->unread.load(std::memory_order_acquire);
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
