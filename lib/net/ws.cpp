#include <mbedtls/sha1.h>

#include <cstring>

#include "mg_ws.h"

namespace {

void accept_key(struct mg_str key, char out[32]) {
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char in[128], sha[20];
    size_t n = key.len < sizeof(in) - sizeof(guid) ? key.len : sizeof(in) - sizeof(guid);
    memcpy(in, key.buf, n);
    memcpy(in + n, guid, sizeof(guid) - 1);
    mbedtls_sha1_ret(in, n + sizeof(guid) - 1, sha);
    mg_base64_encode(sha, sizeof(sha), out, 32);
}

// Parses one frame at the head of recv: 0 when it is not complete, -1 when it cannot be taken.
long parse_frame(const unsigned char* p, size_t len, size_t* hdr, uint64_t* plen, const unsigned char** mask) {
    if(len < 2) return 0;
    size_t h = 2;
    uint64_t n = p[1] & 0x7f;
    if(n == 126) {
        if(len < 4) return 0;
        n = (uint64_t)p[2] << 8 | p[3];
        h = 4;
    } else if(n == 127) {
        if(len < 10) return 0;
        n = 0;
        for(int i = 0; i < 8; i++) n = n << 8 | p[2 + i];
        h = 10;
    }
    *mask = nullptr;
    if(p[1] & 0x80) {
        if(len < h + 4) return 0;
        *mask = p + h;
        h += 4;
    }
    if(n > MG_MAX_RECV_SIZE - h) return -1;
    *hdr = h;
    *plen = n;
    return len - h >= n ? (long)(h + n) : 0;
}

void ws_handler(struct mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_READ) return;
    while(c->pfn == ws_handler && !c->is_closing && c->recv.len > 0) {
        size_t hdr = 0;
        uint64_t plen = 0;
        const unsigned char* mask = nullptr;
        long n = parse_frame(c->recv.buf, c->recv.len, &hdr, &plen, &mask);
        if(n < 0) {
            mg_error(c, "WebSocket frame too large");
            return;
        }
        if(n == 0) return;
        unsigned char* data = c->recv.buf + hdr;
        if(mask != nullptr) {
            for(uint64_t i = 0; i < plen; i++) data[i] ^= mask[i & 3];
        }
        struct mg_ws_message wm = {mg_str_n(reinterpret_cast<char*>(data), (size_t)plen), c->recv.buf[0]};
        int op = wm.flags & 0x0f;
        if(op >= 8) {
            if(op == WEBSOCKET_OP_PING) mg_ws_send(c, data, (size_t)plen, WEBSOCKET_OP_PONG);
            if(op == WEBSOCKET_OP_CLOSE) {
                mg_ws_send(c, data, plen >= 2 ? 2 : 0, WEBSOCKET_OP_CLOSE);
                c->is_draining = 1;
            }
            if(c->fn != nullptr) c->fn(c, MG_EV_WS_CTL, &wm);
        } else if(c->fn != nullptr) {
            c->fn(c, MG_EV_WS_MSG, &wm);
        }
        mg_iobuf_del(&c->recv, 0, (size_t)n);
        if(op == WEBSOCKET_OP_CLOSE) {
            c->recv.len = 0;
            return;
        }
    }
}

void ws_client_handler(struct mg_connection* c, int ev, void* ev_data) {
    if(ev == MG_EV_READ && c->pfn == ws_client_handler) {
        struct mg_http_message hm;
        int n = mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
        if(n < 0 || (n == 0 && c->recv.len > MG_MAX_HTTP_HEAD)) {
            mg_error(c, "bad WebSocket handshake reply");
            return;
        }
        if(n == 0) return;
        if(mg_http_status(&hm) != 101) {
            mg_error(c, "WebSocket handshake refused: %d", mg_http_status(&hm));
            return;
        }
        c->is_websocket = 1;
        c->pfn = ws_handler;
        if(c->fn != nullptr) c->fn(c, MG_EV_WS_OPEN, &hm);
        mg_iobuf_del(&c->recv, 0, (size_t)n);
        if(c->recv.len > 0) ws_handler(c, MG_EV_READ, ev_data);
    }
}

}  // namespace

size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op) {
    unsigned char h[14];
    size_t hl = 2;
    h[0] = (unsigned char)(0x80 | (op & 0x0f));
    if(len < 126) {
        h[1] = (unsigned char)len;
    } else if(len < 65536) {
        h[1] = 126;
        h[2] = (unsigned char)(len >> 8);
        h[3] = (unsigned char)len;
        hl = 4;
    } else {
        h[1] = 127;
        for(int i = 0; i < 8; i++) h[2 + i] = (unsigned char)((uint64_t)len >> (56 - 8 * i));
        hl = 10;
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if(c->is_client) {
        h[1] |= 0x80;
        mg_random(mask, sizeof(mask));
        memcpy(h + hl, mask, 4);
        hl += 4;
    }
    size_t start = c->send.len;
    if(!mg_send(c, h, hl) || !mg_send(c, buf, len)) {
        c->send.len = start;
        return 0;
    }
    if(c->is_client) {
        for(size_t i = 0; i < len; i++) c->send.buf[start + hl + i] ^= mask[i & 3];
    }
    return hl + len;
}

void mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* fmt, ...) {
    struct mg_str* key = mg_http_get_header(hm, "Sec-WebSocket-Key");
    if(key == nullptr || key->len == 0 || key->len > 64) {
        mg_http_reply(c, 400, "", "Not a WebSocket request\n");
        c->is_draining = 1;
        return;
    }
    char accept[32];
    accept_key(*key, accept);
    mg_printf(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: %s\r\n", accept);
    if(fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        mg_vprintf(c, fmt, &ap);
        va_end(ap);
    }
    mg_printf(c, "\r\n");
    c->is_websocket = 1;
    c->pfn = ws_handler;
    size_t consumed = hm->message.len;
    if(c->fn != nullptr) c->fn(c, MG_EV_WS_OPEN, hm);
    mg_iobuf_del(&c->recv, 0, consumed);
}

struct mg_connection* mg_ws_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data,
    const char* fmt, ...) {
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    if(c == nullptr) return nullptr;
    unsigned char nonce[16];
    char key[32];
    mg_random(nonce, sizeof(nonce));
    mg_base64_encode(nonce, sizeof(nonce), key, sizeof(key));
    struct mg_str host = mg_url_host(url);
    // Queued now, sent once connected.
    mg_printf(c, "GET %s HTTP/1.1\r\nHost: %.*s:%u\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n",
        mg_url_uri(url), (int)host.len, host.buf, mg_url_port(url), key);
    if(fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        mg_vprintf(c, fmt, &ap);
        va_end(ap);
    }
    mg_printf(c, "\r\n");
    c->pfn = ws_client_handler;
    return c;
}
