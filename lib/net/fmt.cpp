/*
 * Formats text printf-style, one character at a time, into whatever sink the caller passes.
 * mg_vxprintf() walks the format and hands standard conversions to the C library, while %m and %M
 * call a printer that takes its own arguments from the same va_list. That is why the list travels
 * by pointer: reading resumes after whatever the printer took. The wrappers differ in their sink,
 * either a fixed buffer or a growing mg_iobuf. The sizes returned count the characters handed to
 * the sink, whether or not it kept them.
 */
#include <cstdio>
#include <cstring>

#include "mg_core.h"

namespace {

// Sink state for a fixed buffer. pos counts every character offered and may run past len, which is
// how the full length becomes known.
struct SnBuf {
    char* buf;
    size_t len;
    size_t pos;
};

void pfn_snprintf(char ch, void* param) {
    SnBuf* b = static_cast<SnBuf*>(param);
    // The last byte is kept for the terminator. Written as pos + 1 < len because len - 1 would
    // wrap around when len is 0.
    if(b->pos + 1 < b->len) b->buf[b->pos] = ch;
    b->pos++;
}

size_t out_n(mg_pfn_t out, void* param, const char* s, size_t n) {
    for(size_t i = 0; i < n; i++) out(s[i], param);
    return n;
}

// The length of the well-formed UTF-8 sequence at s (n bytes left), or 0 when it is none
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, past U+10FFFF).
size_t utf8_length(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    size_t len;
    // Only the second byte has bounds that depend on the first. E0 80 80 would be overlong, so E0
    // needs at least A0; ED A0 80 would be the surrogate U+D800, so ED stops at 9F. C0 and C1
    // could only begin overlong forms and fall through to the last branch.
    unsigned char lo = 0x80, hi = 0xBF;
    if(c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if(c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if(c == 0xE0) lo = 0xA0;
        if(c == 0xED) hi = 0x9F;
    } else if(c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if(c == 0xF0) lo = 0x90;
        if(c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read, or a sequence cut short would be read past
    // its end.
    if(n < len) return 0;
    if(s[1] < lo || s[1] > hi) return 0;
    for(size_t i = 2; i < len; i++) {
        if(s[i] < 0x80 || s[i] > 0xBF) return 0;
    }
    return len;
}

}  // namespace

// Printer for %m and %M: takes an int length, then the text, and escapes it for a JSON string. A
// length of 0 or less means the text is measured with strlen and must be NUL-terminated. The
// surrounding quotes come from %m, not from here.
size_t mg_print_esc(mg_pfn_t out, void* param, va_list* ap) {
    int len = va_arg(*ap, int);
    const char* s = va_arg(*ap, const char*);
    if(s == nullptr) s = "";
    size_t n = len > 0 ? (size_t)len : strlen(s);
    size_t w = 0;
    for(size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* e = nullptr;
        switch(c) {
        case '"': e = "\\\""; break;
        case '\\': e = "\\\\"; break;
        case '\b': e = "\\b"; break;
        case '\f': e = "\\f"; break;
        case '\n': e = "\\n"; break;
        case '\r': e = "\\r"; break;
        case '\t': e = "\\t"; break;
        default: break;
        }
        if(e != nullptr) {
            w += out_n(out, param, e, 2);
        } else if(c < 0x20) {
            char tmp[8];
            snprintf(tmp, sizeof(tmp), "\\u%04x", c);
            w += out_n(out, param, tmp, 6);
        } else if(c >= 0x80) {
            // JSON is UTF-8: a byte that starts no well-formed sequence stands as U+FFFD.
            const size_t len = utf8_length(reinterpret_cast<const unsigned char*>(s) + i, n - i);
            if(len == 0) {
                w += out_n(out, param, "\\ufffd", 6);
            } else {
                w += out_n(out, param, s + i, len);
                // The loop's own i++ adds the last step: a three-byte sequence moves i by 2 here
                // and by 1 there.
                i += len - 1;
            }
        } else {
            out(static_cast<char>(c), param);
            w++;
        }
    }
    return w;
}

size_t mg_print_base64(mg_pfn_t out, void* param, va_list* ap) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int len = va_arg(*ap, int);
    const unsigned char* p = va_arg(*ap, const unsigned char*);
    size_t n = len > 0 ? (size_t)len : 0, w = 0;
    // Three bytes make 24 bits, sent as four 6-bit indexes. The single byte 0x4D gives v =
    // 0x4D0000, indexes 19 and 16, so "TQ" and then two '=' for the absent bytes. A length of 0 or
    // less prints nothing.
    for(size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16;
        if(i + 1 < n) v |= (uint32_t)p[i + 1] << 8;
        if(i + 2 < n) v |= p[i + 2];
        out(t[v >> 18 & 63], param);
        out(t[v >> 12 & 63], param);
        out(i + 1 < n ? t[v >> 6 & 63] : '=', param);
        out(i + 2 < n ? t[v & 63] : '=', param);
        w += 4;
    }
    return w;
}

size_t mg_print_ip(mg_pfn_t out, void* param, va_list* ap) {
    const struct mg_addr* a = va_arg(*ap, const struct mg_addr*);
    char buf[64];
    struct mg_addr copy = *a;
    // The port is cleared in a copy because the caller's address is const.
    copy.port = 0;
    mg_ntoa(&copy, buf, sizeof(buf));
    return out_n(out, param, buf, strlen(buf));
}

size_t mg_print_ip_port(mg_pfn_t out, void* param, va_list* ap) {
    const struct mg_addr* a = va_arg(*ap, const struct mg_addr*);
    char buf[64];
    mg_ntoa(a, buf, sizeof(buf));
    return out_n(out, param, buf, strlen(buf));
}

// Standard conversions go through the C library one at a time; %m and %M call the given printer.
size_t mg_vxprintf(mg_pfn_t out, void* param, const char* fmt, va_list* ap) {
    size_t n = 0;
    while(*fmt != '\0') {
        if(*fmt != '%') {
            out(*fmt++, param);
            n++;
            continue;
        }
        // start marks the '%' so that the whole conversion, flags and digits included, can be
        // copied into spec later.
        const char* start = fmt++;
        if(*fmt == '%') {
            out('%', param);
            n++;
            fmt++;
            continue;
        }
        while(*fmt != '\0' && strchr("-+ #0", *fmt) != nullptr) fmt++;
        // Digits of a width stay in the spec text and are not parsed, so width is set only by '*'.
        // The precision is parsed in both forms because %s needs its value; a negative one means
        // none.
        int width = -1, prec = -1;
        bool star_w = false, star_p = false;
        if(*fmt == '*') {
            star_w = true;
            width = va_arg(*ap, int);
            fmt++;
        } else {
            while(*fmt >= '0' && *fmt <= '9') fmt++;
        }
        if(*fmt == '.') {
            fmt++;
            if(*fmt == '*') {
                star_p = true;
                prec = va_arg(*ap, int);
                fmt++;
            } else {
                prec = 0;
                while(*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
            }
        }
        char lenmod[3] = {0, 0, 0};
        size_t li = 0;
        while(*fmt != '\0' && strchr("hlzjtL", *fmt) != nullptr && li < 2) lenmod[li++] = *fmt++;
        char conv = *fmt;
        // A format that ends inside a conversion stops here, and the unfinished part prints
        // nothing.
        if(conv == '\0') break;
        fmt++;
        if(conv == 'm' || conv == 'M') {
            mg_pm_t f = va_arg(*ap, mg_pm_t);
            if(conv == 'm') out('"', param);
            // The printer advances the caller's list through ap, so its arguments must directly
            // follow it in the call. Flags and width before %m are skipped without effect, though
            // a '*' still takes its int.
            n += f(out, param, ap);
            if(conv == 'm') {
                out('"', param);
                n += 2;
            }
            continue;
        }
        char spec[32];
        size_t sl = (size_t)(fmt - start);
        if(sl >= sizeof(spec)) sl = sizeof(spec) - 1;
        memcpy(spec, start, sl);
        spec[sl] = '\0';
        char tmp[512];
        char* big = nullptr;
        int r = 0;
        // spec still contains any '*', so the width and precision already read are passed on
        // again, in that order. The value keeps the type it was read with, as snprintf expects.
        auto emit = [&](auto value) {
            if(star_w && star_p) r = snprintf(tmp, sizeof(tmp), spec, width, prec, value);
            else if(star_w) r = snprintf(tmp, sizeof(tmp), spec, width, value);
            else if(star_p) r = snprintf(tmp, sizeof(tmp), spec, prec, value);
            else r = snprintf(tmp, sizeof(tmp), spec, value);
        };
        bool l1 = lenmod[0] == 'l' && lenmod[1] == '\0', l2 = lenmod[0] == 'l' && lenmod[1] == 'l';
        bool z = lenmod[0] == 'z' || lenmod[0] == 't' || lenmod[0] == 'j';
        switch(conv) {
        case 'd':
        case 'i':
            // The type read must match what the caller pushed, or later arguments shift. h and hh
            // read an int because of the default promotions; z and t rely on long being as wide as
            // size_t.
            if(l2 || lenmod[0] == 'j') emit(va_arg(*ap, long long));
            else if(l1 || z) emit(va_arg(*ap, long));
            else emit(va_arg(*ap, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if(l2 || lenmod[0] == 'j') emit(va_arg(*ap, unsigned long long));
            else if(l1 || z) emit(va_arg(*ap, unsigned long));
            else emit(va_arg(*ap, unsigned int));
            break;
        case 'c': emit(va_arg(*ap, int)); break;
        case 'p': emit(va_arg(*ap, void*)); break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            if(lenmod[0] == 'L') emit(va_arg(*ap, long double));
            else emit(va_arg(*ap, double));
            break;
        case 's': {
            const char* s = va_arg(*ap, const char*);
            if(s == nullptr) s = "(null)";
            // "%s" and "%.3s" take this path, "%5s" and "%-5s" go through snprintf. The precision
            // is tested before s[k] is read, so "%.*s" with 5 reads at most five bytes and the
            // text needs no terminator.
            if(!star_w && width < 0 && strchr(spec, '-') == nullptr && !(spec[1] >= '1' && spec[1] <= '9')) {
                // No padding asked: copy directly so long texts are not cut at the scratch size.
                size_t k = 0;
                while((prec < 0 || k < (size_t)prec) && s[k] != '\0') out(s[k++], param);
                n += k;
                continue;
            }
            emit(s);
            if(r >= (int)sizeof(tmp)) {
                // r is the full length the first try wanted, so a second pass with the same
                // arguments fits exactly, with one byte for the terminator.
                big = static_cast<char*>(mg_calloc(1, (size_t)r + 1));
                if(big != nullptr) {
                    if(star_w && star_p) snprintf(big, (size_t)r + 1, spec, width, prec, s);
                    else if(star_w) snprintf(big, (size_t)r + 1, spec, width, s);
                    else if(star_p) snprintf(big, (size_t)r + 1, spec, prec, s);
                    else snprintf(big, (size_t)r + 1, spec, s);
                }
            }
            break;
        }
        default:
            // An unknown conversion is copied as written, and no value is taken from the list for
            // it.
            n += out_n(out, param, start, (size_t)(fmt - start));
            continue;
        }
        if(r < 0) continue;
        if(big != nullptr) {
            n += out_n(out, param, big, (size_t)r);
            mg_free(big);
        } else {
            // r may exceed what tmp holds, so at most its 511 stored characters are sent.
            size_t k = (size_t)r < sizeof(tmp) ? (size_t)r : sizeof(tmp) - 1;
            n += out_n(out, param, tmp, k);
        }
    }
    return n;
}

size_t mg_vsnprintf(char* buf, size_t len, const char* fmt, va_list* ap) {
    SnBuf b = {buf, len, 0};
    size_t n = mg_vxprintf(pfn_snprintf, &b, fmt, ap);
    // With len 8 and ten characters, pos is 10, the terminator goes to buf[7] and 10 is returned;
    // a result of len or more thus means the text was cut. With len 0, buf is not touched.
    if(len > 0) buf[b.pos < len ? b.pos : len - 1] = '\0';
    return n;
}

size_t mg_snprintf(char* buf, size_t len, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = mg_vsnprintf(buf, len, fmt, &ap);
    va_end(ap);
    return n;
}

void mg_pfn_iobuf(char ch, void* param) {
    struct mg_iobuf* io = static_cast<struct mg_iobuf*>(param);
    mg_iobuf_add(io, io->len, &ch, 1);
}

char* mg_vmprintf(const char* fmt, va_list* ap) {
    struct mg_iobuf io = {nullptr, 0, 0, 64};
    size_t n = mg_vxprintf(mg_pfn_iobuf, &io, fmt, ap);
    char nul = '\0';
    // A failed append leaves io.len behind the count n, so one comparison at the end finds a loss
    // anywhere in the text. The caller gets either the complete string, which it then owns, or
    // null.
    if(io.len != n || mg_iobuf_add(&io, io.len, &nul, 1) == 0) {
        mg_iobuf_free(&io);
        return nullptr;
    }
    return reinterpret_cast<char*>(io.buf);
}

char* mg_mprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* s = mg_vmprintf(fmt, &ap);
    va_end(ap);
    return s;
}
