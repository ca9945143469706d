#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mg_audit.h"
#include "mg_core.h"
#include "tls_i.h"

int mg_log_level = MG_LL_ERROR;

__attribute__((weak)) void* mg_calloc(size_t count, size_t size) {
    return calloc(count, size);
}

__attribute__((weak)) void mg_free(void* ptr) {
    free(ptr);
}

__attribute__((weak)) uint64_t mg_millis(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

__attribute__((weak)) bool mg_random(void* buf, size_t len) {
    unsigned char* p = static_cast<unsigned char*>(buf);
    while(len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if(n <= 0) {
            if(n < 0 && errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

__attribute__((weak)) int mg_poll_wait(struct pollfd* fds, unsigned long count, int ms) {
    return poll(fds, (nfds_t)count, ms);
}

__attribute__((weak)) void mg_log_prefix(int level, const char* file, int line, const char* fname) {
    fprintf(stderr, "%d %s:%d ", level, fname, line);
}

__attribute__((weak)) void mg_log(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    mg_vsnprintf(buf, sizeof(buf), fmt, &ap);
    va_end(ap);
    fprintf(stderr, "%s\n", buf);
}

namespace {

// The receive total (mg_recv_set_total), what every connection's receive buffer holds, and what
// those of connections without a kept place hold.
std::atomic<size_t> g_recv_total{SIZE_MAX};
std::atomic<size_t> g_recv_kept{0};
std::atomic<size_t> g_recv_held{0};
std::atomic<size_t> g_recv_held_shared{0};

bool has_kept_place(const struct mg_connection* c) {
    return c->is_client || c->is_recv_kept;
}

// Never below nothing: buffers counted before the count started again come back too.
void counter_sub(std::atomic<size_t>* counter, size_t bytes) {
    size_t held = counter->load();
    while(!counter->compare_exchange_weak(held, held - std::min(held, bytes))) {
    }
}

void held_add(const struct mg_connection* c, size_t bytes) {
    g_recv_held.fetch_add(bytes);
    if(!has_kept_place(c)) g_recv_held_shared.fetch_add(bytes);
}

void held_sub(const struct mg_connection* c, size_t bytes) {
    counter_sub(&g_recv_held, bytes);
    if(!has_kept_place(c)) counter_sub(&g_recv_held_shared, bytes);
}

// Refused receive buffers, for the one line per MG_REFUSAL_LOG_MS.
std::atomic<bool> g_refusal_told{false};
std::atomic<uint64_t> g_refusal_told_ms{0};
std::atomic<unsigned> g_refusals_untold{0};

void log_recv_refusal(const struct mg_connection* c, size_t bytes, const char* why) {
    uint64_t now = mg_millis();
    if(g_refusal_told && now - g_refusal_told_ms.load() < MG_REFUSAL_LOG_MS) {
        g_refusals_untold++;
        return;
    }
    g_refusal_told = true;
    g_refusal_told_ms = now;
    MG_ERROR(("%lu receive buffer of %lu bytes refused: %s (%u more refused since the last such line)", c->id,
        (unsigned long)bytes, why, g_refusals_untold.exchange(0)));
}

size_t round_up(size_t size, size_t align) {
    if(align == 0) align = 1;
    return (size + align - 1) / align * align;
}

// Whether the others' buffers of a count leave size bytes for c's under cap.
bool room_for(size_t counted, const struct mg_connection* c, size_t size, size_t cap) {
    const size_t others = counted - std::min(counted, c->recv.size);
    return size <= cap && others <= cap - size;
}

// Whether c's receive buffer may hold size bytes in all under the receive total: all buffers
// within the total, and those without a kept place within the total less the kept share.
bool total_admits(const struct mg_connection* c, size_t size) {
    const size_t total = g_recv_total, kept = g_recv_kept;
    if(!room_for(g_recv_held, c, size, total)) return false;
    return has_kept_place(c) || room_for(g_recv_held_shared, c, size, total - std::min(total, kept));
}

// Makes c's receive buffer size bytes (rounded up to its steps; never below what it holds).
bool resize_recv(struct mg_connection* c, size_t size) {
    const size_t before = c->recv.size;
    if(!mg_iobuf_resize(&c->recv, std::max(size, c->recv.len))) return false;
    held_add(c, c->recv.size);
    held_sub(c, before);
    return true;
}

// Grows c's receive buffer towards want (and at least by one step past what it holds, when the
// total or the heap cannot give want). False when it could not grow at all: then it waits for
// the total to have room (parked), or the heap refused it and it closes.
bool grow_recv(struct mg_connection* c, size_t want, size_t limit) {
    const size_t least = std::min(c->recv.len + MG_IO_SIZE, limit);
    for(size_t size : {want, least}) {
        if(size <= c->recv.size || !total_admits(c, round_up(size, c->recv.align))) continue;
        if(resize_recv(c, size)) return true;
        log_recv_refusal(c, round_up(size, c->recv.align), "out of memory");
        c->is_closing = 1;
        mg_call(c, MG_EV_ERROR, const_cast<char*>("OOM"));
        return false;
    }
    return false;
}

// What the manager keeps beside its public fields: the poll set and the wake-up channel's reader.
struct MgrPriv {
    struct pollfd* fds;
    struct mg_connection** owners;
    size_t cap;
    int wake_rd;
    unsigned char* wake_buf;
};

MgrPriv* priv(struct mg_mgr* mgr) {
    return static_cast<MgrPriv*>(mgr->priv);
}

void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void sockaddr_to_addr(const struct sockaddr_storage* ss, struct mg_addr* a) {
    memset(a, 0, sizeof(*a));
    if(ss->ss_family == AF_INET6) {
        const struct sockaddr_in6* s6 = reinterpret_cast<const struct sockaddr_in6*>(ss);
        memcpy(a->ip, &s6->sin6_addr, 16);
        a->port = s6->sin6_port;
        a->is_ip6 = true;
    } else {
        const struct sockaddr_in* s4 = reinterpret_cast<const struct sockaddr_in*>(ss);
        memcpy(a->ip, &s4->sin_addr, 4);
        a->port = s4->sin_port;
    }
}

void read_names(struct mg_connection* c) {
    struct sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    if(getsockname(c->fd, reinterpret_cast<struct sockaddr*>(&ss), &sl) == 0) sockaddr_to_addr(&ss, &c->loc);
    sl = sizeof(ss);
    if(getpeername(c->fd, reinterpret_cast<struct sockaddr*>(&ss), &sl) == 0) sockaddr_to_addr(&ss, &c->rem);
}

struct mg_connection* alloc_conn(struct mg_mgr* mgr) {
    struct mg_connection* c = static_cast<struct mg_connection*>(mg_calloc(1, sizeof(struct mg_connection)));
    if(c == nullptr) return nullptr;
    c->mgr = mgr;
    c->fd = -1;
    c->id = ++mgr->nextid;
    c->recv.align = MG_IO_SIZE;
    c->send.align = MG_IO_SIZE;
    return c;
}

void link_conn(struct mg_mgr* mgr, struct mg_connection* c) {
    c->next = mgr->conns;
    mgr->conns = c;
}

void free_conn(struct mg_connection* c) {
    struct mg_mgr* mgr = c->mgr;
    for(struct mg_connection** p = &mgr->conns; *p != nullptr; p = &(*p)->next) {
        if(*p == c) {
            *p = c->next;
            break;
        }
    }
    mg_call(c, MG_EV_CLOSE, nullptr);
    if(c->tls != nullptr) mg_tls_free(c);
    if(c->fd >= 0) close(c->fd);
    held_sub(c, c->recv.size);
    mg_iobuf_free(&c->recv);
    mg_iobuf_free(&c->send);
    memset(c, 0, sizeof(*c));
    mg_free(c);
}

// Resolves "host:port" of a URL into a socket address (numeric hosts without a lookup).
bool resolve(const char* url, struct sockaddr_storage* ss, socklen_t* sl, bool passive) {
    struct mg_str host = mg_url_host(url);
    unsigned short port = mg_url_port(url);
    char name[256];
    if(host.len >= sizeof(name)) return false;
    memcpy(name, host.buf, host.len);
    name[host.len] = '\0';
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if(passive) hints.ai_flags = AI_PASSIVE;
    struct addrinfo* res = nullptr;
    char portstr[8];
    snprintf(portstr, sizeof(portstr), "%u", port);
    if(!mg_audit_name(name)) return false;
    if(getaddrinfo(name[0] == '\0' ? nullptr : name, portstr, &hints, &res) != 0 || res == nullptr) return false;
    memcpy(ss, res->ai_addr, res->ai_addrlen);
    *sl = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// The socket's bytes, or TLS's plain ones: > 0 received, 0 the peer closed, -1 nothing yet, -2
// failed. A failure (a reset, say) is an error event with its text before the close: only a
// peer's orderly close ends what it sent, so a body that runs until the close is cut otherwise.
long conn_recv(struct mg_connection* c, void* buf, size_t len) {
    if(c->tls != nullptr) return mg_tls_recv(c, buf, len);
    ssize_t n = recv(c->fd, buf, len, 0);
    if(n >= 0) return (long)n;
    if(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    mg_error(c, "recv: %s", strerror(errno));
    return -2;
}

// > 0 bytes taken, -1 try again later, -2 failed (an error event, as for a receive).
long conn_send(struct mg_connection* c, const void* buf, size_t len) {
    if(c->tls != nullptr) return mg_tls_send(c, buf, len);
    ssize_t n = send(c->fd, buf, len, MSG_NOSIGNAL);
    if(n > 0) return (long)n;
    if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    mg_error(c, "send: %s", n < 0 ? strerror(errno) : "nothing taken");
    return -2;
}

// Whether the connection takes more bytes from its peer now: not with its receive buffer at the
// limit, nor while an HTTP reply is under way.
bool reads(const struct mg_connection* c) {
    return !c->is_full && !c->is_resp;
}

bool tls_pending(struct mg_connection* c) {
    return c->tls != nullptr && !c->is_tls_hs && mg_tls_pending(c) > 0;
}

// Moves received bytes into c->recv; returns false when the peer closed or failed.
bool read_conn(struct mg_connection* c) {
    for(int rounds = 0; rounds < 4; rounds++) {
        const size_t limit = mg_recv_limit(c);
        if(c->recv.len >= limit) {
            c->is_full = 1;
            return true;
        }
        size_t want = c->recv.size * 2 > c->recv.len + MG_IO_SIZE ? c->recv.size * 2 : c->recv.len + MG_IO_SIZE;
        if(want > limit) want = limit;
        if(c->recv.size - c->recv.len < MG_IO_SIZE && c->recv.size < want && !grow_recv(c, want, limit)) {
            if(c->is_closing) return true;
            if(c->recv.size == c->recv.len) {
                // Nothing fits: it waits until the other buffers give back enough.
                log_recv_refusal(c, round_up(c->recv.len + MG_IO_SIZE, c->recv.align), "the receive buffers hold their total");
                c->is_recv_parked = 1;
                c->is_full = 1;
                return true;
            }
        }
        size_t room = c->recv.size - c->recv.len;
        if(room > limit - c->recv.len) room = limit - c->recv.len;
        long n = conn_recv(c, c->recv.buf + c->recv.len, room);
        if(n > 0) {
            c->recv.len += (size_t)n;
            mg_call(c, MG_EV_READ, &n);
            // A request handed over waits for its reply before anything more is read.
            if(c->is_closing || !reads(c) || ((size_t)n < room && !tls_pending(c))) return true;
            continue;
        }
        return n == -1;
    }
    return true;
}

bool write_conn(struct mg_connection* c) {
    while(c->send.len > 0) {
        long n = conn_send(c, c->send.buf, c->send.len);
        if(n > 0) {
            mg_iobuf_del(&c->send, 0, (size_t)n);
            mg_call(c, MG_EV_WRITE, &n);
            continue;
        }
        return n == -1;
    }
    if(c->send.size > 4 * MG_IO_SIZE) mg_iobuf_resize(&c->send, 0);
    return true;
}

// Makes the poll set hold count entries. False when the heap cannot give it; the old set stays.
bool reserve_poll_set(struct mg_mgr* mgr, size_t count) {
    MgrPriv* p = priv(mgr);
    if(count <= p->cap) return true;
    size_t cap = count + 16;
    struct pollfd* fds = static_cast<struct pollfd*>(mg_calloc(cap, sizeof(struct pollfd)));
    struct mg_connection** owners = static_cast<struct mg_connection**>(mg_calloc(cap, sizeof(void*)));
    if(fds == nullptr || owners == nullptr) {
        mg_free(fds);
        mg_free(owners);
        return false;
    }
    mg_free(p->fds);
    mg_free(p->owners);
    p->fds = fds;
    p->owners = owners;
    p->cap = cap;
    return true;
}

size_t poll_entries(struct mg_mgr* mgr) {
    size_t count = 1;
    for(struct mg_connection* c = mgr->conns; c != nullptr; c = c->next) count++;
    return count;
}

void accept_conn(struct mg_connection* lsn) {
    for(int i = 0; i < 16; i++) {
        int fd = accept(lsn->fd, nullptr, nullptr);
        if(fd < 0) return;
        // A connection is taken only when it can be polled: its entry in the poll set and the
        // connection itself come first, else it is refused (closed) at once.
        struct mg_connection* c = reserve_poll_set(lsn->mgr, poll_entries(lsn->mgr) + 1) ? alloc_conn(lsn->mgr) : nullptr;
        if(c == nullptr) {
            close(fd);
            MG_VERBOSE(("%lu refused a connection: out of memory", lsn->id));
            continue;
        }
        set_nonblocking(fd);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        c->fd = fd;
        read_names(c);
        c->is_accepted = 1;
        c->fn = lsn->fn;
        c->fn_data = lsn->fn_data;
        c->pfn = lsn->pfn;
        c->pfn_data = lsn->pfn_data;
        link_conn(lsn->mgr, c);
        mg_call(c, MG_EV_OPEN, nullptr);
        mg_call(c, MG_EV_ACCEPT, nullptr);
    }
}

void read_wakeups(struct mg_mgr* mgr) {
    MgrPriv* p = priv(mgr);
    for(;;) {
        ssize_t n = recv(p->wake_rd, p->wake_buf, sizeof(unsigned long) + MG_WAKEUP_MAX, 0);
        if(n < (ssize_t)sizeof(unsigned long)) return;
        unsigned long id;
        memcpy(&id, p->wake_buf, sizeof(id));
        struct mg_str data = mg_str_n(reinterpret_cast<char*>(p->wake_buf) + sizeof(id), (size_t)n - sizeof(id));
        for(struct mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
            if(c->id == id) {
                if(!c->is_closing) mg_call(c, MG_EV_WAKEUP, &data);
                break;
            }
        }
    }
}

void timer_poll(struct mg_mgr* mgr, uint64_t now) {
    for(struct mg_timer* t = mgr->timers; t != nullptr; t = t->next) {
        if(t->fn == nullptr || t->expire > now) continue;
        if(t->flags & MG_TIMER_REPEAT) {
            t->expire += t->period_ms;
            if(t->expire <= now) t->expire = now + t->period_ms;
        } else {
            t->expire = UINT64_MAX;
        }
        void (*fn)(void*) = t->fn;
        if(!(t->flags & MG_TIMER_REPEAT)) t->fn = nullptr;  // fired: swept below
        fn(t->arg);
    }
    // Timers freed or fired-once are unlinked only here, so callbacks may free any timer.
    for(struct mg_timer** pt = &mgr->timers; *pt != nullptr;) {
        struct mg_timer* t = *pt;
        if(t->fn == nullptr) {
            *pt = t->next;
            mg_free(t);
        } else {
            pt = &t->next;
        }
    }
}

}  // namespace

size_t mg_recv_limit(const struct mg_connection* c) {
    return c->recv_max != 0 && c->recv_max < MG_MAX_RECV_SIZE ? c->recv_max : MG_MAX_RECV_SIZE;
}

void mg_recv_set_total(size_t total, size_t kept) {
    g_recv_total = total;
    g_recv_kept = std::min(kept, total);
    // For the managers to come: a count left by ones given up without being freed (a board
    // stopped whole) starts again, and so does the refusals' line.
    g_recv_held = 0;
    g_recv_held_shared = 0;
    g_refusal_told = false;
    g_refusals_untold = 0;
}

size_t mg_recv_held(void) {
    return g_recv_held;
}

void mg_call(struct mg_connection* c, int ev, void* ev_data) {
    if(c->pfn != nullptr) c->pfn(c, ev, ev_data);
    if(c->fn != nullptr) c->fn(c, ev, ev_data);
}

void mg_error(struct mg_connection* c, const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    mg_vsnprintf(buf, sizeof(buf), fmt, &ap);
    va_end(ap);
    MG_ERROR(("%lu %s", c->id, buf));
    c->is_closing = 1;
    c->is_failed = 1;
    mg_call(c, MG_EV_ERROR, buf);
}

void mg_mgr_init(struct mg_mgr* mgr) {
    memset(mgr, 0, sizeof(*mgr));
    mgr->pipe = -1;
    MgrPriv* p = static_cast<MgrPriv*>(mg_calloc(1, sizeof(MgrPriv)));
    if(p != nullptr) p->wake_rd = -1;
    mgr->priv = p;
}

void mg_mgr_free(struct mg_mgr* mgr) {
    while(mgr->conns != nullptr) free_conn(mgr->conns);
    while(mgr->timers != nullptr) {
        struct mg_timer* t = mgr->timers;
        mgr->timers = t->next;
        mg_free(t);
    }
    MgrPriv* p = priv(mgr);
    if(p != nullptr) {
        if(p->wake_rd >= 0) close(p->wake_rd);
        mg_free(p->fds);
        mg_free(p->owners);
        mg_free(p->wake_buf);
        mg_free(p);
    }
    if(mgr->pipe >= 0) close(mgr->pipe);
    mgr->pipe = -1;
    mgr->priv = nullptr;
}

struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    struct sockaddr_storage ss;
    socklen_t sl;
    if(!resolve(url, &ss, &sl, true)) {
        MG_ERROR(("cannot resolve %s", url));
        return nullptr;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    if(fd < 0) return nullptr;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if(bind(fd, reinterpret_cast<struct sockaddr*>(&ss), sl) != 0 || listen(fd, 128) != 0) {
        MG_ERROR(("cannot listen on %s: %s", url, strerror(errno)));
        close(fd);
        return nullptr;
    }
    set_nonblocking(fd);
    struct mg_connection* c = alloc_conn(mgr);
    if(c == nullptr) {
        close(fd);
        return nullptr;
    }
    c->fd = fd;
    c->is_listening = 1;
    c->fn = fn;
    c->fn_data = fn_data;
    read_names(c);
    link_conn(mgr, c);
    mg_call(c, MG_EV_OPEN, nullptr);
    return c;
}

struct mg_connection* mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    struct sockaddr_storage ss;
    socklen_t sl;
    if(url == nullptr || mg_url_port(url) == 0 || !resolve(url, &ss, &sl, false)) {
        MG_ERROR(("cannot resolve %s", url == nullptr ? "" : url));
        return nullptr;
    }
    if(!mg_audit_address(reinterpret_cast<struct sockaddr*>(&ss), sl)) {
        MG_ERROR(("%s is beyond loopback", url));
        return nullptr;
    }
    if(!reserve_poll_set(mgr, poll_entries(mgr) + 1)) return nullptr;
    int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    if(fd < 0) return nullptr;
    set_nonblocking(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    struct mg_connection* c = alloc_conn(mgr);
    if(c == nullptr) {
        close(fd);
        return nullptr;
    }
    c->fd = fd;
    c->is_client = 1;
    c->fn = fn;
    c->fn_data = fn_data;
    sockaddr_to_addr(&ss, &c->rem);
    link_conn(mgr, c);
    mg_call(c, MG_EV_OPEN, nullptr);
    int r = connect(fd, reinterpret_cast<struct sockaddr*>(&ss), sl);
    if(r == 0) {
        read_names(c);
        mg_call(c, MG_EV_CONNECT, nullptr);
    } else if(errno == EINPROGRESS) {
        c->is_connecting = 1;
    } else {
        mg_error(c, "connect: %s", strerror(errno));
    }
    return c;
}

bool mg_send(struct mg_connection* c, const void* buf, size_t len) {
    if(len == 0) return true;
    return mg_iobuf_add(&c->send, c->send.len, buf, len) == len;
}

size_t mg_vprintf(struct mg_connection* c, const char* fmt, va_list* ap) {
    size_t before = c->send.len;
    mg_vxprintf(mg_pfn_iobuf, &c->send, fmt, ap);
    return c->send.len - before;
}

size_t mg_printf(struct mg_connection* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = mg_vprintf(c, fmt, &ap);
    va_end(ap);
    return n;
}

bool mg_wakeup_init(struct mg_mgr* mgr) {
    MgrPriv* p = priv(mgr);
    if(p == nullptr) return false;
    if(mgr->pipe >= 0) return true;
    int sv[2];
    if(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    p->wake_buf = static_cast<unsigned char*>(mg_calloc(1, sizeof(unsigned long) + MG_WAKEUP_MAX));
    if(p->wake_buf == nullptr) {
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    set_nonblocking(sv[0]);
    int size = 256 * 1024;
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    p->wake_rd = sv[0];
    mgr->pipe = sv[1];
    return true;
}

bool mg_wakeup(struct mg_mgr* mgr, unsigned long id, const void* buf, size_t len) {
    if(mgr->pipe < 0 || id == 0 || len > MG_WAKEUP_MAX) return false;
    unsigned char msg[sizeof(unsigned long) + MG_WAKEUP_MAX];
    memcpy(msg, &id, sizeof(id));
    if(len > 0) memcpy(msg + sizeof(id), buf, len);
    // A blocking datagram send: the message arrives whole, and a full channel makes the sender
    // wait instead of losing it.
    for(;;) {
        ssize_t n = send(mgr->pipe, msg, sizeof(id) + len, MSG_NOSIGNAL);
        if(n == (ssize_t)(sizeof(id) + len)) return true;
        if(n < 0 && errno == EINTR) continue;
        return false;
    }
}

struct mg_connection* mg_mailbox_add(struct mg_mgr* mgr, mg_event_handler_t fn, void* fn_data) {
    struct mg_connection* c = reserve_poll_set(mgr, poll_entries(mgr) + 1) ? alloc_conn(mgr) : nullptr;
    if(c == nullptr) return nullptr;
    c->is_mailbox = 1;
    c->fn = fn;
    c->fn_data = fn_data;
    link_conn(mgr, c);
    mg_call(c, MG_EV_OPEN, nullptr);
    return c;
}

struct mg_timer* mg_timer_add(struct mg_mgr* mgr, uint64_t milliseconds, unsigned flags, void (*fn)(void*), void* arg) {
    struct mg_timer* t = static_cast<struct mg_timer*>(mg_calloc(1, sizeof(struct mg_timer)));
    if(t == nullptr || fn == nullptr) {
        mg_free(t);
        return nullptr;
    }
    t->id = ++mgr->timerid;
    t->period_ms = milliseconds;
    t->flags = flags;
    t->fn = fn;
    t->arg = arg;
    t->expire = (flags & MG_TIMER_RUN_NOW) ? 0 : mg_millis() + milliseconds;
    t->next = mgr->timers;
    mgr->timers = t;
    return t;
}

void mg_timer_free(struct mg_timer** head, struct mg_timer* t) {
    for(struct mg_timer* p = *head; p != nullptr; p = p->next) {
        if(p == t) {
            t->fn = nullptr;
            t->flags &= ~(unsigned)MG_TIMER_REPEAT;
            return;
        }
    }
}

char* mg_ntoa(const struct mg_addr* a, char* buf, size_t len) {
    char ip[INET6_ADDRSTRLEN];
    inet_ntop(a->is_ip6 ? AF_INET6 : AF_INET, a->ip, ip, sizeof(ip));
    if(a->port != 0) {
        if(a->is_ip6) snprintf(buf, len, "[%s]:%u", ip, ntohs(a->port));
        else snprintf(buf, len, "%s:%u", ip, ntohs(a->port));
    } else {
        snprintf(buf, len, "%s", ip);
    }
    return buf;
}

void mg_mgr_poll(struct mg_mgr* mgr, int ms) {
    MgrPriv* p = priv(mgr);
    // Every connection reserves its entry when it is made, so the set is short only when that
    // failed: then the listeners wait (no new connections) and what does not fit waits for a later
    // poll, so the existing connections are still served and closed.
    bool full = !reserve_poll_set(mgr, poll_entries(mgr));
    uint64_t now = mg_millis();
    // Work already waiting (a closing connection, a due timer) must not wait for the time-out.
    bool busy = false;
    for(struct mg_timer* t = mgr->timers; t != nullptr; t = t->next) {
        if(t->fn == nullptr) continue;
        if(t->expire <= now) busy = true;
        else if(ms < 0 || t->expire - now < (uint64_t)ms) ms = (int)(t->expire - now);
    }
    size_t n = 0;
    if(p->wake_rd >= 0) {
        p->fds[n] = {p->wake_rd, POLLIN, 0};
        p->owners[n++] = nullptr;
    }
    for(struct mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
        if(c->is_closing || (c->is_draining && c->send.len == 0)) busy = true;
        if(c->fd < 0 || (full && (c->is_listening || n >= p->cap))) continue;
        short ev = 0;
        if(c->is_connecting) {
            ev = POLLOUT;
        } else if(c->is_tls_hs) {
            // What is queued waits for the handshake.
            ev = POLLIN;
            if(mg_tls_wants_write(c)) ev |= POLLOUT;
        } else {
            if(reads(c)) ev |= POLLIN;
            if(c->send.len > 0) ev |= POLLOUT;
            // Bytes TLS has already decrypted are not announced by the socket.
            if(reads(c) && tls_pending(c)) busy = true;
        }
        c->is_readable = c->is_writable = 0;
        p->fds[n] = {c->fd, ev, 0};
        p->owners[n++] = c;
    }
    int r = mg_poll_wait(p->fds, (unsigned long)n, busy ? 0 : ms);
    if(r > 0) {
        for(size_t i = 0; i < n; i++) {
            short re = p->fds[i].revents;
            if(re == 0) continue;
            struct mg_connection* c = p->owners[i];
            if(c == nullptr) {
                read_wakeups(mgr);
                continue;
            }
            c->is_readable = (re & (POLLIN | POLLHUP | POLLERR)) != 0;
            c->is_writable = (re & POLLOUT) != 0;
        }
    }
    // Connections opened by the handlers below are at the list head and were not polled.
    for(size_t i = 0; i < n; i++) {
        struct mg_connection* c = p->owners[i];
        if(c == nullptr || c->is_closing) continue;
        if(c->is_listening) {
            if(c->is_readable) accept_conn(c);
            continue;
        }
        if(c->is_connecting) {
            if(!c->is_readable && !c->is_writable) continue;
            int err = 0;
            socklen_t el = sizeof(err);
            getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &el);
            c->is_connecting = 0;
            if(err != 0) {
                mg_error(c, "connect: %s", strerror(err));
                continue;
            }
            read_names(c);
            mg_call(c, MG_EV_CONNECT, nullptr);
            continue;
        }
        if(c->is_tls_hs) {
            mg_tls_handshake(c);
            if(c->is_tls_hs || c->is_closing) continue;
        }
        if(reads(c) && tls_pending(c)) c->is_readable = 1;
        // One that reads nothing for now (a reply under way, a buffer at its limit or waiting
        // for the total) still notices that its peer is gone, without taking in what the peer
        // left unread behind it, and gives its buffer back at once.
        if((c->is_resp || c->is_full) && (p->fds[i].revents & (POLLHUP | POLLERR)) != 0) {
            c->is_closing = 1;
            continue;
        }
        if(c->is_readable && reads(c)) {
            if(!read_conn(c)) {
                // The peer is gone or half-closed: whatever the handlers queued is still sent,
                // unless the connection failed.
                if(c->send.len > 0 && !c->is_failed) write_conn(c);
                c->is_closing = 1;
                continue;
            }
        }
        if(c->is_writable || c->send.len > 0) {
            if(!write_conn(c)) c->is_closing = 1;
        }
    }
    now = mg_millis();
    timer_poll(mgr, now);
    for(struct mg_connection *c = mgr->conns, *next; c != nullptr; c = next) {
        next = c->next;
        const size_t limit = mg_recv_limit(c);
        // What a buffer no longer needs goes back: all of it once emptied, or what is past its
        // limit when the owner lowered that.
        if(c->recv.len == 0 && c->recv.size > 2 * MG_IO_SIZE) resize_recv(c, 0);
        else if(c->recv.len <= limit && c->recv.size > round_up(limit, c->recv.align)) resize_recv(c, c->recv.len);
        if(c->is_full && c->recv.len < limit &&
           (!c->is_recv_parked || total_admits(c, round_up(c->recv.len + MG_IO_SIZE, c->recv.align)))) {
            c->is_full = 0;
            c->is_recv_parked = 0;
        }
        if(!c->is_listening) mg_call(c, MG_EV_POLL, &now);
        next = c->next;
    }
    for(struct mg_connection *c = mgr->conns, *next; c != nullptr; c = next) {
        next = c->next;
        if(c->is_closing || (c->is_draining && c->send.len == 0)) free_conn(c);
    }
}
