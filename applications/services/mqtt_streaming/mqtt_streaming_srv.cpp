/* "MqttStreamingSrv": the stream's requests, its transport with the state publisher and its
 * time-out. */
#include <cmath>
#include <cstring>
#include <new>

#include <core/mutex_guard.h>
#include <mongoose.h>
#include <mqtt.h>
#include <tizo.h>

#include "mqtt_streaming.h"

// Keeps at most one state stream to the cloud running. The MQTT callbacks copy what they need into
// a Request and queue it; the service's own event loop takes it from there, and the transport id
// and the timer are changed on that loop alone. The state publisher's thread calls publish, which
// shares only the response topic with the loop, under topic_lock. An empty request, the timer and
// a lost connection all end in stop_stream.
#define TAG "MqttStreaming"

namespace {

constexpr uint32_t kQueueLength = 4;
/* The longest response topic and request payload taken; longer requests are dropped. */
constexpr size_t kTopicMax = 256;
constexpr size_t kPayloadMax = 4096;

enum RequestType : uint8_t {
    RequestStart = 0,
    RequestStop = 1,
};

// Travels by value through the queue, and its two heap pointers travel with it. Whoever holds the
// request last frees them: handle after taking it, or queue_request when the queue has no room.
struct Request {
    RequestType type;
    uint32_t expiry_s;
    char* response_topic; /* NULL: none */
    char* payload;
    // The payload is copied without a terminating NUL, so its length has to go along.
    size_t payload_size;
};

struct MqttStreamingSrv {
    TizoEventLoop* loop = nullptr;
    TizoEventLoopTimer* timer = nullptr;
    TizoMessageQueue* queue = nullptr;
    Mqtt* mqtt = nullptr;
    StatePublisher* publisher = nullptr;
    // Negative while no stream is registered, otherwise the id the publisher gave.
    int transport = -1;
    /* The response topic, read by the publisher's thread: replaced and read only under the lock,
     * and never held while a publish waits. */
    TizoMutex* topic_lock = nullptr;
    // Heap string owned by this struct. It is NULL when no stream runs, and also when the running
    // stream's request named no topic.
    char* response_topic = nullptr;
};

// Takes ownership of topic, which may be NULL. The old string can be freed outside the lock
// because publish copies it under the lock and keeps no pointer to it.
void set_topic(MqttStreamingSrv* s, char* topic) {
    char* old;
    {
        TizoMutexGuard guard(s->topic_lock);
        old = s->response_topic;
        s->response_topic = topic;
    }
    tizo_free(old);
}

/* On "StatePublisherSrv". */
void publish(StatePublisherMessage* message, void* context) {
    MqttStreamingSrv* s = static_cast<MqttStreamingSrv*>(context);
    // A private copy, so that the lock is released before mqtt_publish. The strcpy below fits
    // because on_stream_request drops topics longer than kTopicMax; the extra byte is for the NUL.
    char topic[kTopicMax + 1];
    bool known;
    {
        TizoMutexGuard guard(s->topic_lock);
        known = s->response_topic != nullptr;
        if(known) strcpy(topic, s->response_topic);
    }
    size_t size = state_publisher_message_size(message);
    // Without a topic there is nowhere to send, so the message is dropped.
    if(!known || size == 0) return;
    mqtt_publish(s->mqtt, MqttQosAtMostOnce, topic, state_publisher_message_data(message), size);
}

// May run with no stream active, for example when the connection is lost while idle; the transport
// is deleted only if there is one. Setting the id back to -1 makes the next start register a new
// one.
void stop_stream(MqttStreamingSrv* s) {
    if(s->transport >= 0) {
        state_publisher_del_transport(s->publisher, s->transport);
        s->transport = -1;
    }
    set_topic(s, nullptr);
    tizo_event_loop_timer_stop(s->timer);
}

// Runs on the event loop's thread and consumes the request: both of its strings are released or
// handed on by the time it returns.
void handle(MqttStreamingSrv* s, Request* request) {
    if(request->type == RequestStart) {
        RateLimiterLimit limit = mqtt_streaming_parse_limit(request->payload, request->payload_size);
        /* The topic first: a new transport's first message (the whole state) may go out at once,
         * from the publisher's thread. */
        set_topic(s, request->response_topic);
        // The stream owns the string now; clearing the pointer keeps the tizo_free below from
        // releasing it.
        request->response_topic = nullptr;
        // A request during a running stream keeps the transport and changes only the topic, the
        // rate limit and the time-out.
        if(s->transport < 0) {
            TIZO_LOG_I(TAG, "Start");
            s->transport = state_publisher_add_transport(
                s->publisher, StatePublisherTransportClassMQTT, MQTT_STREAMING_FRAME_INTERVAL_MS, limit, publish, s);
        } else {
            state_publisher_set_rate_limit(s->publisher, s->transport, limit);
        }
        // expiry_s is capped at seven days, so the product is at most 604800000 and fits in 32
        // bits.
        tizo_event_loop_timer_start(s->timer, tizo_ms_to_ticks(request->expiry_s * 1000u));
    } else {
        TIZO_LOG_I(TAG, "Stop");
        stop_stream(s);
    }
    // Needed for a stop as well: an empty message can still carry a Response Topic, which was
    // copied when it arrived.
    tizo_free(request->response_topic);
    tizo_free(request->payload);
}

void on_queue(void* object, void* context) {
    UNUSED(object);
    MqttStreamingSrv* s = static_cast<MqttStreamingSrv*>(context);
    Request request;
    while(tizo_message_queue_get(s->queue, &request, 0) == TizoStatusOk) handle(s, &request);
}

void on_timeout(void* context) {
    MqttStreamingSrv* s = static_cast<MqttStreamingSrv*>(context);
    TIZO_LOG_I(TAG, "Stop (timeout)");
    stop_stream(s);
}

/* On "MqttSrv": never waits for room, so that it never waits for this thread, which may itself
 * be waiting for a publish to go through "MqttSrv". */
void queue_request(MqttStreamingSrv* s, Request* request) {
    // A refused request is still owned here, so its strings are freed here.
    if(tizo_message_queue_put(s->queue, request, 0) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Stream request dropped: queue full");
        tizo_free(request->response_topic);
        tizo_free(request->payload);
    }
}

// Copies topic and payload out of the message, since the request is handled later on another
// thread. The size limits are checked before the copies are made, so the early returns leave no
// request memory behind.
void on_stream_request(const MqttMessage* message, void* context) {
    MqttStreamingSrv* s = static_cast<MqttStreamingSrv*>(context);
    size_t size = 0;
    const void* data = mqtt_message_get_data(message, &size);
    if(size > kPayloadMax) {
        TIZO_LOG_W(TAG, "Stream request of %u bytes dropped", (unsigned)size);
        return;
    }
    Request request = {};
    request.type = size > 0 ? RequestStart : RequestStop;
    // Set beforehand, so that a message without the expiry property keeps the default of 60 s.
    uint32_t expiry = MQTT_STREAMING_DEFAULT_EXPIRY_S;
    mqtt_message_get_integer_property(message, MqttPropertyTypeExpiryInterval, &expiry);
    /* Seconds the kernel's timer can count. */
    request.expiry_s = expiry > 86400u * 7 ? 86400u * 7 : expiry;
    TizoString* topic = tizo_string_alloc();
    if(mqtt_message_get_string_property(message, MqttPropertyTypeResponseTopic, topic)) {
        if(tizo_string_size(topic) > kTopicMax) {
            TIZO_LOG_W(TAG, "Response topic too long, request dropped");
            tizo_string_free(topic);
            return;
        }
        request.response_topic = static_cast<char*>(tizo_malloc(tizo_string_size(topic) + 1));
        strcpy(request.response_topic, tizo_string_get_cstr(topic));
    }
    tizo_string_free(topic);
    if(size > 0) {
        request.payload = static_cast<char*>(tizo_malloc(size));
        memcpy(request.payload, data, size);
        request.payload_size = size;
    }
    queue_request(s, &request);
}

// Only the change to "not connected" matters here. The stop goes through the queue instead of
// calling stop_stream directly, because the transport and the timer belong to the loop's thread.
void on_mqtt_event(const void* message, void* context) {
    const MqttEvent* event = static_cast<const MqttEvent*>(message);
    if(event->type != MqttEventTypeStatusChanged || event->status_changed.status != MqttStatusNotConnected) return;
    MqttStreamingSrv* s = static_cast<MqttStreamingSrv*>(context);
    TIZO_LOG_E(TAG, "Connection lost");
    Request request = {};
    request.type = RequestStop;
    queue_request(s, &request);
}

/* Rounded to the nearest integer, halves away from zero, within what u32 holds. */
uint32_t round_u32(double v) {
    double r = std::round(v);
    // Clamped before the cast, as converting a double outside the range of uint32_t is undefined:
    // 1e30 becomes UINT32_MAX.
    return r >= 4294967295.0 ? UINT32_MAX : (uint32_t)r;
}

} // namespace

