/*
 * Converts between calendar fields and Unix seconds or milliseconds by splitting a timestamp into
 * whole days, which the utz library turns into dates, and the rest of the day, which is plain
 * arithmetic here. Parsing hands one cursor from the date reader to the time reader to the offset
 * reader; each moves it past what it consumed, so they must run in the order of the text. The
 * local result is then shifted to UTC by the offset. Broken preconditions crash through
 * tizo_check, while malformed text gives false.
 */
#include "datetime.h"

#include <cstdio>
#include <cstdlib>

#include <core/check.h>

namespace {

// Unix time counts no leap seconds, so every day has the same length.
constexpr uint64_t seconds_per_day = 86400;

/* Reads at most max digits; the text may end early, any other non-digit fails. */
bool read_digits(const char*& p, int max, unsigned* value) {
    *value = 0;
    for(int i = 0; i < max && *p; i++, p++) {
        if(*p < '0' || *p > '9') return false;
        *value = *value * 10 + (unsigned)(*p - '0');
    }
    return true;
}

bool read_two_digits(const char*& p, unsigned* value) {
    // The second character is looked at only once the first has proved to be a digit, so a text
    // that ends here is not read past its terminator.
    if(p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
    *value = (unsigned)(p[0] - '0') * 10 + (unsigned)(p[1] - '0');
    p += 2;
    return true;
}

/* Three numbers, the first of first_width digits and the others of two, with the separator
 * between them both times or not at all. */
bool read_fields(const char*& p, int first_width, char separator, unsigned fields[3]) {
    if(!read_digits(p, first_width, &fields[0])) return false;
    // The first gap decides the form for the second: "2025-03" must go on with a hyphen, "202503"
    // must not.
    const bool separated = *p == separator;
    if(separated) p++;
    if(!read_digits(p, 2, &fields[1])) return false;
    if(separated != (*p == separator)) return false;
    if(separated) p++;
    return read_digits(p, 2, &fields[2]);
}

bool parse_date(const char*& p, utz_date_t* date) {
    unsigned f[3];
    if(!read_fields(p, 4, '-', f)) return false;
    // Four digits give at most 9999 and two at most 99, so the casts lose nothing before the
    // values are checked.
    return utz_date_init_checked((uint16_t)f[0], (uint8_t)f[1], (uint8_t)f[2], date);
}

bool parse_time(const char*& p, utz_time_t* time) {
    if(*p != 'T') return false;
    p++;
    unsigned f[3];
    if(!read_fields(p, 2, ':', f)) return false;
    return utz_time_init_checked((uint8_t)f[0], (uint8_t)f[1], (uint8_t)f[2], time);
}

bool parse_offset(const char*& p, utz_offset_t* offset) {
    if(*p == 'Z') {
        p++;
        *offset = utz_offset_init(false, 0, 0);
        return true;
    }
    if(*p != '+' && *p != '-') return false;
    const bool negative = *p == '-';
    p++;
    unsigned hours, minutes = 0;
    if(!read_two_digits(p, &hours)) return false;
    if(*p == ':') p++;
    // After "+02" the text ends and minutes stays 0; otherwise two digits must follow, so "+02:0"
    // fails.
    if(*p && !read_two_digits(p, &minutes)) return false;
    if(hours > 23 || minutes > 59) return false;
    *offset = utz_offset_init(negative, (uint8_t)hours, (uint8_t)minutes);
    return true;
}

} // namespace

extern "C" {

bool datetime_is_leap_year(uint16_t year) {
    return utz_is_leap_year(year);
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return datetime_is_leap_year(year) ? 366 : 365;
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Has to come before the lookup, as month - 1 would index outside the table for 0 or 13.
    tizo_check(month >= 1 && month <= 12);
    return (month == 2 && leap_year) ? 29 : days[month - 1];
}

uint64_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    tizo_check(datetime);
    const utz_date_t* date = &datetime->date;
    tizo_check(date->year >= 1970);
    // This covers the month too, because datetime_get_days_per_month crashes outside 1-12.
    tizo_check(date->dayofmonth >= 1 &&
               date->dayofmonth <= datetime_get_days_per_month(datetime_is_leap_year(date->year), date->month));
    const uint64_t days = (uint64_t)utz_days_since_epoch(date->year, date->month, date->dayofmonth);
    return days * seconds_per_day + datetime->time.hour * 3600ULL + datetime->time.minute * 60ULL +
           datetime->time.second;
}

uint64_t datetime_datetime_to_timestamp_ms(const DateTimeMs* datetime) {
    tizo_check(datetime);
    return datetime_datetime_to_timestamp(&datetime->dt) * 1000 + datetime->millis;
}

DateTime datetime_timestamp_to_datetime(uint64_t timestamp) {
    // For 1743298200 the division gives day 20177 (2025-03-30) and leaves 5400 seconds, which is
    // 01:30:00.
    const uint64_t seconds = timestamp % seconds_per_day;
    DateTime datetime;
    datetime.date = utz_date_from_days_since_epoch((int64_t)(timestamp / seconds_per_day));
    datetime.time.hour = (uint8_t)(seconds / 3600);
    datetime.time.minute = (uint8_t)(seconds / 60 % 60);
    datetime.time.second = (uint8_t)(seconds % 60);
    return datetime;
}

DateTimeMs datetime_timestamp_ms_to_datetime(uint64_t timestamp_ms) {
    DateTimeMs datetime;
    datetime.dt = datetime_timestamp_to_datetime(timestamp_ms / 1000);
    datetime.millis = (uint16_t)(timestamp_ms % 1000);
    return datetime;
}

bool datetime_parse_timestamp(const char* text, DateTime* out) {
    tizo_check(text && out);
    const char* p = text;
    DateTime local;
    utz_offset_t offset;
    if(!parse_date(p, &local.date)) return false;
    if(!parse_time(p, &local.time)) return false;
    if(!parse_offset(p, &offset)) return false;
    // Text left over after the offset, as in "+02:00x", makes the whole parse fail.
    if(*p) return false;
    *out = utz_udatetime_sub(local, offset);
    return true;
}

void datetime_format_offset(utz_offset_t offset, char* buffer, size_t size) {
    tizo_check(buffer && size >= DATETIME_OFFSET_TEXT_SIZE);
    // The sign comes from the total in minutes, not from the hours, so that an offset of less than
    // an hour below UTC keeps its minus. A total of -210 is written as "-03:30".
    const int total = offset.hours * 60 + offset.minutes;
    const unsigned magnitude = (unsigned)abs(total);
    snprintf(buffer, size, "%c%02u:%02u", total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

void datetime_format_timestamp(const LocalTime* time, char* buffer, size_t size) {
    tizo_check(time && buffer && size >= DATETIME_TIMESTAMP_TEXT_SIZE);
    char offset[DATETIME_OFFSET_TEXT_SIZE];
    datetime_format_offset(time->offset, offset, sizeof(offset));
    snprintf(
        buffer,
        size,
        "%04u-%02u-%02uT%02u:%02u:%02u%6s",
        time->dt.date.year,
        time->dt.date.month,
        time->dt.date.dayofmonth,
        time->dt.time.hour,
        time->dt.time.minute,
        time->dt.time.second,
        offset);
}

} // extern "C"
