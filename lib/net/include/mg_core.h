#pragma once
// Event manager, connections, buffers, timers and wake-ups.
// A manager and its connections belong to the one thread that polls it; the only calls another
// thread may make on them are mg_wakeup (after mg_wakeup_init) and reading ids.

#include <cstddef>
#include <cstdint>

#include "mg_str.h"

// The library's allocator, its clock, its random source and its log sink. Each has a default here
// (the C heap, the monotonic clock, getrandom, stderr); an application that defines its own
// function of the same name replaces it at link time.
void* mg_calloc(size_t count, size_t size);
void mg_free(void* ptr);
uint64_t mg_millis(void);
bool mg_random(void* buf, size_t len);
void mg_log_prefix(int level, const char* file, int line, const char* fname);
void mg_log(const char* fmt, ...);
// The wait for socket readiness inside mg_mgr_poll, poll(2) by default: fills revents and returns
// the count of ready entries (0 after ms; ms < 0 waits for ever). Replaceable like the above, by
// an application whose threads must not sit in a system call while others need to run.
struct pollfd;
int mg_poll_wait(struct pollfd* fds, unsigned long count, int ms);

enum { MG_LL_NONE, MG_LL_ERROR, MG_LL_INFO, MG_LL_DEBUG, MG_LL_VERBOSE };
extern int mg_log_level;
#define MG_LOG(level, args)                                   \
    do {                                                      \
        if ((level) <= mg_log_level) {                        \
            mg_log_prefix((level), __FILE__, __LINE__, __func__); \
            mg_log args;                                      \
        }                                                     \
    } while (0)
#define MG_ERROR(args) MG_LOG(MG_LL_ERROR, args)
#define MG_INFO(args) MG_LOG(MG_LL_INFO, args)
#define MG_DEBUG(args) MG_LOG(MG_LL_DEBUG, args)
#define MG_VERBOSE(args) MG_LOG(MG_LL_VERBOSE, args)

// Growable byte buffer. size is the capacity, len the bytes held; capacity grows in multiples of
// align. Functions that grow return 0 / false when the heap is exhausted and leave it unchanged.
struct mg_iobuf {
    unsigned char* buf;
    size_t size, len, align;
};
int mg_iobuf_resize(struct mg_iobuf* io, size_t size);
void mg_iobuf_free(struct mg_iobuf* io);
// Inserts len bytes at ofs (buf NULL: room only). Returns len, or 0 when it cannot grow.
size_t mg_iobuf_add(struct mg_iobuf* io, size_t ofs, const void* buf, size_t len);
// Removes len bytes at ofs. Returns the bytes removed.
size_t mg_iobuf_del(struct mg_iobuf* io, size_t ofs, size_t len);

// Receive buffer steps, and the most a connection buffers unread before it stops reading unless
// its owner bounds it lower (recv_max).
#define MG_IO_SIZE 2048
#define MG_MAX_RECV_SIZE (3UL * 1024UL * 1024UL)
// How often at most a refused receive buffer is logged (one line, with the count since the last).
#define MG_REFUSAL_LOG_MS 10000
// Bytes of user data in each connection: 32 on the 32-bit board, 8 pointers wherever it runs, so
// a block of eight pointers fits; check with sizeof(c->data).
#define MG_DATA_SIZE (8 * sizeof(void*))

struct mg_addr {
    uint8_t ip[16];  // IPv4 in the first 4 bytes, network order
    uint16_t port;  // network order
    bool is_ip6;
};

