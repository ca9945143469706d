/* Publish/subscribe: subscribers run synchronously on the publisher's thread, newest first, with
 * the channel's mutex held, so a callback never publishes, subscribes or unsubscribes on the
 * same channel. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TizoPubSub TizoPubSub;
typedef struct TizoPubSubSubscription TizoPubSubSubscription;
typedef void (*TizoPubSubCallback)(const void* message, void* context);

TizoPubSub* tizo_pubsub_alloc(void);
TizoPubSubSubscription* tizo_pubsub_subscribe(TizoPubSub* pubsub, TizoPubSubCallback callback, void* context);
void tizo_pubsub_unsubscribe(TizoPubSub* pubsub, TizoPubSubSubscription* subscription);
void tizo_pubsub_publish(TizoPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
