#!/usr/bin/env python3
"""Builds the packed zone database of core_libs/lib/utz from the public time zone data.

Reads the compiled zone files (TZif, as in /usr/share/zoneinfo), turns every change of offset or
abbreviation letters from 2000 on into the packed rules the firmware evaluates, checks the result
with the same algorithm the firmware runs, and writes:

  core_libs/lib/utz/utz_zones.cpp             the tables (names, definitions, rules, formatters)
  core_libs/lib/utz/tests/utz_reference.inc   the zone data it was made from, 2000-2037, for the tests

The names, their order and the formatters are this device's own list below; only the offsets and
rules come from the zone data. Run it again after a zone data update:

  python3 tools/utz/gen_zones.py [--zoneinfo DIR] [--root REPO]
"""

import argparse
import calendar
import os
import re
import struct
import sys

# Each shown name, the zone data's zone it follows and the abbreviation formatter it displays
# ("%s" takes the letters "", "S" or "D"). The order is the list's order on the device.
ZONES = [
    ("Adelaide", "Australia/Adelaide", "AC%sT"),
    ("Almaty", "Asia/Almaty", "KZT"),
    ("Amman", "Asia/Amman", "EE%sT"),
    ("Amsterdam", "Europe/Amsterdam", "CE%sT"),
    ("Anchorage", "America/Anchorage", "AK%sT"),
    ("Ankara", "Europe/Istanbul", "TRT"),
    ("Ashgabat", "Asia/Ashgabat", "TMT"),
    ("Athens", "Europe/Athens", "EE%sT"),
    ("Atlanta", "America/New_York", "E%sT"),
    ("Auckland", "Pacific/Auckland", "NZ%sT"),
    ("Azores", "Atlantic/Azores", "AZO%sT"),
    ("Baghdad", "Asia/Baghdad", "AST"),
    ("Baku", "Asia/Baku", "AZT"),
    ("Bangkok", "Asia/Bangkok", "ICT"),
    ("Barbados", "America/Barbados", "AST"),
    ("Beijing", "Asia/Shanghai", "CST"),
    ("Beirut", "Asia/Beirut", "EE%sT"),
    ("Belgrade", "Europe/Belgrade", "CE%sT"),
    ("Belo Horizonte", "America/Sao_Paulo", "BR%sT"),
    ("Berlin", "Europe/Berlin", "CE%sT"),
    ("Bishkek", "Asia/Bishkek", "KGT"),
    ("Bogota", "America/Bogota", "COST"),
    ("Boston", "America/New_York", "E%sT"),
    ("Brazzaville", "Africa/Brazzaville", "WAT"),
    ("Brisbane", "Australia/Brisbane", "AEST"),
    ("Brussels", "Europe/Brussels", "CE%sT"),
    ("Buenos Aires", "America/Argentina/Buenos_Aires", "ARST"),
    # Summer time again since 2023: the formatter takes the letters so that winter shows EET.
    ("Cairo", "Africa/Cairo", "EE%sT"),
    ("Cape Verde", "Atlantic/Cape_Verde", "CVT"),
    ("Caracas", "America/Caracas", "VET"),
    ("Casablanca", "Africa/Casablanca", "WE%sT"),
    ("Chicago", "America/Chicago", "C%sT"),
    ("Chihuahua", "America/Chihuahua", "M%sT"),
    ("Colombo", "Asia/Colombo", "SLST"),
    ("Costa Rica", "America/Costa_Rica", "CST"),
    ("Darwin", "Australia/Darwin", "ACST"),
    ("Delhi", "Asia/Kolkata", "IST"),
    ("Denver", "America/Denver", "M%sT"),
    ("Dubai", "Asia/Dubai", "GST"),
    ("Dushanbe", "Asia/Dushanbe", "TJT"),
    ("Fiji", "Pacific/Fiji", "FJ%sT"),
    ("Godthab", "America/Godthab", "WG%sT"),
    ("Guadalajara", "America/Mexico_City", "C%sT"),
    ("Guam", "Pacific/Guam", "ChST"),
    ("Halifax", "America/Halifax", "A%sT"),
    ("Harare", "Africa/Harare", "CAT"),
    ("Helsinki", "Europe/Helsinki", "EE%sT"),
    ("Hobart", "Australia/Hobart", "AE%sT"),
    ("Hong Kong", "Asia/Hong_Kong", "HKST"),
    ("Honolulu", "Pacific/Honolulu", "HST"),
    ("Houston", "America/Chicago", "C%sT"),
    ("Inland Empire", "America/Los_Angeles", "P%sT"),
    ("Irkutsk", "Asia/Irkutsk", "IRKT"),
    ("Istanbul", "Europe/Istanbul", "TRT"),
    ("Jakarta", "Asia/Jakarta", "WIB"),
    ("Jerusalem", "Asia/Jerusalem", "I%sT"),
    ("Kabul", "Asia/Kabul", "AFT"),
    ("Kaliningrad", "Europe/Kaliningrad", "KALT"),
    ("Karachi", "Asia/Karachi", "PKST"),
    ("Katmandu", "Asia/Kathmandu", "NPT"),
    ("Kiev", "Europe/Kiev", "EE%sT"),
    ("Krasnoyarsk", "Asia/Krasnoyarsk", "KRAT"),
    ("Kuala Lumpur", "Asia/Kuala_Lumpur", "MYT"),
    ("Kuwait", "Asia/Kuwait", "AST"),
    ("Lahore", "Asia/Karachi", "PKST"),
    ("London", "Europe/London", "GMT"),
    ("Los Angeles", "America/Los_Angeles", "P%sT"),
    ("Madrid", "Europe/Madrid", "CE%sT"),
    ("Magadan", "Asia/Magadan", "MAGT"),
    ("Majuro", "Pacific/Majuro", "MHT"),
    ("Manaus", "America/Manaus", "AMT"),
    ("Mexico City", "America/Mexico_City", "C%sT"),
    ("Miami", "America/New_York", "E%sT"),
    ("Midway", "Pacific/Midway", "SST"),
    ("Milan", "Europe/Rome", "CE%sT"),
    ("Minsk", "Europe/Minsk", "MSK"),
    ("Montevideo", "America/Montevideo", "UYST"),
    ("Moscow", "Europe/Moscow", "MSK"),
    ("Nairobi", "Africa/Nairobi", "EAT"),
    ("New York", "America/New_York", "E%sT"),
    ("Novosibirsk", "Asia/Novosibirsk", "KRAT"),
    ("Omsk", "Asia/Omsk", "OMST"),
    ("Perth", "Australia/Perth", "AWST"),
    ("Philadelphia", "America/New_York", "E%sT"),
    ("Phoenix", "America/Phoenix", "MST"),
    ("Rangoon", "Asia/Yangon", "MMT"),
    ("Regina", "America/Regina", "CST"),
    ("Rio de Janeiro", "America/Sao_Paulo", "BR%sT"),
    ("Rome", "Europe/Rome", "CE%sT"),
    ("Samara", "Europe/Samara", "SAMT"),
    ("San Francisco", "America/Los_Angeles", "P%sT"),
    ("Santiago", "America/Santiago", "CL%sT"),
    ("Sao Paulo", "America/Sao_Paulo", "BR%sT"),
    ("Sarajevo", "Europe/Sarajevo", "CE%sT"),
    ("Seoul", "Asia/Seoul", "KST"),
    ("South Georgia", "Atlantic/South_Georgia", "GST"),
    ("St Johns", "America/St_Johns", "N%sT"),
    ("Sydney", "Australia/Sydney", "AE%sT"),
    ("Taipei", "Asia/Taipei", "CST"),
    ("Tbilisi", "Asia/Tbilisi", "GET"),
    ("Tehran", "Asia/Tehran", "IR%sT"),
    ("Tijuana", "America/Tijuana", "P%sT"),
    ("Tokyo", "Asia/Tokyo", "JST"),
    ("Tongatapu", "Pacific/Tongatapu", "TO%sT"),
    ("Ulaanbaatar", "Asia/Ulaanbaatar", "ULA%sT"),
    ("Universal", "UTC", "UTC"),
    ("Vladivostok", "Asia/Vladivostok", "VLAT"),
    ("Washington, D.C.", "America/New_York", "E%sT"),
    ("Windhoek", "Africa/Windhoek", "WA%sT"),
    ("Yakutsk", "Asia/Yakutsk", "YAKT"),
    ("Yekaterinburg", "Asia/Yekaterinburg", "YEKT"),
    ("Yerevan", "Asia/Yerevan", "AMT"),
    ("Zhengzhou", "Asia/Shanghai", "CST"),
]

