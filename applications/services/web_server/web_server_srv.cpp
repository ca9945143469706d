/* The "WebSrv" thread: the manager, the root table and the connection events. */
#include <arpa/inet.h>

#include <atomic>
#include <new>
#include <cstring>

#include <network.h>
#include <tizo.h>
#include <usb_network.h>

#include "web_server_i.h"

namespace {

static_assert(sizeof(ConnectionContext) <= sizeof(((struct mg_connection*)nullptr)->data));

std::atomic<struct mg_mgr*> g_mgr{nullptr};
std::atomic<uint16_t> g_port{0};
std::atomic<uint16_t> g_wanted_port{WEB_SRV_PORT};

/* The web UI's files, after the API row. */
const HttpHandler web_ui_handler = {
    "", HttpMethodGet, HttpHandlerDir, "/assets/www/", nullptr, HTTP_CORS_HEADERS, nullptr, nullptr, nullptr, nullptr};

/* The URI as text, for routing; NULL when it does not fit (the request is then refused). */
bool uri_text(struct mg_http_message* hm, char* out, size_t size) {
    if(hm->uri.len >= size || memchr(hm->uri.buf, '\0', hm->uri.len) != nullptr) return false;
    memcpy(out, hm->uri.buf, hm->uri.len);
    out[hm->uri.len] = '\0';
    return true;
}

bool body_too_large(struct mg_http_message* hm) {
    struct mg_str* length = mg_http_get_header(hm, "Content-Length");
    if(length == nullptr) return false;
    uint64_t value = 0;
    struct mg_str text = *length;
    while(text.len > 0 && (text.buf[0] == ' ' || text.buf[0] == '\t')) text.buf++, text.len--;
    while(text.len > 0 && (text.buf[text.len - 1] == ' ' || text.buf[text.len - 1] == '\t')) text.len--;
    return !mg_str_to_num(text, 10, &value, sizeof(value)) || value > WEB_SRV_BODY_LIMIT;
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

void http_event_handler(struct mg_connection* c, int ev, void* ev_data) {
    HttpHandlersList* root = static_cast<HttpHandlersList*>(c->fn_data);
    ConnectionContext* hooks = http_connection_context(c);
    switch(ev) {
    case MG_EV_READ:
        if(!c->is_websocket && hooks->on_data != nullptr) hooks->on_data(c, &c->recv);
        break;
    case MG_EV_CLOSE:
        if(hooks->on_close != nullptr) hooks->on_close(c);
        break;
    case MG_EV_WRITE:
        close_if_replied(c, hooks);
        break;
    case MG_EV_HTTP_HDRS: {
        struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
        hooks->close_after_reply = wants_close(hm);
        hooks->request_pfn = c->pfn;
        char path[512];
        if(!uri_text(hm, path, sizeof(path))) {
            http_refuse(c, hm, 400, "Bad Request");
            break;
        }
        http_handle_headers(path, http_method_from_str(hm), root, c, hm);
        /* Still parsed by the library: the body will be buffered whole, so it is bounded. */
        if(c->pfn != nullptr && !c->is_draining && hooks->on_data == nullptr && body_too_large(hm)) {
            http_refuse(c, hm, 413, "Payload Too Large");
        }
        break;
    }
    case MG_EV_HTTP_MSG: {
        if(hooks->on_data != nullptr) break;
        struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
        char path[512];
        if(!uri_text(hm, path, sizeof(path)) || !http_handle_request(path, http_method_from_str(hm), root, c, hm)) {
            http_reply_error(c, 400, "Bad Request");
        }
        /* A reply given later, from a wake-up, closes the connection when it is written. */
        if(c->send.len > 0) close_if_replied(c, hooks);
        break;
    }
    case MG_EV_WS_OPEN:
        if(hooks->on_open != nullptr) hooks->on_open(c);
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

/* On the board the server listens on every interface; here on the local host and on the USB
 * network's own address, where the computer on the cable reaches it (when that address is one
 * of this computer's). The network's record follows the stack's at once. */
void listen_on_usb_network(struct mg_mgr* mgr, HttpHandlersList* root) {
    tizo_record_open(RECORD_USB_NETWORK);
    tizo_record_close(RECORD_USB_NETWORK);
    const uint8_t* ip = usb_network_settings_get_address()->ip.addr;
    char host[16];
    snprintf(host, sizeof(host), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    struct mg_connection* listener = listen_on(mgr, host, g_port, root);
    if(listener == nullptr) listener = listen_on(mgr, host, 0, root);
    if(listener == nullptr) {
        TIZO_LOG_I(WEB_SRV_TAG, "Web server not on the USB network: %s is not an address of this computer", host);
        return;
    }
    TIZO_LOG_I(WEB_SRV_TAG, "Web server on %s:%u", host, (unsigned)ntohs(listener->loc.port));
}

} // namespace

extern "C" {

void web_srv_set_port(uint16_t port) {
    g_wanted_port = port;
}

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
    http_handler_add(&server->root, &http_api_root_handler);
    http_handler_add(&server->root, &web_ui_handler);

    struct mg_connection* listener = listen_on(&server->mgr, "127.0.0.1", g_wanted_port, &server->root);
    if(listener == nullptr && g_wanted_port != 0) {
        TIZO_LOG_W(WEB_SRV_TAG, "Port %u is taken, using a free port", (unsigned)g_wanted_port.load());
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
