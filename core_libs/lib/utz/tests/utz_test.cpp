#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tizo_test.h>

#include "utz.h"

namespace {

utz_datetime_t utc(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    utz_datetime_t dt;
    dt.date = utz_date_init(year, month, day);
    dt.time = utz_time_t{hour, minute, second};
    return dt;
}

utz_datetime_t utc_from_time_t(time_t t) {
    struct tm u;
    gmtime_r(&t, &u);
    return utc((uint16_t)(u.tm_year + 1900), (uint8_t)(u.tm_mon + 1), (uint8_t)u.tm_mday, (uint8_t)u.tm_hour,
               (uint8_t)u.tm_min, (uint8_t)u.tm_sec);
}

int offset_seconds(utz_offset_t offset) {
    return offset.hours * 3600 + offset.minutes * 60;
}

std::string abbreviation(const char* formatter, const char* letters) {
    std::string text = formatter;
    size_t at = text.find("%s");
    if(at != std::string::npos) text.replace(at, 2, letters);
    return text;
}

utz_zone_t zone_named(const char* name) {
    utz_zone_t zone{};
    EXPECT_TRUE(utz_get_zone_by_name(name, &zone)) << name;
    return zone;
}

/* Sets the host's zone for localtime_r for as long as it lives. */
class HostZone {
public:
    explicit HostZone(const std::string& id) {
        const char* old = getenv("TZ");
        had_old_ = old != nullptr;
        if(had_old_) old_ = old;
        setenv("TZ", (":" + id).c_str(), 1);
        tzset();
    }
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

struct HostZoneCase {
    const char* name;
    const char* host_id;
    std::vector<int> years; /* years in which the database follows the host's zone data */
    bool same_abbreviations; /* the host writes the same abbreviations (many zones use numbers) */
};

/* Every zone of the database with its counterpart in the host's zone data. The database's rules
 * are fixed; where a country has changed its rules since, only the years before the change are
 * compared, and a few zones follow rules that no year of the host's data matches. */
const std::vector<HostZoneCase> host_zone_cases = {
    {"Adelaide", "Australia/Adelaide", {2019, 2025}, true},
    {"Almaty", "Asia/Almaty", {2025}, false},
    {"Amman", "Asia/Amman", {2016, 2021}, true},
    {"Amsterdam", "Europe/Amsterdam", {2019, 2025}, true},
    {"Anchorage", "America/Anchorage", {2019, 2025}, true},
    {"Ankara", "Europe/Istanbul", {2019, 2025}, false},
    {"Ashgabat", "Asia/Ashgabat", {2025}, false},
    {"Athens", "Europe/Athens", {2019, 2025}, true},
    {"Atlanta", "America/New_York", {2025}, true},
    {"Auckland", "Pacific/Auckland", {2019, 2025}, true},
    {"Azores", "Atlantic/Azores", {2019, 2025}, false},
    {"Baghdad", "Asia/Baghdad", {2025}, false},
    {"Baku", "Asia/Baku", {2025}, false},
    {"Bangkok", "Asia/Bangkok", {2025}, false},
    {"Barbados", "America/Barbados", {2025}, true},
    {"Beijing", "Asia/Shanghai", {2025}, true},
    /* Ends summer time at 00:00 standard time, the host an hour earlier. */
    {"Beirut", "Asia/Beirut", {}, false},
    /* Summer time all year until 2025 and again from 2026; the host has none since 2019. */
    {"Belo Horizonte", "America/Sao_Paulo", {}, false},
    {"Belgrade", "Europe/Belgrade", {2025}, true},
    {"Berlin", "Europe/Berlin", {2019, 2025}, true},
    {"Bishkek", "Asia/Bishkek", {2025}, false},
    {"Bogota", "America/Bogota", {2025}, false},
    {"Boston", "America/New_York", {2025}, true},
    {"Brazzaville", "Africa/Brazzaville", {2025}, true},
    {"Brisbane", "Australia/Brisbane", {2025}, true},
    {"Brussels", "Europe/Brussels", {2025}, true},
    {"Buenos Aires", "America/Argentina/Buenos_Aires", {2025}, false},
    {"Cairo", "Africa/Cairo", {2021}, false},
    {"Cape Verde", "Atlantic/Cape_Verde", {2025}, false},
    {"Caracas", "America/Caracas", {2025}, false},
    /* Its summer-time rules are not the host's in any year. */
    {"Casablanca", "Africa/Casablanca", {}, false},
    {"Chicago", "America/Chicago", {2019, 2025}, true},
    {"Chihuahua", "America/Chihuahua", {2019, 2021}, true},
    {"Colombo", "Asia/Colombo", {2025}, false},
    {"Costa Rica", "America/Costa_Rica", {2025}, true},
    {"Darwin", "Australia/Darwin", {2025}, true},
    {"Delhi", "Asia/Kolkata", {2025}, true},
    {"Denver", "America/Denver", {2025}, true},
    {"Dubai", "Asia/Dubai", {2025}, false},
    {"Dushanbe", "Asia/Dushanbe", {2025}, false},
    {"Fiji", "Pacific/Fiji", {2016}, false},
    {"Godthab", "America/Godthab", {2019, 2021}, false},
    {"Guadalajara", "America/Mexico_City", {2021}, true},
    {"Guam", "Pacific/Guam", {2025}, true},
    {"Halifax", "America/Halifax", {2019, 2025}, true},
    {"Harare", "Africa/Harare", {2025}, true},
    {"Helsinki", "Europe/Helsinki", {2025}, true},
    {"Hobart", "Australia/Hobart", {2019, 2025}, true},
    {"Hong Kong", "Asia/Hong_Kong", {2025}, false},
    {"Honolulu", "Pacific/Honolulu", {2025}, true},
    {"Houston", "America/Chicago", {2025}, true},
    {"Inland Empire", "America/Los_Angeles", {2025}, true},
    {"Irkutsk", "Asia/Irkutsk", {2025}, false},
    {"Istanbul", "Europe/Istanbul", {2025}, false},
    {"Jakarta", "Asia/Jakarta", {2025}, true},
    {"Jerusalem", "Asia/Jerusalem", {2019, 2025}, true},
    {"Kabul", "Asia/Kabul", {2025}, false},
    {"Kaliningrad", "Europe/Kaliningrad", {2025}, false},
    {"Karachi", "Asia/Karachi", {2025}, false},
    {"Katmandu", "Asia/Kathmandu", {2025}, false},
    {"Kiev", "Europe/Kiev", {2025}, true},
    {"Krasnoyarsk", "Asia/Krasnoyarsk", {2025}, false},
    {"Kuala Lumpur", "Asia/Kuala_Lumpur", {2025}, false},
    {"Kuwait", "Asia/Kuwait", {2025}, false},
    {"Lahore", "Asia/Karachi", {2025}, false},
    {"London", "Europe/London", {2019, 2025}, false},
    {"Los Angeles", "America/Los_Angeles", {2019, 2025}, true},
    {"Madrid", "Europe/Madrid", {2025}, true},
    {"Magadan", "Asia/Magadan", {2025}, false},
    {"Majuro", "Pacific/Majuro", {2025}, false},
    {"Manaus", "America/Manaus", {2025}, false},
    {"Mexico City", "America/Mexico_City", {2019}, true},
    {"Miami", "America/New_York", {2025}, true},
    {"Midway", "Pacific/Midway", {2025}, true},
    {"Milan", "Europe/Rome", {2025}, true},
    {"Minsk", "Europe/Minsk", {2025}, false},
    {"Montevideo", "America/Montevideo", {2025}, false},
    {"Moscow", "Europe/Moscow", {2025}, true},
    {"Nairobi", "Africa/Nairobi", {2025}, true},
    {"New York", "America/New_York", {2019, 2025}, true},
    {"Novosibirsk", "Asia/Novosibirsk", {2025}, false},
    {"Omsk", "Asia/Omsk", {2025}, false},
    {"Perth", "Australia/Perth", {2025}, true},
    {"Philadelphia", "America/New_York", {2025}, true},
    {"Phoenix", "America/Phoenix", {2025}, true},
    {"Rangoon", "Asia/Yangon", {2025}, false},
    {"Regina", "America/Regina", {2025}, true},
    {"Rio de Janeiro", "America/Sao_Paulo", {}, false},
    {"Rome", "Europe/Rome", {2025}, true},
    {"Samara", "Europe/Samara", {2025}, false},
    {"San Francisco", "America/Los_Angeles", {2025}, true},
    {"Santiago", "America/Santiago", {2016}, false},
    {"Sao Paulo", "America/Sao_Paulo", {}, false},
    {"Sarajevo", "Europe/Sarajevo", {2025}, true},
    {"Seoul", "Asia/Seoul", {2025}, true},
    {"South Georgia", "Atlantic/South_Georgia", {2025}, false},
    {"St Johns", "America/St_Johns", {2019, 2025}, true},
    {"Sydney", "Australia/Sydney", {2019, 2025}, true},
    {"Taipei", "Asia/Taipei", {2025}, true},
    {"Tbilisi", "Asia/Tbilisi", {2025}, false},
    /* Summer time every year from its first rule; the host has none since 2022. */
    {"Tehran", "Asia/Tehran", {}, false},
    {"Tijuana", "America/Tijuana", {2019, 2025}, true},
    {"Tokyo", "Asia/Tokyo", {2025}, true},
    {"Tongatapu", "Pacific/Tongatapu", {2010}, false},
    /* Ends summer time at 00:00 standard time, the host an hour earlier; none since 2017. */
    {"Ulaanbaatar", "Asia/Ulaanbaatar", {}, false},
    {"Universal", "UTC", {2025}, true},
    {"Vladivostok", "Asia/Vladivostok", {2025}, false},
    {"Washington, D.C.", "America/New_York", {2025}, true},
    {"Windhoek", "Africa/Windhoek", {2016}, false},
    {"Yakutsk", "Asia/Yakutsk", {2025}, false},
    {"Yekaterinburg", "Asia/Yekaterinburg", {2025}, false},
    {"Yerevan", "Asia/Yerevan", {2025}, false},
    {"Zhengzhou", "Asia/Shanghai", {2025}, true},
};

time_t year_start(int year) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mday = 1;
    return timegm(&t);
}

long host_offset(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

} // namespace

TEST(UtzDatabase, HoldsEveryNameOnceWithAValidDefinition) {
    std::set<std::string> names;
    std::set<const uzone_packed_t*> used;
    for(const char* name = utz_next_zone_name(nullptr); name; name = utz_next_zone_name(name)) {
        EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
        utz_zone_t zone = zone_named(name);
        EXPECT_STREQ(zone.name, name);
        used.insert(zone.src);
        EXPECT_LE(zone.src->rules_idx + zone.src->rules_len, UTZ_NUM_ZONE_RULES) << name;
        if(zone.rules_len == 0) {
            EXPECT_EQ(strstr(zone.abrev_formatter, "%s"), nullptr) << name;
        }
    }
    EXPECT_EQ(names.size(), 113u);
    EXPECT_EQ(utz_num_zone_names, 113);
    EXPECT_EQ(used.size(), (size_t)UTZ_NUM_ZONE_DEFNS) << "every definition is used by some name";

    std::set<std::string> covered;
    for(const HostZoneCase& c : host_zone_cases) covered.insert(c.name);
    EXPECT_EQ(covered, names) << "the host comparison covers exactly the database's names";
}

TEST(UtzDatabase, PacksDefinitionsAndRulesInTheStoredByteLayout) {
    /* The first European rule: 2000-2255, last Sunday of March, 01:00 UTC, +1 h, letters "S". */
    const uint8_t* rule = reinterpret_cast<const uint8_t*>(&utz_zone_rules[17]);
    EXPECT_EQ(rule[0], 0);
    EXPECT_EQ(rule[1], 255);
    EXPECT_EQ(rule[2], 7 | (0 << 3));
    EXPECT_EQ(rule[3], 0 | (1 << 1) | (0 << 6));
    EXPECT_EQ(rule[4], 1 | (3 << 2) | (1 << 6));

    utz_zone_t berlin = zone_named("Berlin");
    const uint8_t* defn = reinterpret_cast<const uint8_t*>(berlin.src);
    EXPECT_EQ((int8_t)defn[0], 4);
    EXPECT_EQ(defn[1], 17);
    EXPECT_EQ(defn[2], 2);
    EXPECT_STREQ(&utz_zone_abrevs[defn[4] | (defn[5] << 8)], "CE%sT");
}

TEST(UtzDatabase, DefaultZoneIsUniversal) {
    utz_zone_t universal = zone_named("Universal");
    EXPECT_EQ(utz_zone_default.name, universal.name);
    EXPECT_EQ(utz_zone_default.src, universal.src);
    EXPECT_STREQ(utz_zone_default.abrev_formatter, "UTC");
    EXPECT_EQ(utz_zone_default.rules_len, 0);
    EXPECT_EQ(offset_seconds(utz_zone_default.offset), 0);
}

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

