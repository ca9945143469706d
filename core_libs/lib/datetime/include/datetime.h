/* Calendar date-times and Unix timestamps (UTC), and ISO 8601 text in and out. Pure computation;
 * any thread. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <utz.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    DateTime dt;
    uint16_t millis;
} DateTimeMs;

/* A local date-time and the offset from UTC it was taken at. */
typedef struct {
    DateTime dt;
    utz_offset_t offset;
} LocalTime;

/* Buffer sizes, terminator included: "+hh:mm" and "yyyy-mm-ddThh:mm:ss+hh:mm". */
#define DATETIME_OFFSET_TEXT_SIZE 8
#define DATETIME_TIMESTAMP_TEXT_SIZE 27

/* Divisible by 4 and not by 100, or divisible by 400. */
bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
/* month 1-12 (crash otherwise). */
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

/* Seconds since 1970-01-01 00:00:00 UTC. The date must be valid and not before 1970 (crash
 * otherwise); the weekday is ignored. */
uint64_t datetime_datetime_to_timestamp(const DateTime* datetime);
uint64_t datetime_datetime_to_timestamp_ms(const DateTimeMs* datetime);
/* The UTC date-time of a timestamp, with its weekday; years beyond 65535 crash. */
DateTime datetime_timestamp_to_datetime(uint64_t timestamp);
DateTimeMs datetime_timestamp_ms_to_datetime(uint64_t timestamp_ms);

/* Parses an ISO 8601 date-time with an offset ("Z", "+hh", "+hh:mm", "-hhmm"; hours 00-23,
 * minutes 00-59), such as 2025-03-30T01:30:00+02:00 or 20250330T013000Z, and converts it to UTC.
 * The year must be 2000-2255. False, with out undefined, when the text is not such a date-time. */
bool datetime_parse_timestamp(const char* text, DateTime* out);
/* Writes "+hh:mm" or "-hh:mm" (a negative offset by its magnitude); size at least
 * DATETIME_OFFSET_TEXT_SIZE. */
void datetime_format_offset(utz_offset_t offset, char* buffer, size_t size);
/* Writes "yyyy-mm-ddThh:mm:ss" and the offset; size at least DATETIME_TIMESTAMP_TEXT_SIZE. */
void datetime_format_timestamp(const LocalTime* time, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
