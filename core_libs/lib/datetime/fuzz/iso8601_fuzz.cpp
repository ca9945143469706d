/* ISO 8601 date-times from outside (the cloud, the REST API): whatever parses is a valid UTC
 * date-time that survives the trip through a timestamp and through its own text form. */
#include <cstdint>
#include <cstring>
#include <string>

#include <datetime.h>
#include <tizo_fuzz.h>

namespace {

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
    tizo_fuzz_run([&] { check(text); });
    return 0;
}
