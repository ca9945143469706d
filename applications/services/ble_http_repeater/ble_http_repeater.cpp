/* The repeater's instance, its thread "BleHttp" (all connection I/O) and the phone-side
 * callbacks, which run on "BleSrv" and reach "BleHttp" only through wake-up messages. */
#include <arpa/inet.h>
#include <core/mutex_guard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include <mongoose.h>
#include <network.h>
#include <tizo.h>

#include "ble_http_repeater_i.h"

#define TAG BLE_HTTP_REPEATER_TAG

namespace {

/* The longest phone write taken: "Uart Rx" holds at most 237 bytes; the message is built on
 * "BleSrv"'s small stack. */
constexpr size_t kRxMax = 256;

/* Wake-up messages to the thread's mailbox: a tag byte, then for a write the writer's central
 * number (4 bytes) and the phone's bytes. */
enum : uint8_t {
    WakeData = 'D',
    WakeReset = 'R',
    WakeCentral = 'C',
    WakeExit = 'X',
};
constexpr size_t kDataHeader = 1 + sizeof(uint32_t);

struct BleHttpRepeater {
    BleHttpRepeaterLinks links{};
    struct mg_mgr mgr{};
    /* The current connection to the server and whether it was established ("BleHttp" only). */
    struct mg_connection* conn = nullptr;
    bool established = false;
    /* When the next connection is opened, after an attempt that never got through (0: none due). */
    uint64_t reopen_at = 0;
    std::atomic<unsigned long> mailbox_id{0};
    TizoThread* thread = nullptr;
    /* "Uart Tx" delivered. */
    TizoSemaphore* wait = nullptr;
    /* The connection can take the next phone write. */
    TizoSemaphore* uart_conn_sync = nullptr;
    std::atomic<bool> exit{false};
    TizoMutex* session_lock = nullptr;
    uint32_t current_request_num = 0;
    uint32_t previous_request_num = 0;
    /* The exchange on the current connection belongs to the central that wrote its request
     * (owned, owner); the server's reply has begun (replying, "BleHttp" only). */
    std::atomic<bool> owned{false};
    std::atomic<uint32_t> owner{0};
    bool replying = false;
    /* The central last seen by "BleHttp". */
    uint32_t central_seen = 0;
    /* A phone write that came while the connection could not take it, sent once the next one
     * is established. "uart_conn_sync" stays taken meanwhile, so one is held at most. */
    uint8_t held[kRxMax] = {};
    size_t held_size = 0;
    uint32_t held_central = 0;
    void* status_subscription = nullptr;
};

TizoMutex* g_init_lock = nullptr;
BleHttpRepeater* g_repeater = nullptr;

void wake(BleHttpRepeater* r, const uint8_t* message, size_t size) {
    unsigned long id = r->mailbox_id.load();
    if(id != 0) mg_wakeup(&r->mgr, id, message, size);
}

void wake_tag(BleHttpRepeater* r, uint8_t tag) {
    wake(r, &tag, 1);
}

/* Both counters back to 0; the caller then lets the current connection close, which reports 0. */
void session_reset(BleHttpRepeater* r) {
    TIZO_LOG_W(TAG, "Session reset");
    TizoMutexGuard guard(r->session_lock);
    r->current_request_num = 0;
    r->previous_request_num = 0;
}

/* The host's loopback stands for the device's interfaces, and 127.0.0.1 talking to 127.0.0.1 is
 * the local host to the web server's access rules: the phone's traffic leaves from another
 * loopback address, so the server judges it as the remote peer it is. */
bool bind_source(int fd) {
    struct sockaddr_in source = {};
    source.sin_family = AF_INET;
    source.sin_port = 0;
    if(inet_pton(AF_INET, BLE_HTTP_REPEATER_SOURCE_ADDRESS, &source.sin_addr) != 1) return false;
    return bind(fd, reinterpret_cast<struct sockaddr*>(&source), sizeof(source)) == 0;
}

bool left_from_source(const struct mg_connection* c) {
    struct in_addr source;
    inet_pton(AF_INET, BLE_HTTP_REPEATER_SOURCE_ADDRESS, &source);
    return !c->loc.is_ip6 && memcmp(c->loc.ip, &source, 4) == 0;
}

void conn_handler(struct mg_connection* c, int ev, void* ev_data);

uint32_t central_now(BleHttpRepeater* r) {
    return r->links.central(r->links.ble);
}

/* Whether the central that wrote the request is still the one connected, and bonded: a reply
 * goes to it or to no one. Any thread. */
bool owner_present(BleHttpRepeater* r) {
    return r->owned && central_now(r) == r->owner && r->links.is_remote_bonded(r->links.ble);
}

/* The exchange's central went away, was replaced or lost its bond. The session starts again and
 * the connection closes at once with whatever it holds (its close opens the next connection and
 * reports 0 through "Uart Cnt"). */
void drop_exchange(BleHttpRepeater* r, struct mg_connection* c, const char* why) {
    TIZO_LOG_W(TAG, "%s, exchange dropped", why);
    r->central_seen = central_now(r);
    session_reset(r);
    c->recv.len = 0;
    c->is_closing = 1;
}

void send_write(BleHttpRepeater* r, struct mg_connection* c, const uint8_t* data, size_t size, uint32_t central) {
    if(!mg_send(c, data, size)) {
        TIZO_LOG_W(TAG, "Phone write dropped: the connection took nothing");
    } else {
        r->owner = central;
        r->owned = true;
    }
    tizo_semaphore_release(r->uart_conn_sync);
}

void open_connection(BleHttpRepeater* r) {
    r->reopen_at = 0;
    r->established = false;
    r->replying = false;
    r->owned = false;
    uint16_t port = r->links.server_port != nullptr ? r->links.server_port() : 0;
    if(port != 0) {
        char url[40];
        snprintf(url, sizeof(url), "tcp://127.0.0.1:%u", (unsigned)port);
        r->conn = mg_connect(&r->mgr, url, conn_handler, r);
    }
    if(r->conn == nullptr) r->reopen_at = mg_millis() + BLE_HTTP_REPEATER_POLL_MS;
}

/* Everything received goes out in chunks, each after the previous one was delivered, and each
 * only while the central that asked is still there. */
void relay(BleHttpRepeater* r, struct mg_connection* c) {
    if(!r->owned) {
        /* Nobody asked (the server's word on an idle connection, say): nobody is told. */
        TIZO_LOG_D(TAG, "%u bytes without a request dropped", (unsigned)c->recv.len);
        c->recv.len = 0;
        return;
    }
    r->replying = true;
    size_t offset = 0;
    while(offset < c->recv.len) {
        if(!owner_present(r)) {
            drop_exchange(r, c, "Central gone");
            return;
        }
        size_t n = c->recv.len - offset;
        if(n > BLE_HTTP_REPEATER_CHUNK_SIZE) n = BLE_HTTP_REPEATER_CHUNK_SIZE;
        /* A transmit-done that came after its chunk was given up on must not count for this one. */
        while(tizo_semaphore_acquire(r->wait, 0) == TizoStatusOk) {
        }
        bool sent = r->links.tx_data(r->links.ble, c->recv.buf + offset, n);
        if(!sent) TIZO_LOG_W(TAG, "Uart Tx not sent");
        if(!sent || tizo_semaphore_acquire(r->wait, tizo_ms_to_ticks(BLE_HTTP_REPEATER_TX_DONE_TIMEOUT_MS)) != TizoStatusOk) {
            session_reset(r);
            c->is_draining = 1;
            break;
        }
        offset += n;
    }
    c->recv.len = 0;
}

void conn_handler(struct mg_connection* c, int ev, void* ev_data) {
    BleHttpRepeater* r = static_cast<BleHttpRepeater*>(c->fn_data);
    switch(ev) {
    case MG_EV_OPEN:
        if(!bind_source(c->fd)) mg_error(c, "cannot bind %s", BLE_HTTP_REPEATER_SOURCE_ADDRESS);
        break;
    case MG_EV_CONNECT: {
        if(c->is_closing || !left_from_source(c)) {
            c->is_closing = 1;
            break;
        }
        TIZO_LOG_D(TAG, "Connected");
        r->established = true;
        {
            TizoMutexGuard guard(r->session_lock);
            if(r->previous_request_num == r->current_request_num) r->current_request_num++;
        }
        /* A connection told to drain while it was still opening (the central changed meanwhile)
         * closes without a reply: a held write waits for the one that follows it. */
        if(r->held_size > 0 && c->is_draining) break;
        if(r->held_size > 0) {
            const size_t size = r->held_size;
            r->held_size = 0;
            send_write(r, c, r->held, size, r->held_central);
        } else {
            tizo_semaphore_release(r->uart_conn_sync);
        }
        break;
    }
    case MG_EV_ERROR:
        TIZO_LOG_D(TAG, "Connection error: %s", static_cast<const char*>(ev_data));
        break;
    case MG_EV_READ:
        relay(r, c);
        break;
    case MG_EV_CLOSE: {
        if(c != r->conn) break;
        r->conn = nullptr;
        if(r->exit) break;
        TizoMutexGuard guard(r->session_lock);
        /* An attempt that never got through is retried a poll later, not at once: a server that
         * is down would otherwise be dialled in a tight loop. */
        if(r->established) {
            open_connection(r);
        } else {
            r->reopen_at = mg_millis() + BLE_HTTP_REPEATER_POLL_MS;
        }
        r->links.session_set_value(r->links.ble, r->current_request_num);
        r->previous_request_num = r->current_request_num;
        break;
    }
    default: break;
    }
}

void mailbox_handler(struct mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_WAKEUP) return;
    BleHttpRepeater* r = static_cast<BleHttpRepeater*>(c->fn_data);
    const struct mg_str* message = static_cast<const struct mg_str*>(ev_data);
    if(message->len == 0) return;
    struct mg_connection* conn = r->conn;
    switch((uint8_t)message->buf[0]) {
    case WakeData: {
        if(message->len <= kDataHeader) break;
        uint32_t central;
        memcpy(&central, message->buf + 1, sizeof(central));
        const uint8_t* data = reinterpret_cast<const uint8_t*>(message->buf) + kDataHeader;
        const size_t size = message->len - kDataHeader;
        /* A request half written by a central that has gone is for no one. */
        if(conn != nullptr && r->owned && r->owner != central && !r->replying) {
            drop_exchange(r, conn, "Another central writes");
            conn = nullptr;
        }
        /* A connection that has begun its reply, or is not up, takes no further request: the
         * write waits for the next connection. */
        bool takes = conn != nullptr && r->established && !r->replying && !conn->is_closing && !conn->is_draining;
        if(takes) {
            send_write(r, conn, data, size, central);
        } else {
            memcpy(r->held, data, size);
            r->held_size = size;
            r->held_central = central;
        }
        break;
    }
    case WakeReset:
        if(conn != nullptr) conn->is_draining = 1;
        break;
    case WakeCentral: {
        const uint32_t now = central_now(r);
        if(now == r->central_seen) break;
        r->central_seen = now;
        /* The next central starts a session of its own; an exchange of the one before is dropped
         * with its connection. */
        if(conn != nullptr && (r->owned || r->replying)) {
            drop_exchange(r, conn, "Central changed");
        } else {
            session_reset(r);
            if(conn != nullptr) conn->is_draining = 1;
        }
        break;
    }
    default: break; /* WakeExit only ends the poll early. */
    }
}

