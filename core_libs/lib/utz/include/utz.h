/* Calendar values, the built-in time-zone database with its daylight-saving rules, and the zone
 * list. Computation on constant data; any thread (the rule cache is guarded by a critical
 * section). The database covers the years 2000 to 2255. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UTZ_MONDAY = 1,
    UTZ_TUESDAY = 2,
    UTZ_WEDNESDAY = 3,
    UTZ_THURSDAY = 4,
    UTZ_FRIDAY = 5,
    UTZ_SATURDAY = 6,
    UTZ_SUNDAY = 7,
} utz_dayofweek_t;

typedef struct {
    uint16_t year;
    uint8_t month; /* 1-12 */
    uint8_t dayofmonth; /* 1-31 */
    uint8_t dayofweek; /* utz_dayofweek_t */
} utz_date_t;

typedef struct {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} utz_time_t;

typedef struct {
    utz_date_t date;
    utz_time_t time;
} utz_datetime_t;

/* A calendar date-time, in UTC unless a LocalTime says otherwise. */
typedef utz_datetime_t DateTime;

/* Hours plus minutes, the minutes always counting forward: -03:30 is hours -4, minutes 30. */
typedef struct {
    uint8_t minutes; /* 0-59 */
    int8_t hours;
} utz_offset_t;

/* One zone definition, 6 bytes. */
typedef struct {
    int8_t offset_inc_minutes; /* standard offset in quarter hours */
    uint8_t rules_idx; /* first rule in utz_zone_rules */
    uint8_t rules_len;
    uint8_t padding;
    uint16_t abrev_formatter; /* offset of the formatter in utz_zone_abrevs */
} uzone_packed_t;

/* One daylight-saving rule, 5 bytes. */
typedef struct {
    uint8_t from_year; /* years since 2000 */
    uint8_t to_year; /* years since 2000, inclusive */
    uint8_t on_dayofweek : 3; /* 0: the fixed day on_dayofmonth; 1-7 Monday-Sunday */
    uint8_t on_dayofmonth : 5; /* with a weekday: the first such weekday on or after it; 0: the last */
    uint8_t at_is_local_time : 1; /* 1: at is local standard time, 0: UTC */
    uint8_t at_hours : 5; /* 24 and beyond run on into the next day */
    uint8_t at_inc_minutes : 2; /* quarter hours */
    uint8_t letter : 2; /* index into "", "S", "D" */
    uint8_t in_month : 4;
    uint8_t offset_hours : 2; /* daylight-saving addition */
} utz_rule_packed_t;

/* An unpacked zone. The texts point into the database. */
typedef struct {
    const char* name;
    utz_offset_t offset; /* standard */
    const utz_rule_packed_t* rules;
    uint8_t rules_len;
    const char* abrev_formatter; /* "%s" takes the letters in force */
    const uzone_packed_t* src;
} utz_zone_t;

/* A rule unpacked for one year. */
typedef struct {
    utz_datetime_t datetime; /* when it starts in that year */
    bool is_local_time;
    const char* letters; /* NULL marks an empty slot */
    uint8_t offset_hours;
} utz_rule_t;

#define UTZ_NUM_ZONE_DEFNS 88
#define UTZ_NUM_ZONE_RULES 413

/* Each name NUL-terminated and followed by the index byte of its definition; a 0 byte ends it. */
extern const char utz_zone_names[];
extern const uint8_t utz_num_zone_names;
extern const uzone_packed_t utz_zone_defns[UTZ_NUM_ZONE_DEFNS];
extern const utz_rule_packed_t utz_zone_rules[UTZ_NUM_ZONE_RULES];
extern const char utz_zone_abrevs[];
/* "Universal": offset 0, no rules, abbreviation "UTC". */
extern const utz_zone_t utz_zone_default;

/* Finds the zone whose name equals name exactly (case-sensitive). False, leaving zone untouched,
 * when none does. */
bool utz_get_zone_by_name(const char* name, utz_zone_t* zone);
/* The name after previous in the database's order; the first for NULL, NULL after the last.
 * previous must be NULL or a name this library handed out (crash otherwise). */
const char* utz_next_zone_name(const char* previous);
/* The zone's total offset (standard plus daylight saving) at the UTC date-time, into offset.
 * Returns the letters in force ("", "S" or "D"). The rules of a year take effect in the order they
 * start; on 1 January the rule in force is the one that started last in the latest earlier year
 * with rules of its own. */
const char* utz_get_current_offset(const utz_zone_t* zone, const utz_datetime_t* datetime, utz_offset_t* offset);

bool utz_is_leap_year(uint16_t year);
/* 1 Monday ... 7 Sunday; exact for every Gregorian date. */
uint8_t utz_dayofweek(uint16_t year, uint8_t month, uint8_t day);
/* False when the date is outside the database's range (see utz_date_init_checked). */
bool utz_dayofweek_checked(uint16_t year, uint8_t month, uint8_t day, uint8_t* dayofweek);
/* The date with its day of the week; no range check. */
utz_date_t utz_date_init(uint16_t year, uint8_t month, uint8_t day);
/* Days from 1970-01-01 to the Gregorian date, negative before it; no range check. */
int64_t utz_days_since_epoch(uint16_t year, uint8_t month, uint8_t day);
/* The date, with its day of the week, that many days after 1970-01-01; a year outside 0-65535
 * crashes. */
utz_date_t utz_date_from_days_since_epoch(int64_t days);
/* False unless 2000 <= year <= 2255, 1 <= month <= 12 and 1 <= day <= the days of that month. */
bool utz_date_init_checked(uint16_t year, uint8_t month, uint8_t day, utz_date_t* date);
/* False unless hour <= 23, minute <= 59 and second <= 59. */
bool utz_time_init_checked(uint8_t hour, uint8_t minute, uint8_t second, utz_time_t* time);
/* The offset of the given sign and magnitude; minutes beyond 59 carry into the hours. */
utz_offset_t utz_offset_init(bool negative, uint8_t hours, uint8_t minutes);
utz_offset_t utz_offset_neg(utz_offset_t offset);
/* The date-time shifted by the offset; day, month and year roll over, the weekday follows. */
utz_datetime_t utz_udatetime_add(utz_datetime_t datetime, utz_offset_t offset);
utz_datetime_t utz_udatetime_sub(utz_datetime_t datetime, utz_offset_t offset);
/* Negative, zero or positive as a is before, equal to or after b (the weekday is ignored). */
int utz_udatetime_cmp(const utz_datetime_t* a, const utz_datetime_t* b);
int utz_offset_cmp(const utz_offset_t* a, const utz_offset_t* b);

/* The zone list: zones with their offsets at a given time, for the time settings and the API. */
typedef struct {
    const char* name;
    const char* abbr_formatter;
    const char* abbr_param; /* the letters in force */
    utz_offset_t offset; /* standard plus daylight saving */
} TzutilTzInfo;

typedef struct {
    TzutilTzInfo* entries; /* owned */
    size_t count;
} TzutilTzInfoList;

/* Fills info for the zone named exactly name at the UTC date-time; false when no zone has that
 * name. Every argument is required (crash on NULL). */
bool tzutil_get_info_by_name(const char* name, const DateTime* datetime, TzutilTzInfo* info);
/* Every zone name with its offset at the UTC date-time, sorted by offset and then by name (byte
 * order). Allocates; free with tzutil_info_list_free. Threads only. */
TzutilTzInfoList tzutil_compile_zone_list(const DateTime* datetime);
void tzutil_info_list_free(TzutilTzInfoList* list);

#ifdef __cplusplus
}
#endif
