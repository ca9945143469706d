/* A peer's bytes through the HTTP server's handling of one connection, as the manager drives it:
 * requests in turn (pipelined ones wait while a reply is under way), bodies taken over by the
 * owner, the library's refusals, replies given later, upgrades, and files served by path from a
 * table in memory. The input is what the peer sends, with two marks between: 0xFF 'r' (the peer
 * reads everything sent so far) and 0xFF 'p' (a poll, which also gives a reply held back).
 * Checked: no request is handed over while the reply to the one before is still pending, no HTTP
 * event follows a take-over or an upgrade, every view lies inside the receive buffer, and every
 * path the file server asks for stays below its root, without ".." or a backslash. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mongoose.h"

namespace {

constexpr char kRoot[] = "/www";

struct MemFile {
    const char* path;
    size_t size;  // 0: a directory
};
const MemFile kFiles[] = {
    {"/www/f/index.html", 100}, {"/www/f/app.js", 20000}, {"/www/f/sub", 0}, {"/www/f/sub/index.html", 10}};

struct OpenFile {
    size_t size, offset;
};

void check_path(const char* path) {
    std::string_view p(path);
    if(p.compare(0, sizeof(kRoot) - 1, kRoot) != 0 || (p.size() > 4 && p[4] != '/')) abort();
    if(p.find('\\') != std::string_view::npos) abort();
    for(size_t at = 0; (at = p.find("/..", at)) != std::string_view::npos; at++) {
        if(at + 3 == p.size() || p[at + 3] == '/') abort();
    }
}

const MemFile* find_file(const char* path) {
    check_path(path);
    for(const MemFile& f : kFiles) {
        if(strcmp(f.path, path) == 0) return &f;
    }
    return nullptr;
}

int m_st(const char* path, size_t* size, time_t* mtime) {
    const MemFile* f = find_file(path);
    if(f == nullptr) return 0;
    if(size != nullptr) *size = f->size;
    if(mtime != nullptr) *mtime = 0;
    return MG_FS_READ | (f->size == 0 ? MG_FS_DIR : 0);
}

void* m_op(const char* path, int flags) {
    const MemFile* f = find_file(path);
    if(f == nullptr || f->size == 0 || (flags & MG_FS_WRITE)) return nullptr;
    OpenFile* o = static_cast<OpenFile*>(malloc(sizeof(OpenFile)));
    *o = {f->size, 0};
    return o;
}

void m_cl(void* fd) {
    free(fd);
}

size_t m_rd(void* fd, void* buf, size_t len) {
    OpenFile* o = static_cast<OpenFile*>(fd);
    size_t n = o->size - o->offset < len ? o->size - o->offset : len;
    memset(buf, 'a' + (int)(o->offset % 26), n);
    o->offset += n;
    return n;
}

struct mg_fs g_fs = {m_st, nullptr, m_op, m_cl, m_rd, nullptr, nullptr, nullptr, nullptr, nullptr};

struct Peer {
    bool taken_over = false;  // the owner reads the body raw
    size_t body_left = 0;
    bool awaiting = false;  // a reply the owner gives at the next poll
    bool upgraded = false;
};

void inside(const struct mg_connection* c, struct mg_str s) {
    const char* b = reinterpret_cast<const char*>(c->recv.buf);
    if(s.len > 0 && (s.buf < b || s.buf + s.len > b + c->recv.len)) abort();
}

void take_body(struct mg_connection* c, Peer* peer) {
    size_t n = c->recv.len < peer->body_left ? c->recv.len : peer->body_left;
    peer->body_left -= n;
    c->recv.len = 0;
    if(peer->body_left == 0) {
        mg_http_reply(c, 200, "", "taken\n");
        c->is_draining = 1;
    }
}

void handler(struct mg_connection* c, int ev, void* ev_data) {
    Peer* peer = static_cast<Peer*>(c->fn_data);
    if(ev == MG_EV_READ && peer->taken_over) take_body(c, peer);
    if(ev == MG_EV_WS_MSG) {
        struct mg_ws_message* wm = static_cast<struct mg_ws_message*>(ev_data);
        inside(c, wm->data);
        mg_ws_send(c, wm->data.buf, wm->data.len, WEBSOCKET_OP_TEXT);
    }
    if(ev != MG_EV_HTTP_HDRS && ev != MG_EV_HTTP_MSG) return;
    if(peer->taken_over || peer->upgraded) abort();
    struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
    inside(c, hm->head);
    inside(c, hm->message);
    inside(c, hm->uri);
    inside(c, hm->query);
    char kind = hm->uri.len > 1 ? hm->uri.buf[1] : '\0';
    if(ev == MG_EV_HTTP_HDRS) {
        if(kind == 't') {
            struct mg_str* cl = mg_http_get_header(hm, "Content-Length");
            uint32_t length = 0;
            if(cl != nullptr) mg_str_to_num(*cl, 10, &length, sizeof(length));
            peer->taken_over = true;
            peer->body_left = length;
            mg_iobuf_del(&c->recv, 0, hm->head.len);
            c->pfn = nullptr;
            take_body(c, peer);
        } else if(kind == 'x') {
            mg_http_reply_error(c, 403, "", "Forbidden");
            mg_iobuf_del(&c->recv, 0, hm->head.len);
            c->pfn = nullptr;
            c->recv.len = 0;
            c->is_draining = 1;
        }
        return;
    }
    // The reply to the request before has been given and sent.
    if(peer->awaiting || c->send.len != 0) abort();
    struct mg_http_serve_opts opts = {};
    opts.root_dir = kRoot;
    opts.fs = &g_fs;
    switch(kind) {
    case 'w':
        // A request that is no whole handshake is refused and stays an HTTP connection.
        mg_ws_upgrade(c, hm, nullptr);
        peer->upgraded = c->is_websocket;
        break;
    case 'd': peer->awaiting = true; break;
    case 'f': mg_http_serve_dir(c, hm, &opts); break;
    default: mg_http_reply(c, 200, "", "%d\n", (int)hm->body.len);
    }
}

mg_event_handler_t http_server_pfn() {
    static mg_event_handler_t pfn = [] {
        struct mg_mgr mgr;
        mg_mgr_init(&mgr);
        struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", nullptr, nullptr);
        if(lsn == nullptr) abort();
        mg_event_handler_t found = lsn->pfn;
        mg_mgr_free(&mgr);
        return found;
    }();
    return pfn;
}

bool ended(const struct mg_connection* c) {
    return c->is_closing || (c->is_draining && c->send.len == 0);
}

/* What the manager does for the connection in one pass: read what the peer sent, unless a reply
 * is under way or the receive buffer is full, then the poll event. */
