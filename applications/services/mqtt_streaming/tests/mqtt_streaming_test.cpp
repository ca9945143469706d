/* The stream request's rate limit; the stream itself is checked end to end by the system test
 * (test_cloud.py), its State messages decoded with protoc. */
#include <gtest/gtest.h>

#include <string>

#include <mqtt_streaming.h>
#include <tizo_test.h>

namespace {

// Runs a table of payloads through mqtt_streaming_parse_limit and compares both fields of the
// result. The rows cover rounding, clamping to UINT32_MAX, and the inputs that must give no limit
// at all.
TEST(MqttStreaming, RateLimitOfARequest) {
    struct Case {
        const char* payload;
        uint32_t count, period_ms;
    };
    // In the third row 2.5 rounds away from zero to 3 and 0.0015 s is 1.5 ms, giving 2. The last
    // but one lacks its closing brace, so it is not valid JSON.
    const Case cases[] = {
        {R"({"message_limits":{"max_count":2,"interval_s":1}})", 2, 1000},
        {R"({"message_limits":{"max_count":0,"interval_s":5}})", 0, 0},
        {R"({"message_limits":{"max_count":2.5,"interval_s":0.0015}})", 3, 2},
        {R"({"message_limits":{"max_count":1.49,"interval_s":0.25}})", 1, 250},
        {R"({"message_limits":{"max_count":3,"interval_s":0}})", 3, 0},
        {R"({"message_limits":{"max_count":-1,"interval_s":1}})", 0, 0},
        {R"({"message_limits":{"max_count":2}})", 0, 0},
        {R"({"message_limits":{"max_count":"2","interval_s":1}})", 0, 0},
        {R"({"message_limits":{"max_count":1e30,"interval_s":1e30}})", UINT32_MAX, UINT32_MAX},
        {R"({"max_count":2,"interval_s":1})", 0, 0},
        {R"({"message_limits":{"max_count":2,"interval_s":1})", 0, 0},
        {"", 0, 0},
    };
    TizoTestResult r = tizo_test_run([&] {
        for(const Case& c : cases) {
            std::string payload = c.payload;
            RateLimiterLimit limit = mqtt_streaming_parse_limit(payload.data(), payload.size());
            EXPECT_EQ(limit.max_packet_count, c.count) << c.payload;
            EXPECT_EQ(limit.period_ms, c.period_ms) << c.payload;
        }
    });
    // Shows that the body ran to its end, which the comparisons inside it cannot show by
    // themselves.
    EXPECT_TRUE(r.finished);
}

} // namespace
