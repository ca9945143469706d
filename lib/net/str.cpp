/*
 * Handles strings as pointer-plus-length views: comparing, splitting, number parsing, taking URLs
 * apart, percent and base64 coding, and wildcard matching. The views point into the caller's bytes
 * and carry no terminator, so spans, hosts and captures last only as long as their input. The URL
 * getters share one step that cuts out the authority, then read the host, port or path from it,
 * with the scheme supplying a default port. The coders write to a caller's buffer instead, end it
 * with a NUL and signal failure through the return value.
 */
#include <cctype>
#include <cstring>

#include "mg_core.h"

struct mg_str mg_str(const char* s) {
    return mg_str_n(s, s == nullptr ? 0 : strlen(s));
}

struct mg_str mg_str_n(const char* s, size_t n) {
    struct mg_str r = {s, n};
    return r;
}

// The cast matters where char is signed: tolower is undefined for negative values other than EOF,
// and bytes from 0x80 up would become negative.
static int lower(int c) {
    return tolower(static_cast<unsigned char>(c));
}

int mg_strcmp(struct mg_str a, struct mg_str b) {
    size_t n = a.len < b.len ? a.len : b.len;
    // A zero length skips memcmp, so an empty view with a null buf is fine here.
    int r = n == 0 ? 0 : memcmp(a.buf, b.buf, n);
    if(r != 0) return r < 0 ? -1 : 1;
    // With equal common bytes the shorter view sorts first: "ab" comes before "abc".
    return a.len == b.len ? 0 : (a.len < b.len ? -1 : 1);
}

int mg_strcasecmp(struct mg_str a, struct mg_str b) {
    size_t n = a.len < b.len ? a.len : b.len;
    for(size_t i = 0; i < n; i++) {
        int d = lower(a.buf[i]) - lower(b.buf[i]);
        if(d != 0) return d < 0 ? -1 : 1;
    }
    return a.len == b.len ? 0 : (a.len < b.len ? -1 : 1);
}

int mg_ncasecmp(const char* a, const char* b, size_t len) {
    for(size_t i = 0; i < len; i++) {
        int d = lower(a[i]) - lower(b[i]);
        // Stops at a shared NUL, so neither string is read past its end when len is larger. If
        // just one ends, d is already nonzero.
        if(d != 0 || a[i] == '\0') return d;
    }
    return 0;
}

// Cuts s at the first delim: "a,b" gives "a" and "b". As s is passed by value, a caller may pass
// its own variable as b too and loop until false. Without a delim, b becomes an empty view at the
// end of s, which ends such a loop.
bool mg_span(struct mg_str s, struct mg_str* a, struct mg_str* b, char delim) {
    if(s.len == 0 || s.buf == nullptr) return false;
    size_t i = 0;
    while(i < s.len && s.buf[i] != delim) i++;
    if(a != nullptr) *a = mg_str_n(s.buf, i);
    if(b != nullptr) *b = i < s.len ? mg_str_n(s.buf + i + 1, s.len - i - 1) : mg_str_n(s.buf + s.len, 0);
    return true;
}

