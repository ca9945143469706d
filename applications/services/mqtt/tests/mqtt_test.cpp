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
