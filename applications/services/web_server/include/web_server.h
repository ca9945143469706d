/* The web server "WebSrv": plain HTTP on TCP port 80 of every interface, one network-library
 * manager polled for ever on its own thread, and requests routed through tables of handler rows
 * (the root table: the REST API under "/api" and the web UI files from "/assets/www/"). It
 * publishes no record; other threads reach its connections only through web_srv_get_mgr (wake-up
 * messages, timers). Everything below runs on "WebSrv" unless it says otherwise.
 *
 * On the host the listener is a socket of the computer on 127.0.0.1: port 80 when it can be
 * bound, else a free port; the log names it ("Web server on 127.0.0.1:PORT"). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <web_rest.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WEB_SRV_PORT 80
/* What remote peers may hold of the server. Connections: at most WEB_SRV_CONN_LIMIT, of which a
 * peer of another network (a Wi-Fi peer) holds at most WEB_SRV_CONN_PER_PEER and all of them
 * together leave WEB_SRV_CONN_KEPT to the local host and the USB computer. WebSocket streams are
 * bounded the same way. A connection beyond them is closed at once (with a 503 when it can take
 * one), and the log says so at most once per WEB_SRV_REFUSAL_LOG_MS. A connection that has not
 * brought a complete request within WEB_SRV_HEAD_TIMEOUT_MS of going idle (accepted, or its last
 * reply sent), whose peer takes nothing of a reply for as long, or that streams a body into a
 * handler that stalls as long, is closed. Requests on a connection are read in turn: the next
 * once the reply before it has been sent. Each stream endpoint keeps places of its own for the
 * local host and the USB computer (api_stream.h). */
#define WEB_SRV_CONN_LIMIT 32u
#define WEB_SRV_CONN_PER_PEER 8u
#define WEB_SRV_CONN_KEPT 4u
#define WEB_SRV_WS_LIMIT 8u
#define WEB_SRV_WS_PER_PEER 3u
#define WEB_SRV_WS_KEPT 2u
#define WEB_SRV_HEAD_TIMEOUT_MS 10000u
/* The most one WebSocket message (its fragments joined) may hold unless the endpoint sets its
 * own cap (c->ws_max) when the stream opens; a larger one closes the stream (1009). */
#define WEB_SRV_WS_MESSAGE_MAX 4096u
#define WEB_SRV_REFUSAL_LOG_MS 10000u

/* The most body a request may carry when the server buffers it (not taken over by a handler):
 * a larger one gets 413 with an error body. A request's handling has a budget of the heap
 * (memmgr_budget_input_limit): a body whose JSON would take more, whatever its length, is
 * answered 413 with a detail in place of what its handler answered (which then did nothing with
 * it); one within that share that the heap cannot spare at the moment is answered 503 with a
 * detail saying to try again. */
#define WEB_SRV_BODY_LIMIT (64u * 1024u)

/* Service entry (service table); the argument is ignored. Never returns. */
int32_t web_srv_start(void* context);
/* The server's manager, for timers and wake-up messages from other threads. Any thread, once
 * the server runs (NULL before). */
struct mg_mgr* web_srv_get_mgr(void);
/* The port the server listens on; 0 before it does. Any thread. */
uint16_t web_srv_get_port(void);

/* The root table's "/api" row (http_api_root.cpp). */
extern const HttpHandler http_api_root_handler;

#ifdef __cplusplus
}
#endif