    EXPECT_TIZO_CRASH(utz_next_zone_name("Berlin"), "tizo_check failed");
}

TEST(UtzOffset, FollowsTheRulesAroundTheEuropeanSwitch) {
    utz_zone_t amsterdam = zone_named("Amsterdam");
    struct Case {
        utz_datetime_t at;
        int hours;
        const char* letters;
    } cases[] = {
        {utc(2025, 3, 30, 0, 59, 59), 1, ""},
        {utc(2025, 3, 30, 1, 0, 0), 2, "S"},
        {utc(2025, 10, 26, 0, 59, 59), 2, "S"},
        {utc(2025, 10, 26, 1, 0, 0), 1, ""},
        {utc(2025, 1, 1, 0, 0, 0), 1, ""},
        {utc(2025, 12, 31, 23, 59, 59), 1, ""},
    };
    for(const Case& c : cases) {
        utz_offset_t offset;
        const char* letters = utz_get_current_offset(&amsterdam, &c.at, &offset);
        EXPECT_EQ(offset.hours, c.hours) << (int)c.at.date.month << "-" << (int)c.at.date.dayofmonth;
        EXPECT_EQ(offset.minutes, 0);
        EXPECT_STREQ(letters, c.letters);
    }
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
    EXPECT_STREQ(utz_get_current_offset(&new_york, &new_year, &offset), "S");
    EXPECT_EQ(offset.hours, -5);
}

