/*
 * Turns text into 32 and 64 bit integers of a chosen base. The public functions differ only in the
 * limits they hand to parse, which works on an unsigned 64 bit magnitude and a separate sign; they
 * then narrow the magnitude and apply the sign. value is written only on success and may be null,
 * as may end.
 */
#include "toolbox.h"

namespace {

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digit_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'z') return c - 'a' + 10;
    if(c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than the highest base, 36, so any other character, the terminator included, ends the
    // digit loop.
    return 99;
}

/* Parses the magnitude and the sign; positive_limit and negative_limit are the largest
 * magnitudes the type holds for each sign (negative_limit 0 for an unsigned type). */
StrintParseError parse(const char* str, char** end, uint64_t positive_limit, uint64_t negative_limit,
    uint8_t base, uint64_t* magnitude, bool* negative) {
    tizo_check(str);
    tizo_check(base == 0 || (base >= 2 && base <= 36));
    const char* p = str;
    while(is_space(*p)) p++;
    *negative = false;
    if(*p == '+' || *p == '-') {
        *negative = *p == '-';
        p++;
    }
    if(*p == '+' || *p == '-') return StrintParseSignError;
    if(*negative && negative_limit == 0) return StrintParseSignError;

    /* A prefix of another base is not skipped: in base 16 "0b12" is the number 0xB12. */
    bool zero_read = false;
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && (base == 0 || base == 16)) {
        p += 2;
        if(base == 0) base = 16;
    } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && (base == 0 || base == 2)) {
        p += 2;
        if(base == 0) base = 2;
    } else if(p[0] == '0') {
        // A leading zero is a digit in its own right, so "0" alone succeeds although the loop
        // reads nothing, while "0x" with no digit after it is an absent number.
        p++;
        zero_read = true;
        if(base == 0) base = 8;
    } else if(base == 0) {
        base = 10;
    }

    // For int32_t in base 10 the limit is 2147483647, so after 214748364 a 7 passes, (2147483647 -
    // 7) / 10 being 214748364, and an 8 overflows; with a minus the limit is one higher and the 8
    // passes.
    uint64_t limit = *negative ? negative_limit : positive_limit;
    uint64_t value = 0;
    bool digits = false;
    for(;; p++) {
        int digit = digit_value(*p);
        if(digit >= base) break;
        /* The whole step value * base + digit must stay within the limit, the last digit too. */
        if(value > (limit - (uint64_t)digit) / base) return StrintParseOverflowError;
        value = value * base + (uint64_t)digit;
        digits = true;
    }
    if(!digits && !zero_read) return StrintParseAbsentError;
    // Reached only on success, so end keeps its old value after an error.
    if(end) *end = const_cast<char*>(p);
    *magnitude = value;
    return StrintParseNoError;
}

} // namespace

StrintParseError strint_to_int32(const char* str, char** end, int32_t* value, uint8_t base) {
    uint64_t magnitude;
    bool negative;
    // The negative limit is 2147483648, one above INT32_MAX, so INT32_MIN parses; subtracting it
    // from 0 as unsigned avoids overflow in a signed negation.
    StrintParseError error = parse(str, end, INT32_MAX, (uint64_t)INT32_MAX + 1, base, &magnitude, &negative);
    if(error == StrintParseNoError && value) {
        *value = negative ? (int32_t)(0 - (uint32_t)magnitude) : (int32_t)magnitude;
    }
    return error;
}

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* value, uint8_t base) {
    uint64_t magnitude;
    bool negative;
    StrintParseError error = parse(str, end, UINT32_MAX, 0, base, &magnitude, &negative);
    if(error == StrintParseNoError && value) *value = (uint32_t)magnitude;
    return error;
}

StrintParseError strint_to_int64(const char* str, char** end, int64_t* value, uint8_t base) {
    uint64_t magnitude;
    bool negative;
    StrintParseError error = parse(str, end, INT64_MAX, (uint64_t)INT64_MAX + 1, base, &magnitude, &negative);
    if(error == StrintParseNoError && value) {
        *value = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
    }
    return error;
}
