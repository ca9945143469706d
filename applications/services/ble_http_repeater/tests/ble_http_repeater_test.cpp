/* The repeater between a fake Bluetooth LE side (the test stands for "BleSrv": it makes the phone's
 * writes and delivers transmit-dones) and a real TCP server on 127.0.0.1, on virtual time so the
 * 4000 ms transmit-done time-out runs at once. Waits for what the real sockets do are bounded in
 * real time instead, since virtual time does not wait for the host's sockets. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ble_http_repeater_i.h>
#include <lwip_port.h>
#include <mongoose.h>
#include <network.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

/* A server that takes one connection at a time, reads one request head, answers it and closes,
 * as the web server does for the phone. */
class TestServer {
public:
    explicit TestServer(std::string response)
        : response_(std::move(response)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 8) != 0) abort();
        socklen_t length = sizeof(address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TestServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const {
        return port_;
    }
    int accepted() const {
        return accepted_;
    }
    /* Connections the repeater closed before sending a request. */
    int closed_by_peer() const {
        return closed_by_peer_;
    }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<std::string> peers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return peers_;
    }

private:
    bool wait_readable(int fd) {
        pollfd p = {fd, POLLIN, 0};
        while(!stop_) {
            if(poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    void run() {
        while(wait_readable(fd_)) {
            sockaddr_in peer = {};
            socklen_t length = sizeof(peer);
            int c = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &length);
            if(c < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                char text[INET_ADDRSTRLEN];
                peers_.push_back(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)));
            }
            accepted_++;
            serve(c);
            close(c);
        }
    }
    void serve(int c) {
        std::string request;
        while(request.find("\r\n\r\n") == std::string::npos) {
            if(!wait_readable(c)) return;
            char buf[512];
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if(n <= 0) {
                if(request.empty()) closed_by_peer_++;
                return;
            }
            request.append(buf, (size_t)n);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
    }

    std::string response_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_by_peer_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> peers_;
};

/* The Bluetooth LE side: records the notifications, and delivers each "Uart Tx" value after
 * ack_ms from the timer task (never, with a negative delay). */
struct FakeBle {
    int ack_ms = 10;
    bool bonded = true;
    uint32_t central = 1;
    void (*status)(const void*, void*) = nullptr;
    void* status_context = nullptr;
    std::vector<std::string> chunks;
    std::vector<uint32_t> tick_of_chunk;
    std::vector<uint32_t> counts;
    std::vector<uint32_t> tick_of_count;
    /* A chunk sent while the previous one was not yet delivered. */
    int overlaps = 0;
    int outstanding = 0;
    BleCharacteristicUpdateCallback rx = nullptr;
    void* rx_context = nullptr;
    BleCharacteristicTxDoneCallback tx_done = nullptr;
    void* tx_done_context = nullptr;
    BleCharacteristicUpdateCallback cnt = nullptr;
    void* cnt_context = nullptr;
    TizoTimer* ack_timer = nullptr;

