/* The "WebSrv" thread: the manager, the root table and the connection events. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <network.h>
#include <storage.h>
#include <tizo.h>
#include <usb_network.h>

#include "http_api_i.h"
#include "web_server_i.h"

namespace {

static_assert(sizeof(ConnectionContext) <= sizeof(((struct mg_connection*)nullptr)->data));

std::atomic<struct mg_mgr*> g_mgr{nullptr};
std::atomic<uint16_t> g_port{0};

/* The web UI's files, after the API row. */
const HttpHandler web_ui_handler = {
    "", HttpMethodGet, HttpHandlerDir, "/assets/www/", nullptr, HTTP_CORS_HEADERS, nullptr, nullptr, nullptr, nullptr};

/* "%00": a NUL once decoded, which would cut a path or a value short. */
bool has_nul_escape(struct mg_str s) {
    for(size_t i = 0; i + 2 < s.len; i++) {
        if(s.buf[i] == '%' && s.buf[i + 1] == '0' && s.buf[i + 2] == '0') return true;
    }
    return false;
}

/* The URI as text, for routing; NULL when it does not fit or a part holds an escaped NUL (the
 * request is then refused). */
bool uri_text(struct mg_http_message* hm, char* out, size_t size) {
    if(hm->uri.len >= size || memchr(hm->uri.buf, '\0', hm->uri.len) != nullptr) return false;
    if(has_nul_escape(hm->uri) || has_nul_escape(hm->query)) return false;
    memcpy(out, hm->uri.buf, hm->uri.len);
    out[hm->uri.len] = '\0';
    return true;
}

/* Headers a sound client never sends: a second Content-Length or Host, which a proxy in front may
 * read as the one this server does not (the body's end, the site), and a NUL in a value, which
 * cuts it short where it is copied as text (the parser already refuses one in a name). */
bool headers_sound(const struct mg_http_message* hm) {
    int lengths = 0, hosts = 0;
    for(size_t i = 0; i < MG_MAX_HTTP_HEADERS && hm->headers[i].name.len > 0; i++) {
        const struct mg_http_header* h = &hm->headers[i];
        if(h->value.len > 0 && memchr(h->value.buf, '\0', h->value.len) != nullptr) return false;
        if(mg_strcasecmp(h->name, mg_str("Content-Length")) == 0) lengths++;
        if(mg_strcasecmp(h->name, mg_str("Host")) == 0) hosts++;
    }
    return lengths <= 1 && hosts <= 1;
}

/* The body length the head gives (0 without one); false when it gives no number. */
bool declared_length(struct mg_http_message* hm, uint64_t* value) {
    *value = 0;
    struct mg_str* length = mg_http_get_header(hm, "Content-Length");
    if(length == nullptr) return true;
    struct mg_str text = *length;
    while(text.len > 0 && (text.buf[0] == ' ' || text.buf[0] == '\t')) text.buf++, text.len--;
    while(text.len > 0 && (text.buf[text.len - 1] == ' ' || text.buf[text.len - 1] == '\t')) text.len--;
    return mg_str_to_num(text, 10, value, sizeof(*value));
}

bool body_too_large(struct mg_http_message* hm) {
    uint64_t value = 0;
    return !declared_length(hm, &value) || value > WEB_SRV_BODY_LIMIT;
}

/* "Connection: close", or HTTP/1.0 without "Connection: keep-alive": the client wants the
 * connection closed once it has the reply. */
bool wants_close(struct mg_http_message* hm) {
    struct mg_str* connection = mg_http_get_header(hm, "Connection");
    if(connection != nullptr && mg_strcasecmp(*connection, mg_str("close")) == 0) return true;
    if(mg_strcasecmp(hm->proto, mg_str("HTTP/1.0")) != 0) return false;
    return connection == nullptr || mg_strcasecmp(*connection, mg_str("keep-alive")) != 0;
}

/* A reply that went out on a connection whose request asked to close: the connection closes once
 * everything queued is sent. Not while a file is still streaming (another protocol handler) or a
 * handler has taken the connection over. */
void close_if_replied(struct mg_connection* c, ConnectionContext* hooks) {
    if(!hooks->close_after_reply || c->is_websocket || hooks->on_data != nullptr) return;
    if(c->pfn == hooks->request_pfn || c->pfn == nullptr) c->is_draining = 1;
}

/* What a connection's receive buffer may hold: a head (and what came right behind it), then the
 * head with the body the server buffers whole, or one stream message with the frames around it
 * (a control frame amid a fragmented message, each with its header). */
constexpr size_t kHeadBound = MG_MAX_HTTP_HEAD + MG_IO_SIZE;
constexpr size_t kFrameSlack = 2 * 14 + 125;

