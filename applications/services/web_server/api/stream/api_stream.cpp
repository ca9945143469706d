/* The stream endpoints' client pool: slots, admission, the heartbeat and the connection hooks. */
#include <array>
#include <cstring>
#include <new>

#include <tizo.h>

#include "api_stream.h"

// One slot of the pool. Between ticks a healthy client is Idle or Active. A heartbeat tick makes
// it RequestingPing, the wake-up sends the PING and makes it WaitingPong, and a PONG takes it
// back. A tick that still finds WaitingPong makes it Invalid, and the next wake-up closes the
// connection.
struct StreamClientCtx {
    bool valid; /* the slot is taken */
    bool open; /* the upgrade is done, the stream not closed yet */
    bool started;
    StreamClientState state;
    struct mg_connection* connection;
    struct mg_mgr* mgr;
    unsigned long connection_id;
    struct mg_timer* heartbeat;
    ApiStreamPool* pool;
};

// The mutex guards taking and clearing slots and their open flag, which api_stream_pool_wake reads
// under it. context belongs to the endpoint and is only handed back.
struct ApiStreamPool {
    const ApiStreamEndpoint* endpoint;
    void* context;
    TizoMutex* mutex;
    std::array<StreamClientCtx, API_STREAM_MAX_CLIENTS> clients;
};

namespace {

/* Per peer the server bounds streams over all endpoints. */
constexpr HttpPeerCaps kSlots = {API_STREAM_MAX_CLIENTS, API_STREAM_MAX_CLIENTS, API_STREAM_KEPT_CLIENTS};

// Null when the connection's context holds no slot.
StreamClientCtx* client_of(struct mg_connection* c) {
    return static_cast<StreamClientCtx*>(http_connection_context(c)->context);
}

/* Unanswered since the last tick: closed at the wake-up; else asked again. */
void heartbeat_tick(void* arg) {
    StreamClientCtx* client = static_cast<StreamClientCtx*>(arg);
    // A tick that finds RequestingPing leaves it so: the PING has not gone out yet, so the client
    // has missed nothing.
    bool unanswered = client->state == StreamClientStateWaitingPong || client->state == StreamClientStateInvalid;
    client->state = unanswered ? StreamClientStateInvalid : StreamClientStateRequestingPing;
    api_stream_client_wake(client);
}

// The slot is marked open and its heartbeat runs before the endpoint hears of the client, so the
// endpoint's on_open may already start the stream.
void on_open(struct mg_connection* c) {
    StreamClientCtx* client = client_of(c);
    api_stream_pool_lock(client->pool);
    client->open = true;
    api_stream_pool_unlock(client->pool);
    client->heartbeat = mg_timer_add(c->mgr, API_STREAM_HEARTBEAT_MS, MG_TIMER_REPEAT, heartbeat_tick, client);
    client->pool->endpoint->on_open(client);
}

void on_message(struct mg_connection* c, struct mg_ws_message* wm) {
    StreamClientCtx* client = client_of(c);
    switch(wm->flags & 0x0F) {
    case WEBSOCKET_OP_PING:
    case WEBSOCKET_OP_PONG:
        /* The client is there; one being closed stays so. */
        if(client->state != StreamClientStateInvalid) {
            // started remembers what to return to, since the heartbeat states overwrite Idle and
            // Active.
            client->state = client->started ? StreamClientStateActive : StreamClientStateIdle;
        }
        // Any PING or PONG puts the next tick off by a full interval, so a client that keeps
        // sending its own PINGs is not asked.
        if(client->heartbeat != nullptr) client->heartbeat->expire = mg_millis() + API_STREAM_HEARTBEAT_MS;
        break;
    case WEBSOCKET_OP_TEXT:
    case WEBSOCKET_OP_BINARY: client->pool->endpoint->on_message(client, wm); break;
    default: break;
    }
}

void on_wakeup(struct mg_connection* c, const void* data, size_t size) {
    StreamClientCtx* client = client_of(c);
    if(!client->open) return;
    // Closing waits for the wake-up because the tick only has the slot and sets its state.
    if(client->state == StreamClientStateInvalid) {
        c->is_closing = 1;
        return;
    }
    if(client->state == StreamClientStateRequestingPing) {
        mg_ws_send(c, data, size, WEBSOCKET_OP_PING);
        client->state = StreamClientStateWaitingPong;
    }
    // Also reached when the wake-up came from the heartbeat, so an endpoint must cope with having
    // nothing to send.
    client->pool->endpoint->on_wakeup(client);
}

void on_close(struct mg_connection* c) {
    StreamClientCtx* client = client_of(c);
    // The slot was read first; after this no hook of the connection leads to it any more.
    memset(http_connection_context(c), 0, sizeof(ConnectionContext));
    if(client == nullptr) return;
    ApiStreamPool* pool = client->pool;
    // A connection that ended before its upgrade was done has no heartbeat and is unknown to the
    // endpoint, so only its slot is given back.
    if(client->open) {
        api_stream_pool_lock(pool);
        // Cleared before the endpoint's on_close, so that api_stream_pool_wake passes the client
        // over while its resources are being released. The slot stays valid until the end, which
        // keeps its index from going to a new client meanwhile.
        client->open = false;
        api_stream_pool_unlock(pool);
        pool->endpoint->on_close(client);
        mg_timer_free(&c->mgr->timers, client->heartbeat);
    }
    api_stream_pool_lock(pool);
    *client = StreamClientCtx{};
    api_stream_pool_unlock(pool);
}

} // namespace

