/* The "status/ws" stream: its clients, in the stream pool, fed by the state publisher through one
 * transport per client that has switched the stream on. */
#include <array>
#include <cstring>
#include <new>

#include <api_stream.h>
#include <state_publisher.h>
#include <tizo.h>

#include "api_status.h"

namespace {

constexpr const char* TAG = "StatusStream";
constexpr uint32_t kQueueWaitMs = 10;
/* A stream switched on before the state publisher is up starts once it is, looked for this often
 * on the web server's thread (which never waits for it); a publisher that has not come by the
 * bound closes the stream with 1011, so that the client knows to connect again. */
constexpr uint64_t kPublisherPollMs = 20;
constexpr uint64_t kPublisherWaitMs = 15000;
constexpr uint16_t kCloseInternalError = 1011;

/* What the stream keeps for a client beside its slot in the pool. */
struct StatusClient {
    StreamClientCtx* client;
    int transport; /* -1 while not streaming */
    TizoMessageQueue* queue; /* of StatePublisherMessage* */
    bool skipping; /* its updates are skipped: it takes nothing */
    struct mg_timer* waiting; /* switched on, the publisher not up yet; else none */
    uint64_t waiting_since;
};

struct StatusStreaming {
    ApiStreamPool* pool;
    std::array<StatusClient, API_STREAM_MAX_CLIENTS> clients;
};

StatusClient* status_of(const StreamClientCtx* client) {
    StatusStreaming* stream = static_cast<StatusStreaming*>(api_stream_pool_context(api_stream_client_pool(client)));
    return &stream->clients[api_stream_client_index(client)];
}

/* On "StatePublisherSrv": never waits for the web server beyond the queue's short bound. */
void on_state(StatePublisherMessage* message, void* context) {
    StatusClient* status = static_cast<StatusClient*>(context);
    StatePublisherMessage* reference = state_publisher_message_ref(message);
    TizoStatus result = tizo_message_queue_put(status->queue, &reference, tizo_ms_to_ticks(kQueueWaitMs));
    if(result != TizoStatusOk) {
        TIZO_LOG_E(TAG, "Queue overflow, update skipped (%u)", (unsigned)-result);
        state_publisher_message_unref(reference);
        return;
    }
    api_stream_client_wake(status->client);
}

void stop_waiting(StatusClient* status) {
    if(!status->waiting) return;
    struct mg_connection* c = api_stream_client_connection(status->client);
    mg_timer_free(&c->mgr->timers, status->waiting);
    status->waiting = nullptr;
}

void enable(StatusClient* status, bool on);

void on_waiting_tick(void* arg) {
    StatusClient* status = static_cast<StatusClient*>(arg);
    if(tizo_record_exists(RECORD_STATE_PUBLISHER)) {
        stop_waiting(status);
        enable(status, true);
        return;
    }
    if(mg_millis() - status->waiting_since < kPublisherWaitMs) return;
    stop_waiting(status);
    TIZO_LOG_E(TAG, "no state publisher");
    static const char kReason[] = "The state publisher did not start: connect again";
    unsigned char payload[2 + sizeof(kReason) - 1] = {
        (unsigned char)(kCloseInternalError >> 8), (unsigned char)kCloseInternalError};
    memcpy(payload + 2, kReason, sizeof(kReason) - 1);
    struct mg_connection* c = api_stream_client_connection(status->client);
    mg_ws_send(c, payload, sizeof(payload), WEBSOCKET_OP_CLOSE);
    c->is_draining = 1;
}

void enable(StatusClient* status, bool on) {
    /* Off is off, also while the stream still waits for the state publisher. */
    if(!on) stop_waiting(status);
    StatePublisher* p = static_cast<StatePublisher*>(tizo_record_try_open(RECORD_STATE_PUBLISHER));
    if(!p) {
        /* The state publisher starts after the web server: the stream begins once it is up. */
        if(on && !status->waiting) {
            struct mg_connection* c = api_stream_client_connection(status->client);
            status->waiting_since = mg_millis();
            status->waiting = mg_timer_add(c->mgr, kPublisherPollMs, MG_TIMER_REPEAT, on_waiting_tick, status);
        }
        return;
    }
    if(on && status->transport < 0) {
        status->transport = state_publisher_add_transport(p, StatePublisherTransportClassWebSocket,
            API_STATUS_FRAME_INTERVAL_MS, RateLimiterLimit{0, 0}, on_state, status);
    } else if(!on && status->transport >= 0) {
        state_publisher_del_transport(p, status->transport);
        status->transport = -1;
    }
    tizo_record_close(RECORD_STATE_PUBLISHER);
}

void on_open(StreamClientCtx* client) {
    StatusClient* status = status_of(client);
    *status = StatusClient{
        client, -1, tizo_message_queue_alloc(API_STATUS_QUEUE_SIZE, sizeof(StatePublisherMessage*)), false, nullptr, 0};
    api_stream_client_start(client);
}

void on_message(StreamClientCtx* client, struct mg_ws_message* wm) {
    if((wm->flags & 0x0F) != WEBSOCKET_OP_TEXT) return;
    bool on = false;
    if(!api_status_parse_enable(wm->data, &on)) {
        TIZO_LOG_E(TAG, "bad request");
        return;
    }
    enable(status_of(client), on);
}

/* One message per wake-up, as the publisher woke for it. It goes out, also while a PING is
 * waiting for its answer, unless the client has left enough unread already: then it is dropped
 * here, so that a client that takes nothing neither fills the heap nor overflows its queue. */
void on_wakeup(StreamClientCtx* client) {
    StatusClient* status = status_of(client);
    struct mg_connection* c = api_stream_client_connection(client);
    StatePublisherMessage* message = nullptr;
    if(tizo_message_queue_get(status->queue, &message, 0) != TizoStatusOk) {
        if(api_stream_client_state(client) == StreamClientStateActive) TIZO_LOG_W(TAG, "Woke up for no message");
        return;
    }
    if(c->send.len < API_STATUS_SEND_AHEAD) {
        mg_ws_send(c, state_publisher_message_data(message), state_publisher_message_size(message), WEBSOCKET_OP_BINARY);
        status->skipping = false;
    } else if(!status->skipping) {
        TIZO_LOG_W(TAG, "Client %lu takes nothing, updates skipped", c->id);
        status->skipping = true;
    }
    state_publisher_message_unref(message);
}

void on_close(StreamClientCtx* client) {
    StatusClient* status = status_of(client);
    stop_waiting(status);
    /* The transport goes first: once deleted, no callback touches the queue. */
    if(status->transport >= 0) enable(status, false);
    StatePublisherMessage* message = nullptr;
    while(tizo_message_queue_get(status->queue, &message, 0) == TizoStatusOk) state_publisher_message_unref(message);
    tizo_message_queue_free(status->queue);
    *status = StatusClient{};
}

const ApiStreamEndpoint kEndpoint = {"Exceeded max clients count", on_open, on_message, on_wakeup, on_close};

} // namespace

extern "C" {

bool api_status_parse_enable(struct mg_str text, bool* enable) {
    bool value = false;
    if(!mg_json_get_bool(text, "$.enable", &value)) return false;
    *enable = value;
    return true;
}

void* api_status_ws_alloc(void) {
    StatusStreaming* stream = new(tizo_malloc(sizeof(StatusStreaming))) StatusStreaming();
    stream->pool = api_stream_pool_alloc(&kEndpoint, stream);
    return stream;
}

bool api_status_ws_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method);
    if(path[0] != '\0') return false;
    api_stream_pool_upgrade(static_cast<StatusStreaming*>(context)->pool, c, hm);
    return true;
}

} // extern "C"