extern "C" {

RateLimiterLimit mqtt_streaming_parse_limit(const void* payload, size_t size) {
    RateLimiterLimit limit = {0, 0};
    struct mg_str json = mg_str_n(static_cast<const char*>(payload), size);
    double count = 0, interval = 0;
    if(!mg_json_get_num(json, "$.message_limits.max_count", &count) ||
        !mg_json_get_num(json, "$.message_limits.interval_s", &interval)) {
        return limit;
    }
    // Rejected before rounding, because round_u32 has no lower bound of its own.
    if(!std::isfinite(count) || !std::isfinite(interval) || count < 0 || interval < 0) return limit;
    limit.max_packet_count = round_u32(count);
    float period = std::round((float)interval * 1000.0f);
    // Tests the rounded count, so a max_count of 0.4 also clears the period. This keeps the rule
    // that a limit without a count has no period either; a count of 3 with a period of 0 is left
    // as it is.
    limit.period_ms = limit.max_packet_count == 0 ? 0 : round_u32(period);
    return limit;
}

// The queue, lock, timer and opened records must be in place before the two subscriptions at the
// end, since their callbacks come from another thread and use them. The state is never freed: the
// callbacks keep pointing to it, and a loop that returns is treated as a crash.
int32_t mqtt_streaming_srv(void* context) {
    UNUSED(context);
    // The placement new applies the member defaults to the raw memory; without it transport would
    // not start at -1.
    MqttStreamingSrv* s = new(tizo_malloc(sizeof(MqttStreamingSrv))) MqttStreamingSrv();
    s->loop = tizo_event_loop_alloc();
    s->queue = tizo_message_queue_alloc(kQueueLength, sizeof(Request));
    s->topic_lock = tizo_mutex_alloc(TizoMutexTypeNormal);
    s->timer = tizo_event_loop_timer_alloc(s->loop, on_timeout, TizoEventLoopTimerTypeOnce, s);
    tizo_event_loop_subscribe_message_queue(s->loop, s->queue, TizoEventLoopEventIn, on_queue, s);
    s->publisher = static_cast<StatePublisher*>(tizo_record_open(RECORD_STATE_PUBLISHER));
    s->mqtt = static_cast<Mqtt*>(tizo_record_open(RECORD_MQTT));
    mqtt_subscribe(s->mqtt, MqttQosAtLeastOnce, "stream-request", on_stream_request, s);
    tizo_pubsub_subscribe(mqtt_get_pubsub(s->mqtt), on_mqtt_event, s);
    tizo_event_loop_run(s->loop);
    tizo_crash("MqttStreamingSrv loop ended");
}

} // extern "C"
