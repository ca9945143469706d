/*
 * Drives the HTTP layer from both ends: the parser on literal text, a listener answering curl and
 * raw sockets, and a client reading replies written by hand. In the socket tests a PollThread runs
 * the handlers while the test thread sends and waits, so the struct behind fn_data is their
 * meeting point and carries a mutex where both touch it during the run. Each of these tests stops
 * the poller first and only then frees the manager, whose connections still point at that struct.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net_test_support.h"

namespace {

// Takes a null buffer as the empty string, since building a std::string from a null pointer is not
// allowed.
std::string S(struct mg_str s) {
    return std::string(s.buf == nullptr ? "" : s.buf, s.len);
}

TEST(NetHttp, ParseRequestsAndResponses) {
    // The token value has blanks on both sides and must come back as '12'; the body has 6 bytes
    // for a Content-Length of 3.
    const char* req = "POST /api/x?k=v%20w&e= HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nX-Api-Token:  12 \r\n\r\nabcdef";
    struct mg_http_message hm;
    int n = mg_http_parse(req, strlen(req), &hm);
    ASSERT_GT(n, 0);
    EXPECT_EQ(S(hm.method), "POST");
    EXPECT_EQ(S(hm.uri), "/api/x");
    EXPECT_EQ(S(hm.query), "k=v%20w&e=");
    EXPECT_EQ(S(hm.proto), "HTTP/1.1");
    EXPECT_EQ(S(hm.body), "abc");  // cut to Content-Length
    EXPECT_EQ(S(hm.head).size(), (size_t)n);
    ASSERT_NE(mg_http_get_header(&hm, "x-api-token"), nullptr);
    EXPECT_EQ(S(*mg_http_get_header(&hm, "x-api-token")), "12");
    EXPECT_EQ(mg_http_get_header(&hm, "Missing"), nullptr);
    char v[8];
    // 'v%20w' decodes to the 3 characters 'v w'. A present but empty value gives 0 and an absent
    // name -1, so a caller can tell the two apart; a buffer of 3 has no room for the terminator
    // and gives -2.
    EXPECT_EQ(mg_http_get_var(&hm.query, "k", v, sizeof(v)), 3);
    EXPECT_STREQ(v, "v w");
    EXPECT_EQ(mg_http_get_var(&hm.query, "e", v, sizeof(v)), 0);
    EXPECT_EQ(mg_http_get_var(&hm.query, "nope", v, sizeof(v)), -1);
    EXPECT_EQ(mg_http_get_var(&hm.query, "k", v, 3), -2);

    const char* resp = "HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n";
    ASSERT_GT(mg_http_parse(resp, strlen(resp), &hm), 0);
    EXPECT_EQ(mg_http_status(&hm), 404);

    // All 25 bytes are given, two whole lines, but the blank line that ends a head is not there: 0
    // asks for more input, while the -1 below is final.
    EXPECT_EQ(mg_http_parse("GET / HTTP/1.1\r\nHost: x\r\n", 25, &hm), 0);  // not complete yet
    // In turn: no URI, a protocol that is not HTTP, a header without a colon, an empty header
    // name, a blank in a name, and a control character in the method.
    const char* bad[] = {"GET\r\n\r\n", "GET / FTP/1\r\n\r\n", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
        "GET / HTTP/1.1\r\n: v\r\n\r\n", "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", "G\x01T / HTTP/1.1\r\n\r\n"};
    for(const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(mg_http_parse(b, strlen(b), &hm), -1);
    }
    std::string many = "GET / HTTP/1.1\r\n";
    // Counting from 0 with <= makes MG_MAX_HTTP_HEADERS + 1 headers, one too many.
    for(int i = 0; i <= MG_MAX_HTTP_HEADERS; i++) many += "H" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    EXPECT_EQ(mg_http_parse(many.data(), many.size(), &hm), -1);
}

struct Seen {
    std::mutex lock;
    std::vector<std::string> events;  // "H <uri> <body so far>" / "M <method> <uri> <body>"
};

// Records both events and answers only the second, when the body is complete. A non-empty status
// in the query picks a bare reply with that code; otherwise the reply is JSON with the query's
// name and the body length.
void server_handler(struct mg_connection* c, int ev, void* ev_data) {
    Seen* seen = static_cast<Seen*>(c->fn_data);
    if(ev == MG_EV_HTTP_HDRS || ev == MG_EV_HTTP_MSG) {
        struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
        std::lock_guard<std::mutex> g(seen->lock);
        if(ev == MG_EV_HTTP_HDRS) {
            seen->events.push_back("H " + S(hm->uri));
            return;
        }
        seen->events.push_back("M " + S(hm->method) + " " + S(hm->uri) + " " + S(hm->body));
        char name[32] = "";
        char status[8] = "";
        if(mg_http_get_var(&hm->query, "status", status, sizeof(status)) > 0) {
            mg_http_reply(c, atoi(status), "", "");
            return;
        }
        mg_http_get_var(&hm->query, "name", name, sizeof(name));
        mg_http_reply(c, 200, "Content-Type: application/json\r\n", "{%m:%m,\"len\":%d}\n", MG_ESC("name"),
            MG_ESC(name), (int)hm->body.len);
    }
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(NetHttp, ServerAnswersCurl) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Seen seen;
    struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", server_handler, &seen);
    ASSERT_NE(lsn, nullptr);
    std::string base = "http://127.0.0.1:" + std::to_string(net_port_of(lsn));
    PollThread poller(&mgr);
    // %22 is a double quote, so the reply has to escape it inside the name; with that backslash
    // and the line end the JSON is 24 bytes long.
    std::string out = run("curl -s -i '" + base + "/a?name=x%22y' '" + base + "/b' 2>&1");
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n"
                       "{\"name\":\"x\\\"y\",\"len\":0}\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"name\":\"\",\"len\":0}"), std::string::npos) << out;
    out = run("printf 0123456789 | curl -s -X PUT --data-binary @- '" + base + "/up'");
    EXPECT_EQ(out, "{\"name\":\"\",\"len\":10}\n");
    poller.stop();
    std::lock_guard<std::mutex> g(seen.lock);
    std::vector<std::string> want = {"H /a", "M GET /a ", "H /b", "M GET /b ", "H /up", "M PUT /up 0123456789"};
    EXPECT_EQ(seen.events, want);
    mg_mgr_free(&mgr);
}

TEST(NetHttp, EveryStatusHasItsReasonPhraseAndAnUnknownOneNeverSaysOk) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Seen seen;
    struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", server_handler, &seen);
    std::string base = "http://127.0.0.1:" + std::to_string(net_port_of(lsn));
    PollThread poller(&mgr);
    // The last three codes get a phrase for their class instead of one of their own, so a 499 is
    // announced as a client error and not as OK.
    const std::pair<int, const char*> cases[] = {{200, "OK"}, {202, "Accepted"}, {408, "Request Timeout"},
        {410, "Gone"}, {414, "URI Too Long"}, {502, "Bad Gateway"}, {504, "Gateway Timeout"},
        {299, "Success"}, {499, "Client Error"}, {599, "Server Error"}};
    for(const auto& [code, phrase] : cases) {
        const std::string line = run("curl -s -i '" + base + "/s?status=" + std::to_string(code) + "' | head -1");
        EXPECT_EQ(line, "HTTP/1.1 " + std::to_string(code) + " " + phrase + "\r\n") << code;
    }
    poller.stop();
    mg_mgr_free(&mgr);
}

TEST(NetHttp, HeadBeforeBodyAndRefusals) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Seen seen;
    struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", server_handler, &seen);
    uint16_t port = net_port_of(lsn);
    PollThread poller(&mgr);
    int fd = net_tcp_connect(port);
    // Two of the four announced bytes: enough for the headers event but not for the message.
    ASSERT_TRUE(net_send_all(fd, "POST /slow HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"));
    ASSERT_TRUE(net_wait_for([&] {
        std::lock_guard<std::mutex> g(seen.lock);
        return !seen.events.empty();
    }));
    {
        std::lock_guard<std::mutex> g(seen.lock);
        EXPECT_EQ(seen.events, std::vector<std::string>({"H /slow"}));  // the body is not complete yet
    }
    // 'cd' completes the body; 'EXTRA' lies past Content-Length and must not end up in it.
    // Shutting down only the sending side afterwards leaves the socket open for the reply.
    ASSERT_TRUE(net_send_all(fd, "cdEXTRA"));
    shutdown(fd, SHUT_WR);
    std::string reply = net_recv_all(fd);
    close(fd);
    EXPECT_NE(reply.find("\"len\":4"), std::string::npos) << reply;
    {
        std::lock_guard<std::mutex> g(seen.lock);
        ASSERT_GE(seen.events.size(), 2u);
        EXPECT_EQ(seen.events[1], "M POST /slow abcd");
    }
    struct Case {
        std::string request;
        const char* status;
    };
    // The head alone is enough for a refusal: a length too large is 413, one that is not a number
    // 400, and chunked encoding 501. The fourth request never ends its head; its size alone passes
    // the limit and earns the 400.
    const Case cases[] = {
        {"POST /big HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 "},
        {"POST /big HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 "},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
        {"GET / HTTP/1.1\r\nX: " + std::string(MG_MAX_HTTP_HEAD, 'a'), "HTTP/1.1 400 "},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 "},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.request.substr(0, 60));
        int s = net_tcp_connect(port);
        ASSERT_TRUE(net_send_all(s, k.request));
        std::string r = net_recv_all(s);  // the server closes after its answer
        close(s);
        EXPECT_EQ(r.rfind(k.status, 0), 0u) << r.substr(0, 80);
        // The same JSON error body as the firmware's own API replies.
        EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos) << r;
        EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4).rfind("{\"error\":\"", 0), 0u) << r;
    }
    poller.stop();
    mg_mgr_free(&mgr);
}

// Takes every body over in its head and counts it as it comes; answers with the count once all of
// it is in.
struct Stream {
    size_t expected = 0, received = 0;
};

// Clearing pfn takes the connection away from the HTTP parser. The headers event then falls
// through to count body bytes that came with the head, and later reads add theirs. A read event
// before the takeover is skipped by the pfn test, as the buffer still holds the head.
void stream_handler(struct mg_connection* c, int ev, void* ev_data) {
    Stream* s = static_cast<Stream*>(c->fn_data);
    if(ev == MG_EV_HTTP_HDRS) {
        struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
        s->expected = (size_t)atol(S(*mg_http_get_header(hm, "Content-Length")).c_str());
        s->received = 0;
        // With the head gone, recv holds body bytes only, which the count relies on.
        mg_iobuf_del(&c->recv, 0, hm->head.len);
        c->pfn = nullptr;
    }
    if((ev == MG_EV_HTTP_HDRS || ev == MG_EV_READ) && c->pfn == nullptr && !c->is_draining) {
        s->received += c->recv.len;
        // Dropping the counted bytes keeps the buffer from filling, so the body may be larger than
        // the receive limit.
        c->recv.len = 0;
        if(s->received >= s->expected) {
            mg_http_reply(c, 200, "", "%lu\n", (unsigned long)s->received);
            c->is_draining = 1;
        }
    }
}

TEST(NetHttp, AHandlerTakesABodyLargerThanTheBufferOver) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Stream stream;
    struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", stream_handler, &stream);
    std::string url = "http://127.0.0.1:" + std::to_string(net_port_of(lsn)) + "/big";
    PollThread poller(&mgr);
    const size_t size = MG_MAX_RECV_SIZE + 2 * 1024 * 1024;
    // An empty 'Expect:' makes curl leave that header out, so it sends the body without waiting
    // for a 100 reply.
    std::string out = run("head -c " + std::to_string(size) + " /dev/zero | curl -s -H 'Expect:' --data-binary @- '" +
                          url + "'");
    poller.stop();
    EXPECT_EQ(out, std::to_string(size) + "\n");
    mg_mgr_free(&mgr);
}

// Answers "/later" only when the test says so (a reply from a wake-up, as a service's answer),
// every other request at once with a body of "size" bytes from its query.
struct Pipeline {
    std::mutex lock;
    std::vector<std::string> handed;  // the URIs of MG_EV_HTTP_MSG in turn
    unsigned long held = 0;  // the connection whose "/later" waits
    size_t max_send = 0, max_recv = 0;  // the most the server's connection has held
};

// Runs under the lock throughout because the test thread reads the same fields. The sizes are
// sampled at poll events of accepted connections, so the listener does not count.
void pipeline_handler(struct mg_connection* c, int ev, void* ev_data) {
    Pipeline* p = static_cast<Pipeline*>(c->fn_data);
    std::lock_guard<std::mutex> g(p->lock);
    if(ev == MG_EV_POLL && c->is_accepted) {
        p->max_send = std::max(p->max_send, c->send.len);
        p->max_recv = std::max(p->max_recv, c->recv.len);
    }
    if(ev != MG_EV_HTTP_MSG) return;
    struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
    p->handed.push_back(S(hm->uri));
    if(S(hm->uri) == "/later") {
        // The id is kept, not the pointer: the test looks the connection up again in the list, and
        // an id that is gone simply matches nothing.
        p->held = c->id;
        return;
    }
    char size[16] = "0";
    mg_http_get_var(&hm->query, "size", size, sizeof(size));
    mg_http_reply(c, 200, "", "%s", std::string((size_t)atoi(size), 'x').c_str());
}

TEST(NetHttp, PipelinedRequestsWaitForTheReplyBefore) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    Pipeline p;
    struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", pipeline_handler, &p);
    uint16_t port = net_port_of(lsn);
    PollThread poller(&mgr);
    // A reply given later keeps the next request waiting, so the replies come in turn.
    int fd = net_tcp_connect(port);
    ASSERT_TRUE(net_send_all(fd, "GET /later HTTP/1.1\r\n\r\nGET /now?size=3 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(net_wait_for([&] {
        std::lock_guard<std::mutex> g(p.lock);
        return p.held != 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> g(p.lock);
        EXPECT_EQ(p.handed, std::vector<std::string>({"/later"}));
    }
    poller.run([&] {
        for(struct mg_connection* c = mgr.conns; c != nullptr; c = c->next) {
            if(c->id == p.held) mg_http_reply(c, 202, "", "late");
        }
    });
    shutdown(fd, SHUT_WR);
    std::string replies = net_recv_all(fd, 5);
    close(fd);
    EXPECT_EQ(replies.find("HTTP/1.1 202 "), 0u) << replies;
    EXPECT_NE(replies.find("lateHTTP/1.1 200 OK\r\n"), std::string::npos) << replies;
    // A peer that sends many requests and reads no reply holds one reply and one read's worth of
    // requests, however many it sent; reading, it gets every reply in turn.
    int greedy = net_tcp_connect(port);
    std::string burst;
    // At 33 bytes each the requests are only 13200 bytes, but their replies come to about 40 MB,
    // more than can be sent while nobody reads.
    for(int i = 0; i < 400; i++) burst += "GET /big?size=100000 HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(net_send_all(greedy, burst));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard<std::mutex> g(p.lock);
        // Sending stalls, so the requests behind it wait and are not handed over. Below 200000
        // bytes of output there is room for one reply with its head, but not for two.
        EXPECT_LT(p.handed.size(), 200u);
        EXPECT_LT(p.max_send, 2u * 100000u);
        EXPECT_LT(p.max_recv, 64u * 1024u);
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x');
    // Bounds each recv, so missing replies end the loop and fail the size check instead of
    // hanging.
    struct timeval bound = {10, 0};
    setsockopt(greedy, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    std::string all;
    char chunk[65536];
    // Counts bytes instead of waiting for the end, since the server keeps the connection open: 400
    // replies of 100043 bytes, 43 of them the head.
    while(all.size() < 400 * reply.size()) {
        ssize_t n = recv(greedy, chunk, sizeof(chunk), 0);
        if(n <= 0) break;
        all.append(chunk, (size_t)n);
    }
    close(greedy);
    EXPECT_EQ(all.size(), 400 * reply.size());
    EXPECT_EQ(all.substr(0, reply.size()), reply);
    poller.stop();
    mg_mgr_free(&mgr);
}

struct ClientLog {
    std::mutex lock;
    int status = 0;
    std::string body;
    bool closed = false;
    int messages = 0;
    std::string error;
    bool error_before_close = false;
};

// Sends the request once connected and closes by draining after the message. The closed flag comes
// with the last event, so the test waits for it and then finds the other fields final.
void client_handler(struct mg_connection* c, int ev, void* ev_data) {
    ClientLog* log = static_cast<ClientLog*>(c->fn_data);
    std::lock_guard<std::mutex> g(log->lock);
    if(ev == MG_EV_CONNECT) {
        mg_printf(c, "GET /f HTTP/1.0\r\nHost: %s\r\n\r\n", "127.0.0.1");
    } else if(ev == MG_EV_HTTP_MSG) {
        struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
        log->status = mg_http_status(hm);
        log->body = S(hm->body);
        log->messages++;
        c->is_draining = 1;
    } else if(ev == MG_EV_ERROR) {
        log->error = static_cast<const char*>(ev_data);
        log->error_before_close = !log->closed;
    } else if(ev == MG_EV_CLOSE) {
        log->closed = true;
    }
}

/* A response ends where its length says, or at the peer's orderly close; a reset cuts it, and the
 * handler hears the failure (with the system's words) instead of a message. */
