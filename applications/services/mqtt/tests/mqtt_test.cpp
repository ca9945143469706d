/* The service's pure rules: topic paths, the scope rule, the reconnect waits, custom URLs. The
 * connection itself is checked against a real broker by the system tests (test_cloud.py). */
#include <gtest/gtest.h>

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
