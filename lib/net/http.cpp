/*
 * Cuts HTTP/1.x messages out of a connection's receive buffer and queues replies. Listening or
 * connecting installs http_handler as pfn; on a read it parses the head, announces it with
 * MG_EV_HTTP_HDRS, waits for the body, then hands the whole message to fn as MG_EV_HTTP_MSG and
 * removes its bytes. The views in a parsed message point into the buffer, so they last only while
 * those bytes stay put. On a server, is_resp and a bit in pfn_data hold the next request back
 * until the reply has been given and the send buffer is empty.
 */
#include <cstring>

#include "mg_http.h"

namespace {

struct mg_str trim(struct mg_str s) {
    while(s.len > 0 && (s.buf[0] == ' ' || s.buf[0] == '\t')) s = mg_str_n(s.buf + 1, s.len - 1);
    while(s.len > 0 && (s.buf[s.len - 1] == ' ' || s.buf[s.len - 1] == '\t' || s.buf[s.len - 1] == '\r')) s.len--;
    return s;
}

// Where the head ends ("\r\n\r\n" or "\n\n"), or 0.
size_t head_end(const char* s, size_t len) {
    // The result counts the blank line too: "A\r\n\r\nB" matches at i = 2 and gives 5, the index
    // of B. A buffer that stops between the two newlines gives 0.
    for(size_t i = 0; i < len; i++) {
        if(s[i] != '\n') continue;
        if(i + 1 < len && s[i + 1] == '\n') return i + 2;
        if(i + 2 < len && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// The reason phrase of every status the standard names; one it does not name gets its class's
// word, which says nothing it does not know (never "OK" for an error).
const char* status_text(int code) {
    switch(code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: break;
    }
    switch(code / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    case 5: return "Server Error";
    default: return "Unknown";
    }
}

// Per-connection parser state, kept in pfn_data bits (no allocation needed): the head of the
// request in turn has been announced; a request was handed over and its reply not given yet.
enum : uintptr_t { kHdrsSent = 1, kAwaitReply = 2 };

// pfn_data holds these bits in place of a pointer, so it must not be dereferenced or freed while
// http_handler is the pfn.
void set_state(struct mg_connection* c, uintptr_t bits, bool on) {
    uintptr_t v = reinterpret_cast<uintptr_t>(c->pfn_data);
    c->pfn_data = reinterpret_cast<void*>(on ? v | bits : v & ~bits);
}

bool has_state(const struct mg_connection* c, uintptr_t bits) {
    return (reinterpret_cast<uintptr_t>(c->pfn_data) & bits) != 0;
}

// False means only an unusable value. A missing header is true with *out 0 and *present false, so
// callers that treat "no length" differently from "length 0" must look at *present.
bool content_length(struct mg_http_message* hm, size_t* out, bool* present) {
    struct mg_str* cl = mg_http_get_header(hm, "Content-Length");
    *present = cl != nullptr;
    *out = 0;
    if(cl == nullptr) return true;
    uint64_t v = 0;
    // Half of SIZE_MAX as the ceiling lets http_handler add the head length to the result without
    // wrapping.
    if(!mg_str_to_num(trim(*cl), 10, &v, sizeof(v)) || v > (uint64_t)SIZE_MAX / 2) return false;
    *out = (size_t)v;
    return true;
}

// A status line goes through the same three fields as a request line: "HTTP/1.1 404 Not Found" has
// its version in method, 404 in uri and the phrase in proto.
bool is_response(const struct mg_http_message* hm) {
    return hm->method.len > 5 && memcmp(hm->method.buf, "HTTP/", 5) == 0;
}

// Used when the end of the message can't be relied on: the buffered bytes are dropped, the parser
// is detached so later ones are not read as a request, and draining lets the reply out before the
// close. The views of the parsed message are stale afterwards, so callers return at once.
void refuse(struct mg_connection* c, int code) {
    mg_http_reply_error(c, code, "", status_text(code));
    c->recv.len = 0;
    c->pfn = nullptr;
    c->is_draining = 1;
}

void http_handler(struct mg_connection* c, int ev, void* ev_data) {
    // A server answers one request at a time: the next is parsed once the reply to the one before
    // has been given and sent, so a peer that sends requests without reading the replies holds
    // one reply, never a queue of them.
    if(ev == MG_EV_POLL && c->is_resp && !has_state(c, kAwaitReply) && c->send.len == 0) {
        // The next request may already be buffered, with no new bytes coming to raise a read
        // event, so the poll is handled as a read.
        c->is_resp = 0;
        ev = MG_EV_READ;
    }
    if(ev != MG_EV_READ && ev != MG_EV_CLOSE) return;
    // A handler may detach the parser (pfn NULL) or close; stop then.
    while(c->pfn == http_handler && (ev == MG_EV_CLOSE || !c->is_closing) && !c->is_resp && c->recv.len > 0) {
        struct mg_http_message hm;
        const char* buf = reinterpret_cast<const char*>(c->recv.buf);
        int n = mg_http_parse(buf, c->recv.len, &hm);
        if(n < 0 || (n == 0 && c->recv.len > MG_MAX_HTTP_HEAD)) {
            if(c->is_client) mg_error(c, "HTTP parse error");
            else refuse(c, 400);
            return;
        }
        // The head is incomplete. Its bytes stay in the buffer and are parsed from the start again
        // on the next read.
        if(n == 0) return;
        // Only Content-Length or the close marks the end of a body here, so any Transfer-Encoding,
        // whatever its value, is turned down before the body is looked at.
        if(mg_http_get_header(&hm, "Transfer-Encoding") != nullptr) {
            if(c->is_client) mg_error(c, "chunked transfer not supported");
            else refuse(c, 501);
            return;
        }
        size_t cl = 0;
        bool has_cl = false;
        if(!content_length(&hm, &cl, &has_cl)) {
            if(c->is_client) mg_error(c, "bad Content-Length");
            else refuse(c, 400);
            return;
        }
        // A response without a length runs until the peer closes; a request without one has none.
        bool to_close = c->is_client && is_response(&hm) && !has_cl;
        // The head is parsed again on each read while the body arrives; this bit keeps it from
        // being announced more than once.
        if(!has_state(c, kHdrsSent)) {
            set_state(c, kHdrsSent, true);
            // A handler may take the body over as it comes, at any size; one left to this parser
            // is buffered whole, so it is bounded.
            if(c->fn != nullptr) c->fn(c, MG_EV_HTTP_HDRS, &hm);
            if(c->pfn != http_handler || c->is_closing) return;
            // The limit is read after the handler ran, so a recv_max it has just set counts.
            // Testing n first keeps the subtraction from wrapping: with a limit of 1000 and a head
            // of 200, a body of 800 passes and 801 does not.
            if(!to_close && ((size_t)n > mg_recv_limit(c) || cl > mg_recv_limit(c) - (size_t)n)) {
                if(c->is_client) mg_error(c, "response too large");
                else refuse(c, 413);
                return;
            }
            if(c->recv.len == 0) return;
            // The handler may have changed or moved the receive buffer, so the pointer and the
            // views are taken afresh.
            buf = reinterpret_cast<const char*>(c->recv.buf);
            n = mg_http_parse(buf, c->recv.len, &hm);
            if(n <= 0) return;
        }
        size_t total;
        if(to_close) {
            // A connection that failed ended the body early, not where the peer meant.
            if(ev != MG_EV_CLOSE || c->is_failed) return;
            if(c->recv.len - (size_t)n > mg_recv_limit(c)) return;
            total = c->recv.len;
            hm.body = mg_str_n(buf + n, total - (size_t)n);
        } else {
            if(c->recv.len - (size_t)n < cl) return;
            total = (size_t)n + cl;
        }
        // Bytes past total belong to the next message: with a head of 100, a length of 20 and 150
        // bytes buffered, total is 120 and 30 stay for the next round.
        hm.message = mg_str_n(buf, total);
        set_state(c, kHdrsSent, false);
        if(!c->is_client) {
            // Both marks are set before the handler is called, because it may reply from inside
            // the call and mg_http_reply clears kAwaitReply. Set afterwards, the bit would stay on
            // and no further request would be parsed.
            c->is_resp = 1;
            set_state(c, kAwaitReply, true);
        }
        if(c->fn != nullptr) c->fn(c, MG_EV_HTTP_MSG, &hm);
        // A handler that took the connection over also owns what is in recv, so nothing is
        // removed.
        if(c->pfn != http_handler) return;
        // Removed only now, since the views given to the handler point at these bytes.
        mg_iobuf_del(&c->recv, 0, total);
        if(c->is_client && ev == MG_EV_CLOSE) return;
    }
}

}  // namespace

// Returns the length of the head, 0 while the head is incomplete, or -1 if it is malformed. A
// positive result does not mean the body is all there.
int mg_http_parse(const char* s, size_t len, struct mg_http_message* hm) {
    memset(hm, 0, sizeof(*hm));
    size_t end = head_end(s, len);
    if(end == 0) return 0;
    hm->head = mg_str_n(s, end);
    // First line: three fields separated by spaces.
    size_t i = 0;
    while(i < end && s[i] == '\r') i++;
    size_t ls = i;
    while(i < end && s[i] != '\n') i++;
    struct mg_str line = trim(mg_str_n(s + ls, i - ls));
    struct mg_str rest;
    if(!mg_span(line, &hm->method, &rest, ' ') || hm->method.len == 0) return -1;
    // The third field takes all that is left, so a reason phrase with spaces stays whole.
    mg_span(rest, &hm->uri, &hm->proto, ' ');
    hm->proto = trim(hm->proto);
    if(hm->uri.len == 0) return -1;
    for(size_t k = 0; k < line.len; k++) {
        unsigned char ch = static_cast<unsigned char>(line.buf[k]);
        if(ch < 0x20 && ch != '\t') return -1;
    }
    if(!is_response(hm)) {
        if(hm->proto.len < 5 || memcmp(hm->proto.buf, "HTTP/", 5) != 0) return -1;
        const char* q = static_cast<const char*>(memchr(hm->uri.buf, '?', hm->uri.len));
        if(q != nullptr) {
            // The query is measured before uri is shortened: "/a?b=1" has length 6 with q at 2,
            // giving a query of 6 - 2 - 1 = 3 bytes and the uri "/a".
            hm->query = mg_str_n(q + 1, (size_t)(hm->uri.buf + hm->uri.len - q - 1));
            hm->uri.len = (size_t)(q - hm->uri.buf);
        }
    }
    size_t h = 0;
    for(i++; i < end;) {
        size_t st = i;
        while(i < end && s[i] != '\n') i++;
        struct mg_str hl = mg_str_n(s + st, i - st);
        i++;
        if(hl.len > 0 && hl.buf[hl.len - 1] == '\r') hl.len--;
        if(hl.len == 0) break;
        struct mg_str name, value;
        const char* colon = static_cast<const char*>(memchr(hl.buf, ':', hl.len));
        if(colon == nullptr || colon == hl.buf) return -1;
        name = mg_str_n(hl.buf, (size_t)(colon - hl.buf));
        value = trim(mg_str_n(colon + 1, (size_t)(hl.buf + hl.len - colon - 1)));
        // Spaces and control bytes in a name fail the whole message, which covers "Host : x" and a
        // continuation line that starts with a blank.
        for(size_t k = 0; k < name.len; k++) {
            unsigned char ch = static_cast<unsigned char>(name.buf[k]);
            if(ch <= 0x20 || ch >= 0x7f) return -1;
        }
        if(h >= MG_MAX_HTTP_HEADERS) return -1;
        hm->headers[h].name = name;
        hm->headers[h].value = value;
        h++;
    }
    size_t cl = 0;
    bool has_cl = false;
    hm->body = mg_str_n(s + end, len - end);
    // The body is cut to the stated length but may be shorter when bytes are still to come. A bad
    // length is not an error here; http_handler checks it itself.
    if(content_length(hm, &cl, &has_cl) && has_cl && cl < hm->body.len) hm->body.len = cl;
    hm->message = mg_str_n(s, end + hm->body.len);
    return (int)end;
}

// Gives the first match, as a pointer into hm. The zeroed entry after the last header ends the
// search; a full table has none, hence the bound on i as well.
struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name) {
    struct mg_str n = mg_str(name);
    for(size_t i = 0; i < MG_MAX_HTTP_HEADERS && hm->headers[i].name.len > 0; i++) {
        if(mg_strcasecmp(hm->headers[i].name, n) == 0) return &hm->headers[i].value;
    }
    return nullptr;
}

// Looks through each header of that name, since a list may be spread over several, and compares
// whole items: "keep-alive, Upgrade" has the token "upgrade" but not "up".
bool mg_http_header_has_token(struct mg_http_message* hm, const char* name, const char* token) {
    struct mg_str n = mg_str(name), t = mg_str(token);
    for(size_t i = 0; i < MG_MAX_HTTP_HEADERS && hm->headers[i].name.len > 0; i++) {
        if(mg_strcasecmp(hm->headers[i].name, n) != 0) continue;
        struct mg_str rest = hm->headers[i].value, item;
        while(mg_span(rest, &item, &rest, ',')) {
            if(mg_strcasecmp(trim(item), t) == 0) return true;
        }
    }
    return false;
}

// Returns the decoded length, or -3 for unusable arguments, -1 when the name is absent and -2 when
// its value is refused. Except for -3, a failure leaves dst an empty string. The first pair with
// the name decides.
int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len) {
    if(dst == nullptr || dst_len == 0 || name == nullptr) return -3;
    dst[0] = '\0';
    if(buf == nullptr || buf->buf == nullptr) return -1;
    struct mg_str s = *buf, pair, key, val;
    size_t nl = strlen(name);
    while(mg_span(s, &pair, &s, '&')) {
        mg_span(pair, &key, &val, '=');
        if(key.len == nl && mg_ncasecmp(key.buf, name, nl) == 0) {
            int r = mg_url_decode(val.buf, val.len, dst, dst_len, 1);
            // A NUL inside would cut the value short for every C-string reader.
            if(r < 0 || memchr(dst, '\0', (size_t)r) != nullptr) {
                dst[0] = '\0';
                return -2;
            }
            return r;
        }
    }
    return -1;
}

// The code is the second field of the status line, which the parser keeps in uri; one that is not
// a number gives 0.
int mg_http_status(const struct mg_http_message* hm) {
    uint16_t code = 0;
    if(!mg_str_to_num(hm->uri, 10, &code, sizeof(code))) return 0;
    return code;
}

struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    struct mg_connection* c = mg_listen(mgr, url, fn, fn_data);
    if(c != nullptr) c->pfn = http_handler;
    return c;
}