TEST(NetHttp, ClientReadsResponsesWithAndWithoutLength) {
    net_test_clock_real();
    struct Case {
        std::string response;
        bool reset;
        int status;
        std::string body;
    };
    // Without a length the close ends the body, so a reset there must not pass for a complete
    // reply; with a length of 100 the 14 bytes before the reset are too few anyway.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloIGNORED", false, 200, "hello"},
        {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end", false, 200, "until the end"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, 404, ""},
        {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\ncut by a reset", true, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut by a reset", true, 0, ""},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.response + (k.reset ? " (reset)" : ""));
        uint16_t port = 0;
        int lfd = net_tcp_listen(&port);
        struct mg_mgr mgr;
        mg_mgr_init(&mgr);
        ClientLog log;
        ASSERT_NE(mg_http_connect(&mgr, ("http://127.0.0.1:" + std::to_string(port)).c_str(), client_handler, &log),
            nullptr);
        PollThread poller(&mgr);
        int fd = accept(lfd, nullptr, nullptr);
        char req[256] = {};
        ssize_t got = recv(fd, req, sizeof(req) - 1, 0);
        EXPECT_GT(got, 0);
        EXPECT_EQ(std::string(req).rfind("GET /f HTTP/1.0\r\n", 0), 0u);
        // Split the response so the client sees its head before its body.
        size_t cut = k.response.find("\r\n\r\n") + 2;
        // The first piece stops in the middle of the CR LF CR LF, after the last header line; the
        // blank line arrives with the body.
        net_send_all(fd, k.response.substr(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        net_send_all(fd, k.response.substr(cut));
        // Lets the client read the bytes first, so the reset hits a response that has already
        // begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if(k.reset) {
            net_tcp_reset(fd);
        } else {
            close(fd);
        }
        ASSERT_TRUE(net_wait_for([&] {
            std::lock_guard<std::mutex> g(log.lock);
            return log.closed;
        }));
        poller.stop();
        EXPECT_EQ(log.status, k.status);
        EXPECT_EQ(log.body, k.body);
        EXPECT_EQ(log.messages, k.reset ? 0 : 1);
        EXPECT_EQ(log.error, k.reset ? "recv: Connection reset by peer" : "");
        EXPECT_EQ(log.error_before_close, k.reset);
        mg_mgr_free(&mgr);
        close(lfd);
    }
}

}  // namespace
