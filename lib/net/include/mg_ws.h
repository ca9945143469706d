#pragma once
// WebSocket server side (upgrade of an HTTP request) and client, on the manager's thread.

#include "mg_http.h"

enum {
    WEBSOCKET_OP_CONTINUE = 0,
    WEBSOCKET_OP_TEXT = 1,
    WEBSOCKET_OP_BINARY = 2,
    WEBSOCKET_OP_CLOSE = 8,
    WEBSOCKET_OP_PING = 9,
    WEBSOCKET_OP_PONG = 10,
};

// One frame: data (unmasked, valid during the event) and flags (the frame's first byte: FIN bit
// and opcode). Data frames come as MG_EV_WS_MSG, control frames as MG_EV_WS_CTL; a PING is
// answered with a PONG and a CLOSE with a CLOSE (unless one went first), then the connection
// drains; both before the event.
struct mg_ws_message {
    struct mg_str data;
    uint8_t flags;
};

// Answers the upgrade request hm with 101 (extra header lines from fmt, may be NULL), switches the
// connection to frames and sends MG_EV_WS_OPEN. hm is not valid after the call. A request without
// a Sec-WebSocket-Key gets 400.
void mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* fmt, ...);
// Connects and upgrades; MG_EV_WS_OPEN when the server has agreed, MG_EV_ERROR if it did not.
struct mg_connection* mg_ws_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data,
    const char* fmt, ...);
// Queues one frame (masked on a client); returns the bytes queued, 0 when the heap is exhausted.
// Once a CLOSE is queued (sent, or the answer to the peer's) the connection takes no further frame
// and this returns 0: a stream still feeding a closing connection neither follows the CLOSE with
// data nor keeps the connection from draining.
size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op);