extern "C" {

// endpoint and context are kept as pointers and must outlive the pool.
ApiStreamPool* api_stream_pool_alloc(const ApiStreamEndpoint* endpoint, void* context) {
    ApiStreamPool* pool = new(tizo_malloc(sizeof(ApiStreamPool))) ApiStreamPool();
    pool->endpoint = endpoint;
    pool->context = context;
    pool->mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    return pool;
}

void* api_stream_pool_context(const ApiStreamPool* pool) {
    return pool->context;
}

void api_stream_pool_upgrade(ApiStreamPool* pool, struct mg_connection* c, struct mg_http_message* hm) {
    /* A request that is no whole handshake is refused by the library and takes no slot. */
    if(mg_ws_handshake_status(hm, nullptr) != 0) {
        mg_ws_upgrade(c, hm, nullptr);
        return;
    }
    StreamClientCtx* client = nullptr;
    unsigned taken = 0;
    api_stream_pool_lock(pool);
    // Goes through all slots even after a free one is found, since the admission needs the full
    // count of taken ones.
    for(StreamClientCtx& slot : pool->clients) {
        if(slot.valid) taken++;
        else if(client == nullptr) client = &slot;
    }
    if(client != nullptr && !http_peer_caps_admit(&kSlots, taken, 0, http_connection_context(c)->owner_peer)) {
        client = nullptr;
    }
    if(client != nullptr) {
        *client = StreamClientCtx{};
        // Taken under the same lock as the search. open stays false until on_open, so the client
        // is neither woken nor counted before then.
        client->valid = true;
        client->state = StreamClientStateIdle;
        client->connection = c;
        client->mgr = c->mgr;
        client->connection_id = c->id;
        client->pool = pool;
    }
    api_stream_pool_unlock(pool);
    if(client == nullptr) {
        http_reply_error(c, 400, pool->endpoint->refusal);
        return;
    }
    // The hooks and the slot are in place before the upgrade, so that the first WebSocket event
    // finds them.
    ConnectionContext* hooks = http_connection_context(c);
    hooks->on_open = on_open;
    hooks->on_close = on_close;
    hooks->on_message = on_message;
    hooks->on_wakeup = on_wakeup;
    hooks->context = client;
    mg_ws_upgrade(c, hm, nullptr);
}

void api_stream_pool_lock(ApiStreamPool* pool) {
    tizo_check(tizo_mutex_acquire(pool->mutex, TizoWaitForever) == TizoStatusOk);
}

void api_stream_pool_unlock(ApiStreamPool* pool) {
    tizo_check(tizo_mutex_release(pool->mutex) == TizoStatusOk);
}

size_t api_stream_pool_open_count(const ApiStreamPool* pool) {
    size_t count = 0;
    for(const StreamClientCtx& slot : pool->clients) count += slot.open ? 1 : 0;
    return count;
}

// match runs with the pool locked; the wakes go out after the unlock. They go by connection id,
// not by pointer, so a client that closes in between is simply not found. One manager serves all
// the ids, so a pool's connections must share it.
void api_stream_pool_wake(ApiStreamPool* pool, bool (*match)(const StreamClientCtx* client, void* arg), void* arg) {
    std::array<unsigned long, API_STREAM_MAX_CLIENTS> ids{};
    struct mg_mgr* mgr = nullptr;
    size_t count = 0;
    api_stream_pool_lock(pool);
    for(const StreamClientCtx& slot : pool->clients) {
        if(slot.open && match(&slot, arg)) {
            mgr = slot.mgr;
            ids[count++] = slot.connection_id;
        }
    }
    api_stream_pool_unlock(pool);
    for(size_t i = 0; i < count; i++) mg_wakeup(mgr, ids[i], nullptr, 0);
}

// Fixed while the slot is taken, so an endpoint can keep its own data in an array parallel to the
// slots.
size_t api_stream_client_index(const StreamClientCtx* client) {
    return (size_t)(client - client->pool->clients.data());
}

ApiStreamPool* api_stream_client_pool(const StreamClientCtx* client) {
    return client->pool;
}

struct mg_connection* api_stream_client_connection(const StreamClientCtx* client) {
    return client->connection;
}

StreamClientState api_stream_client_state(const StreamClientCtx* client) {
    return client->state;
}

// During a heartbeat exchange only started is set, and the client's answer then makes the state
// Active.
void api_stream_client_start(StreamClientCtx* client) {
    client->started = true;
    if(client->state == StreamClientStateIdle) client->state = StreamClientStateActive;
}

// Takes no lock and may be called from another thread. Such a caller must be stopped by the end of
// the endpoint's on_close, because the slot is cleared right after it.
void api_stream_client_wake(const StreamClientCtx* client) {
    mg_wakeup(client->mgr, client->connection_id, nullptr, 0);
}

} // extern "C"
