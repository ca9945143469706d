/*
 * Walks the format string once, sending plain characters straight to the callback and collecting
 * flags, width, precision and length for each conversion. The argument is then fetched with the
 * matching type and turned into digits in a local buffer, and emit_field adds prefix and padding,
 * so the width rules live in one place. Out carries the callback and the running count through all
 * the helpers. The buffer functions are the same formatter with a callback that stores what fits
 * and counts the rest.
 */
#include "print.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace {

// Bits gathered while a conversion is read. FlagPrecision tells a given precision of 0 from none
// at all, and FlagUpper comes from the conversion letter, not from a flag character.
enum : unsigned {
    FlagLeft = 1,
    FlagPlus = 2,
    FlagSpace = 4,
    FlagAlternate = 8,
    FlagZero = 16,
    FlagUpper = 32,
    FlagPrecision = 64,
};

// Counting happens in put, so whatever reaches the callback is part of the returned length.
struct Out {
    PrintOutputCallback callback;
    void* context;
    int count;
    void put(char c) {
        callback(c, context);
        count++;
    }
    void repeat(char c, int n) {
        while(n-- > 0) put(c);
    }
};

/* Emits a converted field: sign/prefix, zero padding to the precision, digits, and the padding
 * to the width on the side the flags ask for. */
void emit_field(Out& out, const char* prefix, const char* digits, int length, int zeros, int width, unsigned flags) {
    // A total larger than the width makes the repeat counts negative, which emits nothing: a field
    // is never cut to its width.
    int prefix_length = (int)strlen(prefix);
    int total = prefix_length + zeros + length;
    if(!(flags & FlagLeft) && !(flags & FlagZero)) out.repeat(' ', width - total);
    for(int i = 0; i < prefix_length; i++) out.put(prefix[i]);
    // Zeros go after the prefix and spaces before it: -5 in width 4 gives "-005" or "  -5".
    // FlagLeft overrides FlagZero.
    if(!(flags & FlagLeft) && (flags & FlagZero)) out.repeat('0', width - total);
    out.repeat('0', zeros);
    for(int i = 0; i < length; i++) out.put(digits[i]);
    if(flags & FlagLeft) out.repeat(' ', width - total);
}

void format_integer(Out& out, uintmax_t value, bool negative, unsigned base, int width, int precision, unsigned flags) {
    // Filled from the end, since division yields the lowest digit first. Octal, the longest base
    // used, needs 22 digits for 64 bits.
    char digits[64];
    char* const end = digits + sizeof(digits);
    char* first = end;
    const char* table = (flags & FlagUpper) ? "0123456789ABCDEF" : "0123456789abcdef";
    for(uintmax_t v = value; v; v /= base) *--first = table[v % base];
    // Zero leaves the loop without a digit and gets its "0" here, except with an explicit
    // precision of 0, where C prints no digits.
    if(first == end && !((flags & FlagPrecision) && precision == 0)) *--first = '0';
    int n = (int)(end - first);

    char prefix[4] = {0};
    int p = 0;
    if(negative) {
        prefix[p++] = '-';
    } else if(flags & FlagPlus) {
        prefix[p++] = '+';
    } else if(flags & FlagSpace) {
        prefix[p++] = ' ';
    }
    // The precision is a minimum number of digits: 42 with %.5d gets three zeros and becomes
    // "00042".
    int zeros = (flags & FlagPrecision) && precision > n ? precision - n : 0;
    if((flags & FlagAlternate) && value != 0) {
        if(base == 16) {
            prefix[p++] = '0';
            prefix[p++] = (flags & FlagUpper) ? 'X' : 'x';
        } else if(base == 8 && zeros == 0) {
            // The octal prefix is a leading zero, so 8 prints as "010"; zeros already added by the
            // precision serve the same purpose.
            zeros = 1;
        }
    }
    // As in C, a precision on an integer switches off zero padding to the width, which is then
    // filled with spaces.
    if(flags & FlagPrecision) flags &= ~FlagZero;
    emit_field(out, prefix, first, n, zeros, width, flags);
}

/* Rounds half to even on the value as stored, so that 2.5 gives 2 and 0.125 gives 0.12. */
long double round_scaled(long double scaled) {
    long double whole = floorl(scaled);
    long double rest = scaled - whole;
    // The remainder of whole by 2 decides a tie: 2.5 stays at 2, while 3.5 goes up to 4.
    if(rest > 0.5L || (rest == 0.5L && fmodl(whole, 2.0L) != 0)) whole += 1;
    return whole;
}

