/* The update area's pure parts: the names of the status reply and the window's times. The
 * requests themselves are tested against the running firmware (tests/system/test_update.py). */
#include <gtest/gtest.h>

#include <api_update.h>
#include <tizo_test.h>

TEST(ApiUpdate, NamesCoverEveryValueAndNameTheRestUnknown) {
    EXPECT_STREQ(api_update_event_name(UpdaterUpdateEventActionProgress), "action_progress");
    EXPECT_STREQ(api_update_event_name((UpdaterUpdateEvent)7), "unknown");
    EXPECT_STREQ(api_update_action_name(UpdaterUpdateActionInstallationPrepare), "prepare");
    EXPECT_STREQ(api_update_action_name((UpdaterUpdateAction)6), "unknown");
    EXPECT_STREQ(api_update_status_name(UpdaterStatusInstallationPrepareSecurityMismatch), "install_security_mismatch");
    EXPECT_STREQ(api_update_status_name(UpdaterStatusUnknownFailure), "unknown_failure");
    EXPECT_STREQ(api_update_status_name((UpdaterStatus)15), "unknown");
    EXPECT_STREQ(api_update_check_event_name(UpdaterCheckEventNone), "none");
    EXPECT_STREQ(api_update_check_result_name(UpdaterCheckResultNotAvailable), "not_available");
    EXPECT_STREQ(api_update_check_result_name((UpdaterCheckResult)4), "unknown");
}

TEST(ApiUpdate, WindowTimesAreHoursAndMinutesOfTheDay) {
    TizoTestResult r = tizo_test_run([] {
    const struct {
        const char* text;
        bool ok;
        int minutes;
    } cases[] = {
        {"2:00", true, 120}, {"23:59", true, 1439}, {"0:0", true, 0}, {"05:7", true, 307},
        {"24:00", false, 0}, {"12:60", false, 0}, {"12", false, 0}, {"12:", false, 0}, {":30", false, 0},
        {"123:00", false, 0}, {"1:000", false, 0}, {"-1:00", false, 0}, {"1:00 ", false, 0}, {"", false, 0},
    };
    for(const auto& c : cases) {
        int minutes = -1;
        EXPECT_EQ(api_update_parse_time(c.text, &minutes), c.ok) << c.text;
        if(c.ok) {
            EXPECT_EQ(minutes, c.minutes) << c.text;
        }
    }
    });
    EXPECT_TRUE(r.finished);
}
