/*
 * Exercises the connection manager over loopback sockets: listening, connecting, echoing,
 * draining, wake-ups from other threads, timers, and limits on receive buffers and heap. Most
 * tests let a PollThread run the handlers while the test thread plays the peer with blocking
 * sockets; the timer test polls by hand on a clock it sets. Handlers leave what they saw in the
 * object behind fn_data, which has to outlive the manager, because freeing the manager still
 * raises close events. Clock, heap refusal and receive total are process-wide, so a test that
 * changes them puts them back.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"

namespace {

// Written by echo_handler while the poller runs and read by the test. add and has lock for
// themselves; the tests read the other fields directly only after poller.stop().
struct Log {
    std::mutex lock;
    std::vector<int> events;
    std::string received;
    std::string error;
    unsigned long accepted_id = 0;
    bool data_was_zero = false;
    std::string rem;

    void add(int ev) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(ev);
    }
    bool has(int ev) {
        std::lock_guard<std::mutex> g(lock);
        for(int e : events) {
            if(e == ev) return true;
        }
        return false;
    }
};

// Echoes what it reads, except that exactly 'bye' is answered with 'closing' and a drain. The
// comparison is with the bytes of one read, so a test has to send 'bye' on its own, after it has
// the echo of what went before.
void echo_handler(struct mg_connection* c, int ev, void* ev_data) {
    Log* log = static_cast<Log*>(c->fn_data);
    if(ev == MG_EV_POLL || ev == MG_EV_WRITE) return;
    // add locks the mutex itself, and a std::mutex cannot be locked twice by one thread, so this
    // stays ahead of the guards below.
    log->add(ev);
    if(ev == MG_EV_ACCEPT) {
        bool zero = true;
        for(char b : c->data) zero = zero && b == 0;
        std::lock_guard<std::mutex> g(log->lock);
        log->data_was_zero = zero;
        log->accepted_id = c->id;
        char buf[64];
        log->rem = mg_ntoa(&c->rem, buf, sizeof(buf));
    } else if(ev == MG_EV_READ) {
        std::string in(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
        mg_iobuf_del(&c->recv, 0, c->recv.len);
        {
            std::lock_guard<std::mutex> g(log->lock);
            log->received += in;
        }
        if(in == "bye") {
            mg_printf(c, "%s", "closing");
            c->is_draining = 1;
        } else {
            mg_send(c, in.data(), in.size());
        }
    } else if(ev == MG_EV_ERROR) {
        std::lock_guard<std::mutex> g(log->lock);
        log->error = static_cast<const char*>(ev_data);
    }
}

TEST(NetMgr, ConnectionDataHoldsEightPointers) {
    // Only the size and the address are used, so the connection needs no set-up. A handler may
    // keep pointers in data, hence the check on its alignment too.
    struct mg_connection c;
    EXPECT_GE(sizeof(c.data), 8 * sizeof(void*));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data) % alignof(void*), 0u);
}

TEST(NetMgr, AcceptedConnectionEchoesAndDrains) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Log log;
    struct mg_connection* lsn = mg_listen(&mgr, "tcp://127.0.0.1:0", echo_handler, &log);
    ASSERT_NE(lsn, nullptr);
    uint16_t port = net_port_of(lsn);
    ASSERT_NE(port, 0);
    EXPECT_EQ(mg_listen(&mgr, (std::string("tcp://127.0.0.1:") + std::to_string(port)).c_str(), echo_handler, &log),
        nullptr);  // already bound
    PollThread poller(&mgr);
    int fd = net_tcp_connect(port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(net_send_all(fd, "hello"));
    char buf[16] = {};
    ASSERT_EQ(recv(fd, buf, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(buf, "hello");
    ASSERT_TRUE(net_send_all(fd, "bye"));
    EXPECT_EQ(net_recv_all(fd), "closing");  // then the peer closes: drained
    close(fd);
    ASSERT_TRUE(net_wait_for([&] { return log.has(MG_EV_CLOSE); }));
    poller.stop();
    mg_mgr_free(&mgr);
    EXPECT_TRUE(log.data_was_zero);
    EXPECT_EQ(log.rem.rfind("127.0.0.2:", 0), 0u) << log.rem;
    EXPECT_EQ(log.events.front(), MG_EV_OPEN);  // the listener's own
    EXPECT_EQ(log.received, "hellobye");
}

// A receive or a send that fails is an error with the system's words before the close, so that
// an owner can tell a connection cut short from a peer that ended it; an orderly close is none.
TEST(NetMgr, AFailedReceiveOrSendIsAnErrorBeforeTheClose) {
    net_test_clock_real();
    struct Case {
        const char* what;
        std::function<void(int peer, struct mg_connection* c, PollThread& poller)> cut;
        std::string error;
    };
    const Case cases[] = {
        {"the peer closes", [](int peer, struct mg_connection*, PollThread&) { close(peer); }, ""},
        {"the peer resets", [](int peer, struct mg_connection*, PollThread&) { net_tcp_reset(peer); },
            "recv: Connection reset by peer"},
        {"the socket takes nothing more",
            [](int peer, struct mg_connection* c, PollThread& poller) {
                // Shutting down the sending half of its own socket makes the next send fail with
                // EPIPE while the peer is still open, so the error comes from the send and not
                // from a read.
                poller.run([c] {
                    shutdown(c->fd, SHUT_WR);
                    mg_send(c, "late", 4);
                });
                close(peer);
            },
            "send: Broken pipe"},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.what);
        struct mg_mgr mgr;
        mg_mgr_init(&mgr);
        Log log;
        uint16_t port = 0;
        int lfd = net_tcp_listen(&port);
        struct mg_connection* c =
            mg_connect(&mgr, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), echo_handler, &log);
        ASSERT_NE(c, nullptr);
        PollThread poller(&mgr);
        int peer = accept(lfd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        // Breaking the connection any earlier could show as a failed connect instead.
        ASSERT_TRUE(net_wait_for([&] { return log.has(MG_EV_CONNECT); }));
        k.cut(peer, c, poller);
        ASSERT_TRUE(net_wait_for([&] { return log.has(MG_EV_CLOSE); }));
        poller.stop();
        EXPECT_EQ(log.error, k.error);
        if(!k.error.empty()) {
            // Gives the index of the first such event, or the list's size when there is none, so a
            // missing error fails the comparison as well.
            const auto at = [&](int ev) { return std::find(log.events.begin(), log.events.end(), ev) - log.events.begin(); };
            EXPECT_LT(at(MG_EV_ERROR), at(MG_EV_CLOSE));
        }
        mg_mgr_free(&mgr);
        close(lfd);
    }
}

// An exhausted heap refuses new connections at once and never stops the polling of the ones that
// exist: they are still served, and closed when their peers go.
TEST(NetMgr, ExhaustedHeapRefusesNewConnectionsAndKeepsPollingTheOthers) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Log log;
    struct mg_connection* lsn = mg_listen(&mgr, "tcp://127.0.0.1:0", echo_handler, &log);
    ASSERT_NE(lsn, nullptr);
    uint16_t port = net_port_of(lsn);
    PollThread poller(&mgr);
    // The list is walked inside poller.run because polling changes it. The listener is left out,
    // so the figure is the number of accepted connections.
    auto open_count = [&] {
        size_t n = 0;
        poller.run([&] {
            for(struct mg_connection* c = mgr.conns; c != nullptr; c = c->next) n += !c->is_listening;
        });
        return n;
    };
    std::vector<int> fds;
    // Enough to have outgrown the first poll set.
    for(int i = 0; i < 40; i++) {
        int fd = net_tcp_connect(port, "127.0.0.2");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(net_send_all(fd, "x"));
        char ch;
        ASSERT_EQ(recv(fd, &ch, 1, MSG_WAITALL), 1);
        fds.push_back(fd);
    }
    ASSERT_EQ(open_count(), 40u);
    net_test_heap_refuse(true);
    // Beyond what the poll set holds: those it cannot take are refused, never left unpolled.
    for(int i = 0; i < 40; i++) {
        // The kernel completes the handshake from the backlog, so connecting succeeds even for a
        // peer the manager then refuses.
        int fd = net_tcp_connect(port, "127.0.0.2");
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    ASSERT_TRUE(net_send_all(fds[0], "still"));
    char buf[8] = {};
    ASSERT_EQ(recv(fds[0], buf, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(buf, "still");
    // 40 old ones plus fewer than 40 new ones: at least one was refused.
    EXPECT_LT(open_count(), 80u);
    for(size_t i = 1; i < fds.size(); i++) close(fds[i]);
    // With the other peers closed only fds[0] is left, which shows that closes are noticed while
    // the heap still refuses.
    EXPECT_TRUE(net_wait_for([&] { return open_count() == 1; }));
    net_test_heap_refuse(false);
    int fd = net_tcp_connect(port, "127.0.0.1");
    ASSERT_TRUE(net_send_all(fd, "again"));
    ASSERT_EQ(recv(fd, buf, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(buf, "again");
    close(fd);
    close(fds[0]);
    poller.stop();
    mg_mgr_free(&mgr);
}

TEST(NetMgr, LargeReplyIsSentWholeBeforeDrainingCloses) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    // 3 MiB and 17 bytes, more than a socket usually takes at once. The pattern shifts by one
    // every 251 bytes, so a block that is lost, repeated or out of place changes the comparison.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for(size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 251);
    auto handler = [](struct mg_connection* c, int ev, void* ev_data) {
        if(ev == MG_EV_READ) {
            const std::string* b = static_cast<const std::string*>(c->fn_data);
            mg_iobuf_del(&c->recv, 0, c->recv.len);
            mg_send(c, b->data(), b->size());
            // Set while much of the reply may still be queued; the close has to wait until the
            // queue is empty.
            c->is_draining = 1;
        }
    };
    struct mg_connection* lsn = mg_listen(&mgr, "tcp://127.0.0.1:0", handler, &big);
    ASSERT_NE(lsn, nullptr);
    PollThread poller(&mgr);
    int fd = net_tcp_connect(net_port_of(lsn));
    ASSERT_TRUE(net_send_all(fd, "go"));
    std::string got = net_recv_all(fd, 60);
    close(fd);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    poller.stop();
    mg_mgr_free(&mgr);
}

TEST(NetMgr, OutboundConnectAndRefusedConnect) {
    net_test_clock_real();
    uint16_t port = 0;
    int lfd = net_tcp_listen(&port);
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Log ok, refused;
    struct mg_connection* c = mg_connect(&mgr, (std::string("tcp://127.0.0.1:") + std::to_string(port)).c_str(),
        echo_handler, &ok);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->is_client);
    // A port that was free a moment ago and has no listener now.
    uint16_t dead = 0;
    close(net_tcp_listen(&dead));
    // A dead port still gives a connection: the refusal is known only later and then comes as an
    // error and a close. An address without a port, below, fails at once with nullptr.
    ASSERT_NE(mg_connect(&mgr, (std::string("tcp://127.0.0.1:") + std::to_string(dead)).c_str(), echo_handler,
                  &refused),
        nullptr);
    EXPECT_EQ(mg_connect(&mgr, "tcp://127.0.0.1", echo_handler, &refused), nullptr);  // no port
    PollThread poller(&mgr);
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(net_wait_for([&] { return ok.has(MG_EV_CONNECT); }));
    ASSERT_TRUE(net_send_all(fd, "ping"));
    char buf[8] = {};
    ASSERT_EQ(recv(fd, buf, 4, MSG_WAITALL), 4);
    EXPECT_STREQ(buf, "ping");
    close(fd);
    ASSERT_TRUE(net_wait_for([&] { return ok.has(MG_EV_CLOSE) && refused.has(MG_EV_CLOSE); }));
    poller.stop();
    EXPECT_TRUE(refused.has(MG_EV_ERROR));
    EXPECT_FALSE(refused.has(MG_EV_CONNECT));
    EXPECT_NE(refused.error.find("connect"), std::string::npos);
    close(lfd);
    mg_mgr_free(&mgr);
}

struct Mailbox {
    std::mutex lock;
    std::vector<std::string> got;
    int closes = 0;
};

void mailbox_handler(struct mg_connection* c, int ev, void* ev_data) {
    Mailbox* m = static_cast<Mailbox*>(c->fn_data);
    std::lock_guard<std::mutex> g(m->lock);
    if(ev == MG_EV_WAKEUP) {
        struct mg_str* s = static_cast<struct mg_str*>(ev_data);
        m->got.emplace_back(s->buf, s->len);
    } else if(ev == MG_EV_CLOSE) {
        m->closes++;
    }
}

TEST(NetMgr, WakeupsFromManyThreadsReachTheMailboxWhole) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    EXPECT_FALSE(mg_wakeup(&mgr, 1, "x", 1));  // channel not set up
    ASSERT_TRUE(mg_wakeup_init(&mgr));
    Mailbox box;
    struct mg_connection* mb = mg_mailbox_add(&mgr, mailbox_handler, &box);
    ASSERT_NE(mb, nullptr);
    unsigned long id = mb->id;
    // Id 0 addresses no connection, and a message one byte over the limit is refused whole, not
    // cut.
    EXPECT_FALSE(mg_wakeup(&mgr, 0, "x", 1));
    std::string too_big(MG_WAKEUP_MAX + 1, 'x');
    EXPECT_FALSE(mg_wakeup(&mgr, id, too_big.data(), too_big.size()));
    PollThread poller(&mgr);
    const int threads = 4, each = 200;
    std::vector<std::thread> senders;
    for(int t = 0; t < threads; t++) {
        senders.emplace_back([&, t] {
            for(int i = 0; i < each; i++) {
                // The i % 40 dots vary the length: message 45 of thread 2 is '2:45' and 5 dots, 9
                // bytes. A cut or merged message breaks the size check below.
                std::string msg = std::to_string(t) + ":" + std::to_string(i) + std::string((size_t)(i % 40), '.');
                EXPECT_TRUE(mg_wakeup(&mgr, id, msg.data(), msg.size()));
            }
        });
    }
    // The senders are done before the next messages go out, which fixes the places of those in
    // got: the full one at 800 and the empty one at 801.
    for(auto& s : senders) s.join();
    EXPECT_TRUE(mg_wakeup(&mgr, id + 1000, "nobody", 6));  // an unknown id is dropped quietly
    std::string full(MG_WAKEUP_MAX, 'F');
    EXPECT_TRUE(mg_wakeup(&mgr, id, full.data(), full.size()));
    EXPECT_TRUE(mg_wakeup(&mgr, id, nullptr, 0));
    ASSERT_TRUE(net_wait_for([&] {
        std::lock_guard<std::mutex> g(box.lock);
        // 4 * 200 numbered messages and two more make 802; the one to the unknown id is not among
        // them.
        return box.got.size() == threads * each + 2;
    }));
    poller.stop();
    std::unique_lock<std::mutex> g(box.lock);
    std::vector<int> next(threads, 0);
    // The threads interleave freely, so only the order within each sender is checked: next[t] is
    // the number expected from thread t.
    for(size_t k = 0; k < (size_t)(threads * each); k++) {
        const std::string& m = box.got[k];
        int t = std::stoi(m.substr(0, m.find(':')));
        int i = std::stoi(m.substr(m.find(':') + 1));
        EXPECT_EQ(i, next[t]++);  // each sender's messages in order, none cut
        EXPECT_EQ(m.size(), m.find(':') + 1 + std::to_string(i).size() + (size_t)(i % 40));
    }
    EXPECT_EQ(box.got[threads * each], full);
    EXPECT_EQ(box.got[threads * each + 1], "");
    EXPECT_EQ(box.closes, 0);
    // mg_mgr_free raises the close event, and mailbox_handler locks the same mutex, so holding it
    // here would deadlock. A unique_lock can be released early, a lock_guard cannot.
    g.unlock();
    mg_mgr_free(&mgr);
    EXPECT_EQ(box.closes, 1);
}

// Needs no lock, since the test thread does the polling itself. mgr and victim are there for the
// callback that frees another timer.
struct TimerLog {
    struct mg_mgr* mgr;
    std::vector<std::string> fired;
    struct mg_timer* victim = nullptr;
};

TEST(NetMgr, TimersOnVirtualTime) {
    // With a set clock the due times are exact: from 1000, rep is due at 1100, once at 1250, and
    // the 50 ms timer at the first poll because of MG_TIMER_RUN_NOW.
    net_test_clock_set(1000);
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    TimerLog log{&mgr};
    auto rep = [](void* a) { static_cast<TimerLog*>(a)->fired.push_back("rep"); };
    auto once = [](void* a) { static_cast<TimerLog*>(a)->fired.push_back("once"); };
    auto killer = [](void* a) {
        TimerLog* l = static_cast<TimerLog*>(a);
        l->fired.push_back("killer");
        mg_timer_free(&l->mgr->timers, l->victim);
    };
    struct mg_timer* r = mg_timer_add(&mgr, 100, MG_TIMER_REPEAT, rep, &log);
    mg_timer_add(&mgr, 250, MG_TIMER_ONCE, once, &log);
    mg_timer_add(&mgr, 50, MG_TIMER_REPEAT | MG_TIMER_RUN_NOW, [](void* a) {
        static_cast<TimerLog*>(a)->fired.push_back("now");
    }, &log);
    ASSERT_NE(r, nullptr);
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(log.fired, std::vector<std::string>({"now"}));
    log.fired.clear();
    net_test_clock_set(1100);
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(log.fired, std::vector<std::string>({"now", "rep"}));
    log.fired.clear();
    net_test_clock_set(1260);
    mg_mgr_poll(&mgr, 0);
    // Timers run newest first, not by due time: once was due at 1250 and rep at 1200, yet once,
    // added later, comes first.
    EXPECT_EQ(log.fired, std::vector<std::string>({"now", "once", "rep"}));
    log.fired.clear();
    net_test_clock_set(1900);  // a repeating timer that fell behind fires once, then keeps its period
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(log.fired, std::vector<std::string>({"now", "rep"}));
    log.fired.clear();
    // A timer freed by another timer's callback in the same poll does not fire, even when due.
    log.victim = r;
    // Makes rep due at 2000, as is the killer, added at 1900 with 1 ms. Being the newest, the
    // killer runs first and frees rep before its turn.
    r->expire = 1901;
    mg_timer_add(&mgr, 1, MG_TIMER_ONCE, killer, &log);
    net_test_clock_set(2000);
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(log.fired, std::vector<std::string>({"killer", "now"}));
    size_t n = 0;
    for(struct mg_timer* t = mgr.timers; t != nullptr; t = t->next) n++;
    EXPECT_EQ(n, 1u);  // only the 50 ms one is left
    mg_mgr_free(&mgr);
    EXPECT_EQ(mgr.timers, nullptr);
    net_test_clock_real();
}

// The handler first leaves everything in the buffer until it is full, then, once released, takes
// it all. The bytes taken must add up to those sent, so stopping and resuming loses nothing.
TEST(NetMgr, ReceiveBufferStopsAtItsLimitAndResumes) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct Hold {
        std::atomic<size_t> max{0};
        std::atomic<bool> release{false};
        std::atomic<size_t> total{0};
    } hold;
    auto handler = [](struct mg_connection* c, int ev, void* ev_data) {
        Hold* h = static_cast<Hold*>(c->fn_data);
        if(ev != MG_EV_READ && ev != MG_EV_POLL) return;
        if(c->recv.len > h->max) h->max = c->recv.len;
        if(h->release) {
            h->total += c->recv.len;
            mg_iobuf_del(&c->recv, 0, c->recv.len);
        }
    };
    struct mg_connection* lsn = mg_listen(&mgr, "tcp://127.0.0.1:0", handler, &hold);
    PollThread poller(&mgr);
    int fd = net_tcp_connect(net_port_of(lsn));
    const size_t total = MG_MAX_RECV_SIZE + 2 * 1024 * 1024;
    // Sends from a thread of its own because the send can block while the server is not reading;
    // it is joined only after the release.
    std::thread writer([&] { net_send_all(fd, std::string(total, 'z')); });
    ASSERT_TRUE(net_wait_for([&] { return hold.max >= MG_MAX_RECV_SIZE; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(hold.max.load(), MG_MAX_RECV_SIZE);  // it stopped reading at the limit
    hold.release = true;
    writer.join();
    ASSERT_TRUE(net_wait_for([&] { return hold.total == total; }));
    close(fd);
    poller.stop();
    mg_mgr_free(&mgr);
}

}  // namespace

namespace {

// A peer's bytes stay in the receive buffer until the test lets its connection take them.
// Connections from 127.0.0.3 may use the kept share of the receive total.
struct Holder {
    std::mutex lock;
    std::map<std::string, struct mg_connection*> by_peer;
    // most and taken are keyed by 'ip/id', so connections from one address stay apart; released,
    // closed and parked go by the address alone.
    std::map<std::string, size_t> most;
    std::map<std::string, size_t> taken;
    std::set<std::string> released;
    std::set<std::string> closed;
    std::set<std::string> parked;
    std::vector<std::string> errors;
    size_t recv_max = 0;
};

std::string peer_ip(const struct mg_connection* c) {
    char text[64];
    mg_ntoa(&c->rem, text, sizeof(text));
    std::string s = text;
    return s.substr(0, s.find(':'));
}

void hold_handler(struct mg_connection* c, int ev, void* ev_data) {
    Holder* h = static_cast<Holder*>(c->fn_data);
    std::lock_guard<std::mutex> g(h->lock);
    const std::string peer = peer_ip(c) + "/" + std::to_string(c->id);
    if(ev == MG_EV_ACCEPT) {
        c->recv_max = h->recv_max;
        c->is_recv_kept = peer_ip(c) == "127.0.0.3";
    } else if(ev == MG_EV_READ || ev == MG_EV_POLL) {
        if(c->is_listening) return;
        h->by_peer[peer] = c;
        h->most[peer] = std::max(h->most[peer], c->recv.len);
        if(c->is_recv_parked) h->parked.insert(peer_ip(c));
        // Checked on polls as well as reads: a peer released after its buffer filled is emptied
        // even though no new bytes arrive.
        if(h->released.count(peer_ip(c))) {
            h->taken[peer] += c->recv.len;
            mg_iobuf_del(&c->recv, 0, c->recv.len);
        }
    } else if(ev == MG_EV_ERROR) {
        h->errors.push_back(static_cast<const char*>(ev_data));
    } else if(ev == MG_EV_CLOSE && !c->is_listening) {
        h->closed.insert(peer_ip(c));
    }
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for(size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

}  // namespace

// Each connection's receive buffer stops at the limit its owner gives it, and all of them
// together at the total: a peer without a kept place waits once the others' buffers hold the
// total less the kept share, a kept one goes on into that share, and the one that waited goes
// on once a buffer has been given back. The wait is logged once.
TEST(NetMgr, ReceiveBuffersStayWithinTheirOwnLimitAndTheTotal) {
    net_test_clock_real();
    net_test_log_take();
    // Of the 65536 bytes 32768 are the kept share, so connections without a kept place have the
    // other 32768 between them.
    mg_recv_set_total(64 * 1024, 32 * 1024);
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Holder h;
    // Below the 30000 bytes each peer sends, so a peer's data cannot all sit in its buffer.
    h.recv_max = 20000;
    struct mg_connection* lsn = mg_listen(&mgr, "tcp://127.0.0.1:0", hold_handler, &h);
    PollThread poller(&mgr);
    const size_t sent = 30000;
    auto peer = [&](const char* source) {
        int fd = net_tcp_connect(net_port_of(lsn), source);
        EXPECT_GE(fd, 0);
        // Detached and with its own copies, because the send can block until the handler takes
        // bytes, long after this call has returned.
        std::thread([fd, bytes = sent] { net_send_all(fd, std::string(bytes, 'r')); }).detach();
        return fd;
    };
    auto most = [&](const std::string& ip) {
        std::lock_guard<std::mutex> g(h.lock);
        size_t n = 0;
        for(auto& [key, value] : h.most) if(key.rfind(ip + "/", 0) == 0) n = std::max(n, value);
        return n;
    };
    auto taken = [&](const std::string& ip) {
        std::lock_guard<std::mutex> g(h.lock);
        size_t n = 0;
        for(auto& [key, value] : h.taken) if(key.rfind(ip + "/", 0) == 0) n += value;
        return n;
    };
    const int a = peer("127.0.0.2");
    ASSERT_TRUE(net_wait_for([&] { return most("127.0.0.2") == 20000; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(most("127.0.0.2"), 20000u) << "its own limit";
    // The bound leaves 480 bytes for a buffer that has more room than the 20000 bytes in it.
    EXPECT_LE(mg_recv_held(), 20480u);
    const int b = peer("127.0.0.4");
    ASSERT_TRUE(net_wait_for([&] { return most("127.0.0.4") > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // 32768 less the 20480 of the first leaves at most 12288, under this connection's own limit of
    // 20000.
    EXPECT_LE(most("127.0.0.4"), 32u * 1024 - 20480) << "the others' share of the total is full";
    EXPECT_LE(mg_recv_held(), 32u * 1024);
    const int c = peer("127.0.0.3");
    ASSERT_TRUE(net_wait_for([&] { return most("127.0.0.3") == 20000; })) << "a kept one goes on";
    EXPECT_LE(mg_recv_held(), 64u * 1024);
    std::string logged = net_test_log_take();
    EXPECT_EQ(count_of(logged, "refused: the receive buffers hold their total"), 1u) << logged;

    // One that waits reads nothing, yet a peer that goes away takes its buffer with it at once.
    const int d = peer("127.0.0.5");
    ASSERT_TRUE(net_wait_for([&] {
        std::lock_guard<std::mutex> g(h.lock);
        return h.parked.count("127.0.0.5") > 0;
    })) << "it waits for the total";
    // A linger time of 0 makes close send a reset instead of an orderly end.
    const linger reset = {1, 0};
    setsockopt(d, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(d);
    EXPECT_TRUE(net_wait_for([&] {
        std::lock_guard<std::mutex> g(h.lock);
        return h.closed.count("127.0.0.5") > 0;
    })) << "closed while it waited";

    {
        std::lock_guard<std::mutex> g(h.lock);
        h.released.insert("127.0.0.2");
    }
    ASSERT_TRUE(net_wait_for([&] { return taken("127.0.0.2") == sent; }));
    ASSERT_TRUE(net_wait_for([&] { return most("127.0.0.4") == 20000; })) << "the one that waited goes on";
    {
        std::lock_guard<std::mutex> g(h.lock);
        h.released.insert("127.0.0.4");
        h.released.insert("127.0.0.3");
    }
    EXPECT_TRUE(net_wait_for([&] { return taken("127.0.0.4") == sent && taken("127.0.0.3") == sent; }));
    // Three connections are left, each allowed two steps of MG_IO_SIZE.
    EXPECT_TRUE(net_wait_for([] { return mg_recv_held() <= 3 * 2 * MG_IO_SIZE; }))
        << "emptied buffers are given back but for a step or two: " << mg_recv_held();
    for(int fd : {a, b, c}) close(fd);
    EXPECT_TRUE(net_wait_for([] { return mg_recv_held() == 0; })) << "closed, they hold nothing: " << mg_recv_held();
    poller.stop();
    mg_mgr_free(&mgr);
    // Waiting at a limit is not an error, and the reset of the parked peer reported none either.
    EXPECT_TRUE(h.errors.empty());
    mg_recv_set_total(SIZE_MAX, 0);
}

// A receive buffer the heap refuses closes its connection (MG_EV_ERROR "OOM") and is logged at
// most once per interval, the next line with the count of those in between.
TEST(NetMgr, RefusedReceiveBuffersAreLoggedOncePerIntervalWithTheirCount) {
    // The clock stands still unless the test moves it, so the log interval cannot run out by
    // chance.
    net_test_clock_set(1000000);
    net_test_log_take();
    // As at a boot: whatever an earlier case in this program refused is no part of the line.
    mg_recv_set_total(SIZE_MAX, 0);
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Holder h;
    struct mg_connection* lsn = mg_listen(&mgr, "tcp://127.0.0.1:0", hold_handler, &h);
    PollThread poller(&mgr);
    // Small allocations still work, so connections are accepted, but a buffer for the 20000 bytes
    // is refused.
    net_test_heap_refuse_above(8192);
    // Sends one peer at a time and waits for its error, so each peer adds exactly one refusal. The
    // lambda has to return void, because a failing ASSERT_GE leaves it with a plain return.
    auto flood = [&](size_t peers) {
        const size_t before = h.errors.size();
        for(size_t i = 0; i < peers; i++) {
            int fd = net_tcp_connect(net_port_of(lsn), "127.0.0.2");
            ASSERT_GE(fd, 0);
            net_send_all(fd, std::string(20000, 'f'));
            EXPECT_TRUE(net_wait_for([&] {
                std::lock_guard<std::mutex> g(h.lock);
                return h.errors.size() == before + i + 1;
            }));
            close(fd);
        }
    };
    // The first refusal is logged with a count of 0 and the next two are only counted; the one 1
    // ms before the interval ends makes 3, which the line logged at the interval reports.
    flood(3);
    net_test_clock_set(1000000 + MG_REFUSAL_LOG_MS - 1);
    flood(1);
    std::string logged = net_test_log_take();
    EXPECT_EQ(count_of(logged, "refused: out of memory"), 1u) << logged;
    EXPECT_NE(logged.find("refused: out of memory (0 more refused since the last such line)"), std::string::npos) << logged;
    net_test_clock_set(1000000 + MG_REFUSAL_LOG_MS);
    flood(1);
    logged = net_test_log_take();
    EXPECT_NE(logged.find("refused: out of memory (3 more refused since the last such line)"), std::string::npos) << logged;
    net_test_heap_refuse_above(0);
    for(const std::string& e : h.errors) EXPECT_EQ(e, "OOM");
    poller.stop();
    mg_mgr_free(&mgr);
    net_test_clock_real();
}
