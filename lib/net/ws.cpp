/*
 * Turns an HTTP connection into a WebSocket, from either end, and then carries frames both ways.
 * mg_ws_upgrade answers a client's request, and mg_ws_connect queues one of its own, whose reply
 * ws_client_handler awaits; both paths lead to c->pfn being ws_handler and to MG_EV_WS_OPEN. From
 * then on ws_handler takes frames out of c->recv, joins fragments in place and hands whole
 * messages and control frames to c->fn. Frames go out through mg_ws_send, which refuses more once
 * a CLOSE is queued, while is_draining stops the reading side.
 */
#include <mbedtls/sha1.h>

#include <cstring>

#include "mg_ws.h"

namespace {

void accept_key(struct mg_str key, char out[32]) {
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char in[128], sha[20];
    // Leaves room for the GUID: 128 - 37 = 91 bytes at most. The 24 characters that
    // mg_ws_handshake_status demands pass whole, so 24 + 36 = 60 bytes are hashed, and the 20-byte
    // digest becomes 28 characters of base64, which fit in out.
    size_t n = key.len < sizeof(in) - sizeof(guid) ? key.len : sizeof(in) - sizeof(guid);
    memcpy(in, key.buf, n);
    memcpy(in + n, guid, sizeof(guid) - 1);
    mbedtls_sha1_ret(in, n + sizeof(guid) - 1, sha);
    mg_base64_encode(sha, sizeof(sha), out, 32);
}

// "HTTP/1.1" or a later version.
bool is_http_11_or_later(struct mg_str proto) {
    if(proto.len < 8 || memcmp(proto.buf, "HTTP/", 5) != 0 || proto.buf[6] != '.') return false;
    char major = proto.buf[5], minor = proto.buf[7];
    if(proto.len != 8 || major < '0' || major > '9' || minor < '0' || minor > '9') return false;
    return major > '1' || (major == '1' && minor >= '1');
}

// Parses the frame header at p: 0 when it is not complete yet, else the header's length.
size_t parse_header(const unsigned char* p, size_t len, uint64_t* plen, const unsigned char** mask) {
    if(len < 2) return 0;
    size_t h = 2;
    // The low seven bits hold a length up to 125; 126 and 127 announce two or eight more bytes,
    // high byte first. So 81 FE 01 00 reads as masked with n = 256, and the header is 2 + 2 + 4 =
    // 8 bytes long.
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
    *plen = n;
    return h;
}

enum : uint16_t { kCloseProtocolError = 1002, kCloseNotUtf8 = 1007, kCloseTooBig = 1009 };

// Whether s is UTF-8 as a WebSocket text must be: every sequence in its shortest form, no
// surrogate halves, nothing above U+10FFFF, none cut short at the end.
bool is_utf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while(i < n) {
        unsigned char b = s[i];
        if(b < 0x80) {
            i++;
            continue;
        }
        // The lead byte gives the length, the first bits of the code point and the smallest value
        // that needs so many bytes. E2 82 AC builds 0x2, 0x82, 0x20AC, which is above 0x800 and
        // passes; C0 80 builds 0, which is below 0x80 and fails.
        size_t len;
        uint32_t cp, min;
        if((b & 0xe0) == 0xc0) {
            len = 2, cp = b & 0x1f, min = 0x80;
        } else if((b & 0xf0) == 0xe0) {
            len = 3, cp = b & 0x0f, min = 0x800;
        } else if((b & 0xf8) == 0xf0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if(n - i < len) return false;
        for(size_t k = 1; k < len; k++) {
            if((s[i + k] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        if(cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

// The codes a peer may close with: those the protocol defines for use in a CLOSE (1005, 1006
// and 1015 only ever stand for a close without one), those registered since, and the ranges
// left to libraries and applications.
bool is_close_code(uint16_t code) {
    if(code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// Ends the connection with a CLOSE of this code; what follows is never read.
void fail(struct mg_connection* c, uint16_t code, const char* why) {
    unsigned char payload[2] = {(unsigned char)(code >> 8), (unsigned char)code};
    MG_DEBUG(("%lu WebSocket closed %u: %s", c->id, (unsigned)code, why));
    mg_ws_send(c, payload, sizeof(payload), WEBSOCKET_OP_CLOSE);
    c->recv.len = 0;
    c->ws_joined = 0;
    c->is_draining = 1;
}

size_t message_cap(const struct mg_connection* c) {
    // With ws_max at 0 the cap keeps back 14 bytes for the largest frame header: 2 fixed, 8 of
    // length and 4 of mask.
    return c->ws_max != 0 && c->ws_max < MG_MAX_RECV_SIZE ? c->ws_max : MG_MAX_RECV_SIZE - 14;
}

// Frames follow the part of a fragmented message joined so far (c->ws_joined bytes at the start
// of recv); each continuation's payload is moved up against it.
void ws_handler(struct mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_READ) return;
    if(c->is_draining) {
        c->recv.len = 0;
        return;
    }
    // One read may bring several frames. The conditions are checked again for each, since a
    // handler called below may close the connection or replace pfn.
    while(c->pfn == ws_handler && !c->is_closing && !c->is_draining && c->recv.len > c->ws_joined) {
        unsigned char* frame = c->recv.buf + c->ws_joined;
        size_t avail = c->recv.len - c->ws_joined;
        uint64_t plen = 0;
        const unsigned char* mask = nullptr;
        size_t hdr = parse_header(frame, avail, &plen, &mask);
        if(hdr == 0) return;
        int op = frame[0] & 0x0f;
        bool fin = (frame[0] & 0x80) != 0;
        bool control = op >= 8;
        if(frame[0] & 0x70) return fail(c, kCloseProtocolError, "reserved bits");
        if((op > WEBSOCKET_OP_BINARY && op < WEBSOCKET_OP_CLOSE) || op > WEBSOCKET_OP_PONG) {
            return fail(c, kCloseProtocolError, "reserved opcode");
        }
        // Clients mask every frame, servers none.
        if(!c->is_client && mask == nullptr) return fail(c, kCloseProtocolError, "unmasked client frame");
        if(c->is_client && mask != nullptr) return fail(c, kCloseProtocolError, "masked server frame");
        if(control && (!fin || plen > 125)) return fail(c, kCloseProtocolError, "bad control frame");
        // A continuation needs an open message, and a new text or binary frame needs none.
        // ws_joined_op is asked as well because a first fragment may be empty: ws_joined is then
        // still 0 although a message has begun.
        if(!control && (op == WEBSOCKET_OP_CONTINUE) != (c->ws_joined > 0 || c->ws_joined_op != 0)) {
            return fail(c, kCloseProtocolError, "fragment out of turn");
        }
        // Refused on its announced length, before its payload is buffered.
        size_t cap = message_cap(c);
        // plen is compared alone first, because a length near 2^64 would wrap the sum and slip
        // under the cap.
        if(!control && (plen > cap || c->ws_joined + plen > cap)) return fail(c, kCloseTooBig, "message too large");
        // Unmasking below changes the bytes in place, so it must wait for the whole payload: an
        // incomplete frame is parsed again from its header on the next read, and bytes already
        // unmasked would be masked again.
        if(avail - hdr < plen) return;
        unsigned char* data = frame + hdr;
        size_t n = (size_t)plen;
        if(mask != nullptr) {
            for(size_t i = 0; i < n; i++) data[i] ^= mask[i & 3];
        }
        if(control && op == WEBSOCKET_OP_CLOSE && n > 0) {
            if(n == 1) return fail(c, kCloseProtocolError, "close payload of one byte");
            if(!is_close_code((uint16_t)(data[0] << 8 | data[1]))) return fail(c, kCloseProtocolError, "close code");
            if(!is_utf8(data + 2, n - 2)) return fail(c, kCloseNotUtf8, "close reason not UTF-8");
        }
        // Control frames may come between the fragments of a message, so a PING or PONG leaves
        // ws_joined and ws_joined_op alone and removes just its own bytes behind the joined part.
        // wm points into recv and is good only during the call.
        if(control) {
            struct mg_ws_message wm = {mg_str_n(reinterpret_cast<char*>(data), n), frame[0]};
            if(op == WEBSOCKET_OP_PING) mg_ws_send(c, data, n, WEBSOCKET_OP_PONG);
            if(op == WEBSOCKET_OP_CLOSE) {
                mg_ws_send(c, data, n >= 2 ? 2 : 0, WEBSOCKET_OP_CLOSE);
                c->is_draining = 1;
            }
            if(c->fn != nullptr) c->fn(c, MG_EV_WS_CTL, &wm);
            if(op == WEBSOCKET_OP_CLOSE) {
                c->recv.len = 0;
                c->ws_joined = 0;
                return;
            }
            mg_iobuf_del(&c->recv, c->ws_joined, hdr + n);
            continue;
        }
        // The payload joins what came before it (nothing, for an unfragmented message).
        memmove(frame, data, n);
        // With 5 bytes joined, a 6-byte header and 3 bytes of payload, the payload has moved from
        // offset 11 to 5, and the 6 stale bytes at offset 8 are cut out here. The next frame then
        // starts at 8, which is the new ws_joined.
        mg_iobuf_del(&c->recv, c->ws_joined + n, hdr);
        if(op != WEBSOCKET_OP_CONTINUE) c->ws_joined_op = (uint8_t)op;
        c->ws_joined += n;
        if(!fin) continue;
        size_t total = c->ws_joined;
        // A sequence may be split between fragments: the text is judged whole.
        if(c->ws_joined_op == WEBSOCKET_OP_TEXT && !is_utf8(c->recv.buf, total)) {
            return fail(c, kCloseNotUtf8, "text not UTF-8");
        }
        struct mg_ws_message wm = {mg_str_n(reinterpret_cast<char*>(c->recv.buf), total),
            (uint8_t)(0x80 | c->ws_joined_op)};
        // The joining state is reset before the handler runs, but the bytes stay in recv until
        // afterwards because wm points at them; total remembers how many to remove.
        c->ws_joined = 0;
        c->ws_joined_op = 0;
        if(c->fn != nullptr) c->fn(c, MG_EV_WS_MSG, &wm);
        if(c->recv.len >= total) mg_iobuf_del(&c->recv, 0, total);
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
        // hm points into recv, so the head can be removed only after the handler has seen it.
        // Frames that came in the same read are handled at once, as no further read event may
        // announce them.
        mg_iobuf_del(&c->recv, 0, (size_t)n);
        if(c->recv.len > 0) ws_handler(c, MG_EV_READ, ev_data);
    }
}

}  // namespace

size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op) {
    if(c->is_ws_closed) return 0;
    unsigned char h[14];
    size_t hl = 2;
    h[0] = (unsigned char)(0x80 | (op & 0x0f));
    // The length takes the shortest form: 125 fits in the second byte, 300 becomes 126 followed by
    // 01 2C, and 65536 needs the eight-byte form.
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
    // Header and payload go in together or not at all: if either is refused, the length falls back
    // to start, so no half frame is left in the queue.
    size_t start = c->send.len;
    if(!mg_send(c, h, hl) || !mg_send(c, buf, len)) {
        c->send.len = start;
        return 0;
    }
    if(c->is_client) {
        for(size_t i = 0; i < len; i++) c->send.buf[start + hl + i] ^= mask[i & 3];
    }
    if(op == WEBSOCKET_OP_CLOSE) c->is_ws_closed = 1;
    return hl + len;
}

// Returns 0 when the request can be upgraded, else the HTTP status to refuse it with; why, if
// given, gets the reason, or NULL on success. The tests run in order and the first failure
// decides.
int mg_ws_handshake_status(struct mg_http_message* hm, const char** why) {
    const char* reason = nullptr;
    struct mg_str* key = mg_http_get_header(hm, "Sec-WebSocket-Key");
    struct mg_str* version = mg_http_get_header(hm, "Sec-WebSocket-Version");
    char nonce[20];
    if(mg_strcasecmp(hm->method, mg_str("GET")) != 0) {
        reason = "WebSocket handshake is not a GET";
    } else if(!is_http_11_or_later(hm->proto)) {
        reason = "WebSocket handshake needs HTTP/1.1";
    } else if(!mg_http_header_has_token(hm, "Upgrade", "websocket")) {
        reason = "WebSocket handshake without Upgrade: websocket";
    } else if(!mg_http_header_has_token(hm, "Connection", "Upgrade")) {
        reason = "WebSocket handshake without Connection: Upgrade";
    } else if(key == nullptr || key->len != 24 || mg_base64_decode(key->buf, key->len, nonce, sizeof(nonce)) != 16) {
        reason = "Sec-WebSocket-Key is not 16 bytes in base64";
    } else if(version == nullptr) {
        reason = "WebSocket handshake without Sec-WebSocket-Version";
    } else if(mg_strcmp(*version, mg_str("13")) != 0) {
        if(why != nullptr) *why = "WebSocket version 13 only";
        return 426;
    }
    if(why != nullptr) *why = reason;
    return reason == nullptr ? 0 : 400;
}

void mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* fmt, ...) {
    const char* why = nullptr;
    int status = mg_ws_handshake_status(hm, &why);
    if(status != 0) {
        // 426 names the version this side speaks, so that the client may try again with it.
        mg_http_reply_error(c, status, status == 426 ? "Sec-WebSocket-Version: 13\r\n" : "", why);
        c->is_draining = 1;
        return;
    }
    struct mg_str* key = mg_http_get_header(hm, "Sec-WebSocket-Key");
    char accept[32];
    accept_key(*key, accept);
    mg_printf(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: %s\r\n", accept);
    // Extra header lines from the caller, each of which must end with CRLF, as the blank line that
    // closes the head comes right after.
    if(fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        mg_vprintf(c, fmt, &ap);
        va_end(ap);
    }
    mg_printf(c, "\r\n");
    c->is_websocket = 1;
    c->is_resp = 0;
    c->pfn = ws_handler;
    // Only the head: frames may have come right behind it, in the same read.
    size_t consumed = hm->head.len;
    if(c->fn != nullptr) c->fn(c, MG_EV_WS_OPEN, hm);
    mg_iobuf_del(&c->recv, 0, consumed);
    if(c->recv.len > 0) ws_handler(c, MG_EV_READ, nullptr);
}

struct mg_connection* mg_ws_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data,
    const char* fmt, ...) {
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    if(c == nullptr) return nullptr;
    // 16 random bytes give the 24 characters of base64 that mg_ws_handshake_status asks for when
    // this code is the server.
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
    // From here the reply goes to ws_client_handler, which swaps itself for ws_handler on a 101;
    // fn stays the handler that gets the WebSocket events.
    c->pfn = ws_client_handler;
    return c;
}
