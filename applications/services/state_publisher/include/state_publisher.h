/* The state publisher "StatePublisherSrv" (record RECORD_STATE_PUBLISHER): follows the other
 * services, turns each change into a StateUpdate of the state schema and sends encoded State
 * messages to up to 16 transports (the status WebSocket's clients, the MQTT state stream). Per
 * transport it keeps the input events in order and the latest update of every other kind, sends
 * under the transport's rate limit and sends a heartbeat State about once a second. Its screen
 * streamer feeds front display frames at the interval the transports ask for. */
#pragma once

#include <core/base.h>

#include <state_proto.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATE_PUBLISHER "state_publisher"
#define STATE_PUBLISHER_TRANSPORTS_MAX 16
/* Input events kept for one transport until it may send; the oldest go first beyond that. */
#define STATE_PUBLISHER_SEQ_UPDATES_MAX 32

typedef enum : uint8_t {
    StatePublisherTransportClassWebSocket = 0,
    StatePublisherTransportClassBLE = 1,
    StatePublisherTransportClassMQTT = 2,
    StatePublisherTransportClassMax = 3,
} StatePublisherTransportClass;

typedef enum : uint8_t {
    StreamFlagWebSocket = 1,
    StreamFlagBLE = 2,
    StreamFlagMQTT = 4,
    StreamFlagAll = 7,
} StreamFlag;

/* A period of 0 never limits. */
typedef struct {
    uint32_t period_ms;
    uint32_t max_packet_count;
} RateLimiterLimit;

typedef struct StatePublisher StatePublisher;
/* One encoded State, shared by reference: a transport that keeps it past its callback takes a
 * reference of its own. Any thread. */
typedef struct StatePublisherMessage StatePublisherMessage;

const uint8_t* state_publisher_message_data(const StatePublisherMessage* message);
size_t state_publisher_message_size(const StatePublisherMessage* message);
StatePublisherMessage* state_publisher_message_ref(StatePublisherMessage* message);
void state_publisher_message_unref(StatePublisherMessage* message);

/* Runs on "StatePublisherSrv" without the transports lock; it must not wait without a bound
 * (the status stream waits at most 10 ms for room), and must not call the transport functions
 * for its own handle. */
typedef void (*StatePublisherPublishCb)(StatePublisherMessage* message, void* context);

/* The first free slot gets the transport; it receives only changes made after this call, and
 * heartbeats. All 16 in use is a crash. Any thread but "StatePublisherSrv". */
int state_publisher_add_transport(StatePublisher* publisher, StatePublisherTransportClass transport_class,
    uint32_t frame_interval_ms, RateLimiterLimit limit, StatePublisherPublishCb callback, void* context);
/* Frees the slot and drops what it still held; once it returns the callback is not running and
 * is never called again for this handle. */
void state_publisher_del_transport(StatePublisher* publisher, int handle);
/* The period already running and its count stay. */
void state_publisher_set_rate_limit(StatePublisher* publisher, int handle, RateLimiterLimit limit);

/* A new update on the heap of the core runtime, zeroed; hand it over with
 * state_publisher_schedule_state_update (which owns it from then on). */
MVX_State_StateUpdate* state_publisher_update_alloc(void);
/* A bytes field's value for an update from state_publisher_update_alloc: freed with it. */
pb_bytes_array_t* state_publisher_bytes_alloc(const void* data, size_t size);
/* Sends update (NULL: a heartbeat) to the transports whose flag is in flags. From another
 * thread the message is queued, waiting for room; on "StatePublisherSrv" it is handled at
 * once. */
void state_publisher_schedule_state_update(StatePublisher* publisher, MVX_State_StateUpdate* update, uint8_t flags);

/* Service entry of "StatePublisherSrv". */
int32_t state_publisher_srv(void* context);

#ifdef __cplusplus
}
#endif
