/* Publish/subscribe: subscribers run synchronously on the publisher's thread, newest first, with
 * the channel's mutex held, so a callback never publishes, subscribes or unsubscribes on the
 * same channel (one that does is the crash "PubSub: a callback used its own channel"). */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TizoPubSub TizoPubSub;
typedef struct TizoPubSubSubscription TizoPubSubSubscription;
typedef void (*TizoPubSubCallback)(const void* message, void* context);

/* A channel lives as long as the system: there is no free. Threads only: subscribe, unsubscribe
 * and publish wait for the channel's mutex. */
TizoPubSub* tizo_pubsub_alloc(void);
/* The subscription is the channel's until unsubscribed. */
TizoPubSubSubscription* tizo_pubsub_subscribe(TizoPubSub* pubsub, TizoPubSubCallback callback, void* context);
/* Frees the subscription; one that is not the channel's crashes. */
void tizo_pubsub_unsubscribe(TizoPubSub* pubsub, TizoPubSubSubscription* subscription);
/* Returns once every subscriber has been called; message stays the publisher's. */
void tizo_pubsub_publish(TizoPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
