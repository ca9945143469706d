/* The service's pure rules: topic paths, the scope rule, the reconnect waits, custom URLs. The
 * connection itself is checked against a real broker by the system tests (test_cloud.py). */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
