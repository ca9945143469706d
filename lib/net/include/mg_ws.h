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
// answered with a PONG and a CLOSE with a CLOSE carrying its code (unless one went first), then
// the connection drains; both before the event. What breaks the protocol never reaches the
// handler: the connection is closed with 1002 (a CLOSE of one byte or with a code no peer may
// send, among the rest), or with 1007 for a text message or a close reason that is not UTF-8 (the
// message judged whole, so a sequence may be split between its fragments).
struct mg_ws_message {
    struct mg_str data;
    uint8_t flags;
};

// 0 when hm is a whole opening handshake: a GET of HTTP/1.1 or later with "Upgrade: websocket",
// a Connection header holding the token "Upgrade", a Sec-WebSocket-Key that is 16 bytes in base64
// and "Sec-WebSocket-Version: 13". Else the status it is refused with, and in why (may be NULL)
// what is wrong: 426 for another version, 400 for the rest.
int mg_ws_handshake_status(struct mg_http_message* hm, const char** why);
// Answers the upgrade request hm with 101 (extra header lines from fmt, may be NULL), switches the
// connection to frames and sends MG_EV_WS_OPEN. hm is not valid after the call. A request that is
// not a whole handshake (mg_ws_handshake_status) gets that status instead, the 426 with
// "Sec-WebSocket-Version: 13", and the connection drains.
void mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* fmt, ...);
// Connects and upgrades; MG_EV_WS_OPEN when the server has agreed, MG_EV_ERROR if it did not.
struct mg_connection* mg_ws_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data,
    const char* fmt, ...);
// Queues one frame (masked on a client); returns the bytes queued, 0 when the heap is exhausted.
// Once a CLOSE is queued (sent, or the answer to the peer's) the connection takes no further frame
// and this returns 0: a stream still feeding a closing connection neither follows the CLOSE with
// data nor keeps the connection from draining.
size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op);