TEST(UtzOffset, AgreesWithTheHostZoneDataAcrossWholeYears) {
    for(const HostZoneCase& c : host_zone_cases) {
        if(c.years.empty()) continue;
        HostZone host(c.host_id);
        utz_zone_t zone = zone_named(c.name);
        for(int year : c.years) {
            int mismatches = 0;
            const time_t end = year_start(year + 1);
            long previous = host_offset(year_start(year));
            /* Hourly samples, and every change the host knows of to the second. */
            for(time_t t = year_start(year); t < end && mismatches < 3; t += 3600) {
                const long now = host_offset(t);
                std::vector<time_t> probes = {t + 1800};
                if(now != previous) {
                    time_t before = t - 3600, after = t;
                    while(after - before > 1) {
                        time_t middle = before + (after - before) / 2;
                        (host_offset(middle) == previous ? before : after) = middle;
                    }
                    probes.push_back(before);
                    probes.push_back(after);
                }
                previous = now;
                for(time_t probe : probes) {
                    utz_datetime_t at = utc_from_time_t(probe);
                    utz_offset_t offset;
                    const char* letters = utz_get_current_offset(&zone, &at, &offset);
                    struct tm local;
                    localtime_r(&probe, &local);
                    if(offset_seconds(offset) != local.tm_gmtoff ||
                       (c.same_abbreviations && abbreviation(zone.abrev_formatter, letters) != local.tm_zone)) {
                        mismatches++;
                        ADD_FAILURE() << c.name << " at " << (long long)probe << ": ours "
                                      << offset_seconds(offset) << " "
                                      << abbreviation(zone.abrev_formatter, letters) << ", host "
                                      << local.tm_gmtoff << " " << local.tm_zone;
                    }
                }
            }
        }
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
    for(int round = 0; round < 3; round++) {
        utz_get_current_offset(&sydney, &july_2025, &offset);
        EXPECT_EQ(offset_seconds(offset), 10 * 3600);
        utz_get_current_offset(&london, &july_2025, &offset);
        EXPECT_EQ(offset_seconds(offset), 3600);
        utz_get_current_offset(&adelaide, &july_2025, &offset);
        EXPECT_EQ(offset_seconds(offset), 9 * 3600 + 1800);
        /* No rule of Sydney covers 2000: the April rule stands all year. */
        utz_get_current_offset(&sydney, &july_2000, &offset);
        EXPECT_EQ(offset_seconds(offset), 10 * 3600);
    }
}

TEST(UtzCalendar, WeekdaysMatchTheHostCalendar) {
    for(time_t t = year_start(1970); t < year_start(2400); t += 86400 * 13 + 3600) {
        struct tm u;
        gmtime_r(&t, &u);
        const int expected = u.tm_wday == 0 ? 7 : u.tm_wday;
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
    EXPECT_TRUE(utz_date_init_checked(2255, 12, 31, &date));
    EXPECT_TRUE(utz_date_init_checked(2000, 2, 29, &date));
    EXPECT_EQ(date.dayofweek, UTZ_TUESDAY);
    EXPECT_FALSE(utz_date_init_checked(1999, 12, 31, &date));
    EXPECT_FALSE(utz_date_init_checked(2256, 1, 1, &date));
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
        EXPECT_EQ(offset_seconds(negated), -offset_seconds(offset));
    }

    utz_offset_t minus_three_thirty = utz_offset_init(true, 3, 30);
    utz_offset_t minus_three = utz_offset_init(true, 3, 0);
    utz_offset_t minus_four = utz_offset_init(true, 4, 0);
    EXPECT_LT(utz_offset_cmp(&minus_four, &minus_three_thirty), 0);
    EXPECT_LT(utz_offset_cmp(&minus_three_thirty, &minus_three), 0);
}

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
        EXPECT_EQ(sum.date.dayofweek, c.expected.date.dayofweek);
        utz_datetime_t back = utz_udatetime_sub(sum, c.offset);
        EXPECT_EQ(utz_udatetime_cmp(&back, &c.from), 0);
    }

    utz_datetime_t a = utc(2025, 5, 6, 7, 8, 9);
    utz_datetime_t b = utc(2025, 5, 6, 7, 8, 10);
    EXPECT_LT(utz_udatetime_cmp(&a, &b), 0);
    EXPECT_GT(utz_udatetime_cmp(&b, &a), 0);
}

