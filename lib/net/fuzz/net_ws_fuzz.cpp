/* WebSocket frames from the network through the frame parser of an upgraded connection (one without
 * a socket): the handler sees only views inside the receive buffer, and control frames are answered. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mongoose.h"

static void handler(struct mg_connection* c, int ev, void* ev_data) {
    if(ev == MG_EV_WS_MSG || ev == MG_EV_WS_CTL) {
        struct mg_ws_message* wm = static_cast<struct mg_ws_message*>(ev_data);
        const char* b = reinterpret_cast<const char*>(c->recv.buf);
        if(wm->data.len > 0 && (wm->data.buf < b || wm->data.buf + wm->data.len > b + c->recv.len)) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* c = mg_mailbox_add(&mgr, handler, nullptr);
    /* The upgrade takes the request off the receive buffer; the frames come after it, as they do
     * on a connection the server upgraded. */
    static const char req[] = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    mg_iobuf_add(&c->recv, 0, req, sizeof(req) - 1);
    struct mg_http_message hm;
    if(mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm) <= 0) abort();
    mg_ws_upgrade(c, &hm, nullptr);
    if(!c->is_websocket || c->recv.len != 0) abort();
    mg_iobuf_add(&c->recv, 0, data, size);
    long n = (long)size;
    mg_call(c, MG_EV_READ, &n);
    mg_mgr_free(&mgr);
    return 0;
}