enum {
    MG_EV_ERROR,  // const char* message
    MG_EV_OPEN,  // NULL: the connection was just created
    MG_EV_POLL,  // uint64_t* milliseconds now
    MG_EV_RESOLVE,  // NULL
    MG_EV_CONNECT,  // NULL: an outbound connection is up
    MG_EV_ACCEPT,  // NULL: a listener accepted this connection
    MG_EV_TLS_HS,  // NULL: the TLS handshake is done
    MG_EV_READ,  // long* bytes just received into c->recv
    MG_EV_WRITE,  // long* bytes just sent from c->send
    MG_EV_CLOSE,  // NULL: last event of a connection
    MG_EV_HTTP_HDRS,  // struct mg_http_message*: the head has arrived
    MG_EV_HTTP_MSG,  // struct mg_http_message*: the whole message has arrived
    MG_EV_WS_OPEN,  // struct mg_http_message*: the upgrade request or reply
    MG_EV_WS_MSG,  // struct mg_ws_message*: a data message
    MG_EV_WS_CTL,  // struct mg_ws_message*: a control frame
    MG_EV_MQTT_CMD,  // struct mg_mqtt_message*
    MG_EV_MQTT_MSG,  // struct mg_mqtt_message*: a PUBLISH
    MG_EV_MQTT_OPEN,  // int* CONNACK code
    MG_EV_MQTT_DROP,  // uint32_t* size of a packet over the connection's limit, skipped unread
    MG_EV_SNTP_TIME,  // int64_t*
    MG_EV_WAKEUP,  // struct mg_str*: the data given to mg_wakeup
    MG_EV_USER,
};

struct mg_connection;
struct mg_mgr;
typedef void (*mg_event_handler_t)(struct mg_connection* c, int ev, void* ev_data);

struct mg_connection {
    struct mg_connection* next;
    struct mg_mgr* mgr;
    struct mg_addr loc;  // local address
    struct mg_addr rem;  // peer address
    int fd;  // socket, -1 for a connection without one
    unsigned long id;  // unique within the manager, never 0
    struct mg_iobuf recv;
    struct mg_iobuf send;
    mg_event_handler_t fn;  // the owner's handler
    void* fn_data;
    mg_event_handler_t pfn;  // the protocol handler, called before fn; NULL detaches it
    void* pfn_data;
    alignas(void*) char data[MG_DATA_SIZE];  // zeroed at creation, the owner's to use
    void* tls;
    // The most the receive buffer holds (0: MG_MAX_RECV_SIZE), which the owner may change as it
    // learns what the peer may send (a request's head, then its body); reading stops there until
    // the owner consumes. A buffer left larger than it needs is given back as the bytes go.
    size_t recv_max;
    // WebSocket: the most one message may hold, fragments joined (set by the owner once the
    // connection is upgraded; 0 is the receive limit), and the fragmented message joined so far
    // at the start of recv (its length and opcode).
    size_t ws_max;
    size_t ws_joined;
    uint8_t ws_joined_op;
    unsigned is_listening : 1;
    unsigned is_client : 1;
    unsigned is_accepted : 1;
    unsigned is_connecting : 1;
    unsigned is_tls : 1;
    unsigned is_tls_hs : 1;
    unsigned is_udp : 1;
    unsigned is_websocket : 1;
    unsigned is_mqtt5 : 1;
    unsigned is_draining : 1;  // close once the send buffer is empty
    unsigned is_closing : 1;  // close at the end of this poll
    unsigned is_failed : 1;  // an error event came: what the connection received may be cut short
    unsigned is_full : 1;  // receive buffer at its limit: not reading
    unsigned is_resp : 1;  // HTTP server: a reply is under way, nothing more is read until it is sent
    unsigned is_readable : 1;
    unsigned is_writable : 1;
    unsigned is_mailbox : 1;  // no socket: only wake-ups and poll events
    unsigned is_ws_closed : 1;  // WebSocket: a CLOSE is queued, no frame may follow it
    // May take the share of the receive total kept from peers (mg_recv_set_total): the device's
    // own outbound connections always may, an accepted one when its owner says so (a trusted
    // peer) on MG_EV_ACCEPT, before anything is read.
    unsigned is_recv_kept : 1;
    unsigned is_recv_parked : 1;  // waits for the receive total to have room for it
};

struct mg_timer;

struct mg_mgr {
    struct mg_connection* conns;
    unsigned long nextid;
    unsigned long timerid;
    void* userdata;
    void* tls_ctx;
    uint16_t mqtt_id;
    struct mg_timer* timers;
    int pipe;  // write end of the wake-up channel, -1 before mg_wakeup_init
    void* priv;
};

