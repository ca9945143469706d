/*
 * Checks the library's WebSocket code in both roles, first against Python's websockets package and
 * then with frames built by hand and sent over raw sockets. Server handlers append short entries
 * to a locked log, and tests compare that log and the bytes sent back with exact expectations. The
 * raw tests put the handshake and the frames into one write and read until the server closes, so
 * each case must lead to an end of the connection. Most tests poll on a separate thread and stop
 * it before the manager is freed; the last one polls by hand under the virtual clock.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "net_test_support.h"

namespace {

// Returns the command's whole standard output once it has ended. The text goes through a shell,
// and the tests put the Python scripts in single quotes, so those scripts must not contain a
// single quote themselves.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct WsLog {
    // The handler writes on the poll thread while the test reads, so seen is touched under this
    // lock until the poll thread has been stopped.
    std::mutex lock;
    std::string seen;
};

// Upgrades each request, logs what arrives and echoes messages with the opcode they came with. A
// text message of 5 bytes becomes "msg1:5;", a ping of 2 bytes "ctl9:2;".
void ws_server(struct mg_connection* c, int ev, void* ev_data) {
    WsLog* log = static_cast<WsLog*>(c->fn_data);
    if(ev == MG_EV_HTTP_MSG) {
        // The extra header line is formatted by the call and reaches the client as X-Extra: 7,
        // which the Python client prints.
        mg_ws_upgrade(c, static_cast<struct mg_http_message*>(ev_data), "X-Extra: %d\r\n", 7);
    } else if(ev == MG_EV_WS_OPEN) {
        std::lock_guard<std::mutex> g(log->lock);
        log->seen += "open;";
    } else if(ev == MG_EV_WS_MSG || ev == MG_EV_WS_CTL) {
        struct mg_ws_message* wm = static_cast<struct mg_ws_message*>(ev_data);
        // The low four bits of a frame's first byte are its opcode: 0x81 gives 1 (text), 0x82
        // gives 2 (binary).
        int op = wm->flags & 15;
        {
            std::lock_guard<std::mutex> g(log->lock);
            log->seen += (ev == MG_EV_WS_MSG ? "msg" : "ctl") + std::to_string(op) + ":" +
                std::to_string(wm->data.len) + ";";
        }
        // Only messages are echoed here. Pongs and the answer to a CLOSE come from the library, as
        // the tests below expect them although this handler sends none.
        if(ev == MG_EV_WS_MSG) mg_ws_send(c, wm->data.buf, wm->data.len, op);
    }
}

// Sends a short text, then 256 * 400 = 102400 binary bytes, then a ping, and prints a single line
// with the results and the extra header. Leaving the async with block performs the closing
// handshake. Setting max_size to None lifts the package's own limit on message size.
const char* kClient = R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], max_size=None) as ws:
        out = []
        await ws.send("hello")
        out.append(await ws.recv())
        big = bytes(range(256)) * 400
        await ws.send(big)
        out.append("big ok" if await ws.recv() == big else "big bad")
        pong = await ws.ping(b"pp")
        await asyncio.wait_for(pong, 10)
        out.append("pong")
        print(",".join(out), ws.response_headers.get("X-Extra"))
asyncio.run(main())
)PY";

// Proves the server role against an independent client, covering the upgrade, both message types,
// a ping and the close.
TEST(NetWs, ServerWithPythonClient) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    WsLog log;
    struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", ws_server, &log);
    ASSERT_NE(lsn, nullptr);
    PollThread poller(&mgr);
    std::string url = "ws://127.0.0.1:" + std::to_string(net_port_of(lsn)) + "/ws";
    // Error output is merged in, so a Python traceback appears in the failed comparison.
    std::string out = run("/usr/bin/python3 -c '" + std::string(kClient) + "' " + url + " 2>&1");
    EXPECT_EQ(out, "hello,big ok,pong 7\n");
    // The client may have exited before the poll thread has logged its CLOSE, so that entry is
    // waited for.
    ASSERT_TRUE(net_wait_for([&] {
        std::lock_guard<std::mutex> g(log.lock);
        return log.seen.find("ctl8") != std::string::npos;
    }));
    poller.stop();
    // The lengths are those of "hello", the large message, the ping's "pp" and the two-byte status
    // code of the CLOSE.
    EXPECT_EQ(log.seen, "open;msg1:5;msg2:102400;ctl9:2;ctl8:2;");
    mg_mgr_free(&mgr);
}

// Echoes each message and prints its port as the first line. It ends when its first client has
// gone, or after 60 seconds if none comes, so a failed test does not leave it running.
const char* kServer = R"PY(
import asyncio, sys, websockets
done = None
async def echo(ws, path=None):
    try:
        async for m in ws:
            await ws.send(m)
    except websockets.ConnectionClosed:
        pass
    finally:
        done.set()
async def main():
    global done
    done = asyncio.Event()
    async with websockets.serve(echo, "127.0.0.1", 0) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        try:
            await asyncio.wait_for(done.wait(), 60)
        except asyncio.TimeoutError:
            pass
asyncio.run(main())
)PY";

struct ClientLog {
    std::mutex lock;
    std::string seen;
};

// Sends both messages as soon as the stream opens and logs the echoes as opcode:length. The 70000
// bytes exceed 65535, the most a 16-bit length can hold, so this frame needs the 64-bit form in
// both directions.
void ws_client(struct mg_connection* c, int ev, void* ev_data) {
    ClientLog* log = static_cast<ClientLog*>(c->fn_data);
    std::lock_guard<std::mutex> g(log->lock);
    if(ev == MG_EV_WS_OPEN) {
        log->seen += "open;";
        mg_ws_send(c, "text!", 5, WEBSOCKET_OP_TEXT);
        std::string big(70000, 'q');
        mg_ws_send(c, big.data(), big.size(), WEBSOCKET_OP_BINARY);
    } else if(ev == MG_EV_WS_MSG) {
        struct mg_ws_message* wm = static_cast<struct mg_ws_message*>(ev_data);
        log->seen += std::to_string(wm->flags & 15) + ":" + std::to_string(wm->data.len) + ";";
    }
}

// The client role against an independent server, which must accept the masking and both length
// forms.
TEST(NetWs, ClientWithPythonServer) {
    net_test_clock_real();
    FILE* srv = popen(("/usr/bin/python3 -c '" + std::string(kServer) + "'").c_str(), "r");
    char line[32] = {};
    // Blocks until the server has printed its port, which it does only once it is listening, so
    // the connection below cannot come too early.
    ASSERT_NE(fgets(line, sizeof(line), srv), nullptr);
    int port = atoi(line);
    ASSERT_GT(port, 0);
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    ClientLog log;
    ASSERT_NE(mg_ws_connect(&mgr, ("ws://127.0.0.1:" + std::to_string(port) + "/").c_str(), ws_client, &log, nullptr),
        nullptr);
    PollThread poller(&mgr);
    bool done = net_wait_for([&] {
        std::lock_guard<std::mutex> g(log.lock);
        // Waits for the length, not the exact text: 5 + 4 + 8 = 17 characters. Wrong entries of
        // that length also end the wait, and the comparison at the end then shows them.
        return log.seen.size() >= std::string("open;1:5;2:70000;").size();
    });
    poller.stop();
    // Has to come before pclose, which waits for the server to exit. With the client's socket
    // still open, that would last until the server's own time limit.
    mg_mgr_free(&mgr);
    pclose(srv);  // the peer ends once its client has gone
    EXPECT_TRUE(done);
    EXPECT_EQ(log.seen, "open;1:5;2:70000;");
}

// A whole opening handshake, with the sample key of RFC 6455 section 1.3.
const std::string kHandshake =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The test server's messages are capped at 1000 bytes.
void ws_capped(struct mg_connection* c, int ev, void* ev_data) {
    // The limit belongs to the connection, so each one gets it when it opens, ahead of its first
    // message.
    if(ev == MG_EV_WS_OPEN) c->ws_max = 1000;
    ws_server(c, ev, ev_data);
}

// A client frame: masked with "MASK" unless told otherwise.
std::string frame(unsigned char first, const std::string& payload, bool masked = true) {
    // The caller gives the whole first byte: 0x80 marks the final fragment, 0x40 is a reserved bit
    // and the low four bits are the opcode. So 0x81 is a complete text message, and 0x01 starts
    // one that continues.
    std::string f(1, (char)first);
    unsigned char m = masked ? 0x80 : 0;
    if(payload.size() < 126) {
        f += (char)(m | payload.size());
    } else {
        // The value 126 announces a 16-bit length, high byte first: 1001 is sent as 0x03 0xe9. The
        // 64-bit form is not built, so a payload may have at most 65535 bytes.
        f += (char)(m | 126);
        f += (char)(payload.size() >> 8);
        f += (char)(payload.size() & 0xff);
    }
    if(!masked) return f + payload;
    const char key[4] = {'M', 'A', 'S', 'K'};
    f.append(key, 4);
    // The four key bytes repeat over the payload. For "hi", 0x68 ^ 0x4d gives 0x25 and 0x69 ^ 0x41
    // gives 0x28.
    for(size_t i = 0; i < payload.size(); i++) f += (char)(payload[i] ^ key[i & 3]);
    return f;
}

// Refused cases must end in a CLOSE with the right code and without a message event. Accepted ones
// must deliver the joined message, with a control frame in between reported first.
TEST(NetWs, FramesAreCheckedFragmentsJoinedAndOversizedMessagesRefusedBeforeTheirPayload) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    WsLog log;
    struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", ws_capped, &log);
    PollThread poller(&mgr);
    // Complete CLOSE frames as the server sends them: 0x88, length 2, then the code. 0x03ea is
    // 1002, a protocol error, and 0x03f1 is 1009, a message too big.
    const std::string close_1002("\x88\x02\x03\xea", 4), close_1009("\x88\x02\x03\xf1", 4);
    struct Case {
        const char* name;
        std::string frames;
        std::string seen;  // the handler's events after "open;"
        std::string reply_has;  // frames the server sent back
    };
    // The cap counts the joined message: 600 + 600 bytes are refused although each fragment would
    // fit, while 500 + 500 is exactly 1000 and passes. The announced case keeps 8 bytes, which are
    // the 2-byte start, the 2-byte length and the 4-byte mask.
    const Case cases[] = {
        {"unmasked", frame(0x81, "hi", false), "", close_1002},
        {"reserved opcode", frame(0x83, "hi"), "", close_1002},
        {"reserved bit", frame(0xc1, "hi"), "", close_1002},
        {"continuation first", frame(0x80, "hi"), "", close_1002},
        {"fragmented ping", frame(0x09, "p"), "", close_1002},
        {"fragments joined around a ping", frame(0x01, "hel") + frame(0x89, "p") + frame(0x00, "") + frame(0x80, "lo"),
            "ctl9:1;msg1:5;", std::string("\x81\x05hello", 7)},
        // Only the header: refused on its announced length, the payload never waited for.
        {"announced beyond the cap", frame(0x82, std::string(1001, 'x')).substr(0, 8), "", close_1009},
        {"fragments beyond the cap", frame(0x02, std::string(600, 'x')) + frame(0x80, std::string(600, 'y')), "",
            close_1009},
        {"at the cap", frame(0x02, std::string(500, 'x')) + frame(0x80, std::string(500, 'y')), "msg2:1000;", ""},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard<std::mutex> g(log.lock);
            log.seen.clear();
        }
        int fd = net_tcp_connect(net_port_of(lsn));
        ASSERT_TRUE(net_send_all(fd, kHandshake + k.frames));
        // A refused connection is ended by the server. An accepted one stays open, so the test
        // waits for its events and then closes it; otherwise the read below would run to its time
        // limit.
        if(k.reply_has != close_1002 && k.reply_has != close_1009) {
            ASSERT_TRUE(net_wait_for([&] {
                std::lock_guard<std::mutex> g(log.lock);
                return log.seen == "open;" + k.seen;
            }));
            ASSERT_TRUE(net_send_all(fd, frame(0x88, "\x03\xe8")));
        }
        std::string got = net_recv_all(fd);
        close(fd);
        // Skips the HTTP response head, including the blank line that ends it.
        std::string frames_back = got.substr(got.find("\r\n\r\n") + 4);
        if(!k.reply_has.empty()) {
            EXPECT_NE(frames_back.find(k.reply_has), std::string::npos) << frames_back.size();
        }
        std::lock_guard<std::mutex> g(log.lock);
        if(k.seen.empty()) {
            EXPECT_EQ(log.seen, "open;");  // nothing of a refused frame reached the handler
        } else {
            // The CLOSE sent by the test is reported to the handler too, with its two-byte code.
            EXPECT_EQ(log.seen, "open;" + k.seen + "ctl8:2;");
        }
    }
    poller.stop();
    mg_mgr_free(&mgr);
}

// A request head: the method and protocol given, then the lines of a whole handshake with those
// named in drop left out and the extra lines after them.
std::string handshake_with(const std::vector<std::string>& drop, const std::vector<std::string>& extra,
    const std::string& method = "GET", const std::string& proto = "HTTP/1.1") {
    // To replace a line, name it in drop and give the new one in extra. Names in drop must match
    // these spellings exactly, and the extra lines follow the kept ones.
    const std::vector<std::pair<std::string, std::string>> lines = {{"Host", "127.0.0.1"}, {"Upgrade", "websocket"},
        {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
    std::string head = method + " /ws " + proto + "\r\n";
    for(const auto& line : lines) {
        if(std::find(drop.begin(), drop.end(), line.first) == drop.end()) head += line.first + ": " + line.second + "\r\n";
    }
    for(const std::string& line : extra) head += line + "\r\n";
    return head + "\r\n";
}

// RFC 6455 sections 4.2.1 and 4.4: only a whole handshake is upgraded; another version is told
// the one spoken here (426), anything else missing or wrong is a 400, and neither opens a stream.
TEST(NetWs, OpeningHandshakeIsTakenOnlyWhole) {
    // Each request differs from the whole handshake in the point its label names, and is judged by
    // the status, the response headers and the handler's log.
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    WsLog log;
    struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", ws_server, &log);
    PollThread poller(&mgr);
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const std::vector<std::string> none;
    // The key cases need real decoding: 16 and 17 bytes both take 24 base64 characters, so the
    // length of the text cannot tell them apart. The token cases need whole-word matching without
    // regard to case, as "upgraded" must not pass for "upgrade".
    const Case cases[] = {
        {"4.1 whole", kHandshake, 101},
        {"4.2.1 keyword and token in any case, among others", handshake_with({"Upgrade", "Connection"},
            {"Upgrade: WebSocket", "Connection: keep-alive, upgrade"}), 101},
        {"4.2.1 Connection given twice", handshake_with({"Connection"}, {"Connection: keep-alive", "Connection: Upgrade"}),
            101},
        {"4.2.1 not a GET", handshake_with(none, none, "POST"), 400},
        {"4.2.1 HTTP/1.0", handshake_with(none, none, "GET", "HTTP/1.0"), 400},
        {"4.2.1 no Upgrade", handshake_with({"Upgrade"}, none), 400},
        {"4.2.1 Upgrade to another protocol", handshake_with({"Upgrade"}, {"Upgrade: h2c"}), 400},
        {"4.2.1 no Connection", handshake_with({"Connection"}, none), 400},
        {"4.2.1 Connection without the token", handshake_with({"Connection"}, {"Connection: keep-alive"}), 400},
        {"4.2.1 Connection with a longer token", handshake_with({"Connection"}, {"Connection: upgraded"}), 400},
        {"4.2.1 key of one byte", handshake_with({"Sec-WebSocket-Key"}, {"Sec-WebSocket-Key: AQ=="}), 400},
        {"4.2.1 key of 17 bytes", handshake_with({"Sec-WebSocket-Key"}, {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA="}),
            400},
        {"4.2.1 key not base64", handshake_with({"Sec-WebSocket-Key"}, {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=*"}),
            400},
        {"4.2.1 no key", handshake_with({"Sec-WebSocket-Key"}, none), 400},
        {"4.2.1 no version", handshake_with({"Sec-WebSocket-Version"}, none), 400},
        {"4.4 version 8", handshake_with({"Sec-WebSocket-Version"}, {"Sec-WebSocket-Version: 8"}), 426},
        {"4.4 version 14", handshake_with({"Sec-WebSocket-Version"}, {"Sec-WebSocket-Version: 14"}), 426},
        {"4.4 version abc", handshake_with({"Sec-WebSocket-Version"}, {"Sec-WebSocket-Version: abc"}), 426},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.what);
        {
            std::lock_guard<std::mutex> g(log.lock);
            log.seen.clear();
        }
        int fd = net_tcp_connect(net_port_of(lsn));
        // A client that is upgraded closes at once; one that is refused is closed by the server
        // and its CLOSE never read.
        ASSERT_TRUE(net_send_all(fd, k.request + frame(0x88, "\x03\xe8")));
        std::string got = net_recv_all(fd);
        close(fd);
        // Thirteen characters are "HTTP/1.1 ", three digits and a space, so a longer number could
        // not match.
        EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 " + std::to_string(k.status) + " ") << got;
        // Keeps the line end of the last header, so a search for a full line with \r\n on both
        // sides finds it in any position.
        const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
        if(k.status == 101) {
            // The accept value is derived from the key alone, and each case that is upgraded sends
            // the sample key, so one constant fits them all.
            EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
        } else {
            EXPECT_EQ(head.find("Sec-WebSocket-Accept"), std::string::npos) << head;
        }
        // Compares two truths: the version header must be there for a 426 and absent for any other
        // status.
        EXPECT_EQ(head.find("\r\nSec-WebSocket-Version: 13\r\n") != std::string::npos, k.status == 426) << head;
        std::lock_guard<std::mutex> g(log.lock);
        EXPECT_EQ(log.seen, k.status == 101 ? "open;ctl8:2;" : "") << "a refused request opened a stream";
    }
    poller.stop();
    mg_mgr_free(&mgr);
}

// A server frame as the server sends it, unmasked.
std::string server_frame(unsigned char first, const std::string& payload) {
    return frame(first, payload, false);
}

std::string close_payload(uint16_t code, const std::string& reason = "") {
    // The code goes high byte first, so 1000 becomes 0x03 0xe8. Building the string from a list of
    // characters keeps zero bytes, so code 0 still gives a payload of two bytes.
    return std::string{(char)(code >> 8), (char)(code & 0xff)} + reason;
}

// What the server sends after its 101 for frames of an upgraded client: the close codes of RFC
// 6455 sections 5.5.1 and 7.4 (a payload of one byte, or a code no peer may send, fails the
// connection with 1002; the server never sends 1005, 1006 or 1015 itself), control frames of at
// most 125 bytes (5.5), and text that is UTF-8 (8.1: else 1007, also for a close reason, and
// judged whole, so a sequence may be split between fragments). Each client closes normally after
// its frames: what the server echoes is followed by its answer to that, and a connection the
// server failed (or closed) reads nothing more.
TEST(NetWs, ConformanceOfFramesByRfcSection) {
    net_test_clock_real();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    WsLog log;
    struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", ws_server, &log);
    PollThread poller(&mgr);
    const std::string normal = close_payload(1000);
    // A server that fails a connection sends just the code without a reason, four bytes in all:
    // 0x88 0x02 0x03 0xea.
    const std::string fail_1002 = server_frame(0x88, close_payload(1002));
    const std::string fail_1007 = server_frame(0x88, close_payload(1007));
    struct Case {
        std::string what;
        std::string frames;
        std::string back;  // everything the server sends after its 101
    };
    // A CLOSE is answered with its code only, so the reason "bye" does not come back. An empty
    // CLOSE gets an empty one. The split cases show that text is judged after joining: 0xe2 0x82
    // alone is incomplete, and becomes valid with 0xac from the next fragment.
    std::vector<Case> cases = {
        {"5.5.1 close without a payload", frame(0x88, ""), server_frame(0x88, "")},
        {"5.5.1 close of one byte", frame(0x88, "\x03"), fail_1002},
        {"5.5.1 close with a reason", frame(0x88, close_payload(1000, "bye")), server_frame(0x88, normal)},
        {"5.5 ping of 125 bytes", frame(0x89, std::string(125, 'p')),
            server_frame(0x8a, std::string(125, 'p')) + server_frame(0x88, normal)},
        {"5.5 ping of 126 bytes", frame(0x89, std::string(126, 'p')), fail_1002},
        {"5.6 binary that is not UTF-8", frame(0x82, "\xff\xfe"),
            server_frame(0x82, "\xff\xfe") + server_frame(0x88, normal)},
        {"8.1 two-byte, three-byte and four-byte sequences", frame(0x81, "\xce\xba\xe2\x82\xac\xf0\x9f\x98\x80"),
            server_frame(0x81, "\xce\xba\xe2\x82\xac\xf0\x9f\x98\x80") + server_frame(0x88, normal)},
        {"8.1 a sequence split between fragments", frame(0x01, "a\xe2\x82") + frame(0x80, "\xac"),
            server_frame(0x81, "a\xe2\x82\xac") + server_frame(0x88, normal)},
        {"8.1 a surrogate split between fragments", frame(0x01, "\xed\xa0") + frame(0x80, "\x80"), fail_1007},
        {"8.1 a sequence cut short at the end", frame(0x01, "a") + frame(0x80, "\xe2\x82"), fail_1007},
        {"8.1 close reason not UTF-8", frame(0x88, close_payload(1000, "\xc3\x28")), fail_1007},
        {"8.1 close reason UTF-8", frame(0x88, close_payload(3000, "\xce\xba")),
            server_frame(0x88, close_payload(3000))},
    };
    // Byte sequences that look like UTF-8 but are not allowed. For example, 0xed 0xa0 0x80 would
    // decode to the surrogate U+D800, and 0xf4 0x90 0x80 0x80 to U+110000, one past the highest
    // code point.
    const struct {
        const char* what;
        std::string text;
    } not_utf8[] = {
        {"surrogate", "\xed\xa0\x80"},
        {"overlong slash", "\xc0\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf"},
        {"overlong four bytes", "\xf0\x80\x80\xaf"},
        {"five-byte form", "\xf8\x88\x80\x80\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"lone continuation byte", "a\x80z"},
        {"byte 0xff", "\xff"},
        {"lead byte without its continuation", "\xc3("},
    };
    for(const auto& t : not_utf8) cases.push_back({std::string("8.1 ") + t.what, frame(0x81, t.text), fail_1007});
    // This list and the next sit on both sides of each limit: 999 and 1000, 1014 and 1015, 2999
    // and 3000, 4999 and 5000. The reason "r" is sent along to show that only the code is echoed.
    for(uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4999}) {
        cases.push_back({"7.4 code " + std::to_string(code) + " echoed", frame(0x88, close_payload(code, "r")),
            server_frame(0x88, close_payload(code))});
    }
    for(uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
        cases.push_back({"7.4 code " + std::to_string(code) + " refused", frame(0x88, close_payload(code)),
            fail_1002});
    }
    for(const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int fd = net_tcp_connect(net_port_of(lsn));
        // The final CLOSE makes the server end the connections it did not fail, so the read below
        // ends without running into its time limit.
        ASSERT_TRUE(net_send_all(fd, kHandshake + k.frames + frame(0x88, normal)));
        std::string got = net_recv_all(fd);
        close(fd);
        ASSERT_EQ(got.substr(0, 13), "HTTP/1.1 101 ") << got;
        // Compares everything sent after the head, so a surplus frame fails as well. PrintToString
        // turns the binary bytes into readable escapes for the failure message.
        EXPECT_EQ(testing::PrintToString(got.substr(got.find("\r\n\r\n") + 4)), testing::PrintToString(k.back));
    }
    poller.stop();
    mg_mgr_free(&mgr);
}

// A stream: every poll of the upgraded connection queues a state frame. When told, the server
// ends the stream itself with a CLOSE after the third frame, and keeps feeding it.
struct Stream {
    bool server_closes = false;
    // Counts the calls that queued a state frame, including those made after the CLOSE, so it can
    // exceed what the client receives.
    int frames = 0;
};

void ws_streaming(struct mg_connection* c, int ev, void* ev_data) {
    Stream* s = static_cast<Stream*>(c->fn_data);
    if(ev == MG_EV_HTTP_MSG) mg_ws_upgrade(c, static_cast<struct mg_http_message*>(ev_data), nullptr);
    // Polls also reach connections that are not upgraded, such as the listener, and those must not
    // be sent frames.
    if(ev != MG_EV_POLL || !c->is_websocket) return;
    // The count grows with each pass, so it equals 3 only once and a single CLOSE (0x03e9, code
    // 1001) is queued. The state frame below is still handed over right after it, and the library
    // has to hold it back.
    if(s->server_closes && s->frames == 3) mg_ws_send(c, "\x03\xe9", 2, WEBSOCKET_OP_CLOSE);
    mg_ws_send(c, "state", 5, WEBSOCKET_OP_BINARY);
    s->frames++;
}

// The opcodes of the server's (unmasked) frames, one digit each; a frame not complete yet ends it.
std::string opcodes(const std::string& frames) {
    // Walks the frames by their lengths. "\x82\x05state" followed by "\x88\x02\x03\xe9" gives
    // "28".
    std::string ops;
    size_t at = 0;
    while(frames.size() - at >= 2) {
        // The low seven bits hold the length, or 126 when two more bytes carry it. The streamed
        // frames have 5 bytes, so the 64-bit form does not occur here.
        size_t len = (unsigned char)frames[at + 1] & 0x7f, head = 2;
        if(len == 126) {
            if(frames.size() - at < 4) break;
            len = (size_t)(unsigned char)frames[at + 2] << 8 | (unsigned char)frames[at + 3];
            head = 4;
        }
        // The payload is not all here yet; the caller parses the grown text again on a later pass.
        if(frames.size() - at < head + len) break;
        ops += std::to_string(frames[at] & 0x0f);
        at += head + len;
    }
    return ops;
}

// A busy stream must not keep a closing connection alive. Both sides get a turn at closing first,
// and in both the CLOSE must be the server's last frame, followed by the end of the connection.
TEST(NetWs, NoFrameFollowsTheCloseAndTheServerEndsTheConnectionWhileTheStreamGoesOn) {
    for(bool server_closes : {false, true}) {
        SCOPED_TRACE(server_closes ? "the server closes" : "the client closes");
        // Set before the manager exists, so its timers start from virtual time.
        net_test_clock_set(5000);
        struct mg_mgr mgr;
        mg_mgr_init(&mgr);
        Stream stream;
        stream.server_closes = server_closes;
        struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", ws_streaming, &stream);
        ASSERT_NE(lsn, nullptr);
        // Succeeds before anything is polled, because the system completes connections to a
        // listening socket by itself. The test drives both ends from one thread, so the Stream
        // needs no lock.
        int fd = net_tcp_connect(net_port_of(lsn));
        ASSERT_TRUE(net_send_all(fd, kHandshake));
        std::string got;
        bool closed = false, ended = false;
        // Two seconds of virtual time, ten polls a second; the stream starts at once.
        for(int i = 0; i < 20 && !ended; i++) {
            net_test_clock_set(5000 + 100 * (uint64_t)i);
            mg_mgr_poll(&mgr, 1);
            // Reading must not block, as this same thread has to poll the server again. A result
            // of 0 means that the server has closed; -1 here normally means nothing more has
            // arrived yet.
            char buf[4096];
            ssize_t n;
            while((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, (size_t)n);
            ended = n == 0;
            size_t body = got.find("\r\n\r\n");
            // The frames are looked at only once the response head is complete; the first test
            // also keeps the offset from being computed on a failed search.
            bool close_seen = body != std::string::npos && opcodes(got.substr(body + 4)).find('8') != std::string::npos;
            // The client's CLOSE: on its own after a few frames, or the answer to the server's.
            if(!closed && (server_closes ? close_seen : stream.frames >= 5)) {
                ASSERT_TRUE(net_send_all(fd, frame(0x88, "\x03\xe8")));
                // Keeps the client from sending its CLOSE again on later passes.
                closed = true;
            }
        }
        close(fd);
        mg_mgr_free(&mgr);
        ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
        std::string ops = opcodes(got.substr(got.find("\r\n\r\n") + 4));
        EXPECT_TRUE(ended) << "the connection is still open after " << ops.size() << " frames";
        // A few state frames, then the one CLOSE, last.
        EXPECT_GE(ops.size(), 4u);
        // The first 8 found is also the last character, so there is exactly one CLOSE and nothing
        // after it. A run closed by the server can read "2228".
        EXPECT_EQ(ops.find('8'), ops.size() - 1) << ops;
        EXPECT_EQ(ops.substr(0, ops.size() - 1), std::string(ops.size() - 1, '2')) << ops;
        // The code tells who began: 0x03e9 is the server's own 1001, 0x03e8 the client's 1000 sent
        // back.
        const std::string code = server_closes ? "\x88\x02\x03\xe9" : "\x88\x02\x03\xe8";
        EXPECT_NE(got.find(code), std::string::npos);
    }
}

}  // namespace