/* The zone list lives on the firmware's heap. */
TEST(Tzutil, ZoneListIsSortedByOffsetThenName) {
    TizoTestResult result = tizo_test_run([] {
        DateTime summer = utc(2025, 7, 1, 12, 0, 0);
        TzutilTzInfoList list = tzutil_compile_zone_list(&summer);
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
            if(i == 0) continue;
            const TzutilTzInfo& before = list.entries[i - 1];
            const int order = utz_offset_cmp(&before.offset, &entry.offset);
            EXPECT_TRUE(order < 0 || (order == 0 && strcmp(before.name, entry.name) < 0))
                << before.name << " before " << entry.name;
        }
        EXPECT_EQ(seen.size(), 113u);
        tzutil_info_list_free(&list);
        EXPECT_EQ(list.entries, nullptr);
        EXPECT_EQ(list.count, 0u);
    });
    EXPECT_TRUE(result.finished) << result.crash_message;
}

TEST(Tzutil, InfoCarriesTheOffsetAndLettersNow) {
    DateTime summer = utc(2025, 7, 1, 12, 0, 0);
    TzutilTzInfo info;
    ASSERT_TRUE(tzutil_get_info_by_name("St Johns", &summer, &info));
    EXPECT_STREQ(info.name, "St Johns");
    EXPECT_STREQ(info.abbr_formatter, "N%sT");
    EXPECT_STREQ(info.abbr_param, "D");
    EXPECT_EQ(offset_seconds(info.offset), -(2 * 3600 + 1800));
    EXPECT_FALSE(tzutil_get_info_by_name("Atlantis", &summer, &info));
    EXPECT_FALSE(tzutil_get_info_by_name("St", &summer, &info));

    EXPECT_TIZO_CRASH(
        {
            TzutilTzInfo unused;
            tzutil_get_info_by_name("Berlin", nullptr, &unused);
        },
        "tizo_check failed");
}
