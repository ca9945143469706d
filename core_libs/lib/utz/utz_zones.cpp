/* The packed zone database, made by tools/utz/gen_zones.py from the public time zone data
 * (version 2025b); edit that tool, not this file. Offsets are in quarter hours; formatter and name
 * positions are byte offsets into the text tables below. */
#include "utz.h"

namespace {

// Numbers the weekdays from Monday 1 to Sunday 7, the order of ISO 8601, and leaves 0 for a rule
// tied to a plain date. The weekday decides how the day beside it is read: {FIXED, 26} is the 26th
// itself, {SUN, 0} the last Sunday, {SUN, 1} the first, and {SUN, 8} the second, since that one
// must fall on the 8th to the 14th. A search that starts late can leave the month: Amman's {FRI,
// 26} for March means 1 April in 2011, because 25 March was a Friday that year.
enum : uint8_t { FIXED = 0, MON = 1, TUE = 2, WED = 3, THU = 4, FRI = 5, SAT = 6, SUN = 7 };
// Tells which clock a rule's hour is on. UTC lets zones with different offsets share one block:
// the European rows at 01:00 UTC serve Azores, Berlin and Athens, where that is 00:00, 02:00 and
// 03:00 standard time. LOCAL hours are in standard time even while summer time runs, so the US
// autumn change at 02:00 daylight time is stored as hour 1. For the same reason many changes back
// at midnight are stored as 23 on the day before, such as Sao Paulo's {SAT, 15} at 23. The 1
// January 2000 rows at 00:00 UTC set a starting state.
enum : uint8_t { UTC = 0, LOCAL = 1 };
// The letter is a label and says nothing about the offset. In the Berlin rules S goes with offset
// 1 and gives CEST, while in the New York rules S goes with offset 0 and gives EST, and D with 1
// gives EDT. From 2024 Godthab has S in both of its rules, at offsets 2 and 1. Code that needs the
// time must therefore read the rule's offset, not this value. NONE stands for no letter, as in CET
// from CE%sT. A letter has no effect where the abbreviation has no %s, as with MSK for Moscow.
enum : uint8_t { NONE = 0, S = 1, D = 2 };

} // namespace

// Each row below gives five values for these 6 bytes; the abbreviation position runs up to 351,
// too big for a single byte. The check stops the build if the struct gains a field or the compiler
// adds padding, either of which would enlarge a table whose 88 rows now take 528 bytes. It tests
// the size alone. The rows are filled by position, so swapping two fields of the same type in the
// header would still compile and would, for example, turn Los Angeles's first rule 24 and count 4
// into first rule 4 and count 24.
static_assert(sizeof(uzone_packed_t) == 6, "zone definitions are 6 bytes");
// Ten values go into 5 bytes, so some share a byte and have tight ranges. A to_year of 255, the
// most a byte holds, serves as no end. Hours can pass 23: Jerusalem's {THU, 0} at 26 is 02:00 on
// the Friday after the last Thursday of March. A rule holds until another takes over, even across
// years without rows: Moscow's March 2011 rule adds 1 hour to +03:00 and lasts until 26 October
// 2014, since the regular autumn row ends with 2010. Blocks are not in strict date order, so find
// the latest change by comparing dates.
static_assert(sizeof(utz_rule_packed_t) == 5, "rules are 5 bytes");

