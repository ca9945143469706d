/*
 * Checks the time-zone library from four sides: the stored tables, lookup by name, offsets at
 * given moments, and calendar arithmetic with the sorted zone list built on top. The offset tests
 * turn UTC seconds into a utz_datetime_t, ask utz_get_current_offset, and compare seconds and
 * abbreviation with a reference table of changes or with the host's localtime_r. The list
 * host_zone_cases ties each database name to the host zone it follows, and in_known_gap leaves out
 * moments the packed rules cannot express. Host comparisons depend on the process-wide TZ
 * variable, so a HostZone must be alive while localtime_r is called.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <tizo_test.h>

#include "utz.h"

// One change of a zone, whose offset holds from at until the zone's next row. The reference test
// takes the following row as the end of that span, so the rows of a zone must lie together and in
// time order. The included table needs this type declared first.
struct UtzReferenceChange {
    const char* zone;
    int64_t at; /* UTC seconds */
    int32_t offset; /* seconds east of UTC */
    int isdst;
    const char* abbreviation;
};
#include "utz_reference.inc"

namespace {

// The weekday is filled in by utz_date_init, so a value built here can also serve as an expected
// result with its day of the week. There is no range check, which lets the tests write dates such
// as 31 December 1999.
utz_datetime_t utc(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    utz_datetime_t dt;
    dt.date = utz_date_init(year, month, day);
    dt.time = utz_time_t{hour, minute, second};
    return dt;
}

// Uses gmtime_r so that a TZ set by HostZone has no influence. struct tm counts years from 1900
// and months from 0, while utz_date_t holds the full year and months from 1.
utz_datetime_t utc_from_time_t(time_t t) {
    struct tm u;
    gmtime_r(&t, &u);
    return utc((uint16_t)(u.tm_year + 1900), (uint8_t)(u.tm_mon + 1), (uint8_t)u.tm_mday, (uint8_t)u.tm_hour,
               (uint8_t)u.tm_min, (uint8_t)u.tm_sec);
}

// A plain sum is right for negative offsets too, because the minutes count forward: -03:30 is
// hours -4 and minutes 30, giving -14400 + 1800 = -12600 seconds.
int offset_seconds(utz_offset_t offset) {
    return offset.hours * 3600 + offset.minutes * 60;
}

// Puts the letters in the place of "%s": "CE%sT" becomes "CEST" with "S" and "CET" with no
// letters. A formatter without "%s", as zones without rules have, comes back unchanged.
std::string abbreviation(const char* formatter, const char* letters) {
    std::string text = formatter;
    size_t at = text.find("%s");
    if(at != std::string::npos) text.replace(at, 2, letters);
    return text;
}

// One moment in UTC with the total offset expected there. The offset is in whole hours, so zones
// at half or quarter hours need a test of their own.
struct OffsetCase {
    utz_datetime_t at;
    int hours;
    const char* letters;
};

void expect_offsets(const utz_zone_t& zone, std::initializer_list<OffsetCase> cases) {
    for(const OffsetCase& c : cases) {
        utz_offset_t offset;
        const char* letters = utz_get_current_offset(&zone, &c.at, &offset);
        // Text for the failure message, since gtest cannot print a utz_datetime_t readably.
        std::ostringstream at;
        at << c.at.date.year << "-" << (int)c.at.date.month << "-" << (int)c.at.date.dayofmonth << " "
           << (int)c.at.time.hour << ":" << (int)c.at.time.minute << ":" << (int)c.at.time.second;
        EXPECT_EQ(offset_seconds(offset), c.hours * 3600) << zone.name << " " << at.str();
        EXPECT_STREQ(letters, c.letters) << zone.name << " " << at.str();
    }
}

// EXPECT is used because gtest's ASSERT cannot return from a function that yields a value. An
// unknown name is therefore recorded as a failure and the caller goes on with a zeroed zone, whose
// name is NULL.
utz_zone_t zone_named(const char* name) {
    utz_zone_t zone{};
    EXPECT_TRUE(utz_get_zone_by_name(name, &zone)) << name;
    return zone;
}

/* Sets the host's zone for localtime_r for as long as it lives. */
class HostZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // leading colon makes glibc look the id up as a zone file, and tzset is needed because
    // localtime_r is not bound to reread TZ by itself.
    explicit HostZone(const std::string& id) {
        const char* old = getenv("TZ");
        had_old_ = old != nullptr;
        if(had_old_) old_ = old;
        setenv("TZ", (":" + id).c_str(), 1);
        tzset();
    }
    // A variable that was not set before is removed instead of being set to an empty text, as the
    // C library treats the two differently. The second tzset makes the restored zone take effect.
    ~HostZone() {
        if(had_old_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_old_ = false;
    std::string old_;
};

// Pairs a database name with a host zone id. Several names may share one id, as Atlanta, Boston
// and Miami do, but each name has one row, and the database test compares the set of names with
// the database's own.
struct HostZoneCase {
    const char* name;
    const char* host_id;
    bool same_abbreviations; /* the host writes the same abbreviations (many zones use numbers) */
};

/* Every zone of the database with the zone of the host's data it follows. A formatter is one
 * pattern for all years, so where the data renamed a zone's times (Moscow's MSD before 2011,
 * Perth's AWDT of 2006-2009, Guam's GST before 2001, Chihuahua on Central time since 2022) only the
 * offsets are compared. */
const std::vector<HostZoneCase> host_zone_cases = {
    {"Adelaide", "Australia/Adelaide", true},
    {"Almaty", "Asia/Almaty", false},
    {"Amman", "Asia/Amman", true},
    {"Amsterdam", "Europe/Amsterdam", true},
    {"Anchorage", "America/Anchorage", true},
    {"Ankara", "Europe/Istanbul", false},
    {"Ashgabat", "Asia/Ashgabat", false},
    {"Athens", "Europe/Athens", true},
    {"Atlanta", "America/New_York", true},
    {"Auckland", "Pacific/Auckland", true},
    {"Azores", "Atlantic/Azores", false},
    {"Baghdad", "Asia/Baghdad", false},
    {"Baku", "Asia/Baku", false},
    {"Bangkok", "Asia/Bangkok", false},
    {"Barbados", "America/Barbados", true},
    {"Beijing", "Asia/Shanghai", true},
    {"Beirut", "Asia/Beirut", false},
    {"Belo Horizonte", "America/Sao_Paulo", false},
    {"Belgrade", "Europe/Belgrade", true},
    {"Berlin", "Europe/Berlin", true},
    {"Bishkek", "Asia/Bishkek", false},
    {"Bogota", "America/Bogota", false},
    {"Boston", "America/New_York", true},
    {"Brazzaville", "Africa/Brazzaville", true},
    {"Brisbane", "Australia/Brisbane", true},
    {"Brussels", "Europe/Brussels", true},
    {"Buenos Aires", "America/Argentina/Buenos_Aires", false},
    {"Cairo", "Africa/Cairo", true},
    {"Cape Verde", "Atlantic/Cape_Verde", false},
    {"Caracas", "America/Caracas", false},
    {"Casablanca", "Africa/Casablanca", false},
    {"Chicago", "America/Chicago", true},
    {"Chihuahua", "America/Chihuahua", false},
    {"Colombo", "Asia/Colombo", false},
    {"Costa Rica", "America/Costa_Rica", true},
    {"Darwin", "Australia/Darwin", true},
    {"Delhi", "Asia/Kolkata", true},
    {"Denver", "America/Denver", true},
    {"Dubai", "Asia/Dubai", false},
    {"Dushanbe", "Asia/Dushanbe", false},
    {"Fiji", "Pacific/Fiji", false},
    {"Godthab", "America/Godthab", false},
    {"Guadalajara", "America/Mexico_City", true},
    {"Guam", "Pacific/Guam", false},
    {"Halifax", "America/Halifax", true},
    {"Harare", "Africa/Harare", true},
    {"Helsinki", "Europe/Helsinki", true},
    {"Hobart", "Australia/Hobart", true},
    {"Hong Kong", "Asia/Hong_Kong", false},
    {"Honolulu", "Pacific/Honolulu", true},
    {"Houston", "America/Chicago", true},
    {"Inland Empire", "America/Los_Angeles", true},
    {"Irkutsk", "Asia/Irkutsk", false},
    {"Istanbul", "Europe/Istanbul", false},
    {"Jakarta", "Asia/Jakarta", true},
    {"Jerusalem", "Asia/Jerusalem", true},
    {"Kabul", "Asia/Kabul", false},
    {"Kaliningrad", "Europe/Kaliningrad", false},
    {"Karachi", "Asia/Karachi", false},
    {"Katmandu", "Asia/Kathmandu", false},
    {"Kiev", "Europe/Kiev", true},
    {"Krasnoyarsk", "Asia/Krasnoyarsk", false},
    {"Kuala Lumpur", "Asia/Kuala_Lumpur", false},
    {"Kuwait", "Asia/Kuwait", false},
    {"Lahore", "Asia/Karachi", false},
    {"London", "Europe/London", false},
    {"Los Angeles", "America/Los_Angeles", true},
    {"Madrid", "Europe/Madrid", true},
    {"Magadan", "Asia/Magadan", false},
    {"Majuro", "Pacific/Majuro", false},
    {"Manaus", "America/Manaus", false},
    {"Mexico City", "America/Mexico_City", true},
    {"Miami", "America/New_York", true},
    {"Midway", "Pacific/Midway", true},
    {"Milan", "Europe/Rome", true},
    {"Minsk", "Europe/Minsk", false},
    {"Montevideo", "America/Montevideo", false},
    {"Moscow", "Europe/Moscow", false},
    {"Nairobi", "Africa/Nairobi", true},
    {"New York", "America/New_York", true},
    {"Novosibirsk", "Asia/Novosibirsk", false},
    {"Omsk", "Asia/Omsk", false},
    {"Perth", "Australia/Perth", false},
    {"Philadelphia", "America/New_York", true},
    {"Phoenix", "America/Phoenix", true},
    {"Rangoon", "Asia/Yangon", false},
    {"Regina", "America/Regina", true},
    {"Rio de Janeiro", "America/Sao_Paulo", false},
    {"Rome", "Europe/Rome", true},
    {"Samara", "Europe/Samara", false},
    {"San Francisco", "America/Los_Angeles", true},
    {"Santiago", "America/Santiago", false},
    {"Sao Paulo", "America/Sao_Paulo", false},
    {"Sarajevo", "Europe/Sarajevo", true},
    {"Seoul", "Asia/Seoul", true},
    {"South Georgia", "Atlantic/South_Georgia", false},
    {"St Johns", "America/St_Johns", true},
    {"Sydney", "Australia/Sydney", true},
    {"Taipei", "Asia/Taipei", true},
    {"Tbilisi", "Asia/Tbilisi", false},
    {"Tehran", "Asia/Tehran", false},
    {"Tijuana", "America/Tijuana", true},
    {"Tokyo", "Asia/Tokyo", true},
    {"Tongatapu", "Pacific/Tongatapu", false},
    {"Ulaanbaatar", "Asia/Ulaanbaatar", false},
    {"Universal", "UTC", true},
    {"Vladivostok", "Asia/Vladivostok", false},
    {"Washington, D.C.", "America/New_York", true},
    {"Windhoek", "Africa/Windhoek", false},
    {"Yakutsk", "Asia/Yakutsk", false},
    {"Yekaterinburg", "Asia/Yekaterinburg", false},
    {"Yerevan", "Asia/Yerevan", false},
    {"Zhengzhou", "Asia/Shanghai", true},
};

/* Where the packed format cannot follow the data: offsets that differ from the standard one by
 * other than whole hours (Caracas at -04:30, Colombo at +06:00 before 2006), each as the span of
 * UTC seconds the data keeps them. */
struct KnownGap {
    const char* host_id;
    // The span includes from and excludes to, so the second at which the data returns to a
    // whole-hour difference is compared again.
    int64_t from;
    int64_t to;
};
// Caracas is left out from 2007-12-09 07:00 UTC to 2016-05-01 07:00 UTC. Colombo's span starts at
// 2000-01-01 00:00 UTC, where the compared years begin, and ends on 2006-04-14 at 18:30 UTC.
const KnownGap known_gaps[] = {
    {"America/Caracas", 1197183600, 1462086000},
    {"Asia/Colombo", 946684800, 1145039400},
};

/* Changes that do not fall on a quarter hour (St Johns changed at 00:01 until 2011) are taken at
 * the quarter hour before them. */
bool in_known_gap(const char* host_id, int64_t t, int64_t next_change) {
    for(const KnownGap& gap : known_gaps) {
        if(strcmp(gap.host_id, host_id) == 0 && t >= gap.from && t < gap.to) return true;
    }
    // Rules store their time in quarter hours, 900 seconds. A change at 03:31 UTC leaves a
    // remainder of 60, so the 60 seconds from 03:30 up to the change are skipped. A next_change of
    // 0 stands for no change close by: its remainder is 0 and the test is false.
    return next_change % 900 != 0 && t >= next_change - next_change % 900 && t < next_change;
}

// The zeroed tm_mon already means January, but tm_mday has to be set to 1, as day 0 would be the
// last day of December before. timegm reads the fields as UTC whatever TZ says.
time_t year_start(int year) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mday = 1;
    return timegm(&t);
}

// Seconds east of UTC with daylight saving included, in the zone that the living HostZone has set.
long host_offset(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

// Returns a copy, because tm_zone points to text owned by the C library and later zone changes may
// affect it.
std::string host_zone_name(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    return local.tm_zone;
}

} // namespace

// Walks the whole name list and resolves each name again through the lookup, so the iteration and
// the search must agree. Definitions are collected by address: 113 names share 88 definitions, and
// a definition that no name reaches makes the count fall short.
TEST(UtzDatabase, HoldsEveryNameOnceWithAValidDefinition) {
    std::set<std::string> names;
    std::set<const uzone_packed_t*> used;
    for(const char* name = utz_next_zone_name(nullptr); name; name = utz_next_zone_name(name)) {
        EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
        utz_zone_t zone = zone_named(name);
        EXPECT_STREQ(zone.name, name);
        used.insert(zone.src);
        // The two bytes are added as int, so the sum cannot wrap at 256 and a run of rules past
        // the end of the table is noticed.
        EXPECT_LE(zone.src->rules_idx + zone.src->rules_len, UTZ_NUM_ZONE_RULES) << name;
        // Without rules there are no letters to choose between, so the formatter must already be
        // the finished abbreviation.
        if(zone.rules_len == 0) {
            EXPECT_EQ(strstr(zone.abrev_formatter, "%s"), nullptr) << name;
        }
    }
    EXPECT_EQ(names.size(), 113u);
    EXPECT_EQ(utz_num_zone_names, 113);
    EXPECT_EQ(used.size(), (size_t)UTZ_NUM_ZONE_DEFNS) << "every definition is used by some name";

    // Set equality works both ways: a zone added to the database without a row in host_zone_cases
    // fails here instead of escaping the offset comparisons unnoticed, and so does a row whose
    // zone is gone.
    std::set<std::string> covered;
    for(const HostZoneCase& c : host_zone_cases) covered.insert(c.name);
    EXPECT_EQ(covered, names) << "the host comparison covers exactly the database's names";
}

// Reads the structures as raw bytes, because the order of bit-fields within a byte is up to the
// compiler. The position of Berlin's first rule is taken from byte 1 and not fixed, so rules may
// move within the table.
TEST(UtzDatabase, PacksDefinitionsAndRulesInTheStoredByteLayout) {
    utz_zone_t berlin = zone_named("Berlin");
    const uint8_t* defn = reinterpret_cast<const uint8_t*>(berlin.src);
    // Four quarter hours, the standard offset +01:00.
    EXPECT_EQ((int8_t)defn[0], 4);
    EXPECT_EQ(defn[2], 2);
    // The formatter's position is a 16-bit value with the low byte first.
    EXPECT_STREQ(&utz_zone_abrevs[defn[4] | (defn[5] << 8)], "CE%sT");

    /* Berlin's first rule: 2000-2255, last Sunday of March, 01:00 UTC, +1 h, letters "S". */
    const uint8_t* rule = reinterpret_cast<const uint8_t*>(&utz_zone_rules[defn[1]]);
    EXPECT_EQ(rule[0], 0);
    EXPECT_EQ(rule[1], 255);
    // The weekday sits in the low three bits and the day of the month in the five above. Sunday is
    // 7 and day 0 means the last one in the month, so the byte is 7.
    EXPECT_EQ(rule[2], 7 | (0 << 3));
    // From the lowest bit: 0 for UTC, then five bits for hour 1, then two bits for no quarter
    // hours, which makes 2.
    EXPECT_EQ(rule[3], 0 | (1 << 1) | (0 << 6));
    // Letter index 1 in the low two bits, March as 3 in the next four, one added hour in the top
    // two: 1 + 12 + 64 = 77.
    EXPECT_EQ(rule[4], 1 | (3 << 2) | (1 << 6));
}

TEST(UtzDatabase, EveryYearHasAtMostFourRulesOfItsOwn) {
    for(const char* name = utz_next_zone_name(nullptr); name; name = utz_next_zone_name(name)) {
        utz_zone_t zone = zone_named(name);
        // The counter is an int because the last year is 255; an 8-bit counter would wrap to 0 and
        // the loop would not end.
        for(int year = 0; year <= 255; year++) {
            int own = 0;
            for(uint8_t i = 0; i < zone.rules_len; i++) {
                // Both ends of a rule's span are inclusive and count years from 2000, so a rule
                // from 0 to 255 adds one in every year of the database.
                own += zone.rules[i].from_year <= year && year <= zone.rules[i].to_year;
            }
            EXPECT_LE(own, 4) << name << " in " << 2000 + year;
        }
    }
}

TEST(UtzDatabase, DefaultZoneIsUniversal) {
    utz_zone_t universal = zone_named("Universal");
    // Compares addresses, not text: the default zone must point at the database's own name and
    // definition, just as a looked-up zone does.
    EXPECT_EQ(utz_zone_default.name, universal.name);
    EXPECT_EQ(utz_zone_default.src, universal.src);
    EXPECT_STREQ(utz_zone_default.abrev_formatter, "UTC");
    EXPECT_EQ(utz_zone_default.rules_len, 0);
    EXPECT_EQ(offset_seconds(utz_zone_default.offset), 0);
}

// The rejected names are near misses: beginnings of a real name, a real name with one more
// character, another case and a trailing space. "Washington" alone fails too, since the comma and
// what follows belong to the stored name.
TEST(UtzLookup, MatchesWholeNamesOnly) {
    utz_zone_t zone{};
    for(const char* name : {"", "Ber", "Berli", "Berlinx", "berlin", "Berlin ", "Washington", "Washington, D.C.x"}) {
        EXPECT_FALSE(utz_get_zone_by_name(name, &zone)) << "'" << name << "'";
    }
    EXPECT_TRUE(utz_get_zone_by_name("Berlin", &zone));
    EXPECT_STREQ(zone.name, "Berlin");
    EXPECT_TRUE(utz_get_zone_by_name("Washington, D.C.", &zone));
    EXPECT_STREQ(zone.abrev_formatter, "E%sT");
}

// The table keeps offsets in quarter hours, and unpacking has to round the hours down. St Johns at
// -03:30 is -14 quarters, so -4 hours and 2 quarters forward, where rounding towards zero would
// give -3. Katmandu shows that single quarters survive.
TEST(UtzLookup, UnpacksStandardOffsetsOfEverySign) {
    struct Case {
        const char* name;
        int hours;
        int minutes;
    } cases[] = {
        {"St Johns", -4, 30}, {"Midway", -11, 0}, {"Universal", 0, 0}, {"Tehran", 3, 30},
        {"Katmandu", 5, 45},  {"Tongatapu", 13, 0},
    };
    for(const Case& c : cases) {
        utz_zone_t zone = zone_named(c.name);
        EXPECT_EQ(zone.offset.hours, c.hours) << c.name;
        EXPECT_EQ(zone.offset.minutes, c.minutes) << c.name;
    }
}

TEST(UtzLookup, NextNameWalksTheListAndRejectsForeignPointers) {
    const char* first = utz_next_zone_name(nullptr);
    ASSERT_NE(first, nullptr);
    size_t count = 1;
    const char* last = first;
    while(const char* next = utz_next_zone_name(last)) {
        last = next;
        count++;
    }
    EXPECT_EQ(count, 113u);
    EXPECT_EQ(utz_next_zone_name(last), nullptr);

    // The literal has the right text but lies outside the database. The walk continues from the
    // address it is given, so such a pointer must crash instead of being followed.
    EXPECT_TIZO_CRASH(utz_next_zone_name("Berlin"), "tizo_check failed");
}

// Each switch is probed one second before and at the very second, which shows that a rule counts
// from its starting second on. Both switches come at 01:00 UTC, on the last Sundays of March and
// October. The New Year case is decided by a rule that started in the year before.
TEST(UtzOffset, FollowsTheRulesAroundTheEuropeanSwitch) {
    utz_zone_t amsterdam = zone_named("Amsterdam");
    expect_offsets(amsterdam, {
                                  {utc(2025, 3, 30, 0, 59, 59), 1, ""},
                                  {utc(2025, 3, 30, 1, 0, 0), 2, "S"},
                                  {utc(2025, 10, 26, 0, 59, 59), 2, "S"},
                                  {utc(2025, 10, 26, 1, 0, 0), 1, ""},
                                  {utc(2025, 1, 1, 0, 0, 0), 1, ""},
                                  {utc(2025, 12, 31, 23, 59, 59), 1, ""},
                              });
    EXPECT_EQ(abbreviation(amsterdam.abrev_formatter, "S"), "CEST");
}

TEST(UtzOffset, RuleInForceOnNewYearComesFromTheLatestMonth) {
    /* Southern summer: in force on 1 January is the October rule of the same year. */
    utz_zone_t sydney = zone_named("Sydney");
    utz_datetime_t new_year = utc(2025, 1, 1, 0, 0, 0);
    utz_offset_t offset;
    EXPECT_STREQ(utz_get_current_offset(&sydney, &new_year, &offset), "D");
    EXPECT_EQ(offset.hours, 11);

    utz_zone_t new_york = zone_named("New York");
    // In New York "S" belongs to standard time and daylight saving has "D", while in Amsterdam "S"
    // marks summer time. The letters alone therefore do not tell whether daylight saving is on.
    EXPECT_STREQ(utz_get_current_offset(&new_york, &new_year, &offset), "S");
    EXPECT_EQ(offset.hours, -5);
}

/* The tables against the zone data they were made from: at every change, on both sides of it and
 * between changes, for every name from 2000 to 2037. */
TEST(UtzOffset, AgreesWithTheZoneDataTheTablesWereMadeFrom) {
    const size_t count = sizeof(utz_reference_changes) / sizeof(utz_reference_changes[0]);
    for(const HostZoneCase& c : host_zone_cases) {
        utz_zone_t zone = zone_named(c.name);
        int mismatches = 0;
        size_t changes = 0;
        // Stops after three mismatches per zone, so that one wrong rule does not bury the rest of
        // the output.
        for(size_t i = 0; i < count && mismatches < 3; i++) {
            const UtzReferenceChange& change = utz_reference_changes[i];
            if(strcmp(change.zone, c.host_id) != 0) continue;
            changes++;
            // The zone's rows end where the next row names another zone or the table ends. Its
            // last change is then taken to hold until the start of 2038.
            const bool last = i + 1 == count || strcmp(utz_reference_changes[i + 1].zone, c.host_id) != 0;
            const int64_t next = last ? (int64_t)year_start(2038) : utz_reference_changes[i + 1].at;
            // The first second of the span, the one after it, the middle and the last second. An
            // error of one second in a rule shows at the edges, and a wrong or additional rule in
            // between may show in the middle.
            for(int64_t probe : {change.at, change.at + 1, change.at + (next - change.at) / 2, next - 1}) {
                // The bounds matter for short spans: when the next change is one second away,
                // change.at + 1 already belongs to it and must not be held against this row's
                // offset.
                if(probe < change.at || probe >= next || in_known_gap(c.host_id, probe, next)) continue;
                utz_datetime_t at = utc_from_time_t((time_t)probe);
                utz_offset_t offset;
                const char* letters = utz_get_current_offset(&zone, &at, &offset);
                const std::string ours = abbreviation(zone.abrev_formatter, letters);
                // Where the zone data has a bare number such as +03 as its abbreviation, the text
                // is not compared, but the offset still is.
                const bool numeric = change.abbreviation[0] == '+' || change.abbreviation[0] == '-';
                if(offset_seconds(offset) != change.offset ||
                   (c.same_abbreviations && !numeric && ours != change.abbreviation)) {
                    mismatches++;
                    ADD_FAILURE() << c.name << " at " << probe << ": ours " << offset_seconds(offset) << " " << ours
                                  << ", data " << change.offset << " " << change.abbreviation;
                }
            }
        }
        // A misspelt host id matches no row and would otherwise pass without a single comparison.
        EXPECT_GT(changes, 0u) << c.name << " has no reference data";
    }
}

/* The host's zone data as glibc reads it, when it is the version the tables were made from (a
 * host with other data is compared through the reference above only). */
TEST(UtzOffset, AgreesWithTheHostZoneDataFrom2000To2037) {
    std::string host_version;
    // When the file cannot be opened or its first line names no version, host_version stays empty
    // and the comparison below decides as for any other version that differs.
    if(FILE* file = fopen("/usr/share/zoneinfo/tzdata.zi", "r")) {
        char line[64] = {};
        if(fgets(line, sizeof(line), file)) {
            std::string text = line;
            const size_t at = text.find("version ");
            // The 8 is the length of "version ". Without a line end find_first_of returns npos,
            // the computed length becomes huge, and substr cuts it to the rest of the line.
            if(at != std::string::npos) host_version = text.substr(at + 8, text.find_first_of("\r\n", at) - at - 8);
        }
        fclose(file);
    }
    if(host_version != UTZ_REFERENCE_VERSION) {
        GTEST_SKIP() << "host zone data '" << host_version << "', tables made from " << UTZ_REFERENCE_VERSION
                     << ": run tools/utz/gen_zones.py to follow the host";
    }

    for(const HostZoneCase& c : host_zone_cases) {
        // Lives for one pass of the loop, so TZ is restored before the next zone is set. It has to
        // come before the first host_offset call, which reads the zone.
        HostZone host(c.host_id);
        utz_zone_t zone = zone_named(c.name);
        int mismatches = 0;
        const time_t end = year_start(2038);
        time_t t = year_start(2000);
        long previous = host_offset(t);
        std::string previous_name = host_zone_name(t);
        /* Samples every day, and every change the host knows of to the second (no zone changes
         * twice within a day in these years; the reference test above covers each change). */
        for(; t < end && mismatches < 3; t += 24 * 3600) {
            const long now = host_offset(t);
            const std::string name = host_zone_name(t);
            /* Each probe with the change that follows it closely, if the host has one there. */
            std::vector<std::pair<time_t, time_t>> probes = {{t, 0}, {t + 12 * 3600, 0}};
            // The name is compared as well, since a zone can change its abbreviation while its
            // offset stays. On the first sample both are equal to previous, so the search below
            // does not reach back before 2000.
            if(now != previous || name != previous_name) {
                time_t before = t - 24 * 3600, after = t;
                // Halves the day between two samples, keeping the old offset and name at before
                // and the new ones at after. From 86400 seconds it takes at most 17 steps until
                // the two are neighbours: before is then the last second of the old state and
                // after the first of the new one.
                while(after - before > 1) {
                    time_t middle = before + (after - before) / 2;
                    (host_offset(middle) == previous && host_zone_name(middle) == previous_name ? before : after) =
                        middle;
                }
                // This is the probe that carries its following change, so in_known_gap can skip it
                // when the change is off the quarter hour. The probes from the change onwards pass
                // 0 and are compared in any case, unless they lie in one of the listed spans.
                probes.push_back({before, after});
                probes.push_back({after, 0});
                probes.push_back({after + 1, 0});
            }
            previous = now;
            previous_name = name;
            for(const auto& [probe, next] : probes) {
                if(in_known_gap(c.host_id, probe, next)) continue;
                utz_datetime_t at = utc_from_time_t(probe);
                utz_offset_t offset;
                const char* letters = utz_get_current_offset(&zone, &at, &offset);
                struct tm local;
                // Read again for the probe itself, because now and name belong to the daily sample
                // and may lie on the other side of a change.
                localtime_r(&probe, &local);
                const std::string ours = abbreviation(zone.abrev_formatter, letters);
                const bool numeric = local.tm_zone[0] == '+' || local.tm_zone[0] == '-';
                if(offset_seconds(offset) != local.tm_gmtoff ||
                   (c.same_abbreviations && !numeric && ours != local.tm_zone)) {
                    mismatches++;
                    ADD_FAILURE() << c.name << " at " << (long long)probe << ": ours " << offset_seconds(offset) << " "
                                  << ours << ", host " << local.tm_gmtoff << " " << local.tm_zone;
                }
            }
        }
    }
}

/* A zone of its own, with rules out of date order and years without rules. */
TEST(UtzOffset, RulesCountInDateOrderAndCarryOverYearsWithoutRules) {
    // The values follow the field order of utz_rule_packed_t: first and last year since 2000,
    // weekday, day, local-time flag, hour, quarter hours, letter index, month, added hours. The
    // autumn row starts in September but takes effect in October, so the month field alone would
    // not give its date.
    static const utz_rule_packed_t rules[] = {
        /* 2025: standard time again from the Sunday on or after 29 September at 24:00 local
         * standard time: 29 September is a Monday, so from 6 October 00:00 (5 October 23:00 UTC). */
        {25, 25, 7, 29, 1, 24, 0, 0, 9, 0},
        /* 2025: summer time "S" from 1 March 02:00 UTC. */
        {25, 25, 0, 1, 0, 2, 0, 1, 3, 1},
        /* 2010: two hours "D" from 1 July 00:00 UTC. */
        {10, 10, 0, 1, 0, 0, 0, 2, 7, 2},
    };
    // Repeats the zone's +01:00 as four quarter hours and its three rules. The rule index 0 would
    // refer to the shared table, so the results below depend on the zone's own rules pointer being
    // used.
    static const uzone_packed_t packed = {4, 0, 3, 0, 0};
    utz_zone_t zone = {"Test", utz_offset_init(false, 1, 0), rules, 3, "T%sT", &packed};

    // Expected hours are the standard hour plus the rule's addition: 3 with "D", 2 with "S" and 1
    // without letters.
    expect_offsets(zone, {
        /* Before any year with rules, none of its own: the zone's first rule. */
        {utc(2005, 6, 1, 0, 0, 0), 1, ""},
        /* The first year with rules, before its rule: the year's last rule held before it too. */
        {utc(2010, 6, 30, 23, 59, 59), 3, "D"},
        {utc(2010, 7, 1, 0, 0, 0), 3, "D"},
        /* Years without rules keep what the last year with rules ended with. */
        {utc(2015, 1, 1, 0, 0, 0), 3, "D"},
        {utc(2025, 2, 28, 23, 59, 59), 3, "D"},
        /* 2025 in date order, though the autumn rule comes first in the table. */
        {utc(2025, 3, 1, 2, 0, 0), 2, "S"},
        {utc(2025, 10, 5, 22, 59, 59), 2, "S"},
        {utc(2025, 10, 5, 23, 0, 0), 1, ""},
        {utc(2031, 7, 1, 0, 0, 0), 1, ""},
                         });
}

/* The zones whose rules changed after the first tables were drawn up, at moments of 2026. */
TEST(UtzOffset, FollowsTodaysRulesIn2026) {
    struct Case {
        const char* name;
        utz_datetime_t at;
        // Minutes, because Tehran at 210 is not a whole hour. Zones listed twice are checked in
        // both of their states, with Santiago further east in January than in July. The Beirut
        // moment would read 00:30 on 25 October at +03:00, so the expected 120 means that the
        // clocks have already gone back, late on the 24th in UTC.
        int offset_minutes;
    } cases[] = {
        {"Mexico City", utc(2026, 7, 1, 12, 0, 0), -360},
        {"Chihuahua", utc(2026, 7, 1, 12, 0, 0), -360},
        {"Sao Paulo", utc(2026, 1, 15, 12, 0, 0), -180},
        {"Cairo", utc(2026, 7, 1, 12, 0, 0), 180},
        {"Cairo", utc(2026, 1, 15, 12, 0, 0), 120},
        {"Tehran", utc(2026, 7, 1, 12, 0, 0), 210},
        {"Casablanca", utc(2026, 3, 1, 12, 0, 0), 0},
        {"Casablanca", utc(2026, 5, 1, 12, 0, 0), 60},
        {"Santiago", utc(2026, 1, 15, 12, 0, 0), -180},
        {"Santiago", utc(2026, 7, 1, 12, 0, 0), -240},
        {"Fiji", utc(2026, 1, 15, 12, 0, 0), 720},
        {"Tongatapu", utc(2026, 1, 15, 12, 0, 0), 780},
        {"Godthab", utc(2026, 7, 1, 12, 0, 0), -60},
        {"Godthab", utc(2026, 1, 15, 12, 0, 0), -120},
        {"Amman", utc(2026, 1, 15, 12, 0, 0), 180},
        {"Windhoek", utc(2026, 7, 1, 12, 0, 0), 120},
        {"Ulaanbaatar", utc(2026, 7, 1, 12, 0, 0), 480},
        {"Beirut", utc(2026, 10, 24, 21, 30, 0), 120},
        {"Almaty", utc(2026, 7, 1, 12, 0, 0), 300},
        {"Berlin", utc(2026, 7, 1, 12, 0, 0), 120},
    };
    for(const Case& c : cases) {
        utz_zone_t zone = zone_named(c.name);
        utz_offset_t offset;
        utz_get_current_offset(&zone, &c.at, &offset);
        EXPECT_EQ(offset_seconds(offset), c.offset_minutes * 60)
            << c.name << " " << (int)c.at.date.month << "-" << (int)c.at.date.dayofmonth;
    }
}

TEST(UtzOffset, KeepsZonesApartWhenTheyShareTheRuleCache) {
    /* Alternating zones and years must never answer from another zone's or year's rules. */
    utz_zone_t sydney = zone_named("Sydney");
    utz_zone_t london = zone_named("London");
    utz_zone_t adelaide = zone_named("Adelaide");
    utz_datetime_t july_2025 = utc(2025, 7, 1, 12, 0, 0);
    utz_datetime_t july_2000 = utc(2000, 7, 1, 12, 0, 0);
    utz_offset_t offset;
    // The later rounds ask again after other zones and another year have been looked up, so
    // entries left in the cache by those calls are met as well. Adelaide's half hour and London's
    // summer hour make a mix-up with Sydney visible.
    for(int round = 0; round < 3; round++) {
        utz_get_current_offset(&sydney, &july_2025, &offset);
        EXPECT_EQ(offset_seconds(offset), 10 * 3600);
        utz_get_current_offset(&london, &july_2025, &offset);
        EXPECT_EQ(offset_seconds(offset), 3600);
        utz_get_current_offset(&adelaide, &july_2025, &offset);
        EXPECT_EQ(offset_seconds(offset), 9 * 3600 + 1800);
        utz_get_current_offset(&sydney, &july_2000, &offset);
        EXPECT_EQ(offset_seconds(offset), 10 * 3600);
    }
}

TEST(UtzCalendar, WeekdaysMatchTheHostCalendar) {
    // Thirteen days is one short of two weeks, so each step moves the weekday back by one and all
    // seven come up in turn. The extra hour varies the time of day. The range goes beyond the
    // database on purpose, as utz_dayofweek has no limits, and takes in 2000, a leap year, and
    // 2100, 2200 and 2300, which are not.
    for(time_t t = year_start(1970); t < year_start(2400); t += 86400 * 13 + 3600) {
        struct tm u;
        gmtime_r(&t, &u);
        // struct tm counts Sunday as 0, the library as 7; the other days agree.
        const int expected = u.tm_wday == 0 ? 7 : u.tm_wday;
        // ASSERT ends the test at the first wrong day, where a broken formula would otherwise
        // report thousands.
        ASSERT_EQ(utz_dayofweek((uint16_t)(u.tm_year + 1900), (uint8_t)(u.tm_mon + 1), (uint8_t)u.tm_mday), expected)
            << u.tm_year + 1900 << "-" << u.tm_mon + 1 << "-" << u.tm_mday;
    }
    EXPECT_EQ(utz_dayofweek(2000, 1, 1), UTZ_SATURDAY);
    EXPECT_EQ(utz_dayofweek(2000, 2, 29), UTZ_TUESDAY);
    EXPECT_EQ(utz_dayofweek(2025, 3, 29), UTZ_SATURDAY);
}

TEST(UtzCalendar, CheckedInitialisersKeepToTheDatabaseRange) {
    utz_date_t date;
    EXPECT_TRUE(utz_date_init_checked(2000, 1, 1, &date));
    // The last year is 2255 because rules keep years as one byte counted from 2000.
    EXPECT_TRUE(utz_date_init_checked(2255, 12, 31, &date));
    EXPECT_TRUE(utz_date_init_checked(2000, 2, 29, &date));
    EXPECT_EQ(date.dayofweek, UTZ_TUESDAY);
    EXPECT_FALSE(utz_date_init_checked(1999, 12, 31, &date));
    EXPECT_FALSE(utz_date_init_checked(2256, 1, 1, &date));
    // Divisible by 100 but not by 400, so 2100 has no 29 February, while 2000 above has one.
    EXPECT_FALSE(utz_date_init_checked(2100, 2, 29, &date));
    EXPECT_FALSE(utz_date_init_checked(2025, 4, 31, &date));
    EXPECT_FALSE(utz_date_init_checked(2025, 0, 1, &date));
    EXPECT_FALSE(utz_date_init_checked(2025, 13, 1, &date));
    EXPECT_FALSE(utz_date_init_checked(2025, 1, 0, &date));

    uint8_t weekday = 0;
    EXPECT_TRUE(utz_dayofweek_checked(2025, 3, 30, &weekday));
    EXPECT_EQ(weekday, UTZ_SUNDAY);
    EXPECT_FALSE(utz_dayofweek_checked(1999, 3, 30, &weekday));

    utz_time_t time;
    EXPECT_TRUE(utz_time_init_checked(23, 59, 59, &time));
    EXPECT_FALSE(utz_time_init_checked(24, 0, 0, &time));
    EXPECT_FALSE(utz_time_init_checked(0, 60, 0, &time));
    EXPECT_FALSE(utz_time_init_checked(0, 0, 60, &time));
}

// Magnitudes are normalised in two steps: minutes beyond 59 carry into the hours, then a negative
// value is rounded down to a whole hour with the minutes forward. Minus 1:75 is -135 minutes,
// stored as -3 hours and 45 minutes, since -180 + 45 = -135.
TEST(UtzCalendar, OffsetsKeepTheirMinutesCountingForward) {
    struct Case {
        bool negative;
        uint8_t hours;
        uint8_t minutes;
        int expected_hours;
        int expected_minutes;
    } cases[] = {
        {true, 3, 30, -4, 30}, {true, 5, 0, -5, 0}, {false, 5, 45, 5, 45},
        {false, 1, 75, 2, 15}, {true, 1, 75, -3, 45}, {true, 0, 0, 0, 0},
    };
    for(const Case& c : cases) {
        utz_offset_t offset = utz_offset_init(c.negative, c.hours, c.minutes);
        EXPECT_EQ(offset.hours, c.expected_hours) << (c.negative ? "-" : "+") << (int)c.hours << ":" << (int)c.minutes;
        EXPECT_EQ(offset.minutes, c.expected_minutes);
        utz_offset_t back = utz_offset_neg(utz_offset_neg(offset));
        EXPECT_EQ(utz_offset_cmp(&back, &offset), 0);
        utz_offset_t negated = utz_offset_neg(offset);
        // Negating the two fields separately would break the forward minutes: -4 and 30, which is
        // -210 minutes, has to become 3 and 30.
        EXPECT_EQ(offset_seconds(negated), -offset_seconds(offset));
    }

    utz_offset_t minus_three_thirty = utz_offset_init(true, 3, 30);
    utz_offset_t minus_three = utz_offset_init(true, 3, 0);
    utz_offset_t minus_four = utz_offset_init(true, 4, 0);
    // Stored as -4 and 30, -03:30 has the same hours as -04:00 and must still sort after it by its
    // minutes.
    EXPECT_LT(utz_offset_cmp(&minus_four, &minus_three_thirty), 0);
    EXPECT_LT(utz_offset_cmp(&minus_three_thirty, &minus_three), 0);
}

// The first case leaves the database's range for 1999, so adding must not reject such dates. The
// others cross the end of February in a leap and a common year, the end of a year with 20:00 +
// 13:45 = 33:45, hence 09:45 the next day, and a month backwards by a half-hour offset.
TEST(UtzCalendar, AddingOffsetsRollsOverDaysMonthsAndYears) {
    struct Case {
        utz_datetime_t from;
        utz_offset_t offset;
        utz_datetime_t expected;
    } cases[] = {
        {utc(2000, 1, 1, 0, 30, 5), utz_offset_init(true, 1, 0), utc(1999, 12, 31, 23, 30, 5)},
        {utc(2024, 2, 28, 23, 30, 0), utz_offset_init(false, 1, 0), utc(2024, 2, 29, 0, 30, 0)},
        {utc(2025, 2, 28, 23, 30, 0), utz_offset_init(false, 1, 0), utc(2025, 3, 1, 0, 30, 0)},
        {utc(2025, 12, 31, 20, 0, 0), utz_offset_init(false, 13, 45), utc(2026, 1, 1, 9, 45, 0)},
        {utc(2025, 3, 1, 1, 0, 0), utz_offset_init(true, 3, 30), utc(2025, 2, 28, 21, 30, 0)},
    };
    for(const Case& c : cases) {
        utz_datetime_t sum = utz_udatetime_add(c.from, c.offset);
        EXPECT_EQ(utz_udatetime_cmp(&sum, &c.expected), 0)
            << sum.date.year << "-" << (int)sum.date.month << "-" << (int)sum.date.dayofmonth << " "
            << (int)sum.time.hour << ":" << (int)sum.time.minute;
        // Checked separately because utz_udatetime_cmp ignores the weekday.
        EXPECT_EQ(sum.date.dayofweek, c.expected.date.dayofweek);
        utz_datetime_t back = utz_udatetime_sub(sum, c.offset);
        EXPECT_EQ(utz_udatetime_cmp(&back, &c.from), 0);
    }

    utz_datetime_t a = utc(2025, 5, 6, 7, 8, 9);
    // Differs from the other value in the seconds alone, the last field that can decide the order.
    utz_datetime_t b = utc(2025, 5, 6, 7, 8, 10);
    EXPECT_LT(utz_udatetime_cmp(&a, &b), 0);
    EXPECT_GT(utz_udatetime_cmp(&b, &a), 0);
}

/* The zone list lives on the firmware's heap. */
TEST(Tzutil, ZoneListIsSortedByOffsetThenName) {
    // Compiling the list allocates and is meant for threads, so the body runs inside the test
    // runtime. An ASSERT that fails in it leaves just the lambda.
    TizoTestResult result = tizo_test_run([] {
        DateTime summer = utc(2025, 7, 1, 12, 0, 0);
        TzutilTzInfoList list = tzutil_compile_zone_list(&summer);
        // Has to hold before the entries are indexed: with an empty list, count - 1 would wrap
        // around.
        ASSERT_EQ(list.count, 113u);
        EXPECT_STREQ(list.entries[0].name, "Midway");
        EXPECT_EQ(list.entries[0].offset.hours, -11);
        EXPECT_STREQ(list.entries[list.count - 1].name, "Tongatapu");
        std::set<std::string> seen;
        for(size_t i = 0; i < list.count; i++) {
            const TzutilTzInfo& entry = list.entries[i];
            seen.insert(entry.name);
            TzutilTzInfo single;
            ASSERT_TRUE(tzutil_get_info_by_name(entry.name, &summer, &single));
            EXPECT_EQ(offset_seconds(single.offset), offset_seconds(entry.offset)) << entry.name;
            EXPECT_STREQ(single.abbr_param, entry.abbr_param);
            // The first entry has no predecessor to compare with.
            if(i == 0) continue;
            const TzutilTzInfo& before = list.entries[i - 1];
            const int order = utz_offset_cmp(&before.offset, &entry.offset);
            // Names at the same offset must be strictly increasing, so an entry that appears twice
            // in a row fails as well.
            EXPECT_TRUE(order < 0 || (order == 0 && strcmp(before.name, entry.name) < 0))
                << before.name << " before " << entry.name;
        }
        EXPECT_EQ(seen.size(), 113u);
        tzutil_info_list_free(&list);
        // Freeing also clears the caller's structure, so no pointer to the released entries stays
        // behind in it.
        EXPECT_EQ(list.entries, nullptr);
        EXPECT_EQ(list.count, 0u);
    });
    // A crash inside the lambda shows up here, with its message, as a run that did not finish.
    EXPECT_TRUE(result.finished) << result.crash_message;
}

TEST(Tzutil, InfoCarriesTheOffsetAndLettersNow) {
    DateTime summer = utc(2025, 7, 1, 12, 0, 0);
    TzutilTzInfo info;
    ASSERT_TRUE(tzutil_get_info_by_name("St Johns", &summer, &info));
    EXPECT_STREQ(info.name, "St Johns");
    EXPECT_STREQ(info.abbr_formatter, "N%sT");
    EXPECT_STREQ(info.abbr_param, "D");
    // Standard -03:30 plus one hour of daylight saving is -02:30, or -9000 seconds.
    EXPECT_EQ(offset_seconds(info.offset), -(2 * 3600 + 1800));
    EXPECT_FALSE(tzutil_get_info_by_name("Atlantis", &summer, &info));
    // The beginning of a real name must not match, here through the info call as well as in the
    // plain lookup.
    EXPECT_FALSE(tzutil_get_info_by_name("St", &summer, &info));

    EXPECT_TIZO_CRASH(
        {
            TzutilTzInfo unused;
            tzutil_get_info_by_name("Berlin", nullptr, &unused);
        },
        "tizo_check failed");
}
