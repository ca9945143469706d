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
    EXPECT_STREQ(api_update_status_name(UpdaterStatusDownloadNoSpace), "download_no_space");
    EXPECT_STREQ(api_update_status_name(UpdaterStatusDownloadTimeout), "download_timeout");
    EXPECT_STREQ(api_update_status_name((UpdaterStatus)17), "unknown");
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

TEST(ApiUpdate, AnUploadMustKeepItsPace) {
    const size_t mib = 1024 * 1024;
    EXPECT_EQ(api_update_upload_deadline_ms(0), API_UPDATE_UPLOAD_DEADLINE_BASE_MS);
    EXPECT_EQ(api_update_upload_deadline_ms(100 * mib), API_UPDATE_UPLOAD_DEADLINE_BASE_MS + 3200000u) << "100 MiB at 32 KiB/s";

    /* One byte now and then is no progress: the first window that passes without enough ends it. */
    ApiUpdateUploadClock clock;
    api_update_upload_clock_start(&clock, mib, 1000);
    EXPECT_EQ(api_update_upload_clock_check(&clock, 1, 1000 + API_UPDATE_UPLOAD_WINDOW_MS - 1), ApiUpdateUploadPaceOk);
    EXPECT_EQ(api_update_upload_clock_check(&clock, 2, 1000 + API_UPDATE_UPLOAD_WINDOW_MS), ApiUpdateUploadPaceStalled);

    /* Enough in each window goes on until the whole body is late. */
    api_update_upload_clock_start(&clock, mib, 0);
    size_t received = 0;
    uint64_t now = 0;
    ApiUpdateUploadPace pace = ApiUpdateUploadPaceOk;
    while(pace == ApiUpdateUploadPaceOk && now < 10 * api_update_upload_deadline_ms(mib)) {
        now += API_UPDATE_UPLOAD_WINDOW_MS;
        received += API_UPDATE_UPLOAD_WINDOW_MIN_BYTES;
        pace = api_update_upload_clock_check(&clock, received, now);
    }
    EXPECT_EQ(pace, ApiUpdateUploadPaceOverdue);
    EXPECT_GE(now, api_update_upload_deadline_ms(mib));
    EXPECT_LT(now, api_update_upload_deadline_ms(mib) + API_UPDATE_UPLOAD_WINDOW_MS);

    /* The last bytes of a body may be fewer than a window asks for, but they must all come. */
    api_update_upload_clock_start(&clock, 6000, 0);
    EXPECT_EQ(api_update_upload_clock_check(&clock, 4500, API_UPDATE_UPLOAD_WINDOW_MS), ApiUpdateUploadPaceOk);
    ApiUpdateUploadClock one_short = clock;
    EXPECT_EQ(api_update_upload_clock_check(&clock, 6000, 2 * API_UPDATE_UPLOAD_WINDOW_MS), ApiUpdateUploadPaceOk);
    EXPECT_EQ(api_update_upload_clock_check(&one_short, 5999, 2 * API_UPDATE_UPLOAD_WINDOW_MS), ApiUpdateUploadPaceStalled);
}
