/* ISO 8601 date-times from outside (the cloud, the REST API, the command line): whatever parses is
 * a valid UTC date-time that survives the trip through a timestamp and through its own text form,
 * and goes on as the setters of the clock take it: the simulated clock is set with it when it
 * holds the moment (and reads it back), and is left alone when not. */
#include <cstdint>
#include <cstring>
#include <string>

#include <datetime.h>
#include <hal_testing.h>
#include <tizo_fuzz.h>
#include <tizo_hal_rtc.h>

namespace {

/* Seconds of 2100-01-01T00:00:00Z, the first moment past the clock's calendar. */
constexpr uint64_t kClockEnd = 4102444800ULL;
/* Seconds of 2000-01-01T00:00:00Z, the calendar's first moment. */
constexpr uint64_t kClockStart = 946684800ULL;

/* What a setter of the clock does with a parsed moment: set it when the clock holds it (the
 * years 2000-2099 in UTC, nothing else), else refuse it. */
void set_clock(const DateTime& dt, uint64_t timestamp) {
    const DateTimeMs value = {dt, 0};
    const bool holds = tizo_hal_rtc_holds(&value);
    if(holds != (dt.date.year >= 2000 && dt.date.year <= 2099)) TIZO_FUZZ_FAULT();
    if(!holds) return;
    tizo_hal_rtc_set_datetime(&value);
    const uint64_t read = tizo_hal_rtc_get_timestamp();
    /* The calendar starts its years again past 2099: a read that comes a second after the last
     * one may find 2000-01-01, never anything before it. */
    if(read == kClockStart && timestamp + 1 == kClockEnd) return;
    if(read < timestamp || read > timestamp + 1) TIZO_FUZZ_FAULT();
}

void check(const std::string& text) {
    DateTime dt;
    if(!datetime_parse_timestamp(text.c_str(), &dt)) return;
    /* Any text that parses names a real instant. */
    if(dt.date.month < 1 || dt.date.month > 12) TIZO_FUZZ_FAULT();
    if(dt.date.dayofmonth < 1 ||
       dt.date.dayofmonth > datetime_get_days_per_month(datetime_is_leap_year(dt.date.year), dt.date.month)) {
        TIZO_FUZZ_FAULT();
    }
    if(dt.time.hour > 23 || dt.time.minute > 59 || dt.time.second > 59) TIZO_FUZZ_FAULT();
    const uint64_t timestamp = datetime_datetime_to_timestamp(&dt);
    const DateTime back = datetime_timestamp_to_datetime(timestamp);
    if(back.date.year != dt.date.year || back.date.month != dt.date.month ||
       back.date.dayofmonth != dt.date.dayofmonth || back.time.hour != dt.time.hour ||
       back.time.minute != dt.time.minute || back.time.second != dt.time.second) {
        TIZO_FUZZ_FAULT();
    }
    set_clock(dt, timestamp);
    /* An offset can carry the instant a day beyond the years the text form takes. */
    if(back.date.year < 2000 || back.date.year > 2255) return;
    LocalTime utc = {back, {0, 0}};
    char formatted[DATETIME_TIMESTAMP_TEXT_SIZE];
    datetime_format_timestamp(&utc, formatted, sizeof(formatted));
    DateTime again;
    if(!datetime_parse_timestamp(formatted, &again)) TIZO_FUZZ_FAULT();
    if(datetime_datetime_to_timestamp(&again) != timestamp) TIZO_FUZZ_FAULT();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tizo_fuzz_setup([] {
        hal_test_board_up();
        tizo_hal_rtc_init();
    });
    tizo_fuzz_run([&] { check(text); });
    return 0;
}
