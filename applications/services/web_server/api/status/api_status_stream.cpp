/* The "status/ws" stream: its clients on the web server's thread, fed by the state publisher
 * through one transport per client that has switched the stream on. */
#include <cstring>
#include <new>

#include <state_publisher.h>
#include <tizo.h>

#include "api_status.h"

namespace {

constexpr const char* TAG = "StatusStream";
constexpr uint32_t kQueueWaitMs = 10;

typedef enum {
    ClientStateHandshake = 0,
    ClientStateActive = 1,
    ClientStateRequestingPing = 2,
    ClientStateWaitingPong = 3,
    ClientStateInvalid = 4,
} ClientState;

struct StatusStreaming;

struct Client {
    bool valid;
    ClientState state;
    struct mg_connection* connection;
    struct mg_mgr* mgr;
    unsigned long connection_id;
    StatusStreaming* parent;
    struct mg_timer* heartbeat;
    int transport;
    TizoMessageQueue* queue; /* of StatePublisherMessage* */
};

struct StatusStreaming {
    TizoMutex* mutex;
    Client clients[API_STATUS_MAX_CLIENTS];
};

void lock(TizoMutex* mutex) {
    tizo_check(tizo_mutex_acquire(mutex, TizoWaitForever) == TizoStatusOk);
}

void unlock(TizoMutex* mutex) {
    tizo_check(tizo_mutex_release(mutex) == TizoStatusOk);
}

Client* client_of(struct mg_connection* c) {
    return static_cast<Client*>(http_connection_context(c)->context);
}

/* On "StatePublisherSrv": never waits for the web server beyond the queue's short bound. */
void on_state(StatePublisherMessage* message, void* context) {
    Client* client = static_cast<Client*>(context);
    StatePublisherMessage* reference = state_publisher_message_ref(message);
    TizoStatus status = tizo_message_queue_put(client->queue, &reference, tizo_ms_to_ticks(kQueueWaitMs));
    if(status != TizoStatusOk) {
        TIZO_LOG_E(TAG, "Queue overflow, update skipped (%u)", (unsigned)-status);
        state_publisher_message_unref(reference);
        return;
    }
    mg_wakeup(client->mgr, client->connection_id, nullptr, 0);
}

StatePublisher* publisher() {
    if(!tizo_record_exists(RECORD_STATE_PUBLISHER)) return nullptr;
    return static_cast<StatePublisher*>(tizo_record_open(RECORD_STATE_PUBLISHER));
}

void enable(Client* client, bool on) {
    StatePublisher* p = publisher();
    if(!p) {
        TIZO_LOG_E(TAG, "no state publisher");
        return;
    }
    if(on && client->transport < 0) {
        client->transport = state_publisher_add_transport(p, StatePublisherTransportClassWebSocket,
            API_STATUS_FRAME_INTERVAL_MS, RateLimiterLimit{0, 0}, on_state, client);
    } else if(!on && client->transport >= 0) {
        state_publisher_del_transport(p, client->transport);
        client->transport = -1;
    }
    tizo_record_close(RECORD_STATE_PUBLISHER);
}

void heartbeat_tick(void* arg) {
    Client* client = static_cast<Client*>(arg);
    if(client->state == ClientStateActive) {
        client->state = ClientStateRequestingPing;
    } else if(client->state == ClientStateWaitingPong) {
        client->state = ClientStateInvalid;
    } else {
        return;
    }
    mg_wakeup(client->mgr, client->connection_id, nullptr, 0);
}

void on_open(struct mg_connection* c) {
    Client* client = client_of(c);
    client->state = ClientStateActive;
    client->heartbeat = mg_timer_add(c->mgr, API_STATUS_HEARTBEAT_MS, MG_TIMER_REPEAT, heartbeat_tick, client);
    client->queue = tizo_message_queue_alloc(API_STATUS_QUEUE_SIZE, sizeof(StatePublisherMessage*));
    client->transport = -1;
}

void on_message(struct mg_connection* c, struct mg_ws_message* wm) {
    Client* client = client_of(c);
    uint8_t opcode = wm->flags & 0x0F;
    if(opcode == WEBSOCKET_OP_PONG) {
        /* Only an answer to a PING brings a client back; a closing one stays closing. */
        if(client->state == ClientStateRequestingPing || client->state == ClientStateWaitingPong) {
            client->state = ClientStateActive;
        }
        client->heartbeat->expire = mg_millis() + API_STATUS_HEARTBEAT_MS;
        return;
    }
    if(opcode != WEBSOCKET_OP_TEXT) return;
    bool on = false;
    if(!api_status_parse_enable(wm->data, &on)) {
        TIZO_LOG_E(TAG, "bad request");
        return;
    }
    enable(client, on);
}

void on_wakeup(struct mg_connection* c, const void* data, size_t size) {
    Client* client = client_of(c);
    switch(client->state) {
    case ClientStateActive: {
        StatePublisherMessage* message = nullptr;
        bool any = false;
        while(tizo_message_queue_get(client->queue, &message, 0) == TizoStatusOk) {
            any = true;
            mg_ws_send(c, state_publisher_message_data(message), state_publisher_message_size(message), WEBSOCKET_OP_BINARY);
            state_publisher_message_unref(message);
        }
        if(!any) TIZO_LOG_W(TAG, "Woke up for no message");
        break;
    }
    case ClientStateRequestingPing:
        mg_ws_send(c, data, size, WEBSOCKET_OP_PING);
        client->state = ClientStateWaitingPong;
        break;
    case ClientStateInvalid: c->is_closing = 1; break;
    default: break;
    }
}

void on_close(struct mg_connection* c) {
    Client* client = client_of(c);
    memset(http_connection_context(c), 0, sizeof(ConnectionContext));
    if(!client) return;
    StatusStreaming* stream = client->parent;
    lock(stream->mutex);
    if(client->queue) {
        /* The transport goes first: once deleted, no callback touches the queue. */
        if(client->transport >= 0) enable(client, false);
        mg_timer_free(&c->mgr->timers, client->heartbeat);
        StatePublisherMessage* message = nullptr;
        while(tizo_message_queue_get(client->queue, &message, 0) == TizoStatusOk) state_publisher_message_unref(message);
        tizo_message_queue_free(client->queue);
    }
    *client = Client{};
    unlock(stream->mutex);
}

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
    stream->mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    return stream;
}

bool api_status_ws_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method);
    if(path[0] != '\0') return false;
    StatusStreaming* stream = static_cast<StatusStreaming*>(context);
    lock(stream->mutex);
    Client* client = nullptr;
    for(Client& slot : stream->clients) {
        if(!slot.valid) {
            client = &slot;
            break;
        }
    }
    if(client) {
        *client = Client{};
        client->valid = true;
        client->state = ClientStateHandshake;
        client->connection = c;
        client->mgr = c->mgr;
        client->connection_id = c->id;
        client->parent = stream;
        client->transport = -1;
    }
    unlock(stream->mutex);
    if(!client) {
        http_reply_error(c, 400, "Exceeded max clients count");
        return true;
    }
    ConnectionContext* hooks = http_connection_context(c);
    hooks->on_open = on_open;
    hooks->on_close = on_close;
    hooks->on_message = on_message;
    hooks->on_wakeup = on_wakeup;
    hooks->context = client;
    mg_ws_upgrade(c, hm, nullptr);
    return true;
}

} // extern "C"