void pass(struct mg_connection* c, Peer* peer, std::string* pending) {
    if(!pending->empty() && !c->is_resp && !c->is_full) {
        size_t room = MG_MAX_RECV_SIZE - c->recv.len;
        size_t n = pending->size() < room ? pending->size() : room;
        mg_iobuf_add(&c->recv, c->recv.len, pending->data(), n);
        pending->erase(0, n);
        long got = (long)n;
        mg_call(c, MG_EV_READ, &got);
    }
    if(ended(c)) return;
    if(peer->awaiting) {
        peer->awaiting = false;
        mg_http_reply(c, 202, "", "later\n");
    }
    uint64_t now = 0;
    mg_call(c, MG_EV_POLL, &now);
    if(c->recv.len > MG_MAX_RECV_SIZE) abort();
}

void peer_reads(struct mg_connection* c) {
    long n = (long)c->send.len;
    c->send.len = 0;
    if(n > 0) mg_call(c, MG_EV_WRITE, &n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mg_event_handler_t pfn = http_server_pfn();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Peer peer;
    struct mg_connection* c = mg_mailbox_add(&mgr, handler, &peer);
    c->pfn = pfn;
    c->is_accepted = 1;
    std::string pending;
    size_t i = 0;
    while(i < size && !ended(c)) {
        if(data[i] == 0xFF && i + 1 < size && (data[i + 1] == 'r' || data[i + 1] == 'p')) {
            if(data[i + 1] == 'r') peer_reads(c);
            else pass(c, &peer, &pending);
            i += 2;
            continue;
        }
        size_t end = i;
        while(end < size && !(data[end] == 0xFF && end + 1 < size && (data[end + 1] == 'r' || data[end + 1] == 'p'))) end++;
        pending.append(reinterpret_cast<const char*>(data + i), end - i);
        i = end;
        pass(c, &peer, &pending);
    }
    // The peer reads on to the end: every reply and file held back goes out.
    for(int round = 0; round < 64 && !ended(c); round++) {
        peer_reads(c);
        pass(c, &peer, &pending);
    }
    mg_mgr_free(&mgr);
    return 0;
}