int32_t repeater_thread(void* context) {
    BleHttpRepeater* r = static_cast<BleHttpRepeater*>(context);
    Network* network = tizo_record_open(RECORD_NETWORK);
    network_init_current_thread(network);
    mg_mgr_init(&r->mgr);
    tizo_check(mg_wakeup_init(&r->mgr));
    struct mg_connection* mailbox = mg_mailbox_add(&r->mgr, mailbox_handler, r);
    tizo_check(mailbox != nullptr);
    r->mailbox_id = mailbox->id;
    r->central_seen = central_now(r);
    open_connection(r);
    while(!r->exit) {
        mg_mgr_poll(&r->mgr, BLE_HTTP_REPEATER_POLL_MS);
        if(r->exit) break;
        if(r->conn == nullptr && r->reopen_at != 0 && mg_millis() >= r->reopen_at) {
            TizoMutexGuard guard(r->session_lock);
            open_connection(r);
        }
    }
    r->mailbox_id = 0;
    TIZO_LOG_D(TAG, "Ble repeater stopped");
    mg_mgr_free(&r->mgr);
    network_deinit_current_thread(network);
    tizo_record_close(RECORD_NETWORK);
    return 0;
}

void on_uart_rx(size_t size, const uint8_t* data, void* context) {
    BleHttpRepeater* r = static_cast<BleHttpRepeater*>(context);
    if(!r->links.is_remote_bonded(r->links.ble)) {
        TIZO_LOG_W(TAG, "Central not bonded, request refused");
        return;
    }
    if(size == 0) return;
    if(size > kRxMax) {
        TIZO_LOG_W(TAG, "Phone write of %u bytes dropped", (unsigned)size);
        return;
    }
    if(tizo_semaphore_acquire(r->uart_conn_sync, tizo_ms_to_ticks(BLE_HTTP_REPEATER_RX_WAIT_MS)) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Connection not ready, phone write dropped");
        return;
    }
    uint8_t message[kDataHeader + kRxMax];
    message[0] = WakeData;
    const uint32_t central = central_now(r);
    memcpy(message + 1, &central, sizeof(central));
    memcpy(message + kDataHeader, data, size);
    unsigned long id = r->mailbox_id.load();
    if(id == 0 || !mg_wakeup(&r->mgr, id, message, kDataHeader + size)) {
        TIZO_LOG_W(TAG, "Phone write not handed over");
        tizo_semaphore_release(r->uart_conn_sync);
    }
}