/* Decimal digits of a non-negative value with a fixed number of fraction digits (at most 17). */
int fixed_digits(char* buffer, double value, int precision) {
    // Scaling first makes the rounding act on the last digit to be shown; 0.125 with two digits
    // becomes 12.5, then 12.
    long double scaled = round_scaled((long double)value * powl(10.0L, precision));
    int n = 0;
    // The largest double has 309 digits before the point, which leaves room for the fraction
    // digits.
    char reversed[400];
    // Below this bound the scaled value fits in 64 bits, and its digits come from exact integer
    // division.
    if(scaled < 1.8e19) {
        uint64_t whole = (uint64_t)scaled;
        // The fraction always yields precision digits, zeros included, and the loop after it at
        // least one more. For 0.05 with two digits, 5 gives '5', '0' and '0', which reads "0.05"
        // once turned round.
        for(int i = 0; i < precision; i++) {
            reversed[n++] = (char)('0' + whole % 10);
            whole /= 10;
        }
        do {
            reversed[n++] = (char)('0' + whole % 10);
            whole /= 10;
        } while(whole);
    } else {
        /* Too large for exact integer digits: fraction digits are zeros. */
        for(int i = 0; i < precision; i++) reversed[n++] = '0';
        long double whole = round_scaled(value);
        do {
            long double q = floorl(whole / 10);
            reversed[n++] = (char)('0' + (int)(whole - q * 10));
            whole = q;
        } while(whole >= 1 && n < 380);
    }
    int out = 0;
    for(int i = n - 1; i >= 0; i--) {
        buffer[out++] = reversed[i];
        // Index precision holds the lowest integer digit, so the point belongs right after it.
        if(i == precision && precision > 0) buffer[out++] = '.';
    }
    return out;
}

/* Mantissa digits and decimal exponent of a positive value, rounded to precision digits after
 * the point. */
int exponent_of(double value, int precision, double* mantissa) {
    // Zero has no logarithm and is given exponent 0.
    int exponent = value == 0 ? 0 : (int)floor(log10(value));
    long double m = (long double)value / powl(10.0L, exponent);
    long double scale = powl(10.0L, precision);
    m = round_scaled(m * scale) / scale;
    // Rounding can carry into a new digit: 9.99 with one fraction digit becomes 10.0, and is
    // returned as 1.0 with exponent 1.
    if(m >= 10.0) {
        m /= 10.0;
        exponent++;
    } else if(m < 1.0 && value != 0) {
        // Corrects a logarithm that was rounded up to a power of ten the value does not reach.
        m *= 10.0;
        exponent--;
    }
    *mantissa = (double)m;
    return exponent;
}

int exponent_digits(char* buffer, double value, int precision, unsigned flags) {
    double mantissa;
    int exponent = exponent_of(value, precision, &mantissa);
    int n = fixed_digits(buffer, mantissa, precision);
    if(precision == 0 && (flags & FlagAlternate)) buffer[n++] = '.';
    buffer[n++] = (flags & FlagUpper) ? 'E' : 'e';
    buffer[n++] = exponent < 0 ? '-' : '+';
    int e = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in "e+03", and a third only from 100 on.
    if(e >= 100) buffer[n++] = (char)('0' + e / 100);
    buffer[n++] = (char)('0' + (e / 10) % 10);
    buffer[n++] = (char)('0' + e % 10);
    return n;
}

// Used by %g. "1.500e+10" becomes "1.5e+10", and "2.000" loses its point too and becomes "2".
void strip_fraction_zeros(char* buffer, int* n) {
    int dot = -1;
    int end = *n;
    for(int i = 0; i < end; i++) {
        if(buffer[i] == '.') dot = i;
        // The search ends at the exponent, whose own zeros must stay.
        if(buffer[i] == 'e' || buffer[i] == 'E') {
            end = i;
            break;
        }
    }
    // Without a point the zeros are part of the integer, as in "100", and must not go.
    if(dot < 0) return;
    int last = end - 1;
    while(last > dot && buffer[last] == '0') last--;
    if(last == dot) last--;
    int removed = end - 1 - last;
    // Moves the exponent part down over the removed zeros; with no exponent it moves nothing.
    memmove(buffer + last + 1, buffer + end, (size_t)(*n - end));
    *n -= removed;
}

