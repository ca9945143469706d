#pragma once
// HTTP/1.x server and client on top of the manager. Everything runs on the manager's thread.

#include "mg_core.h"

#define MG_MAX_HTTP_HEADERS 30
// The most a request or response head may take; a longer one is refused.
#define MG_MAX_HTTP_HEAD 16384

struct mg_http_header {
    struct mg_str name;
    struct mg_str value;
};

// Views into the connection's receive buffer, valid during the event only. For a response,
// method holds the protocol ("HTTP/1.1"), uri the status code and proto the reason.
struct mg_http_message {
    struct mg_str method, uri, query, proto;
    struct mg_http_header headers[MG_MAX_HTTP_HEADERS];
    struct mg_str body;  // the bytes received so far in MG_EV_HTTP_HDRS, the whole body after
    struct mg_str head;  // request line and headers, with the blank line
    struct mg_str message;  // head and body
};

// Parses a head: returns its length, 0 when it is not complete yet, -1 when it is malformed.
// body is set to what follows the head, cut to Content-Length when it is given.
int mg_http_parse(const char* s, size_t len, struct mg_http_message* hm);
// The header's value (names compare without regard to case), or NULL.
struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name);
// Whether any header called name holds token in its comma-separated list (names and tokens
// compare without regard to case; a header may come more than once).
bool mg_http_header_has_token(struct mg_http_message* hm, const char* name, const char* token);
// Copies the URL-decoded value of name from a query or form text into buf; returns its length,
// -1 when absent, -2 when buf is too small or the value malformed (a NUL in it included), -3 for
// bad arguments.
int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len);
// The status code of a response.
int mg_http_status(const struct mg_http_message* hm);

// A listener whose connections get MG_EV_HTTP_HDRS once the head of each request has arrived and
// MG_EV_HTTP_MSG once its body has (the message is then removed from recv). Requests go in turn:
// from MG_EV_HTTP_MSG until its reply has been given (mg_http_reply, a served file, an upgrade,
// or mg_http_replied after a reply written raw) and sent, c->is_resp is set and the connection
// reads nothing more, so the peer's next requests wait in its own socket; a reply may be given
// later, from a wake-up or a timer. A handler may take a body over in MG_EV_HTTP_HDRS (remove the
// head from recv, set c->pfn to NULL) and read it as it comes, at any size; a body left to the
// parser that cannot fit in the receive buffer is answered 413 and the connection drained; a
// malformed or oversized head 400.
struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// An outbound connection that parses the response the same way; a response without
// Content-Length ends when the peer closes.
struct mg_connection* mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// Tells the server's parser that the reply to the request in turn is complete once what is queued
// has been sent (mg_http_reply and the file server say so themselves).
void mg_http_replied(struct mg_connection* c);
// The library's own refusals: {"error":"text"} as JSON, with the extra header lines (may be "").
void mg_http_reply_error(struct mg_connection* c, int status_code, const char* headers, const char* text);
// Sends a whole response: status line, headers (each line ending in "\r\n"), Content-Length and
// the formatted body.
void mg_http_reply(struct mg_connection* c, int status_code, const char* headers, const char* body_fmt, ...);
