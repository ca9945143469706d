/*
 * Checks JSON text and looks values up in it in place, without building a tree. The scan functions
 * call one another recursively and pass back the offset just past what they accepted, or a
 * negative code that travels up unchanged. A path lookup validates the whole document first, then
 * scans parts of it again to find the member or element for each path step, and the typed getters
 * convert the token it finds. The iterator walks one container instead, with the returned offset
 * as its only state, and validates on the first call alone.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "mg_core.h"

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns j.len when only whitespace is left, so callers compare the result with j.len before they
// read a byte there.
size_t skip_ws(struct mg_str j, size_t i) {
    while(i < j.len && is_ws(j.buf[i])) i++;
    return i;
}

// Scans one value from i; returns its end, or a negative MG_JSON_* code.
long scan_value(struct mg_str j, size_t i, int depth);

long scan_string(struct mg_str j, size_t i) {
    if(i >= j.len || j.buf[i] != '"') return MG_JSON_INVALID;
    for(i++; i < j.len; i++) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the control
        // character test below. As unsigned they pass, and nothing here checks that they form
        // valid UTF-8.
        unsigned char c = static_cast<unsigned char>(j.buf[i]);
        if(c == '"') return (long)i + 1;
        if(c < 0x20) return MG_JSON_INVALID;
        if(c == '\\') {
            if(++i >= j.len) return MG_JSON_INVALID;
            char e = j.buf[i];
            if(e == 'u') {
                for(int k = 0; k < 4; k++) {
                    if(++i >= j.len || !isxdigit(static_cast<unsigned char>(j.buf[i]))) return MG_JSON_INVALID;
                }
            } else if(strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
                // A NUL byte after the backslash ends here too: strchr counts its own terminator
                // as a match, hence the separate test.
                return MG_JSON_INVALID;
            }
        }
    }
    return MG_JSON_INVALID;
}

long scan_number(struct mg_str j, size_t i) {
    size_t s = i;
    if(i < j.len && j.buf[i] == '-') i++;
    size_t d = i;
    while(i < j.len && j.buf[i] >= '0' && j.buf[i] <= '9') i++;
    // No digits at all (a lone "-") or a leading zero: "01" has i - d == 2 and is refused, while
    // "0" and "0.5" pass.
    if(i == d || (j.buf[d] == '0' && i - d > 1)) return MG_JSON_INVALID;
    if(i < j.len && j.buf[i] == '.') {
        size_t f = ++i;
        while(i < j.len && j.buf[i] >= '0' && j.buf[i] <= '9') i++;
        if(i == f) return MG_JSON_INVALID;
    }
    if(i < j.len && (j.buf[i] == 'e' || j.buf[i] == 'E')) {
        i++;
        if(i < j.len && (j.buf[i] == '+' || j.buf[i] == '-')) i++;
        size_t e = i;
        while(i < j.len && j.buf[i] >= '0' && j.buf[i] <= '9') i++;
        if(i == e) return MG_JSON_INVALID;
    }
    return i > s ? (long)i : (long)MG_JSON_INVALID;
}

// The caller has checked that i is in range and on an opening bracket. The outermost container has
// depth 0, so MG_JSON_MAX_DEPTH levels may nest, which also bounds the recursion.
long scan_container(struct mg_str j, size_t i, int depth) {
    char open = j.buf[i], close = open == '{' ? '}' : ']';
    if(depth >= MG_JSON_MAX_DEPTH) return MG_JSON_TOO_DEEP;
    i = skip_ws(j, i + 1);
    // An empty container is accepted only here, before the loop. After a comma the loop demands
    // another member, so "[1,]" fails when scan_value meets the bracket.
    if(i < j.len && j.buf[i] == close) return (long)i + 1;
    for(;;) {
        if(open == '{') {
            long k = scan_string(j, i);
            if(k < 0) return k;
            i = skip_ws(j, (size_t)k);
            if(i >= j.len || j.buf[i] != ':') return MG_JSON_INVALID;
            i = skip_ws(j, i + 1);
        }
        long v = scan_value(j, i, depth + 1);
        if(v < 0) return v;
        i = skip_ws(j, (size_t)v);
        if(i >= j.len) return MG_JSON_INVALID;
        if(j.buf[i] == close) return (long)i + 1;
        if(j.buf[i] != ',') return MG_JSON_INVALID;
        i = skip_ws(j, i + 1);
    }
}

long scan_value(struct mg_str j, size_t i, int depth) {
    i = skip_ws(j, i);
    if(i >= j.len) return MG_JSON_INVALID;
    char c = j.buf[i];
    if(c == '{' || c == '[') return scan_container(j, i, depth);
    if(c == '"') return scan_string(j, i);
    if(c == '-' || (c >= '0' && c <= '9')) return scan_number(j, i);
    static const char* const words[] = {"true", "false", "null"};
    for(const char* w : words) {
        size_t n = strlen(w);
        // Only the prefix is compared. For "truex" this returns the offset of the x, and the
        // caller refuses it because it expects a comma, a closing bracket or the end.
        if(j.len - i >= n && memcmp(j.buf + i, w, n) == 0) return (long)(i + n);
    }
    return MG_JSON_INVALID;
}

// Compares a JSON string token (with quotes) with a path key; escapes in the token compare as
// their unescaped characters only for the simple forms.
bool key_equals(struct mg_str j, size_t ks, size_t ke, const char* key, size_t klen) {
    // The bounds leave out both quotes: a starts after the opening one, and the loop stops when a
    // reaches the closing one at ke - 1.
    size_t a = ks + 1, b = 0;
    while(a + 1 < ke) {
        char c = j.buf[a++];
        if(c == '\\') {
            char e = j.buf[a++];
            c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
            if(e == 'u') return false;
        }
        if(b >= klen || key[b++] != c) return false;
    }
    return b == klen;
}

}  // namespace

// Returns the offset of the value's first byte and puts its length in toklen, which stays 0 on
// failure. For {"a":[10,20]} and "$.a[1]", start moves from 0 to 5 (the array) to 9, and toklen is
// 2. The path "$" gives the top value itself.
int mg_json_get(struct mg_str json, const char* path, int* toklen) {
    if(toklen != nullptr) *toklen = 0;
    if(json.buf == nullptr || path == nullptr || path[0] != '$') return MG_JSON_INVALID;
    // Offsets and lengths are returned as int, so a longer document could not be described.
    if(json.len > 0x7fffffff) return MG_JSON_INVALID;
    size_t start = skip_ws(json, 0);
    long end = scan_value(json, start, 0);
    if(end < 0) return (int)end;
    if(skip_ws(json, (size_t)end) != json.len) return MG_JSON_INVALID;
    const char* p = path + 1;
    int depth = 0;
    while(*p != '\0') {
        if(++depth > MG_JSON_MAX_DEPTH) return MG_JSON_TOO_DEEP;
        char kind = json.buf[start];
        if(*p == '.') {
            // The key runs to the next '.' or '[' with no way to escape them, so a member whose
            // name contains either cannot be reached by a path.
            const char* k = ++p;
            while(*p != '\0' && *p != '.' && *p != '[') p++;
            size_t klen = (size_t)(p - k);
            if(kind != '{') return MG_JSON_NOT_FOUND;
            size_t i = skip_ws(json, start + 1);
            bool found = false;
            while(i < json.len && json.buf[i] != '}') {
                size_t ks = i;
                size_t ke = (size_t)scan_string(json, i);
                i = skip_ws(json, skip_ws(json, ke) + 1);
                // The casts rely on the full scan above: these bytes have already passed it, and
                // depth is the level they had then, so neither scan can return a negative code.
                size_t ve = (size_t)scan_value(json, i, depth);
                if(key_equals(json, ks, ke, k, klen)) {
                    start = i;
                    end = (long)ve;
                    found = true;
                    // With duplicate keys the first one wins.
                    break;
                }
                i = skip_ws(json, ve);
                if(i < json.len && json.buf[i] == ',') i = skip_ws(json, i + 1);
            }
            if(!found) return MG_JSON_NOT_FOUND;
        } else if(*p == '[') {
            char* e = nullptr;
            long idx = strtol(p + 1, &e, 10);
            if(e == p + 1 || *e != ']' || idx < 0) return MG_JSON_INVALID;
            p = e + 1;
            // The index syntax is checked before the kind, so "[x]" or "[-1]" is invalid on any
            // value, while a good index on something other than an array is just not found.
            if(kind != '[') return MG_JSON_NOT_FOUND;
            size_t i = skip_ws(json, start + 1);
            long n = 0;
            bool found = false;
            while(i < json.len && json.buf[i] != ']') {
                size_t ve = (size_t)scan_value(json, i, depth);
                if(n++ == idx) {
                    start = i;
                    end = (long)ve;
                    found = true;
                    break;
                }
                i = skip_ws(json, ve);
                if(i < json.len && json.buf[i] == ',') i = skip_ws(json, i + 1);
            }
            if(!found) return MG_JSON_NOT_FOUND;
        } else {
            return MG_JSON_INVALID;
        }
    }
    if(toklen != nullptr) *toklen = (int)(end - (long)start);
    return (int)start;
}

struct mg_str mg_json_get_tok(struct mg_str json, const char* path) {
    int len = 0;
    int ofs = mg_json_get(json, path, &len);
    if(ofs < 0) return mg_str_n(nullptr, 0);
    return mg_str_n(json.buf + ofs, (size_t)len);
}

bool mg_json_get_num(struct mg_str json, const char* path, double* v) {
    struct mg_str t = mg_json_get_tok(json, path);
    // The first byte tells the token's type, so a quoted number such as "12" is refused.
    if(t.buf == nullptr || !(t.buf[0] == '-' || (t.buf[0] >= '0' && t.buf[0] <= '9'))) return false;
    char tmp[64];
    // strtod needs a terminated string and the token has none, hence the copy. Number tokens of 64
    // characters or more are refused, not cut.
    if(t.len >= sizeof(tmp)) return false;
    memcpy(tmp, t.buf, t.len);
    tmp[t.len] = '\0';
    if(v != nullptr) *v = strtod(tmp, nullptr);
    return true;
}

bool mg_json_get_bool(struct mg_str json, const char* path, bool* v) {
    struct mg_str t = mg_json_get_tok(json, path);
    if(t.buf == nullptr) return false;
    // A string token keeps its quotes, so "true" in quotes has length 6 and does not match.
    bool is_true = t.len == 4 && memcmp(t.buf, "true", 4) == 0;
    bool is_false = t.len == 5 && memcmp(t.buf, "false", 5) == 0;
    if(!is_true && !is_false) return false;
    if(v != nullptr) *v = is_true;
    return true;
}

long mg_json_get_long(struct mg_str json, const char* path, long dflt) {
    double d;
    if(!mg_json_get_num(json, path, &d)) return dflt;
    // Written as a negation so that a NaN would fail too. A literal like 1e999 becomes infinity
    // and gives dflt instead of an undefined cast. What passes is truncated towards zero: -3.9
    // gives -3.
    if(!(d >= -9.2e18 && d <= 9.2e18)) return dflt;
    return (long)d;
}

// Reads four characters without a length, so the caller makes sure they are there. Setting bit 32
// folds A-F onto a-f; "0041" gives 65.
static int hex4(const char* s) {
    int v = 0;
    for(int i = 0; i < 4; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : (c | 32) >= 'a' && (c | 32) <= 'f' ? (c | 32) - 'a' + 10 : -1;
        if(d < 0) return -1;
        v = v << 4 | d;
    }
    return v;
}

// Writes one to four bytes with no terminator and returns how many; out must have the room.
// 0x20ac, for example, becomes e2 82 ac.
static size_t put_utf8(char* out, unsigned cp) {
    if(cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if(cp < 0x800) {
        out[0] = (char)(0xc0 | cp >> 6);
        out[1] = (char)(0x80 | (cp & 63));
        return 2;
    }
    if(cp < 0x10000) {
        out[0] = (char)(0xe0 | cp >> 12);
        out[1] = (char)(0x80 | (cp >> 6 & 63));
        out[2] = (char)(0x80 | (cp & 63));
        return 3;
    }
    out[0] = (char)(0xf0 | cp >> 18);
    out[1] = (char)(0x80 | (cp >> 12 & 63));
    out[2] = (char)(0x80 | (cp >> 6 & 63));
    out[3] = (char)(0x80 | (cp & 63));
    return 4;
}

char* mg_json_get_str(struct mg_str json, const char* path) {
    size_t len = 0;
    char* out = mg_json_get_str_n(json, path, &len);
    if(out != nullptr && strlen(out) != len) {
        mg_free(out);
        return nullptr;
    }
    return out;
}

char* mg_json_get_str_n(struct mg_str json, const char* path, size_t* len) {
    struct mg_str t = mg_json_get_tok(json, path);
    if(t.buf == nullptr || t.len < 2 || t.buf[0] != '"') return nullptr;
    // The token is already validated, so every escape is complete; output never outgrows input.
    char* out = static_cast<char*>(mg_calloc(1, t.len));
    if(out == nullptr) return nullptr;
    size_t o = 0;
    for(size_t i = 1; i + 1 < t.len; i++) {
        char c = t.buf[i];
        if(c != '\\') {
            out[o++] = c;
            continue;
        }
        char e = t.buf[++i];
        switch(e) {
        case 'n': out[o++] = '\n'; break;
        case 't': out[o++] = '\t'; break;
        case 'r': out[o++] = '\r'; break;
        case 'b': out[o++] = '\b'; break;
        case 'f': out[o++] = '\f'; break;
        case 'u': {
            unsigned cp = (unsigned)hex4(t.buf + i + 1);
            // i now stands on the last hex digit, and the loop's own increment steps past it.
            i += 4;
            if(cp >= 0xd800 && cp < 0xdc00 && i + 6 < t.len && t.buf[i + 1] == '\\' && t.buf[i + 2] == 'u') {
                int lo = hex4(t.buf + i + 3);
                if(lo >= 0xdc00 && lo < 0xe000) {
                    cp = 0x10000 + ((cp - 0xd800) << 10) + ((unsigned)lo - 0xdc00);
                    i += 6;
                }
            }
            // A surrogate half left without its partner has no UTF-8 form and becomes U+FFFD. The
            // escape after an unpaired high half was not consumed, so it is decoded on its own.
            if(cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;
            o += put_utf8(out + o, cp);
            break;
        }
        default: out[o++] = e; break;
        }
    }
    // There is room for this: the two quotes count in t.len but produce no output.
    out[o] = '\0';
    if(len != nullptr) *len = o;
    return out;
}

// Start with ofs 0 and pass each result back with the same obj until 0 comes back. For
// {"a":1,"b":2} the calls return 6 (the comma), 12 (the closing brace) and then 0. Keys keep their
// quotes, and array elements get an empty key. obj must begin with its bracket, as leading
// whitespace also gives 0.
size_t mg_json_next(struct mg_str obj, size_t ofs, struct mg_str* key, struct mg_str* val) {
    if(obj.len == 0 || (obj.buf[0] != '{' && obj.buf[0] != '[')) return 0;
    if(ofs == 0 && scan_value(obj, 0, 0) < 0) return 0;
    bool is_obj = obj.buf[0] == '{';
    size_t i = skip_ws(obj, ofs == 0 ? 1 : ofs);
    if(i < obj.len && obj.buf[i] == ',') i = skip_ws(obj, i + 1);
    if(i >= obj.len || obj.buf[i] == '}' || obj.buf[i] == ']') return 0;
    if(is_obj) {
        size_t ke = (size_t)scan_string(obj, i);
        if(key != nullptr) *key = mg_str_n(obj.buf + i, ke - i);
        i = skip_ws(obj, skip_ws(obj, ke) + 1);
    } else if(key != nullptr) {
        *key = mg_str_n(nullptr, 0);
    }
    // Depth 1 is the level this value had in the first call's scan of the whole container, so the
    // nesting limit falls in the same place.
    size_t ve = (size_t)scan_value(obj, i, 1);
    if(val != nullptr) *val = mg_str_n(obj.buf + i, ve - i);
    return skip_ws(obj, ve);
}
