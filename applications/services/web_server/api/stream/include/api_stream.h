/* The client pool of a WebSocket stream endpoint ("status/ws", "screen/ws"): a few slots, of which
 * a peer of another network (a Wi-Fi peer) never takes the last API_STREAM_KEPT_CLIENTS, so that
 * the local host and the USB computer always find one; the upgrade; and each client's heartbeat,
 * a PING every API_STREAM_HEARTBEAT_MS, a client that has answered none (PONG, or a PING of its
 * own) by the next tick being closed. The endpoint handles its clients' data messages and what a
 * wake-up sends them. Everything runs on the web server's thread unless it says otherwise. */
#pragma once

#include <stddef.h>

#include <web_rest.h>

#ifdef __cplusplus
extern "C" {
#endif

#define API_STREAM_MAX_CLIENTS 4u
#define API_STREAM_KEPT_CLIENTS 2u
#define API_STREAM_HEARTBEAT_MS 10000u

typedef enum {
    StreamClientStateIdle = 0, /* open (or being upgraded), not started by the endpoint */
    StreamClientStateActive = 1,
    StreamClientStateRequestingPing = 2,
    StreamClientStateWaitingPong = 3,
    StreamClientStateInvalid = 4, /* closed at its next wake-up */
} StreamClientState;

typedef struct ApiStreamPool ApiStreamPool;
typedef struct StreamClientCtx StreamClientCtx;

typedef struct {
    /* The error text of the 400 reply when no slot is left for the peer. */
    const char* refusal;
    /* The stream is open (state Idle). */
    void (*on_open)(StreamClientCtx* client);
    /* A text or binary message from the client. */
    void (*on_message)(StreamClientCtx* client, struct mg_ws_message* wm);
    /* A wake-up, after the heartbeat has taken its part (a PING sent); any state but Invalid. */
    void (*on_wakeup)(StreamClientCtx* client);
    /* An open client's connection closes: it no longer counts as open, its slot is freed after. */
    void (*on_close)(StreamClientCtx* client);
} ApiStreamEndpoint;

/* Made once, when the endpoint's row is added; never freed. context is the endpoint's. */
ApiStreamPool* api_stream_pool_alloc(const ApiStreamEndpoint* endpoint, void* context);
void* api_stream_pool_context(const ApiStreamPool* pool);
/* The upgrade request hm: a request that is no whole opening handshake is refused as the network
 * library refuses it (400, or 426 for another protocol version) and takes no slot; else the
 * connection takes a slot and is upgraded when one is left for its peer, or gets 400 with the
 * refusal text. */
void api_stream_pool_upgrade(ApiStreamPool* pool, struct mg_connection* c, struct mg_http_message* hm);
/* Guards the slots, and whatever the endpoint keeps beside them, against another thread. */
void api_stream_pool_lock(ApiStreamPool* pool);
void api_stream_pool_unlock(ApiStreamPool* pool);
/* The clients open now. Under the lock, or on the web server's thread. */
size_t api_stream_pool_open_count(const ApiStreamPool* pool);
/* Wakes (without data) every open client that match accepts; match runs under the lock, the
 * wake-ups go out after it (a wake-up may wait for room in the channel). Any thread. */
void api_stream_pool_wake(ApiStreamPool* pool, bool (*match)(const StreamClientCtx* client, void* arg), void* arg);

/* The client's place in the pool (below API_STREAM_MAX_CLIENTS), where the endpoint keeps what is
 * its own for the client. Any thread. */
size_t api_stream_client_index(const StreamClientCtx* client);
ApiStreamPool* api_stream_client_pool(const StreamClientCtx* client);
struct mg_connection* api_stream_client_connection(const StreamClientCtx* client);
StreamClientState api_stream_client_state(const StreamClientCtx* client);
/* Idle to Active: the endpoint streams to the client from now on, and it comes back to Active
 * after each heartbeat. */
void api_stream_client_start(StreamClientCtx* client);
/* Wakes the client's connection without data. Any thread, while the client is open. */
void api_stream_client_wake(const StreamClientCtx* client);

#ifdef __cplusplus
}
#endif