    static FakeBle* of(void* ble) {
        return static_cast<FakeBle*>(ble);
    }
    static void deliver(void* context) {
        FakeBle* fake = of(context);
        fake->outstanding--;
        if(fake->tx_done != nullptr) fake->tx_done(fake->tx_done_context);
    }
    BleHttpRepeaterLinks links(uint16_t (*port)(void)) {
        BleHttpRepeaterLinks l = {};
        l.ble = this;
        l.tx_data = [](void* ble, const uint8_t* data, size_t size) {
            FakeBle* fake = of(ble);
            if(fake->outstanding > 0) fake->overlaps++;
            fake->outstanding++;
            fake->chunks.emplace_back(reinterpret_cast<const char*>(data), size);
            fake->tick_of_chunk.push_back(tizo_get_tick());
            if(fake->ack_ms >= 0) tizo_timer_start(fake->ack_timer, tizo_ms_to_ticks((uint32_t)fake->ack_ms));
            return true;
        };
        l.set_rx_callback = [](void* ble, BleCharacteristicUpdateCallback callback, void* context) {
            of(ble)->rx = callback;
            of(ble)->rx_context = context;
        };
        l.set_tx_done_callback = [](void* ble, BleCharacteristicTxDoneCallback callback, void* context) {
            of(ble)->tx_done = callback;
            of(ble)->tx_done_context = context;
        };
        l.set_session_callback = [](void* ble, BleCharacteristicUpdateCallback callback, void* context) {
            of(ble)->cnt = callback;
            of(ble)->cnt_context = context;
        };
        l.session_set_value = [](void* ble, uint32_t value) {
            of(ble)->counts.push_back(value);
            of(ble)->tick_of_count.push_back(tizo_get_tick());
        };
        l.is_remote_bonded = [](void* ble) { return of(ble)->bonded; };
        l.central = [](void* ble) { return of(ble)->central; };
        l.subscribe_status = [](void* ble, void (*callback)(const void*, void*), void* context) -> void* {
            of(ble)->status = callback;
            of(ble)->status_context = context;
            return ble;
        };
        l.unsubscribe_status = [](void* ble, void*) { of(ble)->status = nullptr; };
        l.server_port = port;
        return l;
    }
    void phone_writes(const std::string& bytes) {
        ASSERT_NE(rx, nullptr);
        rx(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), rx_context);
    }
    /* The radio reports the link: another central (or none) and its bond. */
    void link_is(uint32_t new_central, bool new_bonded) {
        central = new_central;
        bonded = new_bonded;
        if(status != nullptr) status(nullptr, status_context);
    }
    void phone_writes_cnt(const std::string& bytes) {
        ASSERT_NE(cnt, nullptr);
        cnt(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), cnt_context);
    }
    std::string joined() const {
        std::string all;
        for(const std::string& chunk : chunks) all += chunk;
        return all;
    }
};

TestServer* g_server = nullptr;
uint16_t server_port() {
    return g_server != nullptr ? g_server->port() : 0;
}

/* Lets the other tasks and the host's sockets work until condition holds (false after 10 s of
 * real time). Each round lets 1 ms of virtual time pass. */
bool wait_for(const std::function<bool()>& condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while(!condition()) {
        if(std::chrono::steady_clock::now() > end) return false;
        tizo_delay_ms(1);
    }
    return true;
}

/* A response of exactly size bytes, its body a pattern that shows a lost or reordered chunk. */
std::string response_of(size_t size) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 000\r\n\r\n";
    std::string body;
    for(size_t i = 0; body.size() + head.size() < size; i++) body.push_back((char)('a' + (i * 7) % 26));
    std::string length = std::to_string(body.size());
    head.replace(head.find("000"), 3, std::string(3 - length.size(), '0') + length);
    return head + body;
}