void format_float(Out& out, double value, char conversion, int width, int precision, unsigned flags) {
    bool upper = conversion == 'F' || conversion == 'E' || conversion == 'G';
    if(upper) flags |= FlagUpper;
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
    // prints as "-0.000000".
    bool negative = signbit(value);
    if(negative) value = -value;
    char prefix[2] = {0};
    if(negative) {
        prefix[0] = '-';
    } else if(flags & FlagPlus) {
        prefix[0] = '+';
    } else if(flags & FlagSpace) {
        prefix[0] = ' ';
    }
    if(isnan(value) || isinf(value)) {
        const char* text = isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        // FlagZero is dropped so that the width is filled with spaces and not with zeros in front
        // of "inf" or "nan".
        emit_field(out, prefix, text, 3, 0, width, flags & ~FlagZero);
        return;
    }
    if(!(flags & FlagPrecision)) precision = 6;
    // Keeps the digits within the fixed buffers; a larger precision gives no further digits.
    if(precision > 17) precision = 17;
    char buffer[420];
    int n;
    // Setting this bit makes an ASCII letter lower case, so both cases share the branches;
    // FlagUpper already remembers which it was.
    char c = (char)(conversion | 0x20);
    if(c == 'f') {
        n = fixed_digits(buffer, value, precision);
        if(precision == 0 && (flags & FlagAlternate)) buffer[n++] = '.';
    } else if(c == 'e') {
        n = exponent_digits(buffer, value, precision, flags);
    } else {
        // For %g the precision counts significant digits, and 0 is taken as 1.
        int p = precision == 0 ? 1 : precision;
        double mantissa;
        // The exponent is taken after rounding to p digits, since a carry can change which form is
        // chosen.
        int x = value == 0 ? 0 : exponent_of(value, p - 1, &mantissa);
        // With the default of 6 digits, 0.0001 has x = -4 and stays fixed, while 123456789 has x =
        // 8 and becomes "1.23457e+08".
        if(p > x && x >= -4) {
            n = fixed_digits(buffer, value, p - 1 - x);
        } else {
            n = exponent_digits(buffer, value, p - 1, flags);
        }
        if(!(flags & FlagAlternate)) strip_fraction_zeros(buffer, &n);
    }
    emit_field(out, prefix, buffer, n, 0, width, flags);
}

struct Buffer {
    char* data;
    size_t size;
    size_t used;
};

void buffer_output(char c, void* context) {
    Buffer* b = static_cast<Buffer*>(context);
    // Keeps the last byte for the terminator, and writes nothing when size is 0. Bytes that do not
    // fit are still counted in used.
    if(b->used + 1 < b->size) b->data[b->used] = c;
    b->used++;
}

} // namespace