void on_uart_tx_done(void* context) {
    BleHttpRepeater* r = static_cast<BleHttpRepeater*>(context);
    tizo_semaphore_release(r->wait);
}

/* On "BleSrv" after every status change. A relay waiting for a delivery stops waiting when its
 * central is gone; "BleHttp" then sees whether the central changed. */
void on_status(const void*, void* context) {
    BleHttpRepeater* r = static_cast<BleHttpRepeater*>(context);
    if(r->owned && !owner_present(r)) tizo_semaphore_release(r->wait);
    wake_tag(r, WakeCentral);
}

void on_uart_cnt(size_t size, const uint8_t* data, void* context) {
    BleHttpRepeater* r = static_cast<BleHttpRepeater*>(context);
    if(!r->links.is_remote_bonded(r->links.ble)) {
        TIZO_LOG_W(TAG, "Central not bonded, session write refused");
        return;
    }
    if(size != sizeof(uint32_t)) {
        TIZO_LOG_W(TAG, "Wrong session data size");
        return;
    }
    uint32_t value;
    memcpy(&value, data, sizeof(value));
    if(value != 0) {
        TIZO_LOG_W(TAG, "Session not 0, ignore");
        return;
    }
    session_reset(r);
    wake_tag(r, WakeReset);
}

void set_callbacks(BleHttpRepeater* r, bool on) {
    void* ble = r->links.ble;
    r->links.set_rx_callback(ble, on ? on_uart_rx : nullptr, on ? r : nullptr);
    r->links.set_tx_done_callback(ble, on ? on_uart_tx_done : nullptr, on ? r : nullptr);
    r->links.set_session_callback(ble, on ? on_uart_cnt : nullptr, on ? r : nullptr);
    if(on) {
        r->status_subscription = r->links.subscribe_status(ble, on_status, r);
    } else if(r->status_subscription != nullptr) {
        r->links.unsubscribe_status(ble, r->status_subscription);
        r->status_subscription = nullptr;
    }
}

} // namespace