void bound_to_head(struct mg_connection* c) {
    c->recv_max = kHeadBound;
}

void bound_to_body(struct mg_connection* c, struct mg_http_message* hm) {
    uint64_t value = 0;
    if(!declared_length(hm, &value) || value > WEB_SRV_BODY_LIMIT) return;
    const size_t whole = hm->head.len + (size_t)value;
    c->recv_max = whole > kHeadBound ? whole : kHeadBound;
}

void bound_to_stream(struct mg_connection* c) {
    c->recv_max = c->ws_max + kFrameSlack;
}

constexpr HttpPeerCaps kConnCaps = {WEB_SRV_CONN_LIMIT, WEB_SRV_CONN_PER_PEER, WEB_SRV_CONN_KEPT};
constexpr HttpPeerCaps kStreamCaps = {WEB_SRV_WS_LIMIT, WEB_SRV_WS_PER_PEER, WEB_SRV_WS_KEPT};

bool same_peer(const struct mg_connection* a, const struct mg_connection* b) {
    return a->rem.is_ip6 == b->rem.is_ip6 && memcmp(a->rem.ip, b->rem.ip, a->rem.is_ip6 ? 16 : 4) == 0;
}

/* Whether c may hold one more connection (streams: one more WebSocket stream). */
bool admitted(struct mg_connection* c, const HttpPeerCaps* caps, bool streams) {
    unsigned open = 0, peer_open = 0;
    for(struct mg_connection* other = c->mgr->conns; other != nullptr; other = other->next) {
        if(other == c || !other->is_accepted || other->is_closing || other->is_draining) continue;
        if(streams && !other->is_websocket) continue;
        open++;
        if(same_peer(c, other)) peer_open++;
    }
    return http_peer_caps_admit(caps, open, peer_open, http_api_peer_interface(c) != HttpPeerWifi);
}

/* Refusals are logged at most once in a while: a flood must not flood the log too. */
void log_refusal(struct mg_connection* c, const char* what) {
    static uint64_t last_ms = 0;
    static unsigned untold = 0;
    static bool told = false;
    uint64_t now = mg_millis();
    if(told && now - last_ms < WEB_SRV_REFUSAL_LOG_MS) {
        untold++;
        return;
    }
    char peer[64];
    mg_ntoa(&c->rem, peer, sizeof(peer));
    TIZO_LOG_W(WEB_SRV_TAG, "Refused %s: too many %s (%u more refused since the last such line)", peer, what, untold);
    told = true;
    last_ms = now;
    untold = 0;
}

/* What a connection holds that nobody is waiting for: no complete head within the time-out of
 * going idle (accepted, or its last reply sent), a reply the peer has taken nothing of for as
 * long, or a body streamed into a handler that stalled as long. Streams are not timed here (their
 * heartbeat ends a peer that stops answering), nor a request whose handler has yet to reply. */
void check_idle(struct mg_connection* c, ConnectionContext* hooks, uint64_t now) {
    if(c->is_websocket || c->is_closing || !c->is_accepted) return;
    bool replying = c->send.len > 0 || (c->pfn != nullptr && c->pfn != hooks->request_pfn);
    if(!replying && hooks->on_data == nullptr && (c->is_resp || c->is_draining || c->pfn == nullptr)) return;
    /* now is the poll pass's time: a stamp taken since is the later one. */
    if(tizo_time_since((uint32_t)now, hooks->idle_since_ms) < WEB_SRV_HEAD_TIMEOUT_MS) return;
    TIZO_LOG_D(WEB_SRV_TAG, "%lu closed: %s for %u ms", c->id, replying ? "reply not taken" : "idle",
        (unsigned)WEB_SRV_HEAD_TIMEOUT_MS);
    c->is_closing = 1;
}

/* A connection the USB computer was admitted to without a key outlives no unplug or suspend. */
void check_cable(struct mg_connection* c, const ConnectionContext* hooks) {
    if(!hooks->by_usb_cable || c->is_closing || usb_network_is_usb_computer(c->loc.ip, c->rem.ip)) return;
    TIZO_LOG_I(WEB_SRV_TAG, "%lu closed: the USB cable no longer carries it", c->id);
    c->is_closing = 1;
}