extern "C" int print_vformat(PrintOutputCallback output, void* context, const char* format, va_list args) {
    Out out{output, context, 0};
    va_list ap;
    // Arguments are taken from a copy, which leaves the caller's list where it was.
    va_copy(ap, args);
    for(const char* f = format; *f; f++) {
        if(*f != '%') {
            out.put(*f);
            continue;
        }
        f++;
        unsigned flags = 0;
        // Flags may come in any order and repeat. A '0' is a flag only here; after the first other
        // digit it belongs to the width.
        for(;; f++) {
            if(*f == '-') {
                flags |= FlagLeft;
            } else if(*f == '+') {
                flags |= FlagPlus;
            } else if(*f == ' ') {
                flags |= FlagSpace;
            } else if(*f == '#') {
                flags |= FlagAlternate;
            } else if(*f == '0') {
                flags |= FlagZero;
            } else {
                break;
            }
        }
        int width = 0;
        if(*f == '*') {
            width = va_arg(ap, int);
            // A negative width passed through * means left alignment in its magnitude.
            if(width < 0) {
                flags |= FlagLeft;
                width = -width;
            }
            f++;
        } else {
            while(*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        }
        int precision = 0;
        if(*f == '.') {
            flags |= FlagPrecision;
            f++;
            if(*f == '*') {
                precision = va_arg(ap, int);
                // A negative precision passed through * counts as none given, so the defaults
                // apply again.
                if(precision < 0) {
                    flags &= ~FlagPrecision;
                    precision = 0;
                }
                f++;
            } else {
                while(*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
            }
        }
        enum { LenNone, LenChar, LenShort, LenLong, LenLongLong, LenMax, LenSize, LenPtrdiff, LenDouble } length = LenNone;
        if(*f == 'h') {
            length = LenShort;
            if(*++f == 'h') {
                length = LenChar;
                f++;
            }
        } else if(*f == 'l') {
            length = LenLong;
            if(*++f == 'l') {
                length = LenLongLong;
                f++;
            }
        } else if(*f == 'j') {
            length = LenMax;
            f++;
        } else if(*f == 'z') {
            length = LenSize;
            f++;
        } else if(*f == 't') {
            length = LenPtrdiff;
            f++;
        } else if(*f == 'L') {
            length = LenDouble;
            f++;
        }
        char conversion = *f;
        switch(conversion) {
        case 'd':
        case 'i': {
            intmax_t v;
            switch(length) {
            // Small types arrive promoted to int; the cast brings back their own range, so 300
            // with %hhd prints 44.
            case LenChar: v = (signed char)va_arg(ap, int); break;
            case LenShort: v = (short)va_arg(ap, int); break;
            case LenLong: v = va_arg(ap, long); break;
            case LenLongLong: v = va_arg(ap, long long); break;
            case LenMax: v = va_arg(ap, intmax_t); break;
            case LenSize: v = (intmax_t)va_arg(ap, size_t); break;
            case LenPtrdiff: v = va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, int); break;
            }
            // Negating in unsigned arithmetic also works for the lowest intmax_t, whose magnitude
            // has no signed counterpart.
            uintmax_t magnitude = v < 0 ? (uintmax_t)0 - (uintmax_t)v : (uintmax_t)v;
            format_integer(out, magnitude, v < 0, 10, width, precision, flags);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uintmax_t v;
            switch(length) {
            case LenChar: v = (unsigned char)va_arg(ap, unsigned); break;
            case LenShort: v = (unsigned short)va_arg(ap, unsigned); break;
            case LenLong: v = va_arg(ap, unsigned long); break;
            case LenLongLong: v = va_arg(ap, unsigned long long); break;
            case LenMax: v = va_arg(ap, uintmax_t); break;
            case LenSize: v = va_arg(ap, size_t); break;
            case LenPtrdiff: v = (uintmax_t)va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, unsigned); break;
            }
            unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
            if(conversion == 'X') flags |= FlagUpper;
            // The sign flags have no meaning for unsigned conversions and are removed, or
            // format_integer would print a '+' or a space.
            format_integer(out, v, false, base, width, precision, flags & ~(FlagPlus | FlagSpace));
            break;
        }
        case 'p': {
            uintptr_t v = (uintptr_t)va_arg(ap, void*);
            // Pointers print as hexadecimal with "0x"; a null pointer prints as "0", because
            // format_integer gives zero no prefix.
            format_integer(out, v, false, 16, width, precision, (flags | FlagAlternate) & ~(FlagPlus | FlagSpace));
            break;
        }
        case 'c': {
            char c = (char)va_arg(ap, int);
            // The length is passed as 1, so a zero byte is emitted like another character.
            emit_field(out, "", &c, 1, 0, width, flags & ~FlagZero);
            break;
        }
        case 's': {
            const char* s = va_arg(ap, const char*);
            if(!s) s = "(null)";
            int n = 0;
            while(s[n] && (!(flags & FlagPrecision) || n < precision)) n++;
            emit_field(out, "", s, n, 0, width, flags & ~FlagZero);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            // A long double must be fetched with its own type to keep the argument list in step;
            // it is then formatted with the precision of a double.
            double v = length == LenDouble ? (double)va_arg(ap, long double) : va_arg(ap, double);
            format_float(out, v, conversion, width, precision, flags);
            break;
        }
        case '%': out.put('%'); break;
        // The format ended inside a conversion. Stepping back lets the loop's own increment land
        // on the terminator and stop there, instead of running past it.
        case '\0': f--; break;
        default:
            // An unknown conversion is echoed as '%' and its letter and takes no argument.
            out.put('%');
            out.put(conversion);
            break;
        }
    }
    va_end(ap);
    return out.count;
}

extern "C" int print_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    Buffer b{buffer, size, 0};
    int n = print_vformat(buffer_output, &b, format, args);
    // With size 4, "hello" stores "hel", used reaches 5 and the terminator goes to index 3. The
    // returned 5 tells the caller that the text was cut.
    if(size > 0) buffer[b.used < size ? b.used : size - 1] = '\0';
    return n;
}

extern "C" int print_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = print_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}