extern "C" {

void ble_http_repeater_init(void) {
    /* Once a boot, before any start: no repeater exists yet (one of an earlier run of the runtime,
     * as tests boot it many times in one process, went with that runtime's heap). */
    g_init_lock = tizo_mutex_alloc(TizoMutexTypeNormal);
    g_repeater = nullptr;
    Network* network = tizo_record_open(RECORD_NETWORK);
    network_init_current_thread(network);
}

void ble_http_repeater_stop(void) {
    if(g_init_lock == nullptr) return;
    if(tizo_mutex_acquire(g_init_lock, tizo_ms_to_ticks(BLE_HTTP_REPEATER_INIT_LOCK_MS)) != TizoStatusOk) return;
    BleHttpRepeater* r = g_repeater;
    if(r != nullptr) {
        TIZO_LOG_D(TAG, "Stop ble repeater");
        /* No phone input reaches an instance on its way out. */
        set_callbacks(r, false);
        r->exit = true;
        wake_tag(r, WakeExit);
        tizo_thread_join(r->thread);
        tizo_thread_free(r->thread);
        tizo_semaphore_free(r->wait);
        tizo_semaphore_free(r->uart_conn_sync);
        tizo_mutex_free(r->session_lock);
        r->~BleHttpRepeater();
        tizo_free(r);
        g_repeater = nullptr;
    }
    tizo_mutex_release(g_init_lock);
}

} // extern "C"

void ble_http_repeater_start_with(const BleHttpRepeaterLinks* links) {
    tizo_check(g_init_lock != nullptr);
    if(tizo_mutex_acquire(g_init_lock, tizo_ms_to_ticks(BLE_HTTP_REPEATER_INIT_LOCK_MS)) != TizoStatusOk) return;
    if(g_repeater == nullptr) {
        TIZO_LOG_D(TAG, "Start ble repeater");
        BleHttpRepeater* r = new(tizo_malloc(sizeof(BleHttpRepeater))) BleHttpRepeater();
        r->links = *links;
        r->wait = tizo_semaphore_alloc(1, 0);
        r->uart_conn_sync = tizo_semaphore_alloc(1, 0);
        r->session_lock = tizo_mutex_alloc(TizoMutexTypeNormal);
        set_callbacks(r, true);
        r->thread = tizo_thread_alloc_ex("BleHttp", 8192, repeater_thread, r);
        g_repeater = r;
        tizo_thread_start(r->thread);
    }
    tizo_mutex_release(g_init_lock);
}
