/*
 * Formats three versions into one reused string and compares the copied texts after the run.
 */
#include <gtest/gtest.h>

#include <string>

#include <sl_rps.h>
#include <tizo_test.h>

TEST(SlRps, FormatsEveryFieldInItsPlace) {
    struct Case {
        SlRpsNwpVersion version;
        const char* text;
    };
    // The first row holds eight different values, so swapping two fields would change its text.
    const Case cases[] = {
        /* major, minor, patch, build, security, rom_id, chip_id, customer_id */
        {{2, 10, 3, 17, 1, 0x0b, 0x1a, 0}, "1ab.2.10.1.3.0.17"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "00.0.0.0.0.0.0"},
        {{255, 254, 253, 252, 251, 0xff, 0xfe, 250}, "feff.255.254.251.253.250.252"},
    };
    std::string got[3];
    TizoTestResult r = tizo_test_run([&] {
        // Starts non-empty to show that formatting replaces the earlier text instead of appending.
        TizoString* text = tizo_string_alloc_set_str("old");
        for(size_t i = 0; i < 3; i++) {
            sl_rps_format_nwp_version(text, &cases[i].version);
            got[i] = tizo_string_get_cstr(text);
        }
        tizo_string_free(text);
    });
    ASSERT_TRUE(r.finished) << r.log;
    for(size_t i = 0; i < 3; i++) EXPECT_EQ(got[i], cases[i].text);
}
