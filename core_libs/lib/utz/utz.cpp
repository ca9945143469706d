/*
 * Turns packed tables of zones and daylight-saving rules into the UTC offset in force at a given
 * moment. A lookup by name unpacks a zone; utz_get_current_offset then gets the rules of the
 * datetime's year, from a shared one-entry cache or freshly built, and picks the last that has
 * started. Datetimes come in as UTC, while a rule may start in local standard time, so one side is
 * converted before comparing.
 */
#include "utz.h"

#include <cstring>

#include <core/check.h>

namespace {

const char* const rule_letters[] = {"", "S", "D"};

/* Slot 0 is the rule in force on 1 January; slots 1-4 the rules that start during the year. */
constexpr int rule_slots = 5;

// The key is the address of the packed zone, because unpacked zones are the callers' own copies.
// Names with the same table index therefore share the entry.
struct RuleCache {
    const uzone_packed_t* zone;
    uint16_t year;
    utz_rule_t rules[rule_slots];
};

/* Shared by every thread that asks for an offset; only ever copied in or out whole, inside a
 * critical section, so a reader never sees a half-built year. */
RuleCache rule_cache;

uint8_t days_in_month(uint16_t year, uint8_t month) {
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    tizo_check(month >= 1 && month <= 12);
    if(month == 2 && utz_is_leap_year(year)) return 29;
    return days[month - 1];
}

// Rounds down instead of toward zero, for a positive divisor: -210 by 60 gives -(269 / 60) = -4,
// not -3.
int64_t floor_div(int64_t value, int64_t divisor) {
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

int offset_to_minutes(utz_offset_t offset) {
    return offset.hours * 60 + offset.minutes;
}

// The minutes part is never negative: -210 becomes hours -4 and minutes 30. The range check comes
// first because the cast would silently wrap.
utz_offset_t offset_from_minutes(int total) {
    const int64_t hours = floor_div(total, 60);
    tizo_check(hours >= INT8_MIN && hours <= INT8_MAX);
    utz_offset_t offset;
    offset.hours = (int8_t)hours;
    offset.minutes = (uint8_t)(total - hours * 60);
    return offset;
}

// Offsets are packed in quarter hours, so 22 means 330 minutes. The name is kept as a pointer and
// must outlive the zone.
utz_zone_t unpack_zone(const char* name, const uzone_packed_t* packed) {
    utz_zone_t zone;
    zone.name = name;
    zone.offset = offset_from_minutes(packed->offset_inc_minutes * 15);
    zone.rules = packed->rules_len ? &utz_zone_rules[packed->rules_idx] : nullptr;
    zone.rules_len = packed->rules_len;
    zone.abrev_formatter = &utz_zone_abrevs[packed->abrev_formatter];
    zone.src = packed;
    return zone;
}

bool rule_applies(const utz_rule_packed_t* rule, int since_2000) {
    return since_2000 >= rule->from_year && since_2000 <= rule->to_year;
}

/* The rule's start in that year. A weekday on or after a day near the month's end, or a time of
 * 24:00 and later, runs on into the next days as the calendar does. */
utz_rule_t unpack_rule(const utz_rule_packed_t* rule, uint16_t year) {
    const uint8_t month = rule->in_month;
    tizo_check(month >= 1 && month <= 12);
    unsigned day;
    // Weekday 0 means a fixed date. With both fields set, the first such weekday on or after the
    // day counts: Monday (1) from Friday (5) 8 March 2024 gives 8 + (1 - 5 + 7) % 7 = 11.
    if(rule->on_dayofweek == 0) {
        day = rule->on_dayofmonth;
    } else if(rule->on_dayofmonth != 0) {
        const uint8_t weekday = utz_dayofweek(year, month, rule->on_dayofmonth);
        day = rule->on_dayofmonth + (rule->on_dayofweek - weekday + 7) % 7;
    } else {
        const uint8_t weekday = utz_dayofweek(year, month, 1);
        // Day 0 asks for the month's last such weekday: the fourth, or the fifth if it fits. For
        // Saturday (6) in March 2024 this gives 1 + 1 + 21 = 23, then 30.
        day = 1 + (rule->on_dayofweek - weekday + 7) % 7 + 21;
        if(day + 7 <= days_in_month(year, month)) day += 7;
    }
    tizo_check(rule->letter < COUNT_OF(rule_letters));

    // Counting from the 1st lets the day run past the month's end: 24:00 on 31 March is 30 + 1
    // days after 1 March, so 1 April 00:00.
    const int64_t days = utz_days_since_epoch(year, month, 1) + day - 1 + rule->at_hours / 24;
    utz_rule_t unpacked;
    unpacked.datetime.date = utz_date_from_days_since_epoch(days);
    unpacked.datetime.time.hour = (uint8_t)(rule->at_hours % 24);
    unpacked.datetime.time.minute = (uint8_t)(rule->at_inc_minutes * 15);
    unpacked.datetime.time.second = 0;
    unpacked.is_local_time = rule->at_is_local_time;
    unpacked.letters = rule_letters[rule->letter];
    unpacked.offset_hours = rule->offset_hours;
    return unpacked;
}

/* Rules of one zone compare by the moment they start, whether given in UTC or in local standard
 * time. */
utz_datetime_t rule_start_utc(const utz_zone_t* zone, const utz_rule_t* rule) {
    // The offset excludes any saving: 02:00 local at -5 h becomes 07:00 UTC.
    return rule->is_local_time ? utz_udatetime_sub(rule->datetime, zone->offset) : rule->datetime;
}

bool starts_before(const utz_zone_t* zone, const utz_rule_t* a, const utz_rule_t* b) {
    const utz_datetime_t start_a = rule_start_utc(zone, a);
    const utz_datetime_t start_b = rule_start_utc(zone, b);
    return utz_udatetime_cmp(&start_a, &start_b) < 0;
}

/* The rule that starts last in the year, among those that apply in it; false when none does. */
bool last_rule_of_year(const utz_zone_t* zone, int since_2000, utz_rule_t* last) {
    bool found = false;
    for(uint8_t i = 0; i < zone->rules_len; i++) {
        const utz_rule_packed_t* rule = &zone->rules[i];
        if(!rule_applies(rule, since_2000)) continue;
        const utz_rule_t unpacked = unpack_rule(rule, (uint16_t)(2000 + since_2000));
        // On equal starts the later table entry wins, as it does in the order build_rules
        // produces.
        if(!found || !starts_before(zone, &unpacked, last)) *last = unpacked;
        found = true;
    }
    return found;
}

// The zone must have at least one rule, since slot 0 can fall back to the first. Unused slots keep
// null letters, which ends the search in utz_get_current_offset.
void build_rules(const utz_zone_t* zone, uint16_t year, utz_rule_t rules[rule_slots]) {
    for(int i = 0; i < rule_slots; i++) rules[i] = utz_rule_t{};
    const int since_2000 = (int)year - 2000;

    /* Slots 1-4: the year's own rules in the order they start. */
    constexpr int own_slots = rule_slots - 1;
    utz_rule_t own[own_slots];
    int count = 0;
    for(uint8_t i = 0; i < zone->rules_len; i++) {
        const utz_rule_packed_t* rule = &zone->rules[i];
        if(!rule_applies(rule, since_2000)) continue;
        const utz_rule_t unpacked = unpack_rule(rule, year);
        int at;
        // Insertion sort that keeps the four earliest starts: once full, an earlier rule pushes
        // out the fourth. Equal starts stay in table order.
        if(count < own_slots) {
            at = count++;
        } else if(starts_before(zone, &unpacked, &own[own_slots - 1])) {
            at = own_slots - 1;
        } else {
            continue;
        }
        while(at > 0 && starts_before(zone, &unpacked, &own[at - 1])) {
            own[at] = own[at - 1];
            at--;
        }
        own[at] = unpacked;
    }
    for(int i = 0; i < count; i++) rules[1 + i] = own[i];

    /* Slot 0, in force on 1 January: what the last year with rules of its own ended with. Before
     * the zone's first such year, the year's own last rule (the rules are taken to have held the
     * year before too), or with none the zone's first rule. */
    int previous = -1;
    for(uint8_t i = 0; i < zone->rules_len; i++) {
        const utz_rule_packed_t* rule = &zone->rules[i];
        if(rule->from_year > since_2000 - 1) continue;
        // Last year before this one in which the rule applied. For 2010, a rule for years 0 to 6
        // gives 6 and one for 7 to 20 gives 9, so previous becomes 9.
        const int last = rule->to_year < since_2000 - 1 ? rule->to_year : since_2000 - 1;
        if(last > previous) previous = last;
    }
    utz_rule_t in_force;
    if(previous >= 0) {
        tizo_check(last_rule_of_year(zone, previous, &in_force));
    } else if(count > 0) {
        in_force = own[count - 1];
    } else {
        in_force = unpack_rule(&zone->rules[0], year);
    }
    rules[0] = in_force;
    // The carried rule keeps its letters and offset, but its own start date belongs elsewhere in
    // the calendar.
    rules[0].datetime.date = utz_date_init(year, 1, 1);
    rules[0].datetime.time = utz_time_t{0, 0, 0};
}

// The caller gets its own copy, which later cache changes cannot touch. Building happens outside
// the critical section, so two threads may build the same year; the last to finish fills the
// cache.
void rules_for_year(const utz_zone_t* zone, uint16_t year, utz_rule_t rules[rule_slots]) {
    {
        TizoCriticalSection critical;
        if(rule_cache.zone == zone->src && rule_cache.year == year) {
            memcpy(rules, rule_cache.rules, sizeof(rule_cache.rules));
            return;
        }
    }
    build_rules(zone, year, rules);
    TizoCriticalSection critical;
    rule_cache.zone = zone->src;
    rule_cache.year = year;
    memcpy(rule_cache.rules, rules, sizeof(rule_cache.rules));
}

const char* names_end() {
    const char* p = utz_zone_names;
    while(*p) p += strlen(p) + 2;
    return p;
}

} // namespace

extern "C" {

bool utz_is_leap_year(uint16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Sunday is reported as UTZ_SUNDAY instead of 0, because 0 in a rule means no weekday. January and
// February count with the year before. For 1 March 2024, 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and
// 2518 % 7 = 5, a Friday.
uint8_t utz_dayofweek(uint16_t year, uint8_t month, uint8_t day) {
    static const int month_terms[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    tizo_check(month >= 1 && month <= 12);
    const int y = (int)year - (month < 3);
    const int weekday = ((y + y / 4 - y / 100 + y / 400 + month_terms[month - 1] + day) % 7 + 7) % 7;
    return weekday == 0 ? (uint8_t)UTZ_SUNDAY : (uint8_t)weekday;
}

bool utz_dayofweek_checked(uint16_t year, uint8_t month, uint8_t day, uint8_t* dayofweek) {
    tizo_check(dayofweek);
    utz_date_t date;
    if(!utz_date_init_checked(year, month, day, &date)) return false;
    *dayofweek = date.dayofweek;
    return true;
}

utz_date_t utz_date_init(uint16_t year, uint8_t month, uint8_t day) {
    utz_date_t date;
    date.year = year;
    date.month = month;
    date.dayofmonth = day;
    date.dayofweek = utz_dayofweek(year, month, day);
    return date;
}

// Years run from March so that the leap day comes last, in eras of 400 years or 146097 days. 1
// January 1970 is day 306 of year 369 in era 4: 4 * 146097 + 135080 - 719468 = 0.
int64_t utz_days_since_epoch(uint16_t year, uint8_t month, uint8_t day) {
    const int64_t y = (int64_t)year - (month <= 2);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned year_of_era = (unsigned)(y - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + (int64_t)day_of_era - 719468;
}

utz_date_t utz_date_from_days_since_epoch(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned day_of_era = (unsigned)(days - era * 146097);
    // Takes out leap days so that dividing by 365 cannot overshoot: day 135080 gives (135080 - 92
    // + 3 - 0) / 365 = 369.
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
    // next calendar year.
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = (int64_t)year_of_era + era * 400 + (month <= 2);
    tizo_check(year >= 0 && year <= UINT16_MAX);
    return utz_date_init((uint16_t)year, (uint8_t)month, (uint8_t)day);
}

bool utz_date_init_checked(uint16_t year, uint8_t month, uint8_t day, utz_date_t* date) {
    tizo_check(date);
    // On any failed test the caller's date stays as it was.
    if(year < 2000 || year > 2255) return false;
    if(month < 1 || month > 12) return false;
    if(day < 1 || day > days_in_month(year, month)) return false;
    *date = utz_date_init(year, month, day);
    return true;
}

bool utz_time_init_checked(uint8_t hour, uint8_t minute, uint8_t second, utz_time_t* time) {
    tizo_check(time);
    if(hour > 23 || minute > 59 || second > 59) return false;
    time->hour = hour;
    time->minute = minute;
    time->second = second;
    return true;
}

utz_offset_t utz_offset_init(bool negative, uint8_t hours, uint8_t minutes) {
    const int total = hours * 60 + minutes;
    return offset_from_minutes(negative ? -total : total);
}

utz_offset_t utz_offset_neg(utz_offset_t offset) {
    return offset_from_minutes(-offset_to_minutes(offset));
}

utz_datetime_t utz_udatetime_add(utz_datetime_t datetime, utz_offset_t offset) {
    int64_t minutes = datetime.time.hour * 60 + datetime.time.minute + offset_to_minutes(offset);
    // Rounding down moves the date back when needed: 02:00 with -5 h is -180 minutes, so day_shift
    // is -1 and 1260 minutes remain, 21:00 the day before.
    const int64_t day_shift = floor_div(minutes, 1440);
    minutes -= day_shift * 1440;
    const int64_t days =
        utz_days_since_epoch(datetime.date.year, datetime.date.month, datetime.date.dayofmonth) + day_shift;

    utz_datetime_t result;
    result.date = utz_date_from_days_since_epoch(days);
    result.time.hour = (uint8_t)(minutes / 60);
    result.time.minute = (uint8_t)(minutes % 60);
    result.time.second = datetime.time.second;
    return result;
}

utz_datetime_t utz_udatetime_sub(utz_datetime_t datetime, utz_offset_t offset) {
    return utz_udatetime_add(datetime, utz_offset_neg(offset));
}

int utz_udatetime_cmp(const utz_datetime_t* a, const utz_datetime_t* b) {
    tizo_check(a && b);
    if(a->date.year != b->date.year) return a->date.year < b->date.year ? -1 : 1;
    if(a->date.month != b->date.month) return a->date.month < b->date.month ? -1 : 1;
    if(a->date.dayofmonth != b->date.dayofmonth) return a->date.dayofmonth < b->date.dayofmonth ? -1 : 1;
    if(a->time.hour != b->time.hour) return a->time.hour < b->time.hour ? -1 : 1;
    if(a->time.minute != b->time.minute) return a->time.minute < b->time.minute ? -1 : 1;
    if(a->time.second != b->time.second) return a->time.second < b->time.second ? -1 : 1;
    return 0;
}

// Comparing hours first also orders negative offsets, because minutes only add: -3:30 is held as
// -4 and 30, below -3 and 0.
int utz_offset_cmp(const utz_offset_t* a, const utz_offset_t* b) {
    tizo_check(a && b);
    if(a->hours != b->hours) return a->hours < b->hours ? -1 : 1;
    if(a->minutes != b->minutes) return a->minutes < b->minutes ? -1 : 1;
    return 0;
}

// A table entry is a name, its terminator and one index byte; an empty name ends the table. The
// zone's name points into the table, so the caller's string need not outlive the call.
bool utz_get_zone_by_name(const char* name, utz_zone_t* zone) {
    tizo_check(name && zone);
    for(const char* p = utz_zone_names; *p; p += strlen(p) + 2) {
        if(strcmp(p, name) != 0) continue;
        const uint8_t index = (uint8_t)p[strlen(p) + 1];
        tizo_check(index < UTZ_NUM_ZONE_DEFNS);
        *zone = unpack_zone(p, &utz_zone_defns[index]);
        return true;
    }
    return false;
}

// Pass a pointer obtained from the table, not a copy of the text: the step to the next entry works
// on the address.
const char* utz_next_zone_name(const char* previous) {
    if(!previous) return utz_zone_names;
    tizo_check(previous >= utz_zone_names && previous < names_end());
    const char* next = previous + strlen(previous) + 2;
    return *next ? next : nullptr;
}

const char* utz_get_current_offset(const utz_zone_t* zone, const utz_datetime_t* datetime, utz_offset_t* offset) {
    tizo_check(zone && datetime && offset);
    if(zone->rules_len == 0) {
        *offset = zone->offset;
        return rule_letters[0];
    }

    utz_rule_t rules[rule_slots];
    rules_for_year(zone, datetime->date.year, rules);

    // Local rules are compared with standard time, without any saving. At -5 h, 07:00 UTC reads as
    // 02:00, so a rule for 02:00 local is active from that very moment, since an equal start
    // counts as begun.
    const utz_datetime_t local_standard = utz_udatetime_add(*datetime, zone->offset);
    int active = 0;
    for(int i = 1; i < rule_slots; i++) {
        if(!rules[i].letters) break;
        const utz_datetime_t* now = rules[i].is_local_time ? &local_standard : datetime;
        // Slots are in starting order, so the first rule still ahead ends the search.
        if(utz_udatetime_cmp(&rules[i].datetime, now) > 0) break;
        active = i;
    }

    *offset = offset_from_minutes(offset_to_minutes(zone->offset) + rules[active].offset_hours * 60);
    return rules[active].letters;
}

} // extern "C"
