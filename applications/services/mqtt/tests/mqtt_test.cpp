/* The service's pure rules: topic paths, the scope rule, the reconnect waits, custom URLs. The
 * connection itself is checked against a real broker by the system tests (test_cloud.py). */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <tizo_hal_random.h>
#include <tizo_test.h>

#include "../mqtt_i.h"

namespace {

TEST(Mqtt, TopicPathsAndTheirBareTopics) {
    char path[64];
    ASSERT_TRUE(mqtt_make_topic_path(path, sizeof(path), MqttScopeDevice, "0a1b", true, "link/request"));
    EXPECT_STREQ(path, "devices/0a1b/up/v1/link/request");
    ASSERT_TRUE(mqtt_make_topic_path(path, sizeof(path), MqttScopeSession, "s-1", false, "gone"));
    EXPECT_STREQ(path, "sessions/s-1/down/v1/gone");
    EXPECT_FALSE(mqtt_make_topic_path(path, 20, MqttScopeSession, "s-1", false, "gone"));

    struct Case {
        const char* topic;
        bool ok;
        const char* bare;
    };
    const Case cases[] = {
        {"devices/0a1b/down/v1/link/otp", true, "link/otp"},
        {"sessions/s-1/down/v1/gone", true, "gone"},
        {"sessions/s-1/up/v1/gone", false, "sessions/s-1/up/v1/gone"},
        {"sessions/s-1/down/v1/", false, "sessions/s-1/down/v1/"},
        {"a/b/c/down/v1/x", false, "a/b/c/down/v1/x"},
    };
    for(const Case& c : cases) {
        struct mg_str bare;
        EXPECT_EQ(mqtt_bare_topic(mg_str(c.topic), &bare), c.ok) << c.topic;
        EXPECT_EQ(std::string(bare.buf, bare.len), c.bare);
    }
}

TEST(Mqtt, ScopeFollowsTheLinkStatus) {
    EXPECT_TRUE(mqtt_is_valid_scope_for_current_status(MqttScopeDevice, MqttStatusConnectedNotLinked));
    EXPECT_FALSE(mqtt_is_valid_scope_for_current_status(MqttScopeDevice, MqttStatusConnectedLinked));
    EXPECT_TRUE(mqtt_is_valid_scope_for_current_status(MqttScopeSession, MqttStatusConnectedLinked));
    EXPECT_FALSE(mqtt_is_valid_scope_for_current_status(MqttScopeSession, MqttStatusConnectedNotLinked));
    for(MqttStatus s : {MqttStatusError, MqttStatusNotConnected}) {
        EXPECT_FALSE(mqtt_is_valid_scope_for_current_status(MqttScopeDevice, s));
        EXPECT_FALSE(mqtt_is_valid_scope_for_current_status(MqttScopeSession, s));
    }
}

TEST(Mqtt, ReconnectWaitsDoubleUpToAMinute) {
    uint32_t delay = MQTT_RECONNECT_DELAY_MS;
    std::vector<uint32_t> waits;
    for(int i = 0; i < 8; i++) {
        waits.push_back(delay);
        delay = mqtt_next_reconnect_delay(delay);
    }
    EXPECT_EQ(waits, (std::vector<uint32_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
}

std::vector<std::string> topics_forward(const Mqtt& mqtt) {
    std::vector<std::string> topics;
    for(const MqttSubscription* s = mqtt.subscriptions; s; s = s->next) topics.push_back(s->topic);
    return topics;
}

std::vector<std::string> topics_backward(const Mqtt& mqtt) {
    std::vector<std::string> topics;
    for(const MqttSubscription* s = mqtt.subscriptions_tail; s; s = s->prev) topics.push_back(s->topic);
    return topics;
}

void ignore_message(const MqttMessage*, void*) {
}

/* The service on a connection without a socket, the broker's bytes played into it: each round
 * is one connection, its steps what the broker does before it drops it ('a' accepts, 'k'
 * acknowledges one subscription, 'r' refuses one, 'd' disconnects with a reason, 't' and 'T' are
 * polls 29 s and 30 s after the acceptance, 'l' one a further 5 s on). */
struct Round {
    const char* steps;
};

struct Played {
    std::vector<uint32_t> waits; /* the reconnect wait each loss took */
    std::string log;
};

std::string bytes_of(std::initializer_list<int> b) {
    std::string s;
    for(int x : b) s += (char)x;
    return s;
}

void feed(struct mg_connection* c, const std::string& bytes) {
    mg_iobuf_add(&c->recv, c->recv.len, bytes.data(), bytes.size());
    long n = (long)bytes.size();
    mg_call(c, MG_EV_READ, &n);
}

/* initial_tick: the kernel's tick at start, to play the rounds across the 32-bit tick's wrap. */
Played play_rounds(const std::vector<Round>& rounds, uint32_t initial_tick = 0) {
    Played played;
    TizoTestOptions options;
    options.initial_tick = initial_tick;
    TizoTestResult result = tizo_test_run([&] {
        Mqtt* mqtt = new Mqtt();
        /* The channel and the random source (the waits' jitter) live for ever, as the service does. */
        mqtt->pubsub = tizo_pubsub_alloc();
        tizo_hal_random_init();
        tizo_test_heap_mark();
        snprintf(mqtt->serial, sizeof(mqtt->serial), "%s", "00112233445566778899aabb");
        mqtt->reconnect_delay_ms = MQTT_RECONNECT_DELAY_MS;
        mqtt->ping_interval_ms = MQTT_PING_INTERVAL_MS;
        mqtt->status = MqttStatusNotConnected;
        mqtt->is_wifi_up = true;
        mg_mgr_init(&mqtt->mgr);
        MqttSubscription* subs[2];
        subs[0] = mqtt_subscribe_internal(mqtt, MqttScopeDevice, MqttQosExactlyOnce, "link/otp", ignore_message, nullptr);
        subs[1] = mqtt_subscribe_internal(mqtt, MqttScopeDevice, MqttQosExactlyOnce, "link/token", ignore_message, nullptr);
        for(const Round& round : rounds) {
            /* As the reconnect timer would: a new connection, its CONNECT sent. */
            if(mqtt->reconnect_timer) mg_timer_free(&mqtt->mgr.timers, mqtt->reconnect_timer);
            mqtt->reconnect_timer = nullptr;
            struct mg_connection* c = mg_mailbox_add(&mqtt->mgr, mqtt_connection_event, mqtt);
            mqtt->conn = c;
            mqtt->is_accepted = false;
            mqtt->started_at = mg_millis();
            struct mg_mqtt_opts opts = {};
            opts.version = 5;
            opts.clean = true;
            mg_mqtt_login(c, &opts);
            c->send.len = 0;
            uint64_t at = mqtt->started_at;
            uint16_t id = 1;
            for(const char* step = round.steps; *step; step++) {
                uint64_t now = 0;
                switch(*step) {
                case 'a': feed(c, bytes_of({0x20, 3, 0, 0, 0})); at = mqtt->accepted_at; break;
                case 'k': feed(c, bytes_of({0x90, 4, 0, id++, 0, 0x01})); break;
                case 'r': feed(c, bytes_of({0x90, 4, 0, id++, 0, 0x87})); break;
                case 'd':
                    feed(c, bytes_of({0xe0, 17, 0x9c, 15, 0x1f, 0, 4, 'm', 'o', 'v', 'e', 0x1c, 0, 5, 'h', '\n', ':', '8', '9'}));
                    break;
                case 't': now = at + MQTT_SESSION_STAND_MS - 1000; break;
                case 'T': now = at + MQTT_SESSION_STAND_MS; break;
                case 'l': now = at + MQTT_SESSION_STAND_MS + 5000; break;
                default: ADD_FAILURE() << "no step " << *step;
                }
                if(now != 0 && !c->is_closing) mg_call(c, MG_EV_POLL, &now);
                c->send.len = 0;
            }
            /* The broker drops it, unless it went already. */
            played.waits.push_back(mqtt->reconnect_delay_ms);
            c->is_closing = 1;
            mg_mgr_poll(&mqtt->mgr, 0);
            EXPECT_EQ(mqtt->conn, nullptr);
            EXPECT_NE(mqtt->reconnect_timer, nullptr) << "a loss is retried after a wait";
        }
        played.log = tizo_test_log_so_far();
        mqtt->is_wifi_up = false;
        mg_mgr_free(&mqtt->mgr);
        mqtt->reconnect_timer = mqtt->ping_timer = nullptr;
        for(MqttSubscription* sub : subs) tizo_free(sub);
        delete mqtt;
    }, options);
    EXPECT_TRUE(result.finished) << result.crash_message << "\n" << result.log;
    return played;
}

/* The reconnect wait starts again from 2 s only once a session has stood: its subscriptions all
 * acknowledged and 30 s passed. A broker that accepts and drops, refuses a subscription, or says
 * DISCONNECT is tried again ever later. */
TEST(Mqtt, TheReconnectWaitStartsAgainOnlyOnceASessionHasStood) {
    struct Case {
        const char* what;
        std::vector<Round> rounds;
        std::vector<uint32_t> waits;
    };
    const Case cases[] = {
        {"accepted, then dropped at once", {{"a"}, {"a"}, {"a"}, {"akk"}}, {2000, 4000, 8000, 16000}},
        {"never accepted", {{""}, {""}, {""}}, {2000, 4000, 8000}},
        {"a session that stood", {{"a"}, {"a"}, {"akkT"}, {"a"}}, {2000, 4000, 2000, 4000}},
        {"dropped a second short of standing", {{"a"}, {"akkt"}, {"a"}}, {2000, 4000, 8000}},
        {"a subscription not yet acknowledged", {{"a"}, {"akT"}, {"akTk"}}, {2000, 4000, 8000}},
        {"stood once the last acknowledgement came", {{"a"}, {"akTkl"}, {"a"}}, {2000, 2000, 4000}},
        {"a subscription refused", {{"a"}, {"akrT"}, {"akrl"}}, {2000, 4000, 8000}},
        {"the broker disconnects", {{"a"}, {"akkd"}, {"akkdT"}}, {2000, 4000, 8000}},
    };
    for(const Case& k : cases) {
        Played played = play_rounds(k.rounds);
        EXPECT_EQ(played.waits, k.waits) << k.what;
        /* The same with the session accepted 10 s before the 32-bit tick wraps and standing after it. */
        EXPECT_EQ(play_rounds(k.rounds, (uint32_t)(0x100000000ull - 10000)).waits, k.waits) << k.what << ", across the wrap";
        if(std::string(k.what) == "the broker disconnects") {
            EXPECT_NE(played.log.find("Broker disconnected, reason 0x9C: \"move\", server reference (not followed): h?:89"),
                std::string::npos)
                << played.log;
        }
        if(std::string(k.what) == "a subscription refused") {
            EXPECT_NE(played.log.find("Subscribe error 0x87"), std::string::npos) << played.log;
        }
    }
}

/* Without a connection nothing goes to a broker: only the list changes, and it stays linked
 * both ways whether the middle, the first or the last subscription leaves. */
TEST(Mqtt, SubscriptionsLeaveTheListLinkedBothWays) {
    TizoTestResult result = tizo_test_run([] {
        std::unique_ptr<Mqtt> mqtt(new Mqtt());
        MqttSubscription* subs[3];
        const char* const names[3] = {"a", "b", "c"};
        for(int i = 0; i < 3; i++) {
            subs[i] = mqtt_subscribe_internal(mqtt.get(), MqttScopeSession, MqttQosAtLeastOnce, names[i],
                ignore_message, nullptr);
        }
        EXPECT_EQ(topics_forward(*mqtt), (std::vector<std::string>{"a", "b", "c"}));
        mqtt_unsubscribe_internal(mqtt.get(), subs[1]);
        EXPECT_EQ(topics_forward(*mqtt), (std::vector<std::string>{"a", "c"}));
        EXPECT_EQ(topics_backward(*mqtt), (std::vector<std::string>{"c", "a"}));
        mqtt_unsubscribe_internal(mqtt.get(), subs[0]);
        EXPECT_EQ(topics_forward(*mqtt), (std::vector<std::string>{"c"}));
        EXPECT_EQ(topics_backward(*mqtt), (std::vector<std::string>{"c"}));
        mqtt_unsubscribe_internal(mqtt.get(), subs[2]);
        EXPECT_EQ(mqtt->subscriptions, nullptr);
        EXPECT_EQ(mqtt->subscriptions_tail, nullptr);
    });
    EXPECT_TRUE(result.finished) << result.log;
}

/* The broker's keep-alive shortens the ping interval to half of it; without one (0) the configured
 * interval stays, and a keep-alive longer than twice it changes nothing. */
TEST(Mqtt, PingsWithinTheBrokersKeepAlive) {
    struct Case {
        uint32_t configured_ms;
        uint16_t keepalive_s;
        uint32_t interval_ms;
    };
    const Case cases[] = {
        {600000, 0, 600000},
        {600000, 4, 2000},
        {600000, 10, 5000},
        {600000, 1200, 600000},
        {600000, 65535, 600000},
        {3000, 4, 2000},
        {3000, 60, 3000},
        {600000, 1, 500},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(mqtt_ping_interval_for(c.configured_ms, c.keepalive_s), c.interval_ms)
            << c.configured_ms << " ms, keep-alive " << c.keepalive_s << " s";
    }
}

/* An MQTT 5 PUBLISH at QoS 1 with the given Correlation Data. */
std::string publish_with_correlation(const std::string& correlation) {
    const std::string topic = "sessions/s-1/down/v1/http-request";
    std::string props;
    props += (char)0x09;
    props += (char)(correlation.size() >> 8);
    props += (char)(correlation.size() & 0xff);
    props += correlation;
    std::string body;
    body += (char)(topic.size() >> 8);
    body += (char)(topic.size() & 0xff);
    body += topic;
    body += std::string("\x00\x07", 2);
    /* Property length and remaining length as variable integers (at most two bytes here). */
    auto varint = [](size_t n) {
        std::string v;
        do {
            uint8_t b = n & 0x7f;
            n >>= 7;
            v += (char)(n ? b | 0x80 : b);
        } while(n);
        return v;
    };
    body += varint(props.size()) + props + "GET /api/name HTTP/1.1\r\n\r\n";
    return std::string(1, (char)0x32) + varint(body.size()) + body;
}

/* Correlation Data is the cloud's bytes, whatever they hold: zero bytes anywhere, at its start
 * too, and as long as the protocol allows. */
TEST(Mqtt, CorrelationDataComesAsBytes) {
    std::string random16("\x9c\x00\x3e\x71\x05\xff\x00\x00\x80\x7f\x12\xab\x00\xcd\xef\x01", 16);
    std::string long_one(2000, '\0');
    for(size_t i = 0; i < long_one.size(); i++) long_one[i] = (char)(i * 7);
    const std::string cases[] = {std::string("id\0tail", 7), random16, std::string("\0\1\2\3", 4), long_one, "plain"};
    TizoTestResult r = tizo_test_run([&] {
        for(const std::string& correlation : cases) {
            std::string packet = publish_with_correlation(correlation);
            struct mg_mqtt_message mm;
            ASSERT_EQ(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), 5, &mm), MQTT_OK);
            MqttMessage message = {&mm, nullptr};
            size_t size = 0;
            const void* data = mqtt_message_get_binary_property(&message, MqttPropertyTypeCorrelationData, &size);
            ASSERT_NE(data, nullptr) << correlation.size();
            EXPECT_EQ(std::string(static_cast<const char*>(data), size), correlation);
            /* Nothing to hold without the connection it came on. */
            EXPECT_EQ(mqtt_message_hold(&message).connection, 0u);
        }
        std::string none = publish_with_correlation("");
        struct mg_mqtt_message mm;
        ASSERT_EQ(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(none.data()), none.size(), 5, &mm), MQTT_OK);
        MqttMessage message = {&mm, nullptr};
        size_t size = 1;
        EXPECT_EQ(mqtt_message_get_binary_property(&message, MqttPropertyTypeCorrelationData, &size), nullptr);
        EXPECT_EQ(size, 0u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Mqtt, CustomUrlSchemes) {
    /* The settings validator runs inside the firmware's runtime. */
    TizoTestResult r = tizo_test_run([] { EXPECT_TRUE(mqtt_custom_url_is_valid("")); });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(mqtt_custom_url_is_valid("mqtt://127.0.0.1:1883"));
    EXPECT_TRUE(mqtt_custom_url_is_valid("mqtts://broker.example:8883"));
    EXPECT_FALSE(mqtt_custom_url_is_valid("http://broker.example"));
    EXPECT_FALSE(mqtt_custom_url_is_valid("mqtt:/x"));
}

} // namespace
