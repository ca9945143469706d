/* The conventions the web server shares with every API area: request methods, the rows of
 * routing tables and routing through them, the hooks a handler sets on a connection it takes
 * over, and the reply header blocks and bodies of the REST API. Everything here runs on the web
 * server's thread; nothing keeps global state. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <mongoose.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A request has exactly one bit; a handler row has a mask. */
typedef enum : uint32_t {
    HttpMethodUnknown = 0,
    HttpMethodGet = 1,
    HttpMethodHead = 2,
    HttpMethodPost = 4,
    HttpMethodPut = 8,
    HttpMethodDelete = 16,
    HttpMethodConnect = 32,
    HttpMethodOptions = 64,
    HttpMethodTrace = 128,
    HttpMethodPatch = 256,
    HttpMethodWebSocket = 512,
    HttpMethodAny = 0xFFFFFFFFu,
} HttpMethod;

typedef enum {
    HttpHandlerCustom = 0,
    HttpHandlerFile = 1,
    HttpHandlerDir = 2,
} HttpHandlerType;

/* path: the request path without the row's uri and one following "/". True: this row answered. */
typedef bool (*HttpHandlerCallback)(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

/* One constant row of a routing table. */
typedef struct {
    const char* uri; /* the path prefix the row claims, relative to the table's mount point; "" claims all */
    uint32_t method; /* HttpMethod mask */
    HttpHandlerType type;
    /* File and Dir rows. */
    const char* path; /* the file, or the root directory */
    const char* mime_types_custom; /* "ext=type,..." or NULL */
    const char* extra_headers; /* lines added to every reply, or NULL */
    /* Custom rows. */
    void* (*ctx_alloc)(void); /* optional: the row's context, made once when the row is added */
    void (*ctx_free)(void* context); /* optional */
    HttpHandlerCallback on_request; /* required */
    HttpHandlerCallback on_headers; /* optional: the head has arrived, the body not yet */
} HttpHandler;

typedef struct HttpHandlerInstance HttpHandlerInstance;
/* Rows and their contexts in table order. */
typedef struct {
    HttpHandlerInstance* head;
    HttpHandlerInstance* tail;
} HttpHandlersList;

/* The per-connection hooks, kept in the connection's user data (zero when it is created). A
 * handler that takes a connection over sets the ones it needs; on_close is the one place to
 * release per-connection state. */
typedef struct {
    union {
        struct {
            void (*on_open)(struct mg_connection* c);
            void (*on_message)(struct mg_connection* c, struct mg_ws_message* wm);
        };
        struct {
            void (*on_data)(struct mg_connection* c, struct mg_iobuf* recv);
        };
    };
    void (*on_close)(struct mg_connection* c);
    void (*on_wakeup)(struct mg_connection* c, const void* data, size_t size);
    void* context;
    /* The server's own: the request asked for the connection to close after its reply (the
     * Bluetooth LE repeater tells one exchange from the next by it), and the protocol handler
     * that was parsing it, which a streamed file hands the connection back to when it is sent. */
    bool close_after_reply;
    /* The server's bounds: when the connection last made progress (accepted, reply bytes taken
     * by the peer, body bytes given to on_data; mg_millis). */
    uint32_t idle_since_ms;
    void (*request_pfn)(struct mg_connection* c, int ev, void* ev_data);
    /* Admitted without a key as the computer on the USB cable: the connection (a stream above
     * all) ends once the cable no longer carries it. */
    bool by_usb_cable;
    /* The request in turn comes from the local host or the USB computer, which may take the
     * places kept for them (HttpPeerCaps). */
    bool owner_peer;
} ConnectionContext;

static inline ConnectionContext* http_connection_context(struct mg_connection* c) {
    return (ConnectionContext*)c->data;
}

/* The caps of one kind of thing peers hold (connections, streams): at most total, of which a peer
 * of another network (a Wi-Fi peer) holds at most per_peer and all of them together leave kept to
 * the local host and the USB computer (trusted). */
typedef struct {
    unsigned total;
    unsigned per_peer;
    unsigned kept;
} HttpPeerCaps;

/* Whether one more is admitted when open are held in all and peer_open by this peer. Pure. */
bool http_peer_caps_admit(const HttpPeerCaps* caps, unsigned open, unsigned peer_open, bool trusted);

/* Reply conventions of every API area. */
#define HTTP_CORS_HEADERS \
    "Access-Control-Allow-Origin: *\r\n" \
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n" \
    "Access-Control-Allow-Headers: *\r\n"
#define HTTP_JSON_HEADERS HTTP_CORS_HEADERS "Content-Type: application/json\r\n"
#define HTTP_RESULT_OK "{\"result\":\"OK\"}\n"

/* The success body with the JSON headers (200). */
void http_reply_ok(struct mg_connection* c);
/* {"error":text} with the JSON headers, the text escaped (it may carry a client's words). */
void http_reply_error(struct mg_connection* c, int status, const char* text);
/* The error body with a second member that says what to mend: {"error":text,"detail":detail},
 * both escaped. For errors whose text is fixed, so that clients matching it still do. */
void http_reply_error_detail(struct mg_connection* c, int status, const char* text, const char* detail);
/* 503 {"error":"Service Unavailable","detail":"WHAT is not up yet: starting, try again"} with
 * Retry-After: for a request that came before the service it needs had its first answer, so
 * that a client tries again rather than takes a false one. */
#define HTTP_STARTING_WAIT_MS 500u
void http_reply_starting(struct mg_connection* c, const char* what);
/* A refusal in the header phase: the error reply, then the head is dropped, the HTTP parser
 * detached and the connection closed once the reply is out. */
void http_refuse(struct mg_connection* c, struct mg_http_message* hm, int status, const char* text);
void http_refuse_detail(struct mg_connection* c, struct mg_http_message* hm, int status, const char* text, const char* detail);
/* Drops the head and detaches the parser: the rest of the connection's bytes are the caller's. */
void http_take_over(struct mg_connection* c, struct mg_http_message* hm);

/* Adds a row (making its context) at the end of the list. */
void http_handler_add(HttpHandlersList* list, const HttpHandler* handler);
/* Adds every row of a table in order. */
void http_handlers_add_table(HttpHandlersList* list, const HttpHandler* handlers, size_t count);
/* Frees every row's context (ctx_free) and the rows; the list is empty afterwards. */
void http_handlers_free(HttpHandlersList* list);
/* Routing of a request (whole message) or of its head through one list; the first row whose uri
 * is a prefix of path decides the method check. True when a row answered. */
bool http_handle_request(
    const char* path, HttpMethod method, HttpHandlersList* list, struct mg_connection* c, struct mg_http_message* hm);
bool http_handle_headers(
    const char* path, HttpMethod method, HttpHandlersList* list, struct mg_connection* c, struct mg_http_message* hm);
HttpMethod http_method_from_str(struct mg_http_message* hm);
/* How every table routes: the path without a row's uri and one following "/", NULL when the
 * uri is not a prefix of it. Pure. */
const char* http_route_remaining_path(const char* path, const char* uri);

#ifdef __cplusplus
}
#endif
