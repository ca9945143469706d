// The device control areas' inputs as clients write them: the volume query and the switch body.
#include <gtest/gtest.h>

#include <string>

#include <tizo_test.h>

#include <api_control.h>

// Checks the two pure parsers against tables of inputs and expected results. A loop feeds each row
// to the parser and compares with EXPECT, so a mismatch prints the input and the remaining rows
// still run. The volume rows run directly in the test, while the switch rows run inside
// tizo_test_run, whose result is checked last.
TEST(ApiControl, VolumeQuery) {
    const struct {
        const char* text;
        int volume; /* -1: refused */
    } cases[] = {
        {"0", 0}, {"49", 49}, {"100", 100}, {"0100", 100}, {"101", -1}, {"abc", -1}, {"5a", -1}, {"", -1},
        {"-1", -1}, {"10000", -1}, {" 5", -1},
    };
    for(const auto& c : cases) {
        // 999 lies outside 0..100, so a parser that accepts the text without writing the volume
        // fails the comparison below.
        unsigned volume = 999;
        bool ok = api_control_parse_volume(c.text, &volume);
        EXPECT_EQ(ok, c.volume >= 0) << c.text;
        if(ok) {
            EXPECT_EQ((int)volume, c.volume) << c.text;
        }
    }
}

TEST(ApiControl, SwitchBody) {
    TizoTestResult r = tizo_test_run([] {
        // An unknown startup word is still accepted: "sideways" gives has_startup true and mode
        // Off. A state of 1 is not a boolean and, with no startup beside it, the body is refused.
        const struct {
            const char* body;
            bool ok, has_state, state, has_startup;
            MatterSwitchStartupMode startup;
        } cases[] = {
            {R"({"state":true})", true, true, true, false, MatterSwitchStartupModeOff},
            {R"({"state":false,"startup":"toggle"})", true, true, false, true, MatterSwitchStartupModeToggle},
            {R"({"startup":"last"})", true, false, false, true, MatterSwitchStartupModeLast},
            {R"({"startup":"on"})", true, false, false, true, MatterSwitchStartupModeOn},
            {R"({"startup":"sideways"})", true, false, false, true, MatterSwitchStartupModeOff},
            {R"({"state":1})", false, false, false, false, MatterSwitchStartupModeOff},
            {R"({})", false, false, false, false, MatterSwitchStartupModeOff},
            {R"([true])", false, false, false, false, MatterSwitchStartupModeOff},
            {"", false, false, false, false, MatterSwitchStartupModeOff},
        };
        for(const auto& c : cases) {
            bool has_state = false, state = false, has_startup = false;
            MatterSwitchStartupMode startup = MatterSwitchStartupModeOff;
            std::string body = c.body;
            EXPECT_EQ(api_control_parse_switch(body.data(), body.size(), &has_state, &state, &has_startup, &startup), c.ok) << c.body;
            // For refused bodies only the return value is checked; the other columns of those rows
            // are fillers.
            if(!c.ok) continue;
            EXPECT_EQ(has_state, c.has_state) << c.body;
            EXPECT_EQ(state, c.state) << c.body;
            EXPECT_EQ(has_startup, c.has_startup) << c.body;
            EXPECT_EQ(startup, c.startup) << c.body;
        }
    });
    // Without this check, a run that ended before the last row could pass unnoticed.
    EXPECT_TRUE(r.finished) << r.log;
}