// All receive buffers of every manager together hold at most total bytes, and those of
// connections without a kept place (is_recv_kept, or outbound) at most total - kept. A
// connection that cannot grow its buffer waits (stops reading) until there is room; one whose
// buffer the heap refuses is closed with MG_EV_ERROR "OOM". Either is logged at most once per
// MG_REFUSAL_LOG_MS, with the count (the first line after this call at once). Default: no total.
// Any thread, before the managers poll.
void mg_recv_set_total(size_t total, size_t kept);
// The bytes all receive buffers hold now (their capacity). Any thread.
size_t mg_recv_held(void);
// The most c's receive buffer holds: its recv_max, or MG_MAX_RECV_SIZE.
size_t mg_recv_limit(const struct mg_connection* c);

void mg_mgr_init(struct mg_mgr* mgr);
// Closes every connection (each gets MG_EV_CLOSE) and frees the timers.
void mg_mgr_free(struct mg_mgr* mgr);
// Waits up to ms for socket readiness or the next timer, handles what is ready, then sends
// MG_EV_POLL to every connection and closes the ones marked closing or drained.
void mg_mgr_poll(struct mg_mgr* mgr, int ms);

// url: "tcp://host:port", "http://host[:port]", or any scheme with a port. Listen on the address
// ("0.0.0.0" for all); NULL when it cannot bind. Port 0 takes a free port (see c->loc).
struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// Starts a non-blocking connect; MG_EV_CONNECT when up, MG_EV_ERROR then MG_EV_CLOSE on failure.
// NULL only for a URL it cannot parse or resolve, or an exhausted heap.
struct mg_connection* mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// Queues bytes to send; false when the heap is exhausted.
bool mg_send(struct mg_connection* c, const void* buf, size_t len);
size_t mg_printf(struct mg_connection* c, const char* fmt, ...);
size_t mg_vprintf(struct mg_connection* c, const char* fmt, va_list* ap);
// Sends MG_EV_ERROR with the formatted text and marks the connection closing.
void mg_error(struct mg_connection* c, const char* fmt, ...);
// Sends ev to the protocol handler, then to the owner's handler.
void mg_call(struct mg_connection* c, int ev, void* ev_data);

// Wake-ups: after mg_wakeup_init, any thread may hand up to MG_WAKEUP_MAX bytes to the connection
// with the given id; it gets MG_EV_WAKEUP on the manager's thread. False when the id is 0, the
// channel is not set up, or the data is too long.
#define MG_WAKEUP_MAX 4096
bool mg_wakeup_init(struct mg_mgr* mgr);
bool mg_wakeup(struct mg_mgr* mgr, unsigned long id, const void* buf, size_t len);
// A connection without a socket that only gets MG_EV_OPEN, MG_EV_POLL, MG_EV_WAKEUP and
// MG_EV_CLOSE; it lives until it is marked closing or the manager is freed.
struct mg_connection* mg_mailbox_add(struct mg_mgr* mgr, mg_event_handler_t fn, void* fn_data);

// Timers run on the manager's thread inside mg_mgr_poll. A one-shot timer is freed after it
// fires; the owner must forget it then. A repeating timer lives until mg_timer_free.
// expire may be moved by the owner (absolute mg_millis time).
enum { MG_TIMER_ONCE = 0, MG_TIMER_REPEAT = 1, MG_TIMER_RUN_NOW = 2 };
struct mg_timer {
    unsigned long id;
    uint64_t period_ms;
    uint64_t expire;
    unsigned flags;
    void (*fn)(void* arg);
    void* arg;
    struct mg_timer* next;
};
struct mg_timer* mg_timer_add(struct mg_mgr* mgr, uint64_t milliseconds, unsigned flags, void (*fn)(void*), void* arg);
// Stops and frees a timer of the list head (&mgr->timers); safe inside any timer's callback.
void mg_timer_free(struct mg_timer** head, struct mg_timer* t);

// The text of an address, "1.2.3.4" or "1.2.3.4:80".
char* mg_ntoa(const struct mg_addr* addr, char* buf, size_t len);