bool mg_str_to_num(struct mg_str s, int base, void* val, size_t val_len) {
    size_t i = 0;
    bool neg = false;
    if(i < s.len && (s.buf[i] == '-' || s.buf[i] == '+')) neg = s.buf[i++] == '-';
    if(base == 0) {
        base = 10;
        // Base 0 picks 16 for a 0x prefix and 10 for the rest; a leading zero alone does not
        // change the base.
        if(i + 1 < s.len && s.buf[i] == '0' && (s.buf[i + 1] == 'x' || s.buf[i + 1] == 'X')) base = 16;
    }
    if(base == 16 && i + 1 < s.len && s.buf[i] == '0' && (s.buf[i + 1] == 'x' || s.buf[i + 1] == 'X')) i += 2;
    if(base != 10 && base != 16 && base != 2) return false;
    // Refuses an empty string, a lone sign and a bare "0x", since no digit is left.
    if(i >= s.len) return false;
    uint64_t max = val_len == 8 ? UINT64_MAX : ((uint64_t)1 << (val_len * 8)) - 1;
    if(val_len != 1 && val_len != 2 && val_len != 4 && val_len != 8) return false;
    uint64_t v = 0;
    for(; i < s.len; i++) {
        int c = lower(s.buf[i]), d;
        if(c >= '0' && c <= '9') d = c - '0';
        else if(c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return false;
        if(d >= base) return false;
        // Tests before multiplying, so v cannot wrap. For one byte in base 10, max is 255: at "25"
        // a 5 passes as (255 - 5) / 10 = 25, but a 6 fails as (255 - 6) / 10 = 24.
        if(v > (max - (uint64_t)d) / (uint64_t)base) return false;
        v = v * (uint64_t)base + (uint64_t)d;
    }
    if(neg) {
        // Negative values reach one further than positive signed ones: for one byte lim is 128, so
        // "-128" is stored as 0x80 and "-129" is refused.
        uint64_t lim = (max >> 1) + 1;
        if(v > lim) return false;
        v = (uint64_t)(-(int64_t)v);
    }
    switch(val_len) {
    case 1: *static_cast<uint8_t*>(val) = (uint8_t)v; break;
    case 2: *static_cast<uint16_t*>(val) = (uint16_t)v; break;
    case 4: *static_cast<uint32_t*>(val) = (uint32_t)v; break;
    default: *static_cast<uint64_t*>(val) = v; break;
    }
    return true;
}

static int hexval(int c) {
    c = lower(c);
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Returns the decoded length, or -1 for a bad escape or a full dst. Use that length rather than
// strlen, because "%00" puts a NUL inside the result.
int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form_url_encoded) {
    size_t j = 0;
    for(size_t i = 0; i < src_len; i++, j++) {
        // Keeps one byte free for the terminator.
        if(j + 1 >= dst_len) return -1;
        if(src[i] == '%') {
            if(i + 2 >= src_len) return -1;
            int h = hexval(src[i + 1]), l = hexval(src[i + 2]);
            if(h < 0 || l < 0) return -1;
            dst[j] = static_cast<char>(h << 4 | l);
            // The loop's own i++ steps over the third character of the escape.
            i += 2;
        } else if(is_form_url_encoded && src[i] == '+') {
            dst[j] = ' ';
        } else {
            dst[j] = src[i];
        }
    }
    // Reached with no room left only when src is empty and dst_len is 0.
    if(j >= dst_len) return -1;
    dst[j] = '\0';
    return static_cast<int>(j);
}

// Splits a URL into its authority (after "scheme://" and any "user@") and the rest.
static struct mg_str url_authority(const char* url) {
    if(url == nullptr) return mg_str_n("", 0);
    const char* p = strstr(url, "://");
    p = p == nullptr ? url : p + 3;
    const char* end = p;
    while(*end != '\0' && *end != '/' && *end != '?' && *end != '#') end++;
    for(const char* q = p; q < end; q++) {
        // The last '@' wins, so a user part that itself contains '@' is skipped whole.
        if(*q == '@') p = q + 1;
    }
    return mg_str_n(p, (size_t)(end - p));
}

struct mg_str mg_url_host(const char* url) {
    struct mg_str a = url_authority(url);
    if(a.len > 0 && a.buf[0] == '[') {
        for(size_t i = 1; i < a.len; i++) {
            if(a.buf[i] == ']') return mg_str_n(a.buf + 1, i - 1);
        }
        return mg_str_n(a.buf, 0);
    }
    size_t i = 0;
    while(i < a.len && a.buf[i] != ':') i++;
    return mg_str_n(a.buf, i);
}

// Scans back from the end of the authority, so the colons inside "[::1]" are not taken for a port
// separator: the scan halts at ']' and the scheme default applies. A port that is written but does
// not parse gives 0, not the default.
unsigned short mg_url_port(const char* url) {
    struct mg_str a = url_authority(url);
    size_t i = a.len;
    while(i > 0 && a.buf[i - 1] != ':' && a.buf[i - 1] != ']') i--;
    if(i > 0 && a.buf[i - 1] == ':') {
        uint16_t port = 0;
        if(mg_str_to_num(mg_str_n(a.buf + i, a.len - i), 10, &port, sizeof(port))) return port;
        return 0;
    }
    if(url == nullptr) return 0;
    if(strncmp(url, "https:", 6) == 0 || strncmp(url, "wss:", 4) == 0) return 443;
    if(strncmp(url, "http:", 5) == 0 || strncmp(url, "ws:", 3) == 0) return 80;
    if(strncmp(url, "mqtts:", 6) == 0) return 8883;
    if(strncmp(url, "mqtt:", 5) == 0) return 1883;
    return 0;
}

const char* mg_url_uri(const char* url) {
    struct mg_str a = url_authority(url);
    const char* rest = a.buf + a.len;
    // A null url or one without a path gives "/", so the result is never null.
    return *rest == '/' ? rest : "/";
}

int mg_url_is_ssl(const char* url) {
    return url != nullptr && (strncmp(url, "https:", 6) == 0 || strncmp(url, "wss:", 4) == 0 ||
                                 strncmp(url, "mqtts:", 6) == 0 || strncmp(url, "ssl:", 4) == 0 ||
                                 strncmp(url, "tls:", 4) == 0);
}

static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t mg_base64_encode(const unsigned char* p, size_t n, char* buf, size_t len) {
    // Four characters per started group of three bytes: n = 4 needs 8, plus the terminator, so len
    // must be at least 9.
    size_t need = (n + 2) / 3 * 4;
    if(len < need + 1) return 0;
    size_t j = 0;
    for(size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16;
        if(i + 1 < n) v |= (uint32_t)p[i + 1] << 8;
        if(i + 2 < n) v |= p[i + 2];
        buf[j++] = b64[v >> 18 & 63];
        buf[j++] = b64[v >> 12 & 63];
        // Missing input bytes become '='. The single byte "M" (0x4D) gives indexes 19 and 16,
        // hence "TQ==".
        buf[j++] = i + 1 < n ? b64[v >> 6 & 63] : '=';
        buf[j++] = i + 2 < n ? b64[v & 63] : '=';
    }
    buf[j] = '\0';
    return j;
}

// Returns 0 for bad input, a short dst and empty input alike. On failure dst may already hold
// earlier groups.
size_t mg_base64_decode(const char* src, size_t n, char* dst, size_t dst_len) {
    if(n % 4 != 0) return 0;
    size_t j = 0;
    for(size_t i = 0; i < n; i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for(size_t k = 0; k < 4; k++) {
            // strchr would also find the table's terminator, so a NUL in the input has to be ruled
            // out first.
            const char* q = src[i + k] == '\0' ? nullptr : strchr(b64, src[i + k]);
            int d;
            // Padding counts only in the last two places of the final group; once one '=' is seen,
            // anything but another '=' is refused.
            if(src[i + k] == '=' && i + 4 == n && k >= 2) {
                d = 0;
                pad++;
            } else if(q == nullptr || pad > 0) {
                return 0;
            } else {
                d = (int)(q - b64);
            }
            v = v << 6 | (uint32_t)d;
        }
        size_t out = 3 - (size_t)pad;
        if(j + out + 1 > dst_len) return 0;
        dst[j++] = static_cast<char>(v >> 16);
        if(out > 1) dst[j++] = static_cast<char>(v >> 8 & 255);
        if(out > 2) dst[j++] = static_cast<char>(v & 255);
    }
    if(j >= dst_len) return 0;
    dst[j] = '\0';
    return j;
}

// Backtracking over the pattern; every wildcard takes the shortest run that lets the rest match,
// so the cost stays bounded by the pattern's wildcard count (patterns are the program's own).
static bool match_at(struct mg_str s, size_t si, struct mg_str p, size_t pi, struct mg_str* caps) {
    while(pi < p.len) {
        char pc = p.buf[pi];
        if(pc == '?') {
            if(si >= s.len) return false;
            if(caps != nullptr) *caps++ = mg_str_n(s.buf + si, 1);
            si++;
            pi++;
        } else if(pc == '*' || pc == '#') {
            for(size_t n = 0; si + n <= s.len; n++) {
                if(match_at(s, si + n, p, pi + 1, caps == nullptr ? nullptr : caps + 1)) {
                    if(caps != nullptr) *caps = mg_str_n(s.buf + si, n);
                    return true;
                }
                // '*' cannot take a '/', so longer runs are hopeless once one is reached; '#'
                // carries on across it.
                if(si + n < s.len && pc == '*' && s.buf[si + n] == '/') return false;
            }
            return false;
        } else {
            if(si >= s.len || s.buf[si] != pc) return false;
            si++;
            pi++;
        }
    }
    if(si != s.len) return false;
    // A null view ends the captures, so caps needs one slot more than the pattern has wildcards.
    if(caps != nullptr) *caps = mg_str_n(nullptr, 0);
    return true;
}

// The whole of str must match, not just a part. Read caps only after true, since a failed attempt
// may have written to it.
bool mg_match(struct mg_str str, struct mg_str pattern, struct mg_str* caps) {
    return match_at(str, 0, pattern, 0, caps);
}