void http_event_handler(struct mg_connection* c, int ev, void* ev_data) {
    HttpHandlersList* root = static_cast<HttpHandlersList*>(c->fn_data);
    ConnectionContext* hooks = http_connection_context(c);
    switch(ev) {
    case MG_EV_ACCEPT:
        hooks->request_pfn = c->pfn;
        hooks->idle_since_ms = (uint32_t)mg_millis();
        bound_to_head(c);
        /* A Wi-Fi peer's buffers never take the share of the receive total the device keeps for
         * the local host and the USB computer. */
        c->is_recv_kept = http_api_peer_interface(c) != HttpPeerWifi;
        if(!admitted(c, &kConnCaps, false)) {
            log_refusal(c, "connections");
            http_reply_error(c, 503, "Too many connections");
            c->pfn = nullptr;
            c->is_draining = 1;
        }
        break;
    case MG_EV_POLL:
        check_cable(c, hooks);
        check_idle(c, hooks, *static_cast<uint64_t*>(ev_data));
        break;
    case MG_EV_READ:
        if(!c->is_websocket && hooks->on_data != nullptr) {
            hooks->idle_since_ms = (uint32_t)mg_millis();
            hooks->on_data(c, &c->recv);
        }
        break;
    case MG_EV_CLOSE:
        if(hooks->on_close != nullptr) hooks->on_close(c);
        break;
    case MG_EV_WRITE:
        /* The peer takes the reply: it makes progress, and once all is out the connection is
         * idle from here. */
        hooks->idle_since_ms = (uint32_t)mg_millis();
        close_if_replied(c, hooks);
        break;
    case MG_EV_HTTP_HDRS: {
        struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
        hooks->close_after_reply = wants_close(hm);
        hooks->request_pfn = c->pfn;
        hooks->owner_peer = http_api_peer_interface(c) != HttpPeerWifi;
        char path[512];
        if(!uri_text(hm, path, sizeof(path)) || !headers_sound(hm)) {
            http_refuse(c, hm, 400, "Bad Request");
            break;
        }
        if(!http_api_host_allowed(c, hm)) {
            http_refuse(c, hm, 403, "Host not allowed");
            break;
        }
        HttpMethod method = http_method_from_str(hm);
        if(method == HttpMethodWebSocket && !admitted(c, &kStreamCaps, true)) {
            log_refusal(c, "streams");
            http_refuse(c, hm, 503, "Too many streams");
            break;
        }
        http_handle_headers(path, method, root, c, hm);
        if(c->is_websocket) {
            bound_to_stream(c);
            break;
        }
        /* Still parsed by the library: the body will be buffered whole, so it is bounded. */
        if(c->pfn != nullptr && !c->is_draining && hooks->on_data == nullptr) {
            if(body_too_large(hm)) http_refuse(c, hm, 413, "Payload Too Large");
            else bound_to_body(c, hm);
        }
        break;
    }
    case MG_EV_HTTP_MSG: {
        if(hooks->on_data != nullptr) break;
        struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
        char path[512];
        const size_t replied_from = c->send.len;
        /* What the handler's parse of the body takes is the request's budget of the heap. */
        MemmgrBudget budget;
        memmgr_budget_begin(&budget, memmgr_budget_input_limit());
        const bool handled = uri_text(hm, path, sizeof(path)) && http_handle_request(path, http_method_from_str(hm), root, c, hm);
        memmgr_budget_end(&budget);
        if(budget.refused && c->send.len > replied_from) {
            /* The handler answered a body it could not take as one it did not understand; the
             * client is told what was wrong instead. Nothing was done with it. A body within its
             * share that the heap could not spare at the moment may well be taken later. */
            c->send.len = replied_from;
            char detail[160];
            if(budget.too_large) {
                snprintf(detail, sizeof(detail),
                    "The body is too large to take: its JSON needs more than the %zu bytes of memory a request may have",
                    budget.limit);
                http_reply_error_detail(c, 413, "Payload Too Large", detail);
            } else {
                http_reply_error_detail(c, 503, "Service Unavailable",
                    "The device is short of memory for this body at the moment: nothing was done, try again shortly");
            }
        } else if(!handled) {
            http_reply_error(c, 400, "Bad Request");
        }
        /* A reply given later, from a wake-up, closes the connection when it is written. */
        if(c->send.len > 0) close_if_replied(c, hooks);
        bound_to_head(c);
        break;
    }
    case MG_EV_WS_OPEN:
        c->ws_max = WEB_SRV_WS_MESSAGE_MAX;
        if(hooks->on_open != nullptr) hooks->on_open(c);
        bound_to_stream(c);
        break;
    case MG_EV_WS_MSG:
    case MG_EV_WS_CTL:
        if(hooks->on_message != nullptr) hooks->on_message(c, static_cast<struct mg_ws_message*>(ev_data));
        break;
    case MG_EV_WAKEUP:
        if(hooks->on_wakeup != nullptr) {
            struct mg_str* data = static_cast<struct mg_str*>(ev_data);
            hooks->on_wakeup(c, data->buf, data->len);
        }
        break;
    default: break;
    }
}