struct mg_connection* mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    if(c != nullptr) c->pfn = http_handler;
    return c;
}

// A reply written without mg_http_reply must be followed by this, or the connection takes no
// further request. The pfn check matters because another protocol may use pfn_data for its own
// ends.
void mg_http_replied(struct mg_connection* c) {
    if(c->pfn == http_handler) set_state(c, kAwaitReply, false);
}

// The body is formatted into its own buffer first, because its length has to go out ahead of it.
// The headers text is placed right before Content-Length, so each line in it must end with "\r\n".
void mg_http_reply(struct mg_connection* c, int code, const char* headers, const char* fmt, ...) {
    struct mg_iobuf body = {nullptr, 0, 0, 256};
    va_list ap;
    va_start(ap, fmt);
    mg_vxprintf(mg_pfn_iobuf, &body, fmt, &ap);
    va_end(ap);
    mg_printf(c, "HTTP/1.1 %d %s\r\n%sContent-Length: %lu\r\n\r\n", code, status_text(code),
        headers == nullptr ? "" : headers, (unsigned long)body.len);
    mg_send(c, body.buf, body.len);
    mg_iobuf_free(&body);
    mg_http_replied(c);
}

void mg_http_reply_error(struct mg_connection* c, int code, const char* headers, const char* text) {
    char head[512];
    mg_snprintf(head, sizeof(head), "%sContent-Type: application/json\r\n", headers == nullptr ? "" : headers);
    // The format has no quotes around %m because the escaping printer adds them: "Bad Request"
    // becomes {"error":"Bad Request"}.
    mg_http_reply(c, code, head, "{\"error\":%m}\n", MG_ESC(text));
}
