/*
 * Checks the calendar, timestamp, parsing and formatting functions against three references: the
 * host's gmtime_r, dates written out by hand, and round trips back to the starting value. Most
 * comparisons go through one helper that takes the expected UTC fields with the weekday. Calls
 * that break a precondition run inside tizo_test_run, and the test then expects the run to report
 * a crash.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>

#include <tizo_test.h>

#include "datetime.h"

namespace {

// Weekdays count from Monday as 1 to Sunday as 7, as in the utz constants.
struct Utc {
    int year, month, day, hour, minute, second, weekday;
};

// Uses EXPECT rather than ASSERT, so one wrong conversion shows all its differing fields at once;
// context tells which sample of a loop it was.
void expect_datetime(const DateTime& dt, const Utc& expected, const std::string& context) {
    EXPECT_EQ(dt.date.year, expected.year) << context;
    EXPECT_EQ(dt.date.month, expected.month) << context;
    EXPECT_EQ(dt.date.dayofmonth, expected.day) << context;
    EXPECT_EQ(dt.time.hour, expected.hour) << context;
    EXPECT_EQ(dt.time.minute, expected.minute) << context;
    EXPECT_EQ(dt.time.second, expected.second) << context;
    EXPECT_EQ(dt.date.dayofweek, expected.weekday) << context;
}

} // namespace

// The years cover the parts of the leap rule: 2024 divides by 4, 2100 and 1900 by 100 but not by
// 400, and 2000 by 400.
TEST(DatetimeCalendar, LeapYearsAndMonthLengths) {
    EXPECT_TRUE(datetime_is_leap_year(2000));
    EXPECT_TRUE(datetime_is_leap_year(2024));
    EXPECT_FALSE(datetime_is_leap_year(2100));
    EXPECT_FALSE(datetime_is_leap_year(2025));
    EXPECT_EQ(datetime_get_days_per_year(2024), 366);
    EXPECT_EQ(datetime_get_days_per_year(1900), 365);
    const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for(int month = 1; month <= 12; month++) {
        EXPECT_EQ(datetime_get_days_per_month(false, (uint8_t)month), lengths[month - 1]) << month;
        // The comparison adds 1 for February alone, so a leap year that lengthened another month
        // would fail.
        EXPECT_EQ(datetime_get_days_per_month(true, (uint8_t)month), lengths[month - 1] + (month == 2)) << month;
    }
    EXPECT_TRUE(tizo_test_run([] { datetime_get_days_per_month(false, 13); }).crashed);
}

// Each sample goes to calendar fields, is compared with the host's answer, and must come back as
// the same number of seconds.
TEST(DatetimeTimestamp, ConvertsBothWaysLikeTheHostCalendar) {
    // The fixed seed repeats the same samples on each run, so a failure can be reproduced.
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<uint64_t> seconds(0, 253402300799ULL); /* to 9999-12-31 */
    // Edges that random samples would hardly hit: the last second of a day and the first of the
    // next, 2000-02-29 and the day after, both sides of the signed 32-bit limit, and the starts of
    // 2100 (no leap year) and 2400 (a leap year).
    std::vector<uint64_t> samples = {0, 59, 86399, 86400, 951782400, 951868800, 2147483647, 2147483648ULL,
                                     4102444800ULL, 13569465600ULL};
    for(int i = 0; i < 20000; i++) samples.push_back(seconds(random));
    for(uint64_t timestamp : samples) {
        time_t t = (time_t)timestamp;
        struct tm u;
        gmtime_r(&t, &u);
        DateTime dt = datetime_timestamp_to_datetime(timestamp);
        // gmtime_r counts years from 1900, months from 0 and Sunday as 0, hence the adjustments.
        expect_datetime(
            dt,
            {u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, u.tm_wday == 0 ? 7 : u.tm_wday},
            std::to_string(timestamp));
        // ASSERT ends the test at the first sample that does not come back, instead of going on
        // through some 20000 more.
        ASSERT_EQ(datetime_datetime_to_timestamp(&dt), timestamp);
    }
}

TEST(DatetimeTimestamp, EpochIsAThursday) {
    expect_datetime(datetime_timestamp_to_datetime(0), {1970, 1, 1, 0, 0, 0, UTZ_THURSDAY}, "epoch");
}

TEST(DatetimeTimestamp, MillisecondsTravelWithTheSeconds) {
    DateTimeMs ms = datetime_timestamp_ms_to_datetime(1743298200123ULL);
    expect_datetime(ms.dt, {2025, 3, 30, 1, 30, 0, UTZ_SUNDAY}, "ms");
    EXPECT_EQ(ms.millis, 123);
    EXPECT_EQ(datetime_datetime_to_timestamp_ms(&ms), 1743298200123ULL);

    // Below one second the whole value belongs in millis and the seconds must stay 0, with no
    // rounding up.
    DateTimeMs zero = datetime_timestamp_ms_to_datetime(999);
    EXPECT_EQ(zero.millis, 999);
    EXPECT_EQ(zero.dt.time.second, 0);
}

TEST(DatetimeTimestamp, RefusesDatesItCannotRepresent) {
    EXPECT_TRUE(tizo_test_run([] { datetime_datetime_to_timestamp(nullptr); }).crashed);
    EXPECT_TRUE(tizo_test_run([] {
        DateTime dt{};
        dt.date = utz_date_init(1969, 12, 31);
        datetime_datetime_to_timestamp(&dt);
    }).crashed);
    EXPECT_TRUE(tizo_test_run([] {
        DateTime dt{};
        dt.date = utz_date_init(2025, 2, 1);
        // The day is overwritten after a valid date was built, which gives the 30th of February to
        // the function under test.
        dt.date.dayofmonth = 30;
        datetime_datetime_to_timestamp(&dt);
    }).crashed);
}