LETTERS = ["", "S", "D"]
# The letters a formatter uses for standard and for summer time, where the zone data's own
# abbreviation (often a number such as "-03") does not say.
STANDARD_S = {"AK%sT", "P%sT", "M%sT", "C%sT", "E%sT", "A%sT", "N%sT", "IR%sT", "I%sT", "AC%sT", "AE%sT", "NZ%sT"}

FIRST_YEAR = 2000
LAST_YEAR = 2255  # the packed years end here
REFERENCE_LAST_YEAR = 2037  # the years the tests compare
MAX_RULES_PER_YEAR = 4
DAY = 86400


def year_start(year):
    return calendar.timegm((year, 1, 1, 0, 0, 0))


def utc_year(t):
    return _civil(t // DAY)[0]


def _civil(days):
    """(year, month, day) of days since 1970-01-01."""
    days += 719468
    era = (days if days >= 0 else days - 146096) // 146097
    doe = days - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    return (yoe + era * 400 + (m <= 2), m, d)


def days_from_civil(y, m, d):
    """Linear in d, so days past the month's end roll over as the firmware's do."""
    y -= m <= 2
    era = (y if y >= 0 else y - 399) // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def dayofweek(y, m, d):
    """1 Monday ... 7 Sunday."""
    return (days_from_civil(y, m, d) + 3) % 7 + 1


def days_in_month(y, m):
    return calendar.monthrange(y, m)[1]


# ---------------------------------------------------------------------------------------------
# Reading the zone data


def parse_tzif(path):
    """Transitions [(utc, utoff, isdst, abbr)], the state before the first, and the footer."""
    data = open(path, "rb").read()
    if data[:4] != b"TZif":
        raise ValueError(path + ": not a TZif file")

    def header(at):
        counts = struct.unpack(">6l", data[at + 20 : at + 44])
        return data[at + 4], counts

    version, (isutc, isstd, leap, timecnt, typecnt, charcnt) = header(0)
    at = 44
    if version >= ord("2"):
        at += timecnt * 5 + typecnt * 6 + charcnt + leap * 8 + isstd + isutc
        version, (isutc, isstd, leap, timecnt, typecnt, charcnt) = header(at)
        at += 44
        time_size, fmt = 8, ">%dq"
    else:
        time_size, fmt = 4, ">%dl"
    times = struct.unpack(fmt % timecnt, data[at : at + timecnt * time_size])
    at += timecnt * time_size
    indices = data[at : at + timecnt]
    at += timecnt
    types = []
    for i in range(typecnt):
        utoff, isdst, abbrind = struct.unpack(">lBB", data[at + i * 6 : at + i * 6 + 6])
        types.append((utoff, isdst, abbrind))
    at += typecnt * 6
    chars = data[at : at + charcnt]
    at += charcnt + leap * (time_size + 4) + isstd + isutc
    footer = b""
    if version >= ord("2"):
        footer = data[at:].strip(b"\n")

    def abbr(index):
        return chars[index : chars.index(b"\0", index)].decode()

    transitions = [(t, types[i][0], types[i][1], abbr(types[i][2])) for t, i in zip(times, indices)]
    first = next((types[i] for i in range(typecnt) if not types[i][1]), types[0])
    initial = (first[0], first[1], abbr(first[2]))
    return transitions, initial, footer.decode()


def parse_posix_tz(text):
    """(std_abbr, std_off, dst_abbr, dst_off, start, end) with offsets east of UTC in seconds."""
    pos = 0

    def name():
        nonlocal pos
        if text[pos] == "<":
            end = text.index(">", pos)
            value = text[pos + 1 : end]
            pos = end + 1
            return value
        match = re.match(r"[A-Za-z]+", text[pos:])
        pos += match.end()
        return match.group()

    def hms():
        nonlocal pos
        match = re.match(r"([+-]?)(\d+)(?::(\d+))?(?::(\d+))?", text[pos:])
        pos += match.end()
        value = int(match.group(2)) * 3600 + int(match.group(3) or 0) * 60 + int(match.group(4) or 0)
        return -value if match.group(1) == "-" else value

    std = name()
    std_off = -hms()
    if pos == len(text):
        return (std, std_off, None, None, None, None)
    dst = name()
    dst_off = std_off + 3600
    if pos < len(text) and text[pos] != ",":
        dst_off = -hms()
    rules = []
    while pos < len(text) and text[pos] == ",":
        pos += 1
        match = re.match(r"M(\d+)\.(\d+)\.(\d+)|J(\d+)|(\d+)", text[pos:])
        pos += match.end()
        at = 7200
        if pos < len(text) and text[pos] == "/":
            pos += 1
            at = hms()
        rules.append((match.groups(), at))
    return (std, std_off, dst, dst_off, rules[0], rules[1])


def posix_rule_utc(rule, year, offset_before):
    (m, w, d, julian, zero_based), at = rule
    if m:
        m, w, d = int(m), int(w), int(d)
        first = (days_from_civil(year, m, 1) + 4) % 7  # 0 Sunday
        day = 1 + (d - first) % 7 + 7 * (w - 1)
        while day > days_in_month(year, m):
            day -= 7
        days = days_from_civil(year, m, day)
    elif julian:
        n = int(julian)
        days = days_from_civil(year, 1, 1) + n - 1 + (1 if calendar.isleap(year) and n >= 60 else 0)
    else:
        days = days_from_civil(year, 1, 1) + int(zero_based)
    return days * DAY + at - offset_before


def zone_states(path):
    """The zone's state at 2000-01-01 and every change [(utc, offset, isdst, abbr)] up to 2255."""
    transitions, initial, footer = parse_tzif(path)
    begin, end = year_start(FIRST_YEAR), year_start(LAST_YEAR + 1)
    state = initial
    for t, off, isdst, abbr in transitions:
        if t <= begin:
            state = (off, isdst, abbr)
    changes = [x for x in transitions if begin < x[0] < end]
    last = transitions[-1][0] if transitions else begin
    if footer:
        std, std_off, dst, dst_off, start, stop = parse_posix_tz(footer)
        if dst is None:
            final = (transitions[-1][1], transitions[-1][3]) if transitions else (initial[0], initial[2])
            if final != (std_off, std):
                changes.append((max(last + 1, begin + 1), std_off, 0, std))
        else:
            for year in range(utc_year(max(last, begin)), LAST_YEAR + 1):
                for t, off, isdst, abbr in sorted(
                    [
                        (posix_rule_utc(start, year, std_off), dst_off, 1, dst),
                        (posix_rule_utc(stop, year, dst_off), std_off, 0, std),
                    ]
                ):
                    if last < t < end and t > begin:
                        changes.append((t, off, isdst, abbr))
    changes.sort()
    return (state[0], state[1], state[2]), changes


# ---------------------------------------------------------------------------------------------
# Packed rules and the firmware's way of reading them


class Rule:
    __slots__ = ("from_year", "to_year", "dow", "dom", "local", "hours", "quarters", "letter", "month", "save")

    def __init__(self, from_year, to_year, dow, dom, local, hours, quarters, letter, month, save):
        self.from_year, self.to_year = from_year, to_year
        self.dow, self.dom, self.local = dow, dom, local
        self.hours, self.quarters = hours, quarters
        self.letter, self.month, self.save = letter, month, save

    def key(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def pattern(self):
        return self.key()[2:]

    def applies(self, year):
        return self.from_year <= year - FIRST_YEAR <= self.to_year

    def day(self, year):
        """Day of month in that year, possibly past the month's end (it then rolls over)."""
        if self.dow == 0:
            return self.dom
        if self.dom != 0:
            return self.dom + (self.dow - dayofweek(year, self.month, self.dom) + 7) % 7
        day = 1 + (self.dow - dayofweek(year, self.month, 1) + 7) % 7 + 21
        return day + 7 if day + 7 <= days_in_month(year, self.month) else day

    def instant(self, year, standard):
        """UTC seconds at which the rule starts in that year."""
        days = days_from_civil(year, self.month, self.day(year))
        t = days * DAY + self.hours * 3600 + self.quarters * 900
        return t - standard if self.local else t


def rules_for_year(rules, year, standard):
    """The firmware's rule slots: [slot 0 (rule in force on 1 January), the year's rules by date]."""
    own = sorted((r.instant(year, standard), i) for i, r in enumerate(rules) if r.applies(year))
    own = [(t, rules[i]) for t, i in own][:MAX_RULES_PER_YEAR]
    previous = None
    for r in rules:
        if r.from_year <= year - 1 - FIRST_YEAR:
            candidate = min(r.to_year, year - 1 - FIRST_YEAR) + FIRST_YEAR
            previous = candidate if previous is None else max(previous, candidate)
    if previous is not None:
        latest = max((r.instant(previous, standard), i) for i, r in enumerate(rules) if r.applies(previous))
        slot0 = rules[latest[1]]
    elif own:
        slot0 = own[-1][1]
    else:
        slot0 = rules[0]
    return slot0, own


def evaluate(rules, standard, t):
    """(offset, letter) at UTC second t, as the firmware computes it."""
    if not rules:
        return standard, 0
    slot0, own = rules_for_year(rules, utc_year(t), standard)
    active = slot0
    for start, r in own:
        if start > t:
            break
        active = r
    return standard + active.save * 3600, active.letter


# ---------------------------------------------------------------------------------------------
# From changes to rules


def choose_letter(formatter, abbr, save):
    if "%s" not in formatter:
        return 0
    for i, letter in enumerate(LETTERS):
        if formatter.replace("%s", letter) == abbr:
            return i
    if formatter in STANDARD_S:
        return 2 if save > 0 else 1
    return 1 if save > 0 else 0


def choose_standard(initial, changes, current_year=2026):
    """The standard offset that lets the most time from 2000 to 2037 be shown exactly (offsets are
    the standard one plus 0 to 3 whole hours); ties go to the offset in force as standard now."""
    end = year_start(REFERENCE_LAST_YEAR + 1)
    spans = {}
    t0, off = year_start(FIRST_YEAR), initial[0]
    now_standard = None
    for t, offset, isdst, _ in changes + [(end, None, None, None)]:
        if t0 < end:
            spans[off] = spans.get(off, 0) + min(t, end) - t0
        if t <= year_start(current_year + 1) and offset is not None and not isdst:
            now_standard = offset
        t0, off = t, offset
    if now_standard is None:
        now_standard = initial[0]

    def covered(base):
        return sum(d for o, d in spans.items() if (o - base) % 3600 == 0 and 0 <= (o - base) // 3600 <= 3)

    candidates = sorted(set(spans) | {now_standard}, key=lambda b: (-covered(b), b != now_standard, b))
    base = candidates[0]
    if base % 900:
        raise ValueError("standard offset %d is not in quarter hours" % base)
    return base


def save_of(offset, base):
    return min(3, max(0, round((offset - base) / 3600)))


def candidate_rules(t, year, base, save, letter):
    """Every packed rule that starts at t in that year, most natural first."""
    result = []
    for local in (1, 0):
        wall = t + (base if local else 0)
        days, seconds = divmod(wall, DAY)
        for shift in (0, 1):
            hours = seconds // 3600 + 24 * shift
            if hours > 31:
                continue
            y, m, d = _civil(days - shift)
            if y != year:
                continue
            quarters = (seconds % 3600) // 900
            w = dayofweek(y, m, d)
            specs = []
            if d + 7 > days_in_month(y, m):
                specs.append((w, 0))
            starts = list(range(max(1, d - 6), d + 1))
            specs += [(w, s) for s in starts if s in (1, 8, 15, 22)]
            specs += [(w, s) for s in starts if s not in (1, 8, 15, 22)]
            specs.append((0, d))
            for dow, dom in specs:
                result.append(Rule(year - FIRST_YEAR, year - FIRST_YEAR, dow, dom, local, hours, quarters, letter, m, save))
    return result


def cover(changes_by_year, base):
    """Packed rules that reproduce every change, each rule over as many consecutive years as it fits."""
    covered = set()
    rules = []
    years = sorted(changes_by_year)
    for year in years:
        for t, save, letter in changes_by_year[year]:
            if (year, t) in covered:
                continue
            best, best_run = None, 0
            for rule in candidate_rules(t, year, base, save, letter):
                run = 0
                while year + run <= LAST_YEAR:
                    y = year + run
                    start = rule.instant(y, base)
                    match = any(
                        c[0] == start and c[1] == save and c[2] == letter and (y, c[0]) not in covered
                        for c in changes_by_year.get(y, ())
                    )
                    if not match:
                        break
                    run += 1
                if run > best_run or (run == best_run and run == 1 and best.dow != 0 and rule.dow == 0):
                    best, best_run = rule, run
            best.to_year = best.from_year + best_run - 1
            for y in range(year, year + best_run):
                covered.add((y, best.instant(y, base)))
            rules.append(best)
    rules.sort(key=lambda r: (r.from_year, r.month, r.instant(r.from_year + FIRST_YEAR, base)))
    return rules


def build_zone(tz, formatter, zoneinfo, prefer_utc):
    initial, changes = zone_states(os.path.join(zoneinfo, tz))
    base = choose_standard(initial, changes)

    def packed(offset, isdst, abbr):
        save = save_of(offset, base)
        return save, choose_letter(formatter, abbr, save)

    state = packed(*initial)
    initial_state = state
    by_year = {}
    for t, offset, isdst, abbr in changes:
        new = packed(offset, isdst, abbr)
        if new == state:
            continue
        state = new
        t -= t % 900  # the packed times are in quarter hours
        by_year.setdefault(utc_year(t), []).append((t, new[0], new[1]))

    rules = cover_with_preference(by_year, base, prefer_utc)
    if rules or initial_state != (0, 0):
        got = evaluate(rules, base, year_start(FIRST_YEAR))
        if got != (base + initial_state[0] * 3600, initial_state[1]):
            rules.insert(0, Rule(0, 0, 0, 1, 0, 0, 0, initial_state[1], 1, initial_state[0]))
    return base, rules, initial, changes


def cover_with_preference(by_year, base, prefer_utc):
    if not prefer_utc:
        return cover(by_year, base)
    # The same search with UTC times tried first.
    global candidate_rules
    plain = candidate_rules

    def utc_first(*args):
        found = plain(*args)
        return [r for r in found if not r.local] + [r for r in found if r.local]

    candidate_rules = utc_first
    try:
        return cover(by_year, base)
    finally:
        candidate_rules = plain


def check_zone(name, base, rules, initial, changes):
    """Compares the firmware's answer with the zone data at every change and between changes.
    Returns the spans [(from, to)] of UTC seconds where they differ."""
    points = {year_start(FIRST_YEAR)}
    for t, *_ in changes:
        points.update((t - 1, t, t + 1))
    for y in range(FIRST_YEAR, LAST_YEAR + 1):
        points.add(year_start(y))
        points.add(year_start(y) + 43200)
        for r in rules:
            if r.applies(y):
                s = r.instant(y, base)
                points.update((s - 1, s, s + 1))
    end = year_start(LAST_YEAR + 1)
    points = sorted(p for p in points if year_start(FIRST_YEAR) <= p < end)
    truth_index = 0
    truth = initial[0]
    bad = []
    since = None
    for p in points:
        while truth_index < len(changes) and changes[truth_index][0] <= p:
            truth = changes[truth_index][1]
            truth_index += 1
        got, _ = evaluate(rules, base, p)
        if got != truth and since is None:
            since = p
        elif got == truth and since is not None:
            bad.append((since, p))
            since = None
    if since is not None:
        bad.append((since, end))
    return bad


# ---------------------------------------------------------------------------------------------
# Output


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def format_offset(seconds):
    sign = "-" if seconds < 0 else "+"
    seconds = abs(seconds)
    return "%s%02d:%02d" % (sign, seconds // 3600, seconds % 3600 // 60)


DOW_NAMES = ["FIXED", "MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zoneinfo", default="/usr/share/zoneinfo")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument(
        "--check",
        action="store_true",
        help="write nothing; fail when the committed files differ from what this zone data gives "
        "(exit 77, skipped, when the data is another version than the committed tables')",
    )
    args = parser.parse_args()

    version = "unknown"
    for candidate in ("tzdata.zi", "+VERSION"):
        path = os.path.join(args.zoneinfo, candidate)
        if os.path.exists(path):
            head = open(path).readline().strip()
            version = head.split()[-1]
            break

    # Each zone of the data once, in two spellings of its rules; the spelling that more zones
    # share wins, so that zones with the same rules share one block of the table.
    built = {}
    for name, tz, formatter in ZONES:
        for prefer_utc in (False, True):
            key = (tz, formatter, prefer_utc)
            if key not in built:
                built[key] = build_zone(tz, formatter, args.zoneinfo, prefer_utc)

    def block(key):
        return tuple(r.key() for r in built[key][1])

    counts = {}
    for key in built:
        counts[block(key)] = counts.get(block(key), 0) + 1
    chosen = {}
    for name, tz, formatter in ZONES:
        local, utc = (tz, formatter, False), (tz, formatter, True)
        chosen[name] = utc if counts[block(utc)] > counts[block(local)] else local

    # Rule blocks, each stored once. A definition holds the index of its first rule in a byte, so
    # the long blocks go last: only their starts need to be below 256.
    blocks = []
    for name, tz, formatter in ZONES:
        b = block(chosen[name])
        if b and all(b != x[0] for x in blocks):
            blocks.append((b, tz, built[chosen[name]][1]))
    blocks.sort(key=lambda x: len(x[0]))
    rules_table = []
    block_index = {}
    for b, tz, rules in blocks:
        if len(rules_table) > 255 or len(rules) > 255:
            sys.exit("%s: its rules start at %d, beyond what a definition can reach" % (tz, len(rules_table)))
        block_index[b] = (len(rules_table), tz)
        rules_table += rules

    formatters = []
    for _, _, formatter in ZONES:
        if formatter not in formatters:
            formatters.append(formatter)
    formatter_offset = {}
    at = 0
    for formatter in formatters:
        formatter_offset[formatter] = at
        at += len(formatter) + 1

    # Definitions: standard offset, rules and formatter; names with the same ones share.
    defs = []
    def_index = {}
    for name, tz, formatter in sorted(ZONES, key=lambda z: (built[chosen[z[0]]][0], z[2], z[0])):
        base, rules, _, _ = built[chosen[name]]
        b = block(chosen[name])
        key = (base, block_index[b][0] if b else 0, len(b), formatter)
        if key not in def_index:
            def_index[key] = len(defs)
            defs.append((key, []))
        defs[def_index[key]][1].append(name)
    zone_def = {}
    for i, (key, names) in enumerate(defs):
        for n in names:
            zone_def[n] = i
    if len(defs) > 255:
        sys.exit("too many definitions")

    # The check: the firmware's algorithm against the data, to 2255.
    gaps = {}
    for name, tz, formatter in ZONES:
        base, rules, initial, changes = built[chosen[name]]
        for y in range(FIRST_YEAR, LAST_YEAR + 1):
            if sum(1 for r in rules if r.applies(y)) > MAX_RULES_PER_YEAR:
                sys.exit("%s: more than %d rules in %d" % (name, MAX_RULES_PER_YEAR, y))
        bad = check_zone(name, base, rules, initial, changes)
        if bad:
            gaps[tz] = bad

    root = os.path.abspath(args.root)
    outputs = {
        "core_libs/lib/utz/utz_zones.cpp": tables_text(
            version, rules_table, block_index, defs, zone_def, formatters, formatter_offset, built, chosen
        ),
        "core_libs/lib/utz/tests/utz_reference.inc": reference_text(version, built, chosen),
        "core_libs/lib/utz/include/utz.h": counts_text(root, len(defs), len(rules_table)),
    }
    if args.check:
        committed = open(os.path.join(root, "core_libs/lib/utz/tests/utz_reference.inc")).read()
        match = re.search(r'UTZ_REFERENCE_VERSION "([^"]*)"', committed)
        if not match or match.group(1) != version:
            print("zone data %s, tables made from %s: not compared" % (version, match.group(1) if match else "?"))
            sys.exit(77)
        stale = [path for path, text in outputs.items() if open(os.path.join(root, path)).read() != text]
        for path in stale:
            print("%s differs from what tools/utz/gen_zones.py makes of zone data %s" % (path, version))
        sys.exit(1 if stale else 0)
    for path, text in outputs.items():
        with open(os.path.join(root, path), "w") as f:
            f.write(text)

    print("zone data %s: %d definitions, %d rules" % (version, len(defs), len(rules_table)))
    for tz, bad in sorted(gaps.items()):
        for a, b in bad:
            print("  %s: the data's offset can't be shown from %s to %s UTC" % (tz, fmt_time(a), fmt_time(b)))


def fmt_time(t):
    y, m, d = _civil(t // DAY)
    s = t % DAY
    return "%04d-%02d-%02d %02d:%02d:%02d" % (y, m, d, s // 3600, s % 3600 // 60, s % 60)


def tables_text(version, rules_table, block_index, defs, zone_def, formatters, formatter_offset, built, chosen):
    out = []
    w = out.append
    w("/* The packed zone database, made by tools/utz/gen_zones.py from the public time zone data")
    w(" * (version %s); edit that tool, not this file. Offsets are in quarter hours; formatter and name" % version)
    w(" * positions are byte offsets into the text tables below. */")
    w('#include "utz.h"')
    w("")
    w("namespace {")
    w("")
    w("enum : uint8_t { FIXED = 0, MON = 1, TUE = 2, WED = 3, THU = 4, FRI = 5, SAT = 6, SUN = 7 };")
    w("enum : uint8_t { UTC = 0, LOCAL = 1 };")
    w("enum : uint8_t { NONE = 0, S = 1, D = 2 };")
    w("")
    w("} // namespace")
    w("")
    w('static_assert(sizeof(uzone_packed_t) == 6, "zone definitions are 6 bytes");')
    w('static_assert(sizeof(utz_rule_packed_t) == 5, "rules are 5 bytes");')
    w("")
    w('extern "C" {')
    w("")
    w("const char utz_zone_names[] =")
    position = 0
    universal = None
    for name, tz, formatter in ZONES:
        base = built[chosen[name]][0]
        w('    %s "\\0" "\\x%02X"  /* %s */' % (c_string(name), zone_def[name], format_offset(base)))
        if name == "Universal":
            universal = position
        position += len(name) + 2
    w("    ;")
    w("")
    w("const uzone_packed_t utz_zone_defns[UTZ_NUM_ZONE_DEFNS] = {")
    for i, ((base, idx, length, formatter), names) in enumerate(defs):
        w("    {%d, %d, %d, 0, %d}, /* %d: %s %s: %s */"
          % (base // 900, idx, length, formatter_offset[formatter], i, format_offset(base), formatter, ", ".join(names)))
    w("};")
    w("")
    w("const char utz_zone_abrevs[] =")
    for formatter in formatters:
        w('    %s "\\0" /* %d */' % (c_string(formatter), formatter_offset[formatter]))
    w("    ;")
    w("")
    w("/* Field order: from_year, to_year, on_dayofweek, on_dayofmonth, at_is_local_time, at_hours,")
    w(" * at_inc_minutes, letter, in_month, offset_hours. Years count from 2000; a day of month with a")
    w(" * weekday means the first such weekday on or after it, 0 the last one. */")
    w("const utz_rule_packed_t utz_zone_rules[UTZ_NUM_ZONE_RULES] = {")
    starts = {idx: tz for idx, tz in block_index.values()}
    for i, r in enumerate(rules_table):
        if i in starts:
            users = sorted({n for n, t, f in ZONES if block_index.get(tuple(x.key() for x in built[chosen[n]][1]), (None,))[0] == i})
            w("    /* %d: %s */" % (i, ", ".join(users)))
        w("    {%d, %d, %s, %d, %s, %d, %d, %s, %d, %d},"
          % (r.from_year, r.to_year, DOW_NAMES[r.dow], r.dom, "LOCAL" if r.local else "UTC", r.hours, r.quarters,
             ["NONE", "S", "D"][r.letter], r.month, r.save))
    w("};")
    w("")
    w("const uint8_t utz_num_zone_names = %d;" % len(ZONES))
    w("")
    universal_def = zone_def["Universal"]
    w("const utz_zone_t utz_zone_default = {")
    w("    &utz_zone_names[%d]," % universal)
    w("    {0, 0},")
    w("    nullptr,")
    w("    0,")
    w("    &utz_zone_abrevs[%d]," % formatter_offset["UTC"])
    w("    &utz_zone_defns[%d]," % universal_def)
    w("};")
    w("")
    w('} // extern "C"')
    return "\n".join(out) + "\n"


def reference_text(version, built, chosen):
    end = year_start(REFERENCE_LAST_YEAR + 1)
    out = []
    w = out.append
    w("/* The zone data the tables were made from, 2000-2037: for each zone its offset and abbreviation")
    w(" * on 1 January 2000 and every change after. Made by tools/utz/gen_zones.py; do not edit. */")
    w('#define UTZ_REFERENCE_VERSION "%s"' % version)
    w("")
    w("static const UtzReferenceChange utz_reference_changes[] = {")
    seen = set()
    for name, tz, formatter in ZONES:
        if tz in seen:
            continue
        seen.add(tz)
        _, _, initial, changes = built[chosen[name]]
        w('    {"%s", %d, %d, %d, "%s"},' % (tz, year_start(FIRST_YEAR), initial[0], initial[1], initial[2]))
        for t, offset, isdst, abbr in changes:
            if t < end:
                w('    {"%s", %d, %d, %d, "%s"},' % (tz, t, offset, isdst, abbr))
    w("};")
    return "\n".join(out) + "\n"


def counts_text(root, defs, rules):
    """utz.h with the table sizes of this data."""
    text = open(os.path.join(root, "core_libs/lib/utz/include/utz.h")).read()
    text = re.sub(r"#define UTZ_NUM_ZONE_DEFNS \d+", "#define UTZ_NUM_ZONE_DEFNS %d" % defs, text)
    return re.sub(r"#define UTZ_NUM_ZONE_RULES \d+", "#define UTZ_NUM_ZONE_RULES %d" % rules, text)


if __name__ == "__main__":
    main()
