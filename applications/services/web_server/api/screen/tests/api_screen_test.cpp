// A stream client's choice of display as its text message states it.
#include <gtest/gtest.h>

#include <string>

#include <tizo_test.h>

#include <api_screen.h>

namespace {

struct Choice {
    const char* text;
    int display; /* -1: refused */
};

const Choice kChoices[] = {
    {"{\"display\":0}", 0},
    {"{\"display\": 1}", 1},
    {" {\"other\":5,\"display\":1} ", 1},
    {"{\"display\":1.9}", 1}, /* truncated */
    {"{\"display\":256}", 0}, /* modulo 256 */
    {"{\"display\":257}", 1},
    {"{\"display\":-255}", 1},
    {"{\"display\":2}", -1},
    {"{\"display\":-1}", -1},
    {"{\"display\":1e300}", -1},
    {"{\"display\":18446744073709551617}", -1},
    {"{\"display\":\"1\"}", -1},
    {"{\"display\":true}", -1},
    {"{\"display\":null}", -1},
    {"{\"screen\":1}", -1},
    {"{}", -1},
    {"[1]", -1},
    {"1", -1},
    {"{\"display\":1", -1},
    {"{\"display\":1} {\"display\":0}", -1},
    {"", -1},
};

/* On the runtime, as the web server's thread parses. */
void run(const std::function<void()>& body) {
    TizoTestResult r = tizo_test_run(body);
    ASSERT_TRUE(r.finished) << r.log;
}

} // namespace

TEST(ApiScreen, ChoiceOfDisplayFromTheClientsText) {
    run([] {
        for(const Choice& choice : kChoices) {
            uint8_t display = 0x55;
            bool chosen = api_screen_parse_choice(mg_str(choice.text), &display);
            if(choice.display < 0) {
                EXPECT_FALSE(chosen) << choice.text;
                EXPECT_EQ(display, 0x55) << choice.text << ": a refused choice leaves the output";
            } else {
                EXPECT_TRUE(chosen) << choice.text;
                EXPECT_EQ(display, choice.display) << choice.text;
            }
        }
    });
}

TEST(ApiScreen, ChoiceReadsOnlyTheMessagesBytes) {
    run([] {
        /* A frame's payload is not terminated: the digit after the closing brace is not part of it. */
        const std::string payload = "{\"display\":1}7";
        uint8_t display = 0x55;
        EXPECT_TRUE(api_screen_parse_choice(mg_str_n(payload.data(), payload.size() - 1), &display));
        EXPECT_EQ(display, 1);
        const std::string cut = "{\"display\":1";
        EXPECT_FALSE(api_screen_parse_choice(mg_str_n(cut.data(), cut.size() - 1), &display));
    });
}