// The offset is subtracted, so 01:30 at -03:30 becomes 05:00 UTC, and 12:00 at +23:59 becomes
// 12:01 on the day before. The cases cross day, month and year borders in this way; one leaves the
// accepted years, since 2000-01-01T00:30:00+01:00 is still 1999 in UTC.
TEST(DatetimeParse, AcceptsIso8601WithOffsetsAndConvertsToUtc) {
    struct Case {
        const char* text;
        Utc expected;
    } cases[] = {
        {"2025-03-30T01:30:00+02:00", {2025, 3, 29, 23, 30, 0, UTZ_SATURDAY}},
        {"20250330T013000Z", {2025, 3, 30, 1, 30, 0, UTZ_SUNDAY}},
        {"2025-03-30T01:30:00Z", {2025, 3, 30, 1, 30, 0, UTZ_SUNDAY}},
        {"2025-03-30T01:30:00-03:30", {2025, 3, 30, 5, 0, 0, UTZ_SUNDAY}},
        {"2025-03-30T01:30:00+0545", {2025, 3, 29, 19, 45, 0, UTZ_SATURDAY}},
        {"2025-03-30T01:30:00+02", {2025, 3, 29, 23, 30, 0, UTZ_SATURDAY}},
        {"2025-12-31T23:59:59-01:00", {2026, 1, 1, 0, 59, 59, UTZ_THURSDAY}},
        {"2000-01-01T00:30:00+01:00", {1999, 12, 31, 23, 30, 0, UTZ_FRIDAY}},
        {"2024-02-29T12:00:00+23:59", {2024, 2, 28, 12, 1, 0, UTZ_WEDNESDAY}},
        {"2255-12-31T23:59:59Z", {2255, 12, 31, 23, 59, 59, UTZ_MONDAY}},
    };
    for(const Case& c : cases) {
        DateTime dt;
        // Stops on failure because dt is undefined when the parse returns false.
        ASSERT_TRUE(datetime_parse_timestamp(c.text, &dt)) << c.text;
        expect_datetime(dt, c.expected, c.text);
    }
}

// Most of the texts are a valid date-time with one thing changed, so that a failure points to the
// check that let it through.
TEST(DatetimeParse, RejectsMalformedTextAndImpossibleValues) {
    const char* cases[] = {
        "",
        "202503-30T01:30:00Z", /* second hyphen without the first */
        "2025-03x30T01:30:00Z", /* first hyphen without the second */
        "2025-03-30T01:30:00+02:00x",
        "1999-12-31T23:59:59Z",
        "2256-01-01T00:00:00Z",
        "2025-02-29T00:00:00Z",
        "2025-13-01T00:00:00Z",
        "2025-03-30 01:30:00Z", /* no T */
        "2025-03-30T24:00:00Z",
        "2025-03-30T23:60:00Z",
        "2025-03-30T23:59:60Z",
        "2025-03-30T0130:00Z", /* a colon without the first */
        "2025-03-30T01:30x00Z", /* first colon without the second */
        "2025-03-30T01:30:00", /* no offset */
        "2025-03-30T01:30:00+2",
        "2025-03-30T01:30:00+02:0",
        "2025-03-30T01:30:00+24:00",
        "2025-03-30T01:30:00+99:99",
        "2025-03-30T01:30:00-05:60",
        "2025-3-30T01:30:00Z",
        "2025-03-30T1:30:00Z",
        "x025-03-30T01:30:00Z",
    };
    for(const char* text : cases) {
        DateTime dt;
        EXPECT_FALSE(datetime_parse_timestamp(text, &dt)) << "'" << text << "'";
    }
}

TEST(DatetimeFormat, OffsetsShowTheirMagnitude) {
    struct Case {
        utz_offset_t offset;
        const char* expected;
    } cases[] = {
        {utz_offset_init(true, 5, 0), "-05:00"},  {utz_offset_init(true, 3, 30), "-03:30"},
        {utz_offset_init(false, 5, 45), "+05:45"}, {utz_offset_init(false, 0, 0), "+00:00"},
        {utz_offset_init(false, 13, 0), "+13:00"},
    };
    for(const Case& c : cases) {
        char text[DATETIME_OFFSET_TEXT_SIZE];
        datetime_format_offset(c.offset, text, sizeof(text));
        EXPECT_STREQ(text, c.expected);
    }
    // Six bytes are below DATETIME_OFFSET_TEXT_SIZE, so the call must crash instead of writing a
    // shortened offset.
    EXPECT_TRUE(tizo_test_run([] {
        char small[6];
        datetime_format_offset(utz_offset_init(false, 0, 0), small, sizeof(small));
    }).crashed);
}

TEST(DatetimeFormat, LocalTimesReadBackToTheSameInstant) {
    LocalTime local;
    local.dt.date = utz_date_init(2025, 3, 30);
    local.dt.time = utz_time_t{3, 4, 5};
    local.offset = utz_offset_init(true, 3, 30);
    char text[DATETIME_TIMESTAMP_TEXT_SIZE];
    datetime_format_timestamp(&local, text, sizeof(text));
    // The literal pins the text itself; the round trip below could not notice a mistake that
    // writing and reading share.
    EXPECT_STREQ(text, "2025-03-30T03:04:05-03:30");

    DateTime utc;
    ASSERT_TRUE(datetime_parse_timestamp(text, &utc));
    // 03:04:05 at -03:30 is 06:34:05 UTC, worked out here without going through text.
    utz_datetime_t expected = utz_udatetime_sub(local.dt, local.offset);
    EXPECT_EQ(utz_udatetime_cmp(&utc, &expected), 0);
}
