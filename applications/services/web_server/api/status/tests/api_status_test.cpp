// The status area's texts: the uptime at its boundaries, and a stream client's switch.
#include <gtest/gtest.h>

#include <string>

#include <core/tick64.h>
#include <tizo.h>
#include <tizo_test.h>

#include <api_status.h>

// The cases sit on either side of a carry: 86399 is the last second of day 0, and 400 days show
// that the day field grows past two digits. 4294968 seconds are 49 days with 61368 left, which is
// 17 h, 2 min and 48 s.
TEST(ApiStatus, UptimeTextCountsDaysAndWrapsNothing) {
    const struct {
        uint64_t seconds;
        const char* text;
    } cases[] = {
        {0, "00d 00h 00m 00s"},
        {59, "00d 00h 00m 59s"},
        {25 * 3600 + 3 * 60 + 4, "01d 01h 03m 04s"},
        {86399, "00d 23h 59m 59s"},
        /* Past 2^32 milliseconds of ticks (49.7 days) the count goes on. */
        {4294967ULL + 1, "49d 17h 02m 48s"},
        {400ULL * 86400, "400d 00h 00m 00s"},
    };
    for(const auto& c : cases) {
        char text[48];
        api_status_format_uptime(c.seconds, text, sizeof(text));
        EXPECT_STREQ(text, c.text) << c.seconds;
    }
}

TEST(ApiStatus, TheTickCountsOnPastItsThirtyTwoBits) {
    TizoTestOptions options;
    // 256 ticks short of 2^32, so the delay of 1000 ms below crosses the boundary.
    options.initial_tick = 0xFFFFFF00u;
    TizoTestResult r = tizo_test_run([] {
        uint64_t before = tizo_get_tick64();
        tizo_delay_ms(1000);
        uint64_t after = tizo_get_tick64();
        // Fails if the carry into the upper half is lost; the difference then shows that the count
        // neither jumped nor stood still, with up to 9 ticks allowed for scheduling.
        EXPECT_GE(after, (1ULL << 32));
        EXPECT_GE(after - before, 1000u);
        EXPECT_LT(after - before, 1010u);
    }, options);
    EXPECT_TRUE(r.finished) << r.log;
}

// Only a JSON boolean switches the stream: the number 1 and the string "true" are refused, as is
// an object left unclosed.
TEST(ApiStatus, StreamSwitchFromTheClientsText) {
    TizoTestResult r = tizo_test_run([] {
        const struct {
            const char* text;
            int enable; /* -1: refused */
        } cases[] = {
            {"{\"enable\":true}", 1},
            {"{\"enable\": false}", 0},
            {" {\"x\":1,\"enable\":true} ", 1},
            {"{\"enable\":1}", -1},
            {"{\"enable\":\"true\"}", -1},
            {"{}", -1},
            {"[true]", -1},
            {"true", -1},
            {"{\"enable\":true", -1},
            {"", -1},
        };
        for(const auto& c : cases) {
            bool enable = false;
            bool ok = api_status_parse_enable(mg_str(c.text), &enable);
            EXPECT_EQ(ok, c.enable >= 0) << c.text;
            // The value is compared only for accepted texts.
            if(ok) {
                EXPECT_EQ(enable, c.enable == 1) << c.text;
            }
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}