extern "C" {

// Each record is a city name, its NUL and one byte with the row number in utz_zone_defns; cities
// may share a row, as Beijing, Taipei and Zhengzhou do with 0x44, row 68. To step on, skip the
// name's length plus 2: Adelaide takes 8 + 2 = 10 bytes, so Almaty starts at 10. The row byte must
// be skipped without testing it, as Midway's is 0 and would look like an empty name. The literals
// are kept apart because a hex escape takes in every hex digit that follows: \x4C joined to Almaty
// would read as \x4CA. Names are in alphabetical order.
const char utz_zone_names[] =
    "Adelaide" "\0" "\x4C"  /* +09:30 */
    "Almaty" "\0" "\x35"  /* +05:00 */
    "Amman" "\0" "\x21"  /* +02:00 */
    "Amsterdam" "\0" "\x1D"  /* +01:00 */
    "Anchorage" "\0" "\x02"  /* -09:00 */
    "Ankara" "\0" "\x28"  /* +02:00 */
    "Ashgabat" "\0" "\x38"  /* +05:00 */
    "Athens" "\0" "\x22"  /* +02:00 */
    "Atlanta" "\0" "\x0C"  /* -05:00 */
    "Auckland" "\0" "\x56"  /* +12:00 */
    "Azores" "\0" "\x18"  /* -01:00 */
    "Baghdad" "\0" "\x29"  /* +03:00 */
    "Baku" "\0" "\x31"  /* +04:00 */
    "Bangkok" "\0" "\x40"  /* +07:00 */
    "Barbados" "\0" "\x0F"  /* -04:00 */
    "Beijing" "\0" "\x44"  /* +08:00 */
    "Beirut" "\0" "\x23"  /* +02:00 */
    "Belgrade" "\0" "\x1D"  /* +01:00 */
    "Belo Horizonte" "\0" "\x14"  /* -03:00 */
    "Berlin" "\0" "\x1D"  /* +01:00 */
    "Bishkek" "\0" "\x34"  /* +05:00 */
    "Bogota" "\0" "\x0B"  /* -05:00 */
    "Boston" "\0" "\x0C"  /* -05:00 */
    "Brazzaville" "\0" "\x1F"  /* +01:00 */
    "Brisbane" "\0" "\x50"  /* +10:00 */
    "Brussels" "\0" "\x1D"  /* +01:00 */
    "Buenos Aires" "\0" "\x13"  /* -03:00 */
    "Cairo" "\0" "\x24"  /* +02:00 */
    "Cape Verde" "\0" "\x19"  /* -01:00 */
    "Caracas" "\0" "\x11"  /* -04:00 */
    "Casablanca" "\0" "\x1C"  /* +00:00 */
    "Chicago" "\0" "\x08"  /* -06:00 */
    "Chihuahua" "\0" "\x05"  /* -07:00 */
    "Colombo" "\0" "\x3B"  /* +05:30 */
    "Costa Rica" "\0" "\x0A"  /* -06:00 */
    "Darwin" "\0" "\x4D"  /* +09:30 */
    "Delhi" "\0" "\x3A"  /* +05:30 */
    "Denver" "\0" "\x06"  /* -07:00 */
    "Dubai" "\0" "\x32"  /* +04:00 */
    "Dushanbe" "\0" "\x37"  /* +05:00 */
    "Fiji" "\0" "\x54"  /* +12:00 */
    "Godthab" "\0" "\x16"  /* -03:00 */
    "Guadalajara" "\0" "\x09"  /* -06:00 */
    "Guam" "\0" "\x51"  /* +10:00 */
    "Halifax" "\0" "\x0D"  /* -04:00 */
    "Harare" "\0" "\x20"  /* +02:00 */
    "Helsinki" "\0" "\x22"  /* +02:00 */
    "Hobart" "\0" "\x4E"  /* +10:00 */
    "Hong Kong" "\0" "\x45"  /* +08:00 */
    "Honolulu" "\0" "\x01"  /* -10:00 */
    "Houston" "\0" "\x08"  /* -06:00 */
    "Inland Empire" "\0" "\x03"  /* -08:00 */
    "Irkutsk" "\0" "\x46"  /* +08:00 */
    "Istanbul" "\0" "\x28"  /* +02:00 */
    "Jakarta" "\0" "\x42"  /* +07:00 */
    "Jerusalem" "\0" "\x25"  /* +02:00 */
    "Kabul" "\0" "\x33"  /* +04:30 */
    "Kaliningrad" "\0" "\x26"  /* +02:00 */
    "Karachi" "\0" "\x36"  /* +05:00 */
    "Katmandu" "\0" "\x3C"  /* +05:45 */
    "Kiev" "\0" "\x22"  /* +02:00 */
    "Krasnoyarsk" "\0" "\x41"  /* +07:00 */
    "Kuala Lumpur" "\0" "\x47"  /* +08:00 */
    "Kuwait" "\0" "\x2A"  /* +03:00 */
    "Lahore" "\0" "\x36"  /* +05:00 */
    "London" "\0" "\x1A"  /* +00:00 */
    "Los Angeles" "\0" "\x03"  /* -08:00 */
    "Madrid" "\0" "\x1D"  /* +01:00 */
    "Magadan" "\0" "\x52"  /* +10:00 */
    "Majuro" "\0" "\x55"  /* +12:00 */
    "Manaus" "\0" "\x0E"  /* -04:00 */
    "Mexico City" "\0" "\x09"  /* -06:00 */
    "Miami" "\0" "\x0C"  /* -05:00 */
    "Midway" "\0" "\x00"  /* -11:00 */
    "Milan" "\0" "\x1D"  /* +01:00 */
    "Minsk" "\0" "\x27"  /* +02:00 */
    "Montevideo" "\0" "\x15"  /* -03:00 */
    "Moscow" "\0" "\x2D"  /* +03:00 */
    "Nairobi" "\0" "\x2B"  /* +03:00 */
    "New York" "\0" "\x0C"  /* -05:00 */
    "Novosibirsk" "\0" "\x3D"  /* +06:00 */
    "Omsk" "\0" "\x3E"  /* +06:00 */
    "Perth" "\0" "\x43"  /* +08:00 */
    "Philadelphia" "\0" "\x0C"  /* -05:00 */
    "Phoenix" "\0" "\x07"  /* -07:00 */
    "Rangoon" "\0" "\x3F"  /* +06:30 */
    "Regina" "\0" "\x0A"  /* -06:00 */
    "Rio de Janeiro" "\0" "\x14"  /* -03:00 */
    "Rome" "\0" "\x1D"  /* +01:00 */
    "Samara" "\0" "\x2E"  /* +03:00 */
    "San Francisco" "\0" "\x03"  /* -08:00 */
    "Santiago" "\0" "\x10"  /* -04:00 */
    "Sao Paulo" "\0" "\x14"  /* -03:00 */
    "Sarajevo" "\0" "\x1D"  /* +01:00 */
    "Seoul" "\0" "\x4A"  /* +09:00 */
    "South Georgia" "\0" "\x17"  /* -02:00 */
    "St Johns" "\0" "\x12"  /* -03:30 */
    "Sydney" "\0" "\x4F"  /* +10:00 */
    "Taipei" "\0" "\x44"  /* +08:00 */
    "Tbilisi" "\0" "\x2C"  /* +03:00 */
    "Tehran" "\0" "\x2F"  /* +03:30 */
    "Tijuana" "\0" "\x04"  /* -08:00 */
    "Tokyo" "\0" "\x49"  /* +09:00 */
    "Tongatapu" "\0" "\x57"  /* +13:00 */
    "Ulaanbaatar" "\0" "\x48"  /* +08:00 */
    "Universal" "\0" "\x1B"  /* +00:00 */
    "Vladivostok" "\0" "\x53"  /* +10:00 */
    "Washington, D.C." "\0" "\x0C"  /* -05:00 */
    "Windhoek" "\0" "\x1E"  /* +01:00 */
    "Yakutsk" "\0" "\x4B"  /* +09:00 */
    "Yekaterinburg" "\0" "\x39"  /* +05:00 */
    "Yerevan" "\0" "\x30"  /* +04:00 */
    "Zhengzhou" "\0" "\x44"  /* +08:00 */
    ;

// A row's place is its identity, since the last byte of a name record points to it; a new row in
// the middle shifts the later ones. The columns are base offset, first rule, number of rules, a
// zero and abbreviation position. Row 3 reads -32 / 4 = -8 hours, rules 24 to 27, and P%sT at 186.
// Test the count, not the first rule, to see if a zone has rules: Honolulu has 0 and 0, while
// Berlin's two rules also start at 0. The base offset may differ from current time: Istanbul's is
// +02:00, but its last rule, March 2016, adds an hour.
const uzone_packed_t utz_zone_defns[UTZ_NUM_ZONE_DEFNS] = {
    {-44, 0, 0, 0, 249}, /* 0: -11:00 SST: Midway */
    {-40, 0, 0, 0, 182}, /* 1: -10:00 HST: Honolulu */
    {-36, 24, 4, 0, 22}, /* 2: -09:00 AK%sT: Anchorage */
    {-32, 24, 4, 0, 186}, /* 3: -08:00 P%sT: Inland Empire, Los Angeles, San Francisco */
    {-32, 56, 4, 0, 186}, /* 4: -08:00 P%sT: Tijuana */
    {-28, 76, 6, 0, 118}, /* 5: -07:00 M%sT: Chihuahua */
    {-28, 24, 4, 0, 118}, /* 6: -07:00 M%sT: Denver */
    {-28, 0, 0, 0, 276}, /* 7: -07:00 MST: Phoenix */
    {-24, 24, 4, 0, 113}, /* 8: -06:00 C%sT: Chicago, Houston */
    {-24, 82, 6, 0, 113}, /* 9: -06:00 C%sT: Guadalajara, Mexico City */
    {-24, 0, 0, 0, 66}, /* 10: -06:00 CST: Costa Rica, Regina */
    {-20, 0, 0, 0, 80}, /* 11: -05:00 COST: Bogota */
    {-20, 24, 4, 0, 36}, /* 12: -05:00 E%sT: Atlanta, Boston, Miami, New York, Philadelphia, Washington, D.C. */
    {-16, 24, 4, 0, 162}, /* 13: -04:00 A%sT: Halifax */
    {-16, 0, 0, 0, 245}, /* 14: -04:00 AMT: Manaus */
    {-16, 0, 0, 0, 54}, /* 15: -04:00 AST: Barbados */
    {-16, 157, 14, 0, 289}, /* 16: -04:00 CL%sT: Santiago */
    {-16, 0, 0, 0, 103}, /* 17: -04:00 VET: Caracas */
    {-14, 106, 6, 0, 299}, /* 18: -03:30 N%sT: St Johns */
    {-12, 32, 4, 0, 94}, /* 19: -03:00 ARST: Buenos Aires */
    {-12, 171, 15, 0, 70}, /* 20: -03:00 BR%sT: Belo Horizonte, Rio de Janeiro, Sao Paulo */
    {-12, 100, 6, 0, 257}, /* 21: -03:00 UYST: Montevideo */
    {-12, 36, 4, 0, 151}, /* 22: -03:00 WG%sT: Godthab */
    {-8, 0, 0, 0, 137}, /* 23: -02:00 GST: South Georgia */
    {-4, 0, 2, 0, 47}, /* 24: -01:00 AZO%sT: Azores */
    {-4, 0, 0, 0, 99}, /* 25: -01:00 CVT: Cape Verde */
    {0, 10, 2, 0, 232}, /* 26: +00:00 GMT: London */
    {0, 0, 0, 0, 331}, /* 27: +00:00 UTC: Universal */
    {0, 245, 168, 0, 107}, /* 28: +00:00 WE%sT: Casablanca */
    {4, 0, 2, 0, 16}, /* 29: +01:00 CE%sT: Amsterdam, Belgrade, Berlin, Brussels, Madrid, Milan, Rome, Sarajevo */
    {4, 14, 2, 0, 340}, /* 30: +01:00 WA%sT: Windhoek */
    {4, 0, 0, 0, 85}, /* 31: +01:00 WAT: Brazzaville */
    {8, 0, 0, 0, 167}, /* 32: +02:00 CAT: Harare */
    {8, 134, 11, 0, 10}, /* 33: +02:00 EE%sT: Amman */
    {8, 0, 2, 0, 10}, /* 34: +02:00 EE%sT: Athens, Helsinki, Kiev */
    {8, 6, 2, 0, 10}, /* 35: +02:00 EE%sT: Beirut */
    {8, 186, 15, 0, 10}, /* 36: +02:00 EE%sT: Cairo */
    {8, 201, 20, 0, 200}, /* 37: +02:00 I%sT: Jerusalem */
    {8, 21, 3, 0, 209}, /* 38: +02:00 KALT: Kaliningrad */
    {8, 12, 2, 0, 253}, /* 39: +02:00 MSK: Minsk */
    {8, 125, 9, 0, 28}, /* 40: +02:00 TRT: Ankara, Istanbul */
    {12, 2, 2, 0, 54}, /* 41: +03:00 AST: Baghdad */
    {12, 0, 0, 0, 54}, /* 42: +03:00 AST: Kuwait */
    {12, 0, 0, 0, 262}, /* 43: +03:00 EAT: Nairobi */
    {12, 60, 5, 0, 304}, /* 44: +03:00 GET: Tbilisi */
    {12, 21, 3, 0, 253}, /* 45: +03:00 MSK: Moscow */
    {12, 52, 4, 0, 284}, /* 46: +03:00 SAMT: Samara */
    {14, 221, 24, 0, 308}, /* 47: +03:30 IR%sT: Tehran */
    {16, 16, 2, 0, 245}, /* 48: +04:00 AMT: Yerevan */
    {16, 4, 2, 0, 58}, /* 49: +04:00 AZT: Baku */
    {16, 0, 0, 0, 137}, /* 50: +04:00 GST: Dubai */
    {18, 0, 0, 0, 205}, /* 51: +04:30 AFT: Kabul */
    {20, 8, 2, 0, 76}, /* 52: +05:00 KGT: Bishkek */
    {20, 18, 3, 0, 6}, /* 53: +05:00 KZT: Almaty */
    {20, 94, 6, 0, 214}, /* 54: +05:00 PKST: Karachi, Lahore */
    {20, 0, 0, 0, 141}, /* 55: +05:00 TJT: Dushanbe */
    {20, 0, 0, 0, 32}, /* 56: +05:00 TMT: Ashgabat */
    {20, 21, 3, 0, 351}, /* 57: +05:00 YEKT: Yekaterinburg */
    {22, 0, 0, 0, 133}, /* 58: +05:30 IST: Delhi */
    {22, 0, 0, 0, 123}, /* 59: +05:30 SLST: Colombo */
    {23, 0, 0, 0, 219}, /* 60: +05:45 NPT: Katmandu */
    {24, 44, 4, 0, 223}, /* 61: +06:00 KRAT: Novosibirsk */
    {24, 21, 3, 0, 266}, /* 62: +06:00 OMST: Omsk */
    {26, 0, 0, 0, 280}, /* 63: +06:30 MMT: Rangoon */
    {28, 0, 0, 0, 62}, /* 64: +07:00 ICT: Bangkok */
    {28, 21, 3, 0, 223}, /* 65: +07:00 KRAT: Krasnoyarsk */
    {28, 0, 0, 0, 196}, /* 66: +07:00 WIB: Jakarta */
    {32, 48, 4, 0, 271}, /* 67: +08:00 AWST: Perth */
    {32, 0, 0, 0, 66}, /* 68: +08:00 CST: Beijing, Taipei, Zhengzhou */
    {32, 0, 0, 0, 177}, /* 69: +08:00 HKST: Hong Kong */
    {32, 21, 3, 0, 191}, /* 70: +08:00 IRKT: Irkutsk */
    {32, 0, 0, 0, 228}, /* 71: +08:00 MYT: Kuala Lumpur */
    {32, 112, 6, 0, 324}, /* 72: +08:00 ULA%sT: Ulaanbaatar */
    {36, 0, 0, 0, 314}, /* 73: +09:00 JST: Tokyo */
    {36, 0, 0, 0, 295}, /* 74: +09:00 KST: Seoul */
    {36, 21, 3, 0, 346}, /* 75: +09:00 YAKT: Yakutsk */
    {38, 70, 6, 0, 0}, /* 76: +09:30 AC%sT: Adelaide */
    {38, 0, 0, 0, 128}, /* 77: +09:30 ACST: Darwin */
    {40, 88, 6, 0, 171}, /* 78: +10:00 AE%sT: Hobart */
    {40, 118, 7, 0, 171}, /* 79: +10:00 AE%sT: Sydney */
    {40, 0, 0, 0, 89}, /* 80: +10:00 AEST: Brisbane */
    {40, 0, 0, 0, 157}, /* 81: +10:00 ChST: Guam */
    {40, 40, 4, 0, 236}, /* 82: +10:00 MAGT: Magadan */
    {40, 21, 3, 0, 335}, /* 83: +10:00 VLAT: Vladivostok */
    {48, 145, 12, 0, 145}, /* 84: +12:00 FJ%sT: Fiji */
    {48, 0, 0, 0, 241}, /* 85: +12:00 MHT: Majuro */
    {48, 28, 4, 0, 41}, /* 86: +12:00 NZ%sT: Auckland */
    {52, 65, 5, 0, 318}, /* 87: +13:00 TO%sT: Tongatapu */
};

// Rows refer to these strings by byte position, so the numbers count each closing NUL: AC%sT takes
// 5 + 1 bytes and KZT starts at 6, then 4 more bytes lead to EE%sT at 10. Making one string longer
// moves all that follow, and the positions in utz_zone_defns and utz_zone_default must move with
// them. The %s is the place for the rule's letter; a string fits there because the letter may be
// absent, so CE%sT can become CET or CEST. Rows share strings, so an abbreviation doesn't identify
// a zone: CST at 66 serves both Costa Rica and Beijing.
const char utz_zone_abrevs[] =
    "AC%sT" "\0" /* 0 */
    "KZT" "\0" /* 6 */
    "EE%sT" "\0" /* 10 */
    "CE%sT" "\0" /* 16 */
    "AK%sT" "\0" /* 22 */
    "TRT" "\0" /* 28 */
    "TMT" "\0" /* 32 */
    "E%sT" "\0" /* 36 */
    "NZ%sT" "\0" /* 41 */
    "AZO%sT" "\0" /* 47 */
    "AST" "\0" /* 54 */
    "AZT" "\0" /* 58 */
    "ICT" "\0" /* 62 */
    "CST" "\0" /* 66 */
    "BR%sT" "\0" /* 70 */
    "KGT" "\0" /* 76 */
    "COST" "\0" /* 80 */
    "WAT" "\0" /* 85 */
    "AEST" "\0" /* 89 */
    "ARST" "\0" /* 94 */
    "CVT" "\0" /* 99 */
    "VET" "\0" /* 103 */
    "WE%sT" "\0" /* 107 */
    "C%sT" "\0" /* 113 */
    "M%sT" "\0" /* 118 */
    "SLST" "\0" /* 123 */
    "ACST" "\0" /* 128 */
    "IST" "\0" /* 133 */
    "GST" "\0" /* 137 */
    "TJT" "\0" /* 141 */
    "FJ%sT" "\0" /* 145 */
    "WG%sT" "\0" /* 151 */
    "ChST" "\0" /* 157 */
    "A%sT" "\0" /* 162 */
    "CAT" "\0" /* 167 */
    "AE%sT" "\0" /* 171 */
    "HKST" "\0" /* 177 */
    "HST" "\0" /* 182 */
    "P%sT" "\0" /* 186 */
    "IRKT" "\0" /* 191 */
    "WIB" "\0" /* 196 */
    "I%sT" "\0" /* 200 */
    "AFT" "\0" /* 205 */
    "KALT" "\0" /* 209 */
    "PKST" "\0" /* 214 */
    "NPT" "\0" /* 219 */
    "KRAT" "\0" /* 223 */
    "MYT" "\0" /* 228 */
    "GMT" "\0" /* 232 */
    "MAGT" "\0" /* 236 */
    "MHT" "\0" /* 241 */
    "AMT" "\0" /* 245 */
    "SST" "\0" /* 249 */
    "MSK" "\0" /* 253 */
    "UYST" "\0" /* 257 */
    "EAT" "\0" /* 262 */
    "OMST" "\0" /* 266 */
    "AWST" "\0" /* 271 */
    "MST" "\0" /* 276 */
    "MMT" "\0" /* 280 */
    "SAMT" "\0" /* 284 */
    "CL%sT" "\0" /* 289 */
    "KST" "\0" /* 295 */
    "N%sT" "\0" /* 299 */
    "GET" "\0" /* 304 */
    "IR%sT" "\0" /* 308 */
    "JST" "\0" /* 314 */
    "TO%sT" "\0" /* 318 */
    "ULA%sT" "\0" /* 324 */
    "UTC" "\0" /* 331 */
    "VLAT" "\0" /* 335 */
    "WA%sT" "\0" /* 340 */
    "YAKT" "\0" /* 346 */
    "YEKT" "\0" /* 351 */
    ;

/* Field order: from_year, to_year, on_dayofweek, on_dayofmonth, at_is_local_time, at_hours,
 * at_inc_minutes, letter, in_month, offset_hours. Years count from 2000; a day of month with a
 * weekday means the first such weekday on or after it, 0 the last one. */
const utz_rule_packed_t utz_zone_rules[UTZ_NUM_ZONE_RULES] = {
    /* 0: Amsterdam, Athens, Azores, Belgrade, Berlin, Brussels, Helsinki, Kiev, Madrid, Milan, Rome, Sarajevo */
    {0, 255, SUN, 0, UTC, 1, 0, S, 3, 1},
    {0, 255, SUN, 0, UTC, 1, 0, NONE, 10, 0},
    /* 2: Baghdad */
    {0, 7, FIXED, 1, LOCAL, 3, 0, NONE, 4, 1},
    {0, 7, FIXED, 1, LOCAL, 3, 0, NONE, 10, 0},
    /* 4: Baku */
    {0, 15, SUN, 0, LOCAL, 4, 0, NONE, 3, 1},
    {0, 15, SUN, 0, LOCAL, 4, 0, NONE, 10, 0},
    /* 6: Beirut */
    {0, 255, SUN, 0, LOCAL, 0, 0, S, 3, 1},
    {0, 255, SAT, 24, LOCAL, 23, 0, NONE, 10, 0},
    /* 8: Bishkek */
    {0, 5, SUN, 0, LOCAL, 2, 2, NONE, 3, 1},
    {0, 4, SUN, 0, LOCAL, 1, 2, NONE, 10, 0},
    /* 10: London */
    {0, 255, SUN, 0, LOCAL, 1, 0, NONE, 3, 1},
    {0, 255, SUN, 0, LOCAL, 1, 0, NONE, 10, 0},
    /* 12: Minsk */
    {0, 11, SUN, 0, LOCAL, 2, 0, NONE, 3, 1},
    {0, 10, SUN, 0, LOCAL, 2, 0, NONE, 10, 0},
    /* 14: Windhoek */
    {0, 17, SUN, 1, LOCAL, 1, 0, NONE, 4, 0},
    {0, 17, SUN, 1, LOCAL, 2, 0, S, 9, 1},
    /* 16: Yerevan */
    {0, 11, SUN, 0, LOCAL, 2, 0, NONE, 3, 1},
    {0, 11, SUN, 0, LOCAL, 2, 0, NONE, 10, 0},
    /* 18: Almaty */
    {0, 4, SUN, 0, LOCAL, 1, 0, NONE, 3, 2},
    {0, 4, SUN, 0, LOCAL, 1, 0, NONE, 10, 1},
    {24, 24, FIXED, 29, LOCAL, 23, 0, NONE, 2, 0},
    /* 21: Irkutsk, Kaliningrad, Krasnoyarsk, Moscow, Omsk, Vladivostok, Yakutsk, Yekaterinburg */
    {0, 11, SUN, 0, LOCAL, 2, 0, NONE, 3, 1},
    {0, 10, SUN, 0, LOCAL, 2, 0, NONE, 10, 0},
    {14, 14, FIXED, 26, LOCAL, 1, 0, NONE, 10, 0},
    /* 24: Anchorage, Atlanta, Boston, Chicago, Denver, Halifax, Houston, Inland Empire, Los Angeles, Miami, New York, Philadelphia, San Francisco, Washington, D.C. */
    {0, 6, SUN, 1, LOCAL, 2, 0, D, 4, 1},
    {0, 6, SUN, 0, LOCAL, 1, 0, S, 10, 0},
    {7, 255, SUN, 8, LOCAL, 2, 0, D, 3, 1},
    {7, 255, SUN, 1, LOCAL, 1, 0, S, 11, 0},
    /* 28: Auckland */
    {0, 7, SUN, 15, LOCAL, 2, 0, S, 3, 0},
    {0, 6, SUN, 1, LOCAL, 2, 0, D, 10, 1},
    {7, 255, SUN, 0, LOCAL, 2, 0, D, 9, 1},
    {8, 255, SUN, 1, LOCAL, 2, 0, S, 4, 0},
    /* 32: Buenos Aires */
    {0, 0, FIXED, 1, UTC, 0, 0, NONE, 1, 0},
    {7, 7, FIXED, 30, LOCAL, 0, 0, NONE, 12, 1},
    {8, 9, SAT, 9, LOCAL, 23, 0, NONE, 3, 0},
    {8, 8, FIXED, 19, LOCAL, 0, 0, NONE, 10, 1},
    /* 36: Godthab */
    {0, 23, SAT, 24, LOCAL, 22, 0, S, 3, 1},
    {0, 22, SAT, 24, LOCAL, 22, 0, NONE, 10, 0},
    {24, 255, SAT, 24, LOCAL, 22, 0, S, 3, 2},
    {24, 255, SAT, 24, LOCAL, 22, 0, S, 10, 1},
    /* 40: Magadan */
    {0, 11, SUN, 0, LOCAL, 1, 0, NONE, 3, 2},
    {0, 10, SUN, 0, LOCAL, 1, 0, NONE, 10, 1},
    {14, 14, FIXED, 26, LOCAL, 0, 0, NONE, 10, 0},
    {16, 16, FIXED, 24, LOCAL, 2, 0, NONE, 4, 1},
    /* 44: Novosibirsk */
    {0, 11, SUN, 0, LOCAL, 2, 0, NONE, 3, 1},
    {0, 10, SUN, 0, LOCAL, 2, 0, NONE, 10, 0},
    {14, 14, FIXED, 26, LOCAL, 1, 0, NONE, 10, 0},
    {16, 16, FIXED, 24, LOCAL, 2, 0, NONE, 7, 1},
    /* 48: Perth */
    {0, 0, FIXED, 1, UTC, 0, 0, NONE, 1, 0},
    {6, 6, FIXED, 3, LOCAL, 2, 0, NONE, 12, 1},
    {7, 9, SUN, 0, LOCAL, 2, 0, NONE, 3, 0},
    {7, 8, SUN, 0, LOCAL, 2, 0, NONE, 10, 1},
    /* 52: Samara */
    {0, 9, SUN, 0, LOCAL, 1, 0, NONE, 3, 2},
    {0, 9, SUN, 0, LOCAL, 1, 0, NONE, 10, 1},
    {10, 10, FIXED, 31, LOCAL, 2, 0, NONE, 10, 0},
    {11, 11, FIXED, 27, LOCAL, 2, 0, NONE, 3, 1},
    /* 56: Tijuana */
    {0, 9, SUN, 1, LOCAL, 2, 0, D, 4, 1},
    {0, 9, SUN, 0, LOCAL, 1, 0, S, 10, 0},
    {10, 255, SUN, 8, LOCAL, 2, 0, D, 3, 1},
    {10, 255, SUN, 1, LOCAL, 1, 0, S, 11, 0},
    /* 60: Tbilisi */
    {0, 4, SAT, 24, LOCAL, 23, 0, NONE, 3, 2},
    {0, 3, SAT, 0, LOCAL, 22, 0, NONE, 10, 1},
    {4, 4, FIXED, 26, LOCAL, 22, 0, NONE, 6, 1},
    {4, 4, FIXED, 31, LOCAL, 2, 0, NONE, 10, 0},
    {5, 5, FIXED, 27, LOCAL, 2, 0, NONE, 3, 1},
    /* 65: Tongatapu */
    {0, 0, FIXED, 19, LOCAL, 2, 0, NONE, 3, 0},
    {0, 1, SUN, 1, LOCAL, 2, 0, S, 11, 1},
    {1, 2, SUN, 0, LOCAL, 1, 0, NONE, 1, 0},
    {16, 16, FIXED, 6, LOCAL, 2, 0, S, 11, 1},
    {17, 17, FIXED, 15, LOCAL, 2, 0, NONE, 1, 0},
    /* 70: Adelaide */
    {0, 5, SUN, 0, LOCAL, 2, 0, S, 3, 0},
    {0, 7, SUN, 0, LOCAL, 2, 0, D, 10, 1},
    {6, 6, FIXED, 2, LOCAL, 2, 0, S, 4, 0},
    {7, 7, FIXED, 25, LOCAL, 2, 0, S, 3, 0},
    {8, 255, SUN, 1, LOCAL, 2, 0, S, 4, 0},
    {8, 255, SUN, 1, LOCAL, 2, 0, D, 10, 1},
    /* 76: Chihuahua */
    {0, 0, FIXED, 2, LOCAL, 2, 0, D, 4, 1},
    {0, 0, FIXED, 29, LOCAL, 1, 0, S, 10, 0},
    {1, 1, FIXED, 6, LOCAL, 2, 0, D, 5, 1},
    {1, 1, FIXED, 30, LOCAL, 1, 0, S, 9, 0},
    {2, 22, SUN, 1, LOCAL, 2, 0, D, 4, 1},
    {2, 21, SUN, 0, LOCAL, 1, 0, S, 10, 0},
    /* 82: Guadalajara, Mexico City */
    {0, 0, FIXED, 2, LOCAL, 2, 0, D, 4, 1},
    {0, 0, FIXED, 29, LOCAL, 1, 0, S, 10, 0},
    {1, 1, FIXED, 6, LOCAL, 2, 0, D, 5, 1},
    {1, 1, FIXED, 30, LOCAL, 1, 0, S, 9, 0},
    {2, 22, SUN, 1, LOCAL, 2, 0, D, 4, 1},
    {2, 22, SUN, 0, LOCAL, 1, 0, S, 10, 0},
    /* 88: Hobart */
    {0, 5, SUN, 0, LOCAL, 2, 0, S, 3, 0},
    {0, 0, FIXED, 27, LOCAL, 2, 0, D, 8, 1},
    {1, 255, SUN, 1, LOCAL, 2, 0, D, 10, 1},
    {6, 6, FIXED, 2, LOCAL, 2, 0, S, 4, 0},
    {7, 7, FIXED, 25, LOCAL, 2, 0, S, 3, 0},
    {8, 255, SUN, 1, LOCAL, 2, 0, S, 4, 0},
    /* 94: Karachi, Lahore */
    {0, 0, FIXED, 1, UTC, 0, 0, NONE, 1, 0},
    {2, 2, FIXED, 7, LOCAL, 0, 0, NONE, 4, 1},
    {2, 2, FIXED, 5, LOCAL, 23, 0, NONE, 10, 0},
    {8, 8, FIXED, 1, LOCAL, 0, 0, NONE, 6, 1},
    {8, 9, FIXED, 31, LOCAL, 23, 0, NONE, 10, 0},
    {9, 9, FIXED, 15, LOCAL, 0, 0, NONE, 4, 1},
    /* 100: Montevideo */
    {0, 0, FIXED, 1, UTC, 0, 0, NONE, 1, 0},
    {4, 4, FIXED, 19, LOCAL, 0, 0, NONE, 9, 1},
    {5, 5, FIXED, 27, LOCAL, 1, 0, NONE, 3, 0},
    {5, 5, FIXED, 9, LOCAL, 2, 0, NONE, 10, 1},
    {6, 15, SUN, 8, LOCAL, 1, 0, NONE, 3, 0},
    {6, 14, SUN, 1, LOCAL, 2, 0, NONE, 10, 1},
    /* 106: St Johns */
    {0, 6, SUN, 1, LOCAL, 0, 0, D, 4, 1},
    {0, 6, SAT, 0, LOCAL, 23, 0, S, 10, 0},
    {7, 11, SUN, 8, LOCAL, 0, 0, D, 3, 1},
    {7, 10, SUN, 1, UTC, 2, 2, S, 11, 0},
    {11, 255, SUN, 1, LOCAL, 1, 0, S, 11, 0},
    {12, 255, SUN, 8, LOCAL, 2, 0, D, 3, 1},
    /* 112: Ulaanbaatar */
    {0, 0, FIXED, 1, UTC, 0, 0, NONE, 1, 0},
    {1, 1, FIXED, 28, LOCAL, 2, 0, S, 4, 1},
    {1, 6, SAT, 0, LOCAL, 1, 0, NONE, 9, 0},
    {2, 6, SAT, 0, LOCAL, 2, 0, S, 3, 1},
    {15, 16, SAT, 0, LOCAL, 2, 0, S, 3, 1},
    {15, 16, FRI, 22, LOCAL, 23, 0, NONE, 9, 0},
    /* 118: Sydney */
    {0, 5, SUN, 0, LOCAL, 2, 0, S, 3, 0},
    {0, 0, FIXED, 27, LOCAL, 2, 0, D, 8, 1},
    {1, 7, SUN, 0, LOCAL, 2, 0, D, 10, 1},
    {6, 6, FIXED, 2, LOCAL, 2, 0, S, 4, 0},
    {7, 7, FIXED, 25, LOCAL, 2, 0, S, 3, 0},
    {8, 255, SUN, 1, LOCAL, 2, 0, S, 4, 0},
    {8, 255, SUN, 1, LOCAL, 2, 0, D, 10, 1},
    /* 125: Ankara, Istanbul */
    {0, 6, SUN, 0, LOCAL, 1, 0, NONE, 3, 1},
    {0, 6, SUN, 0, LOCAL, 1, 0, NONE, 10, 0},
    {7, 10, SUN, 0, LOCAL, 3, 0, NONE, 3, 1},
    {7, 14, SUN, 0, LOCAL, 3, 0, NONE, 10, 0},
    {11, 11, FIXED, 28, LOCAL, 3, 0, NONE, 3, 1},
    {12, 13, SUN, 0, LOCAL, 3, 0, NONE, 3, 1},
    {14, 14, FIXED, 31, LOCAL, 3, 0, NONE, 3, 1},
    {15, 16, SUN, 0, LOCAL, 3, 0, NONE, 3, 1},
    {15, 15, FIXED, 8, LOCAL, 3, 0, NONE, 11, 0},
    /* 134: Amman */
    {0, 1, THU, 0, LOCAL, 0, 0, S, 3, 1},
    {0, 2, FRI, 0, LOCAL, 0, 0, NONE, 9, 0},
    {2, 12, FRI, 26, LOCAL, 0, 0, S, 3, 1},
    {3, 3, FIXED, 24, LOCAL, 0, 0, NONE, 10, 0},
    {4, 4, FIXED, 15, LOCAL, 0, 0, NONE, 10, 0},
    {5, 5, FIXED, 30, LOCAL, 0, 0, NONE, 9, 0},
    {6, 11, FRI, 0, LOCAL, 0, 0, NONE, 10, 0},
    {13, 13, FIXED, 19, LOCAL, 23, 0, NONE, 12, 0},
    {14, 21, FRI, 26, LOCAL, 0, 0, S, 3, 1},
    {14, 21, FRI, 0, LOCAL, 0, 0, NONE, 10, 0},
    {22, 22, FIXED, 25, LOCAL, 0, 0, S, 2, 1},
    /* 145: Fiji */
    {0, 0, FIXED, 1, UTC, 0, 0, S, 1, 1},
    {0, 0, FIXED, 27, LOCAL, 2, 0, NONE, 2, 0},
    {9, 9, FIXED, 29, LOCAL, 2, 0, S, 11, 1},
    {10, 10, FIXED, 28, LOCAL, 2, 0, NONE, 3, 0},
    {10, 13, SUN, 21, LOCAL, 2, 0, S, 10, 1},
    {11, 11, FIXED, 6, LOCAL, 2, 0, NONE, 3, 0},
    {12, 13, SUN, 16, LOCAL, 2, 0, NONE, 1, 0},
    {14, 14, FIXED, 19, LOCAL, 1, 0, NONE, 1, 0},
    {14, 18, SUN, 1, LOCAL, 2, 0, S, 11, 1},
    {15, 21, SUN, 12, LOCAL, 2, 0, NONE, 1, 0},
    {19, 19, FIXED, 10, LOCAL, 2, 0, S, 11, 1},
    {20, 20, FIXED, 20, LOCAL, 2, 0, S, 12, 1},
    /* 157: Santiago */
    {0, 7, SAT, 8, LOCAL, 23, 0, NONE, 3, 0},
    {0, 10, SUN, 9, LOCAL, 0, 0, S, 10, 1},
    {8, 8, FIXED, 29, LOCAL, 23, 0, NONE, 3, 0},
    {9, 9, FIXED, 14, LOCAL, 23, 0, NONE, 3, 0},
    {10, 10, FIXED, 3, LOCAL, 23, 0, NONE, 4, 0},
    {11, 11, FIXED, 7, LOCAL, 23, 0, NONE, 5, 0},
    {11, 11, FIXED, 21, LOCAL, 0, 0, S, 8, 1},
    {12, 14, SAT, 0, LOCAL, 23, 0, NONE, 4, 0},
    {12, 14, SUN, 2, LOCAL, 0, 0, S, 9, 1},
    {16, 18, SAT, 8, LOCAL, 23, 0, NONE, 5, 0},
    {16, 18, SUN, 8, LOCAL, 0, 0, S, 8, 1},
    {19, 255, SAT, 1, LOCAL, 23, 0, NONE, 4, 0},
    {19, 22, SUN, 5, LOCAL, 0, 0, S, 9, 1},
    {23, 255, SUN, 2, LOCAL, 0, 0, S, 9, 1},
    /* 171: Belo Horizonte, Rio de Janeiro, Sao Paulo */
    {0, 0, FIXED, 26, LOCAL, 23, 0, NONE, 2, 0},
    {0, 1, SUN, 8, LOCAL, 0, 0, S, 10, 1},
    {1, 6, SAT, 13, LOCAL, 23, 0, NONE, 2, 0},
    {2, 2, FIXED, 3, LOCAL, 0, 0, S, 11, 1},
    {3, 3, FIXED, 19, LOCAL, 0, 0, S, 10, 1},
    {4, 4, FIXED, 2, LOCAL, 0, 0, S, 11, 1},
    {5, 5, FIXED, 16, LOCAL, 0, 0, S, 10, 1},
    {6, 6, FIXED, 5, LOCAL, 0, 0, S, 11, 1},
    {7, 7, FIXED, 24, LOCAL, 23, 0, NONE, 2, 0},
    {7, 11, SUN, 13, LOCAL, 0, 0, S, 10, 1},
    {8, 11, SAT, 14, LOCAL, 23, 0, NONE, 2, 0},
    {12, 12, FIXED, 25, LOCAL, 23, 0, NONE, 2, 0},
    {12, 17, SUN, 15, LOCAL, 0, 0, S, 10, 1},
    {13, 19, SAT, 15, LOCAL, 23, 0, NONE, 2, 0},
    {18, 18, FIXED, 4, LOCAL, 0, 0, S, 11, 1},
    /* 186: Cairo */
    {0, 10, FRI, 0, LOCAL, 0, 0, S, 4, 1},
    {0, 5, THU, 0, LOCAL, 23, 0, NONE, 9, 0},
    {6, 6, FIXED, 21, LOCAL, 23, 0, NONE, 9, 0},
    {7, 7, FIXED, 6, LOCAL, 23, 0, NONE, 9, 0},
    {8, 8, FIXED, 28, LOCAL, 23, 0, NONE, 8, 0},
    {9, 9, FIXED, 20, LOCAL, 23, 0, NONE, 8, 0},
    {10, 10, FIXED, 10, LOCAL, 23, 0, NONE, 8, 0},
    {10, 10, FIXED, 10, LOCAL, 0, 0, S, 9, 1},
    {10, 10, FIXED, 30, LOCAL, 23, 0, NONE, 9, 0},
    {14, 14, FIXED, 16, LOCAL, 0, 0, S, 5, 1},
    {14, 14, FIXED, 26, LOCAL, 23, 0, NONE, 6, 0},
    {14, 14, FIXED, 1, LOCAL, 0, 0, S, 8, 1},
    {14, 14, FIXED, 25, LOCAL, 23, 0, NONE, 9, 0},
    {23, 255, FRI, 0, LOCAL, 0, 0, S, 4, 1},
    {23, 255, THU, 0, LOCAL, 23, 0, NONE, 10, 0},
    /* 201: Jerusalem */
    {0, 0, FIXED, 14, LOCAL, 2, 0, D, 4, 1},
    {0, 0, FIXED, 6, LOCAL, 0, 0, S, 10, 0},
    {1, 1, FIXED, 9, LOCAL, 1, 0, D, 4, 1},
    {1, 1, FIXED, 24, LOCAL, 0, 0, S, 9, 0},
    {2, 3, FRI, 0, LOCAL, 1, 0, D, 3, 1},
    {2, 2, FIXED, 7, LOCAL, 0, 0, S, 10, 0},
    {3, 3, FIXED, 3, LOCAL, 0, 0, S, 10, 0},
    {4, 4, FIXED, 7, LOCAL, 1, 0, D, 4, 1},
    {4, 4, FIXED, 22, LOCAL, 0, 0, S, 9, 0},
    {5, 15, THU, 0, LOCAL, 26, 0, D, 3, 1},
    {5, 5, FIXED, 9, LOCAL, 1, 0, S, 10, 0},
    {6, 6, FIXED, 1, LOCAL, 1, 0, S, 10, 0},
    {7, 7, FIXED, 16, LOCAL, 1, 0, S, 9, 0},
    {8, 8, FIXED, 5, LOCAL, 1, 0, S, 10, 0},
    {9, 9, FIXED, 27, LOCAL, 1, 0, S, 9, 0},
    {10, 10, FIXED, 12, LOCAL, 1, 0, S, 9, 0},
    {11, 11, FIXED, 2, LOCAL, 1, 0, S, 10, 0},
    {12, 12, FIXED, 23, LOCAL, 1, 0, S, 9, 0},
    {13, 255, SUN, 0, LOCAL, 1, 0, S, 10, 0},
    {16, 255, FRI, 23, LOCAL, 2, 0, D, 3, 1},
    /* 221: Tehran */
    {0, 0, FIXED, 21, LOCAL, 0, 0, D, 3, 1},
    {0, 0, FIXED, 20, LOCAL, 23, 0, S, 9, 0},
    {1, 3, FIXED, 22, LOCAL, 0, 0, D, 3, 1},
    {1, 3, FIXED, 21, LOCAL, 23, 0, S, 9, 0},
    {4, 4, FIXED, 21, LOCAL, 0, 0, D, 3, 1},
    {4, 4, FIXED, 20, LOCAL, 23, 0, S, 9, 0},
    {5, 5, FIXED, 22, LOCAL, 0, 0, D, 3, 1},
    {5, 5, FIXED, 21, LOCAL, 23, 0, S, 9, 0},
    {8, 8, FIXED, 21, LOCAL, 0, 0, D, 3, 1},
    {8, 8, FIXED, 20, LOCAL, 23, 0, S, 9, 0},
    {9, 11, FIXED, 22, LOCAL, 0, 0, D, 3, 1},
    {9, 11, FIXED, 21, LOCAL, 23, 0, S, 9, 0},
    {12, 12, FIXED, 21, LOCAL, 0, 0, D, 3, 1},
    {12, 12, FIXED, 20, LOCAL, 23, 0, S, 9, 0},
    {13, 15, FIXED, 22, LOCAL, 0, 0, D, 3, 1},
    {13, 15, FIXED, 21, LOCAL, 23, 0, S, 9, 0},
    {16, 16, FIXED, 21, LOCAL, 0, 0, D, 3, 1},
    {16, 16, FIXED, 20, LOCAL, 23, 0, S, 9, 0},
    {17, 19, FIXED, 22, LOCAL, 0, 0, D, 3, 1},
    {17, 19, FIXED, 21, LOCAL, 23, 0, S, 9, 0},
    {20, 20, FIXED, 21, LOCAL, 0, 0, D, 3, 1},
    {20, 20, FIXED, 20, LOCAL, 23, 0, S, 9, 0},
    {21, 22, FIXED, 22, LOCAL, 0, 0, D, 3, 1},
    {21, 22, FIXED, 21, LOCAL, 23, 0, S, 9, 0},
    /* 245: Casablanca */
    {0, 0, FIXED, 1, UTC, 0, 0, NONE, 1, 0},
    {8, 9, FIXED, 1, LOCAL, 0, 0, S, 6, 1},
    {8, 8, FIXED, 31, LOCAL, 23, 0, NONE, 8, 0},
    {9, 9, FIXED, 20, LOCAL, 23, 0, NONE, 8, 0},
    {10, 10, FIXED, 2, LOCAL, 0, 0, S, 5, 1},
    {10, 10, FIXED, 7, LOCAL, 23, 0, NONE, 8, 0},
    {11, 11, FIXED, 3, LOCAL, 0, 0, S, 4, 1},
    {11, 11, FIXED, 30, LOCAL, 23, 0, NONE, 7, 0},
    {12, 13, SUN, 0, LOCAL, 2, 0, S, 4, 1},
    {12, 12, FIXED, 20, LOCAL, 2, 0, NONE, 7, 0},
    {12, 12, FIXED, 20, LOCAL, 2, 0, S, 8, 1},
    {12, 12, FIXED, 30, LOCAL, 2, 0, NONE, 9, 0},
    {13, 13, FIXED, 7, LOCAL, 2, 0, NONE, 7, 0},
    {13, 13, FIXED, 10, LOCAL, 2, 0, S, 8, 1},
    {13, 17, SUN, 0, LOCAL, 2, 0, NONE, 10, 0},
    {14, 18, SUN, 0, LOCAL, 2, 0, S, 3, 1},
    {14, 14, FIXED, 28, LOCAL, 2, 0, NONE, 6, 0},
    {14, 14, FIXED, 2, LOCAL, 2, 0, S, 8, 1},
    {15, 15, FIXED, 14, LOCAL, 2, 0, NONE, 6, 0},
    {15, 15, FIXED, 19, LOCAL, 2, 0, S, 7, 1},
    {16, 16, FIXED, 5, LOCAL, 2, 0, NONE, 6, 0},
    {16, 16, FIXED, 10, LOCAL, 2, 0, S, 7, 1},
    {17, 17, FIXED, 21, LOCAL, 2, 0, NONE, 5, 0},
    {17, 17, FIXED, 2, LOCAL, 2, 0, S, 7, 1},
    {18, 18, FIXED, 13, LOCAL, 2, 0, NONE, 5, 0},
    {18, 18, FIXED, 17, LOCAL, 2, 0, S, 6, 1},
    {19, 19, FIXED, 5, LOCAL, 2, 0, NONE, 5, 0},
    {19, 19, FIXED, 9, LOCAL, 2, 0, S, 6, 1},
    {20, 20, FIXED, 19, LOCAL, 2, 0, NONE, 4, 0},
    {20, 20, FIXED, 31, LOCAL, 2, 0, S, 5, 1},
    {21, 21, FIXED, 11, LOCAL, 2, 0, NONE, 4, 0},
    {21, 21, FIXED, 16, LOCAL, 2, 0, S, 5, 1},
    {22, 22, FIXED, 27, LOCAL, 2, 0, NONE, 3, 0},
    {22, 22, FIXED, 8, LOCAL, 2, 0, S, 5, 1},
    {23, 23, FIXED, 19, LOCAL, 2, 0, NONE, 3, 0},
    {23, 23, FIXED, 23, LOCAL, 2, 0, S, 4, 1},
    {24, 24, FIXED, 10, LOCAL, 2, 0, NONE, 3, 0},
    {24, 24, FIXED, 14, LOCAL, 2, 0, S, 4, 1},
    {25, 25, FIXED, 23, LOCAL, 2, 0, NONE, 2, 0},
    {25, 25, FIXED, 6, LOCAL, 2, 0, S, 4, 1},
    {26, 26, FIXED, 15, LOCAL, 2, 0, NONE, 2, 0},
    {26, 26, FIXED, 22, LOCAL, 2, 0, S, 3, 1},
    {27, 27, FIXED, 7, LOCAL, 2, 0, NONE, 2, 0},
    {27, 27, FIXED, 14, LOCAL, 2, 0, S, 3, 1},
    {28, 28, FIXED, 23, LOCAL, 2, 0, NONE, 1, 0},
    {28, 28, FIXED, 5, LOCAL, 2, 0, S, 3, 1},
    {29, 29, FIXED, 14, LOCAL, 2, 0, NONE, 1, 0},
    {29, 29, FIXED, 18, LOCAL, 2, 0, S, 2, 1},
    {29, 29, FIXED, 30, LOCAL, 2, 0, NONE, 12, 0},
    {30, 30, FIXED, 10, LOCAL, 2, 0, S, 2, 1},
    {30, 30, FIXED, 22, LOCAL, 2, 0, NONE, 12, 0},
    {31, 31, FIXED, 26, LOCAL, 2, 0, S, 1, 1},
    {31, 31, FIXED, 14, LOCAL, 2, 0, NONE, 12, 0},
    {32, 32, FIXED, 18, LOCAL, 2, 0, S, 1, 1},
    {32, 32, FIXED, 28, LOCAL, 2, 0, NONE, 11, 0},
    {33, 33, FIXED, 9, LOCAL, 2, 0, S, 1, 1},
    {33, 33, FIXED, 20, LOCAL, 2, 0, NONE, 11, 0},
    {33, 33, FIXED, 25, LOCAL, 2, 0, S, 12, 1},
    {34, 34, FIXED, 5, LOCAL, 2, 0, NONE, 11, 0},
    {34, 34, FIXED, 17, LOCAL, 2, 0, S, 12, 1},
    {35, 35, FIXED, 28, LOCAL, 2, 0, NONE, 10, 0},
    {35, 35, FIXED, 9, LOCAL, 2, 0, S, 12, 1},
    {36, 36, FIXED, 19, LOCAL, 2, 0, NONE, 10, 0},
    {36, 36, FIXED, 23, LOCAL, 2, 0, S, 11, 1},
    {37, 37, FIXED, 4, LOCAL, 2, 0, NONE, 10, 0},
    {37, 37, FIXED, 15, LOCAL, 2, 0, S, 11, 1},
    {38, 38, FIXED, 26, LOCAL, 2, 0, NONE, 9, 0},
    {38, 38, FIXED, 31, LOCAL, 2, 0, S, 10, 1},
    {39, 39, FIXED, 18, LOCAL, 2, 0, NONE, 9, 0},
    {39, 39, FIXED, 23, LOCAL, 2, 0, S, 10, 1},
    {40, 40, FIXED, 2, LOCAL, 2, 0, NONE, 9, 0},
    {40, 40, FIXED, 14, LOCAL, 2, 0, S, 10, 1},
    {41, 41, FIXED, 25, LOCAL, 2, 0, NONE, 8, 0},
    {41, 41, FIXED, 29, LOCAL, 2, 0, S, 9, 1},
    {42, 42, FIXED, 10, LOCAL, 2, 0, NONE, 8, 0},
    {42, 42, FIXED, 21, LOCAL, 2, 0, S, 9, 1},
    {43, 43, FIXED, 2, LOCAL, 2, 0, NONE, 8, 0},
    {43, 43, FIXED, 13, LOCAL, 2, 0, S, 9, 1},
    {44, 44, FIXED, 24, LOCAL, 2, 0, NONE, 7, 0},
    {44, 44, FIXED, 28, LOCAL, 2, 0, S, 8, 1},
    {45, 45, FIXED, 9, LOCAL, 2, 0, NONE, 7, 0},
    {45, 45, FIXED, 20, LOCAL, 2, 0, S, 8, 1},
    {46, 46, FIXED, 1, LOCAL, 2, 0, NONE, 7, 0},
    {46, 46, FIXED, 5, LOCAL, 2, 0, S, 8, 1},
    {47, 47, FIXED, 23, LOCAL, 2, 0, NONE, 6, 0},
    {47, 47, FIXED, 28, LOCAL, 2, 0, S, 7, 1},
    {48, 48, FIXED, 7, LOCAL, 2, 0, NONE, 6, 0},
    {48, 48, FIXED, 19, LOCAL, 2, 0, S, 7, 1},
    {49, 49, FIXED, 30, LOCAL, 2, 0, NONE, 5, 0},
    {49, 49, FIXED, 4, LOCAL, 2, 0, S, 7, 1},
    {50, 50, FIXED, 15, LOCAL, 2, 0, NONE, 5, 0},
    {50, 50, FIXED, 26, LOCAL, 2, 0, S, 6, 1},
    {51, 51, FIXED, 7, LOCAL, 2, 0, NONE, 5, 0},
    {51, 51, FIXED, 18, LOCAL, 2, 0, S, 6, 1},
    {52, 52, FIXED, 28, LOCAL, 2, 0, NONE, 4, 0},
    {52, 52, FIXED, 2, LOCAL, 2, 0, S, 6, 1},
    {53, 53, FIXED, 13, LOCAL, 2, 0, NONE, 4, 0},
    {53, 53, FIXED, 25, LOCAL, 2, 0, S, 5, 1},
    {54, 54, FIXED, 5, LOCAL, 2, 0, NONE, 4, 0},
    {54, 54, FIXED, 10, LOCAL, 2, 0, S, 5, 1},
    {55, 55, FIXED, 28, LOCAL, 2, 0, NONE, 3, 0},
    {55, 55, FIXED, 2, LOCAL, 2, 0, S, 5, 1},
    {56, 56, FIXED, 12, LOCAL, 2, 0, NONE, 3, 0},
    {56, 56, FIXED, 23, LOCAL, 2, 0, S, 4, 1},
    {57, 57, FIXED, 4, LOCAL, 2, 0, NONE, 3, 0},
    {57, 57, FIXED, 8, LOCAL, 2, 0, S, 4, 1},
    {58, 58, FIXED, 17, LOCAL, 2, 0, NONE, 2, 0},
    {58, 58, FIXED, 31, LOCAL, 2, 0, S, 3, 1},
    {59, 59, FIXED, 9, LOCAL, 2, 0, NONE, 2, 0},
    {59, 59, FIXED, 23, LOCAL, 2, 0, S, 3, 1},
    {60, 60, FIXED, 1, LOCAL, 2, 0, NONE, 2, 0},
    {60, 60, FIXED, 7, LOCAL, 2, 0, S, 3, 1},
    {61, 61, FIXED, 16, LOCAL, 2, 0, NONE, 1, 0},
    {61, 61, FIXED, 27, LOCAL, 2, 0, S, 2, 1},
    {62, 62, FIXED, 8, LOCAL, 2, 0, NONE, 1, 0},
    {62, 62, FIXED, 12, LOCAL, 2, 0, S, 2, 1},
    {62, 62, FIXED, 31, LOCAL, 2, 0, NONE, 12, 0},
    {63, 63, FIXED, 4, LOCAL, 2, 0, S, 2, 1},
    {63, 63, FIXED, 16, LOCAL, 2, 0, NONE, 12, 0},
    {64, 64, FIXED, 27, LOCAL, 2, 0, S, 1, 1},
    {64, 64, FIXED, 7, LOCAL, 2, 0, NONE, 12, 0},
    {65, 65, FIXED, 11, LOCAL, 2, 0, S, 1, 1},
    {65, 65, FIXED, 22, LOCAL, 2, 0, NONE, 11, 0},
    {66, 66, FIXED, 3, LOCAL, 2, 0, S, 1, 1},
    {66, 66, FIXED, 14, LOCAL, 2, 0, NONE, 11, 0},
    {66, 66, FIXED, 26, LOCAL, 2, 0, S, 12, 1},
    {67, 67, FIXED, 6, LOCAL, 2, 0, NONE, 11, 0},
    {67, 67, FIXED, 11, LOCAL, 2, 0, S, 12, 1},
    {68, 68, FIXED, 21, LOCAL, 2, 0, NONE, 10, 0},
    {68, 68, FIXED, 2, LOCAL, 2, 0, S, 12, 1},
    {69, 69, FIXED, 13, LOCAL, 2, 0, NONE, 10, 0},
    {69, 69, FIXED, 17, LOCAL, 2, 0, S, 11, 1},
    {70, 70, FIXED, 5, LOCAL, 2, 0, NONE, 10, 0},
    {70, 70, FIXED, 9, LOCAL, 2, 0, S, 11, 1},
    {71, 71, FIXED, 20, LOCAL, 2, 0, NONE, 9, 0},
    {71, 71, FIXED, 1, LOCAL, 2, 0, S, 11, 1},
    {72, 72, FIXED, 11, LOCAL, 2, 0, NONE, 9, 0},
    {72, 72, FIXED, 16, LOCAL, 2, 0, S, 10, 1},
    {73, 73, FIXED, 27, LOCAL, 2, 0, NONE, 8, 0},
    {73, 73, FIXED, 8, LOCAL, 2, 0, S, 10, 1},
    {74, 74, FIXED, 19, LOCAL, 2, 0, NONE, 8, 0},
    {74, 74, FIXED, 30, LOCAL, 2, 0, S, 9, 1},
    {75, 75, FIXED, 11, LOCAL, 2, 0, NONE, 8, 0},
    {75, 75, FIXED, 15, LOCAL, 2, 0, S, 9, 1},
    {76, 76, FIXED, 26, LOCAL, 2, 0, NONE, 7, 0},
    {76, 76, FIXED, 6, LOCAL, 2, 0, S, 9, 1},
    {77, 77, FIXED, 18, LOCAL, 2, 0, NONE, 7, 0},
    {77, 77, FIXED, 22, LOCAL, 2, 0, S, 8, 1},
    {78, 78, FIXED, 10, LOCAL, 2, 0, NONE, 7, 0},
    {78, 78, FIXED, 14, LOCAL, 2, 0, S, 8, 1},
    {79, 79, FIXED, 25, LOCAL, 2, 0, NONE, 6, 0},
    {79, 79, FIXED, 6, LOCAL, 2, 0, S, 8, 1},
    {80, 80, FIXED, 16, LOCAL, 2, 0, NONE, 6, 0},
    {80, 80, FIXED, 21, LOCAL, 2, 0, S, 7, 1},
    {81, 81, FIXED, 1, LOCAL, 2, 0, NONE, 6, 0},
    {81, 81, FIXED, 13, LOCAL, 2, 0, S, 7, 1},
    {82, 82, FIXED, 24, LOCAL, 2, 0, NONE, 5, 0},
    {82, 82, FIXED, 28, LOCAL, 2, 0, S, 6, 1},
    {83, 83, FIXED, 16, LOCAL, 2, 0, NONE, 5, 0},
    {83, 83, FIXED, 20, LOCAL, 2, 0, S, 6, 1},
    {84, 84, FIXED, 30, LOCAL, 2, 0, NONE, 4, 0},
    {84, 84, FIXED, 11, LOCAL, 2, 0, S, 6, 1},
    {85, 85, FIXED, 22, LOCAL, 2, 0, NONE, 4, 0},
    {85, 85, FIXED, 27, LOCAL, 2, 0, S, 5, 1},
    {86, 86, FIXED, 14, LOCAL, 2, 0, NONE, 4, 0},
    {86, 86, FIXED, 19, LOCAL, 2, 0, S, 5, 1},
    {87, 87, FIXED, 30, LOCAL, 2, 0, NONE, 3, 0},
    {87, 87, FIXED, 11, LOCAL, 2, 0, S, 5, 1},
};

// Counts the city records, not the definitions: 113 names map onto 88 rows. It is the limit for a
// walk through utz_zone_names, which has no end mark of its own; the final NUL that the compiler
// adds comes straight after Zhengzhou's row byte and would pass for an empty name. Its type allows
// up to 255 names. In C++ a const object at this level is private to its file unless it was
// declared extern before, and the braces of extern "C" don't change that, so the tables and this
// count need such declarations ahead of them to be seen elsewhere.
const uint8_t utz_num_zone_names = 113;

// A ready-made zone for UTC that needs no lookup by name. It must agree with the packed tables:
// position 1001 is the record Universal, whose last byte 0x1B is 27, the row used here, and that
// row holds offset 0, no rules and abbreviation position 331, which is UTC. Having no rules is
// shown by a null pointer with a count of 0, so check the count before reading rules. The three
// positions are plain numbers, so a city added before Universal, an abbreviation added before UTC
// or a row added before 27 leaves the matching one pointing to the wrong place.
const utz_zone_t utz_zone_default = {
    &utz_zone_names[1001],
    {0, 0},
    nullptr,
    0,
    &utz_zone_abrevs[331],
    &utz_zone_defns[27],
};

} // extern "C"