const std::string kRequest = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::string le32(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

/* A fresh runtime with the network up, the repeater started against fake and server; body runs,
 * then the repeater is stopped. */
TizoTestResult run_repeater(FakeBle& fake, TestServer* server, const std::function<void()>& body) {
    g_server = server;
    TizoTestOptions options;
    options.log_level = TizoLogLevelDebug;
    options.timeout_ms = 60000;
    return tizo_test_run([&] {
        lwip_host_stack_reset();
        mg_log_level = MG_LL_NONE;
        network_on_system_start();
        ble_http_repeater_init();
        fake.ack_timer = tizo_timer_alloc(FakeBle::deliver, TizoTimerTypeOnce, &fake);
        /* From here the repeater's start and stop must leave the heap as they found it. */
        tizo_test_heap_mark();
        BleHttpRepeaterLinks links = fake.links(server_port);
        ble_http_repeater_start_with(&links);
        body();
        ble_http_repeater_stop();
        tizo_timer_stop(fake.ack_timer);
        tizo_timer_free(fake.ack_timer);
    }, options);
}

/* One exchange: the connection is up, the phone writes the request in two parts, and the
 * response is relayed until "Uart Cnt" reports the end. */
void exchange(FakeBle& fake, TestServer& server, int connection) {
    ASSERT_TRUE(wait_for([&] { return server.accepted() >= connection; }));
    size_t counts = fake.counts.size();
    fake.phone_writes(kRequest.substr(0, 20));
    fake.phone_writes(kRequest.substr(20));
    ASSERT_TRUE(wait_for([&] { return fake.counts.size() > counts; }));
}

TEST(BleHttpRepeater, RelaysEachResponseInDeliveredChunksAndCountsTheExchanges) {
    FakeBle fake;
    std::string response = response_of(600);
    TestServer server(response);
    TizoTestResult r = run_repeater(fake, &server, [&] {
        exchange(fake, server, 1);
        std::vector<size_t> sizes;
        for(const std::string& chunk : fake.chunks) sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, (std::vector<size_t>{237, 237, 126}));
        EXPECT_EQ(fake.joined(), response);
        EXPECT_EQ(fake.overlaps, 0);
        for(size_t i = 1; i < fake.tick_of_chunk.size(); i++) {
            EXPECT_GE(fake.tick_of_chunk[i] - fake.tick_of_chunk[i - 1], 10u) << "chunk " << i << " before its predecessor was delivered";
        }
        exchange(fake, server, 2);
        exchange(fake, server, 3);
        EXPECT_EQ(fake.counts, (std::vector<uint32_t>{1, 2, 3}));
        EXPECT_EQ(fake.joined(), response + response + response);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(server.requests(), (std::vector<std::string>{kRequest, kRequest, kRequest}));
    for(const std::string& peer : server.peers()) EXPECT_EQ(peer, BLE_HTTP_REPEATER_SOURCE_ADDRESS);
    EXPECT_NE(r.log.find("Start ble repeater"), std::string::npos);
    EXPECT_NE(r.log.find("Connected"), std::string::npos);
    EXPECT_NE(r.log.find("Stop ble repeater"), std::string::npos);
    EXPECT_NE(r.log.find("Ble repeater stopped"), std::string::npos);
}

struct AckCase {
    const char* name;
    int ack_ms;
    size_t chunks;
    std::vector<uint32_t> counts;
};

void PrintTo(const AckCase& c, std::ostream* out) {
    *out << c.name;
}

class BleHttpRepeaterAck : public testing::TestWithParam<AckCase> {};

TEST_P(BleHttpRepeaterAck, AnUndeliveredChunkResetsTheSessionAfter4000Ms) {
    const AckCase& c = GetParam();
    FakeBle fake;
    fake.ack_ms = c.ack_ms;
    TestServer server(response_of(600));
    TizoTestResult r = run_repeater(fake, &server, [&] {
        exchange(fake, server, 1);
        EXPECT_EQ(fake.chunks.size(), c.chunks);
        EXPECT_EQ(fake.counts, c.counts);
        if(c.counts == std::vector<uint32_t>{0}) {
            EXPECT_GE(fake.tick_of_count[0] - fake.tick_of_chunk[0], BLE_HTTP_REPEATER_TX_DONE_TIMEOUT_MS);
            EXPECT_NE(tizo_test_log_so_far().find("Session reset"), std::string::npos);
            /* The chunk given up on is delivered after all: that must not count for the next one. */
            FakeBle::deliver(&fake);
        }
        /* The next exchange starts counting again from where the session stands. */
        fake.ack_ms = 10;
        exchange(fake, server, 2);
        EXPECT_EQ(fake.counts.back(), c.counts.back() + 1);
        EXPECT_EQ(fake.chunks.size(), c.chunks + 3);
        EXPECT_EQ(fake.overlaps, 0);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

INSTANTIATE_TEST_SUITE_P(Delivery, BleHttpRepeaterAck,
    testing::Values(AckCase{"Prompt", 10, 3, {1}}, AckCase{"JustInTime", 3900, 3, {1}}, AckCase{"Never", -1, 1, {0}}),
    [](const testing::TestParamInfo<AckCase>& info) { return std::string(info.param.name); });

struct CntCase {
    const char* name;
    std::string value;
    const char* warning;
    bool resets;
};

void PrintTo(const CntCase& c, std::ostream* out) {
    *out << c.name;
}

class BleHttpRepeaterCnt : public testing::TestWithParam<CntCase> {};

TEST_P(BleHttpRepeaterCnt, PhoneWritingUartCnt) {
    const CntCase& c = GetParam();
    FakeBle fake;
    TestServer server(response_of(300));
    TizoTestResult r = run_repeater(fake, &server, [&] {
        exchange(fake, server, 1);
        ASSERT_TRUE(wait_for([&] { return server.accepted() >= 2; }));
        fake.phone_writes_cnt(c.value);
        if(c.resets) {
            /* The idle connection is closed and the reset reported. */
            ASSERT_TRUE(wait_for([&] { return fake.counts.size() == 2; }));
            EXPECT_EQ(fake.counts.back(), 0u);
            EXPECT_TRUE(wait_for([&] { return server.closed_by_peer() == 1; }));
            exchange(fake, server, 3);
            EXPECT_EQ(fake.counts, (std::vector<uint32_t>{1, 0, 1}));
        } else {
            exchange(fake, server, 2);
            EXPECT_EQ(fake.counts, (std::vector<uint32_t>{1, 2}));
            EXPECT_EQ(server.closed_by_peer(), 0);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find(c.warning), std::string::npos) << r.log;
}

INSTANTIATE_TEST_SUITE_P(Values, BleHttpRepeaterCnt,
    testing::Values(CntCase{"Zero", le32(0), "Session reset", true}, CntCase{"One", le32(1), "Session not 0, ignore", false},
        CntCase{"ThreeBytes", std::string(3, '\0'), "Wrong session data size", false},
        CntCase{"EightBytes", std::string(8, '\0'), "Wrong session data size", false}),
    [](const testing::TestParamInfo<CntCase>& info) { return std::string(info.param.name); });

TEST(BleHttpRepeater, TakesNothingFromACentralThatIsNotBonded) {
    FakeBle fake;
    fake.bonded = false;
    TestServer server(response_of(300));
    TizoTestResult r = run_repeater(fake, &server, [&] {
        ASSERT_TRUE(wait_for([&] { return server.accepted() >= 1; }));
        fake.phone_writes(kRequest);
        fake.phone_writes_cnt(le32(0));
        /* Neither the request nor the reset reaches the connection. */
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while(std::chrono::steady_clock::now() < end) tizo_delay_ms(1);
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(server.closed_by_peer(), 0);
        EXPECT_TRUE(fake.counts.empty());
        fake.bonded = true;
        exchange(fake, server, 1);
        EXPECT_EQ(fake.counts, (std::vector<uint32_t>{1}));
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_NE(r.log.find("Central not bonded, request refused"), std::string::npos);
    EXPECT_NE(r.log.find("Central not bonded, session write refused"), std::string::npos);
    EXPECT_EQ(r.log.find("Session reset"), std::string::npos);
}

TEST(BleHttpRepeater, StopWhileRelayingEndsOnceTheRelayStepReturns) {
    FakeBle fake;
    fake.ack_ms = -1;
    TestServer server(response_of(600));
    TizoTestResult r = run_repeater(fake, &server, [&] {
        ASSERT_TRUE(wait_for([&] { return server.accepted() >= 1; }));
        fake.phone_writes(kRequest);
        ASSERT_TRUE(wait_for([&] { return fake.chunks.size() == 1; }));
        uint32_t start = tizo_get_tick();
        ble_http_repeater_stop();
        uint32_t took = tizo_get_tick() - start;
        EXPECT_GE(took + (start - fake.tick_of_chunk[0]), BLE_HTTP_REPEATER_TX_DONE_TIMEOUT_MS);
        EXPECT_LT(took, BLE_HTTP_REPEATER_TX_DONE_TIMEOUT_MS + (uint32_t)BLE_HTTP_REPEATER_POLL_MS);
        EXPECT_NE(tizo_test_log_so_far().find("Ble repeater stopped"), std::string::npos);
        /* Closing on the way out reports nothing, and the phone's callbacks are gone. */
        EXPECT_TRUE(fake.counts.empty());
        EXPECT_EQ(fake.rx, nullptr);
        EXPECT_EQ(fake.tx_done, nullptr);
        EXPECT_EQ(fake.cnt, nullptr);
        EXPECT_EQ(fake.chunks.size(), 1u);

        /* A new start counts from 1 again on a new connection. */
        fake.ack_ms = 10;
        BleHttpRepeaterLinks links = fake.links(server_port);
        ble_http_repeater_start_with(&links);
        exchange(fake, server, 2);
        EXPECT_EQ(fake.counts, (std::vector<uint32_t>{1}));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(BleHttpRepeater, WithoutAServerPhoneWritesAreDroppedAndDialsWaitAPoll) {
    FakeBle fake;
    /* A port nobody listens on: take a free one and let it go. */
    uint16_t closed_port;
    {
        TestServer gone(std::string{});
        closed_port = gone.port();
    }
    static uint16_t s_port;
    s_port = closed_port;
    g_server = nullptr;
    TizoTestOptions options;
    options.log_level = TizoLogLevelDebug;
    TizoTestResult r = tizo_test_run([&] {
        lwip_host_stack_reset();
        mg_log_level = MG_LL_NONE;
        network_on_system_start();
        ble_http_repeater_init();
        fake.ack_timer = tizo_timer_alloc(FakeBle::deliver, TizoTimerTypeOnce, &fake);
        tizo_test_heap_mark();
        BleHttpRepeaterLinks links = fake.links([] { return s_port; });
        uint32_t start = tizo_get_tick();
        ble_http_repeater_start_with(&links);
        /* Each refused attempt publishes the number again, once a poll at most. */
        ASSERT_TRUE(wait_for([&] { return fake.counts.size() >= 3; }));
        EXPECT_GE(tizo_get_tick() - start, 2u * BLE_HTTP_REPEATER_POLL_MS);
        for(uint32_t count : fake.counts) EXPECT_EQ(count, 0u);
        uint32_t before = tizo_get_tick();
        fake.phone_writes(kRequest);
        EXPECT_GE(tizo_get_tick() - before, BLE_HTTP_REPEATER_RX_WAIT_MS);
        EXPECT_NE(tizo_test_log_so_far().find("Connection not ready, phone write dropped"), std::string::npos);
        ble_http_repeater_stop();
        tizo_timer_free(fake.ack_timer);
    }, options);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_TRUE(fake.chunks.empty());
}

struct LinkCase {
    const char* name;
    uint32_t central; /* the link after the change: 0 no central, 1 the same, 2 another */
    bool bonded;
};

void PrintTo(const LinkCase& c, std::ostream* out) {
    *out << c.name;
}

class BleHttpRepeaterLink : public testing::TestWithParam<LinkCase> {};

TEST_P(BleHttpRepeaterLink, ALinkChangeMidRelayDropsTheRestOfTheReplyAtOnce) {
    const LinkCase& c = GetParam();
    FakeBle fake;
    fake.ack_ms = -1;
    const std::string response = response_of(900);
    TestServer server(response);
    TizoTestResult r = run_repeater(fake, &server, [&] {
        ASSERT_TRUE(wait_for([&] { return server.accepted() >= 1; }));
        fake.phone_writes(kRequest);
        ASSERT_TRUE(wait_for([&] { return fake.chunks.size() == 1; }));
        const uint32_t changed_at = tizo_get_tick();
        fake.link_is(c.central, c.bonded);
        /* The session restarts and the connection closes without waiting out the delivery. */
        ASSERT_TRUE(wait_for([&] { return fake.counts.size() == 1; }));
        EXPECT_EQ(fake.counts[0], 0u);
        EXPECT_LT(fake.tick_of_count[0] - changed_at, BLE_HTTP_REPEATER_TX_DONE_TIMEOUT_MS);
        EXPECT_TRUE(wait_for([&] { return server.accepted() >= 2; }));
        /* The chunk's delivery comes late, to a central that no longer is the asker's. */
        FakeBle::deliver(&fake);
        EXPECT_EQ(fake.chunks.size(), 1u) << "the rest of the reply went to the link as it is now";
        /* The next bonded central starts a session of its own and is served in full, counting
         * from 1. */
        fake.link_is(3, true);
        ASSERT_TRUE(wait_for([&] { return fake.counts.size() == 2; }));
        EXPECT_EQ(fake.counts[1], 0u);
        fake.ack_ms = 10;
        const size_t before = fake.chunks.size();
        exchange(fake, server, 2);
        std::string second;
        for(size_t i = before; i < fake.chunks.size(); i++) second += fake.chunks[i];
        EXPECT_EQ(second, response);
        EXPECT_EQ(fake.counts.back(), 1u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Session reset"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Changes, BleHttpRepeaterLink,
    testing::Values(LinkCase{"Gone", 0, false}, LinkCase{"ReplacedByAStranger", 2, false},
        LinkCase{"ReplacedByABondedPhone", 2, true}, LinkCase{"SameCentralLosesItsBond", 1, false}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST(BleHttpRepeater, EveryReconnectMidRelayLeavesTheNextRequestAnsweredInFull) {
    FakeBle fake;
    const std::string response = response_of(900);
    TestServer server(response);
    TizoTestResult r = run_repeater(fake, &server, [&] {
        for(uint32_t round = 0; round < 12; round++) {
            /* The phone asks, and goes away after a few chunks (fewer each round, down to one). */
            fake.ack_ms = 10;
            ASSERT_TRUE(wait_for([&] { return server.requests().size() == 2 * round; }));
            const size_t asked_at = fake.chunks.size();
            fake.phone_writes(kRequest);
            const size_t leave_after = 1 + (round % 3);
            ASSERT_TRUE(wait_for([&] { return fake.chunks.size() >= asked_at + leave_after; })) << round;
            fake.link_is(0, false);
            fake.link_is(2 + round, true);
            /* It comes back as a new central and asks again: one whole reply, nothing before it. */
            const size_t counts = fake.counts.size();
            const size_t before = fake.chunks.size();
            fake.phone_writes(kRequest.substr(0, 30));
            fake.phone_writes(kRequest.substr(30));
            ASSERT_TRUE(wait_for([&] { return fake.counts.size() > counts && fake.counts.back() != 0; })) << round;
            std::string reply;
            for(size_t i = before; i < fake.chunks.size(); i++) reply += fake.chunks[i];
            EXPECT_EQ(reply, response) << round;
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
    for(const std::string& request : server.requests()) EXPECT_EQ(request, kRequest);
}

TEST(BleHttpRepeater, PhonesThatLeaveEarlyMidRequestAndMidReplyGiveTheHeapBack) {
    /* 100 phones in turn: one that goes before writing, one that goes with half a request
     * written, one that goes a chunk into the reply. The repeater is back at its figure (one idle
     * connection to the server) once the last has gone. */
    FakeBle fake;
    const std::string response = response_of(900);
    TestServer server(response);
    TizoTestResult r = run_repeater(fake, &server, [&] {
        exchange(fake, server, 1);
        ASSERT_TRUE(wait_for([&] { return server.accepted() >= 2; }));
        const size_t before = memmgr_get_free_heap();
        fake.ack_ms = -1;
        for(uint32_t phone = 0; phone < 100; phone++) {
            const int accepted = server.accepted();
            fake.link_is(10 + phone, true);
            if(phone % 3 == 1) fake.phone_writes(kRequest.substr(0, 25));
            if(phone % 3 == 2) {
                const size_t chunks = fake.chunks.size();
                fake.phone_writes(kRequest);
                ASSERT_TRUE(wait_for([&] { return fake.chunks.size() > chunks; })) << phone;
            }
            fake.link_is(0, false);
            if(phone % 3 != 0) {
                ASSERT_TRUE(wait_for([&] { return server.accepted() > accepted; })) << phone;
            }
        }
        fake.link_is(200, true);
        fake.ack_ms = 10;
        exchange(fake, server, server.accepted());
        ASSERT_TRUE(wait_for([&] { return server.accepted() >= 2 && memmgr_get_free_heap() >= before; }))
            << before - memmgr_get_free_heap() << " bytes more in use";
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(BleHttpRepeater, ARequestHalfWrittenByACentralThatLeftIsNotJoinedToTheNext) {
    FakeBle fake;
    TestServer server(response_of(300));
    TizoTestResult r = run_repeater(fake, &server, [&] {
        ASSERT_TRUE(wait_for([&] { return server.accepted() >= 1; }));
        fake.phone_writes("POST /api/storage/remove?path=/ext/x HTTP/1.1\r\n");
        fake.link_is(2, true);
        exchange(fake, server, 2);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(server.requests(), (std::vector<std::string>{kRequest}));
}

} // namespace
