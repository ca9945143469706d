#include "pubsub.h"

#include "check.h"
#include "kernel_objects.h"
#include "memmgr.h"
#include "mutex_guard.h"

struct TizoPubSubSubscription {
    TizoPubSubCallback callback;
    void* callback_context;
    TizoPubSubSubscription* next;
};

struct TizoPubSub {
    TizoPubSubSubscription* items; /* newest first */
    TizoMutex* mutex;
};

namespace {

/* A callback runs with the channel's mutex held, and the mutex is not recursive: a callback that
 * subscribes, unsubscribes or publishes on its own channel would wait for ever, so it is a crash
 * that says why. */
void check_not_in_callback(TizoPubSub* pubsub) {
    const TizoThreadId owner = tizo_mutex_get_owner(pubsub->mutex);
    if(owner && owner == tizo_thread_get_current_id()) tizo_crash("PubSub: a callback used its own channel");
}

} // namespace

extern "C" {

TizoPubSub* tizo_pubsub_alloc(void) {
    TizoPubSub* pubsub = static_cast<TizoPubSub*>(tizo_malloc(sizeof(TizoPubSub)));
    pubsub->mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    return pubsub;
}

TizoPubSubSubscription* tizo_pubsub_subscribe(TizoPubSub* pubsub, TizoPubSubCallback callback, void* context) {
    tizo_check(pubsub && callback);
    check_not_in_callback(pubsub);
    TizoMutexGuard lock(pubsub->mutex);
    TizoPubSubSubscription* s = static_cast<TizoPubSubSubscription*>(tizo_malloc(sizeof(TizoPubSubSubscription)));
    s->callback = callback;
    s->callback_context = context;
    s->next = pubsub->items;
    pubsub->items = s;
    return s;
}

void tizo_pubsub_unsubscribe(TizoPubSub* pubsub, TizoPubSubSubscription* subscription) {
    tizo_check(pubsub && subscription);
    check_not_in_callback(pubsub);
    TizoMutexGuard lock(pubsub->mutex);
    for(TizoPubSubSubscription** link = &pubsub->items; *link; link = &(*link)->next) {
        if(*link == subscription) {
            *link = subscription->next;
            tizo_free(subscription);
            return;
        }
    }
    tizo_crash();
}

void tizo_pubsub_publish(TizoPubSub* pubsub, void* message) {
    tizo_check(pubsub);
    check_not_in_callback(pubsub);
    TizoMutexGuard lock(pubsub->mutex);
    for(TizoPubSubSubscription* s = pubsub->items; s; s = s->next) s->callback(message, s->callback_context);
}

} // extern "C"