struct mg_connection* listen_on(struct mg_mgr* mgr, const char* host, uint16_t port, HttpHandlersList* root) {
    char url[48];
    snprintf(url, sizeof(url), "http://%s:%u", host, (unsigned)port);
    return mg_http_listen(mgr, url, http_event_handler, root);
}

/* Why a listener at host:port could not be had (an errno value), 0 when it could. On the host
 * target the usual port may be another device's or need root, and the USB network's address
 * may not be one of this computer's: states of this computer, found out here and told as what
 * they are, so that only a listener that fails beyond them is the network library's error. */
int bind_error(const char* host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if(inet_pton(AF_INET, host, &address.sin_addr) != 1) return EINVAL;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return errno;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const int error = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
    close(fd);
    return error;
}

/* The server's data folder is named after its application id, "web_server"; a card written while
 * the id was "web_srv" keeps the access mode and key in a folder of that name, moved here once
 * before they are read. */
void take_over_old_data_folder() {
    constexpr const char* kOld = "/ext/apps_data/web_srv";
    constexpr const char* kNew = "/ext/apps_data/web_server";
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    if(storage_dir_exists(storage, kOld) && !storage_common_exists(storage, kNew)) {
        FS_Error error = storage_common_rename(storage, kOld, kNew);
        if(error != FSE_OK) TIZO_LOG_W(WEB_SRV_TAG, "Cannot move %s to %s: %s", kOld, kNew, storage_error_get_desc(error));
    }
    tizo_record_close(RECORD_STORAGE);
}

/* On the board the server listens on every interface; here on the local host and on the USB
 * network's own address, where the computer on the cable reaches it (when that address is one
 * of this computer's). The network's record follows the stack's at once. */
void listen_on_usb_network(struct mg_mgr* mgr, HttpHandlersList* root) {
    tizo_record_open(RECORD_USB_NETWORK);
    tizo_record_close(RECORD_USB_NETWORK);
    const uint8_t* ip = usb_network_settings_get_address()->ip.addr;
    char host[16];
    snprintf(host, sizeof(host), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    if(bind_error(host, 0) == EADDRNOTAVAIL) {
        TIZO_LOG_I(WEB_SRV_TAG, "Web server not on the USB network: %s is not an address of this computer", host);
        return;
    }
    struct mg_connection* listener = bind_error(host, g_port) == 0 ? listen_on(mgr, host, g_port, root) : nullptr;
    if(listener == nullptr) listener = listen_on(mgr, host, 0, root);
    if(listener == nullptr) {
        TIZO_LOG_E(WEB_SRV_TAG, "Web server not on the USB network: no listener on %s", host);
        return;
    }
    TIZO_LOG_I(WEB_SRV_TAG, "Web server on %s:%u", host, (unsigned)ntohs(listener->loc.port));
}

} // namespace

extern "C" {

struct mg_mgr* web_srv_get_mgr(void) {
    return g_mgr.load();
}

uint16_t web_srv_get_port(void) {
    return g_port.load();
}

int32_t web_srv_start(void* context) {
    (void)context;
    Network* network = tizo_record_open(RECORD_NETWORK);
    network_init_current_thread(network);

    WebServer* server = new(tizo_malloc(sizeof(WebServer))) WebServer();
    mg_mgr_init(&server->mgr);
    tizo_check(mg_wakeup_init(&server->mgr));
    take_over_old_data_folder();
    http_handler_add(&server->root, &http_api_root_handler);
    http_handler_add(&server->root, &web_ui_handler);

    struct mg_connection* listener = nullptr;
    if(bind_error("127.0.0.1", WEB_SRV_PORT) == 0) {
        listener = listen_on(&server->mgr, "127.0.0.1", WEB_SRV_PORT, &server->root);
    }
    if(listener == nullptr) {
        TIZO_LOG_W(WEB_SRV_TAG, "Port %u is taken, using a free port", (unsigned)WEB_SRV_PORT);
        listener = listen_on(&server->mgr, "127.0.0.1", 0, &server->root);
    }
    tizo_check(listener != nullptr);
    g_port = ntohs(listener->loc.port);
    g_mgr = &server->mgr;
    TIZO_LOG_I(WEB_SRV_TAG, "Web server on 127.0.0.1:%u", (unsigned)g_port.load());
    listen_on_usb_network(&server->mgr, &server->root);

    for(;;) mg_mgr_poll(&server->mgr, 1000);
    return 0;
}

} // extern "C"
