/* The lengths of parsed JSON strings. The JSON library ends each string at its first NUL, so a
 * string holding \u0000 reads as its part before it: a reader would take "a" for "a\u0000b".
 * After a parse the text is walked beside the tree, and a string value holding a NUL keeps its
 * whole length in the item's integer, which the library leaves unused for strings. */
#include <cstdint>
#include <cstring>

#include <cJSON.h>

#include "json_strings_i.h"
#include "toolbox.h"

namespace {

int hex4(const char* s) {
    int v = 0;
    for(int i = 0; i < 4; i++) {
        const char c = s[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : (c | 32) >= 'a' && (c | 32) <= 'f' ? (c | 32) - 'a' + 10 : -1;
        if(d < 0) return -1;
        v = v << 4 | d;
    }
    return v;
}

struct Walk {
    const char* p;
    const char* end;
    bool key_holds_nul;
};

/* As the library reads it: every byte up to the space is white space, a NUL too. */
bool is_ws(char c) {
    return (unsigned char)c <= ' ';
}

void skip_ws(Walk& w) {
    while(w.p < w.end && is_ws(*w.p)) w.p++;
}

/* A string token from its opening quote: the bytes it decodes to, and whether one is a NUL. The
 * library took the text already, so every escape in it is complete. */
size_t string_token(Walk& w, bool* holds_nul) {
    size_t length = 0;
    *holds_nul = false;
    w.p++;
    while(w.p < w.end && *w.p != '"') {
        if(*w.p != '\\') {
            length++;
            w.p++;
            continue;
        }
        if(w.p + 1 >= w.end) break;
        if(w.p[1] != 'u' || w.p + 6 > w.end) {
            length++;
            w.p += 2;
            continue;
        }
        const int cp = hex4(w.p + 2);
        w.p += 6;
        if(cp == 0) *holds_nul = true;
        if(cp >= 0xd800 && cp < 0xdc00 && w.p + 6 <= w.end && w.p[0] == '\\' && w.p[1] == 'u') {
            w.p += 6;
            length += 4;
        } else {
            length += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
        }
    }
    if(w.p < w.end) w.p++;
    return length;
}

void value(Walk& w, cJSON* item);

void members(Walk& w, cJSON* item, bool object) {
    const char close = object ? '}' : ']';
    w.p++;
    for(cJSON* child = item ? item->child : nullptr;;) {
        skip_ws(w);
        if(w.p >= w.end || *w.p == close) break;
        if(*w.p == ',') {
            w.p++;
            continue;
        }
        if(object) {
            bool nul = false;
            string_token(w, &nul);
            w.key_holds_nul = w.key_holds_nul || nul;
            skip_ws(w);
            if(w.p < w.end && *w.p == ':') w.p++;
        }
        const char* at = w.p;
        value(w, child);
        /* Whatever the text holds, each turn moves on. */
        if(w.p == at) w.p++;
        if(child) child = child->next;
    }
    if(w.p < w.end) w.p++;
}

void value(Walk& w, cJSON* item) {
    skip_ws(w);
    if(w.p >= w.end) return;
    if(*w.p == '{' || *w.p == '[') return members(w, item, *w.p == '{');
    if(*w.p == '"') {
        bool nul = false;
        const size_t length = string_token(w, &nul);
        if(nul && cJSON_IsString(item)) item->valueint = length > (size_t)INT32_MAX ? INT32_MAX : (int)length;
        return;
    }
    while(w.p < w.end && !is_ws(*w.p) && !strchr(",]}", *w.p)) w.p++;
}

} // namespace

bool json_strings_mark(const char* text, size_t length, struct cJSON* root) {
    Walk w = {text, text + length, false};
    /* The library skips a byte order mark before the value. */
    if(length >= 3 && memcmp(text, "\xef\xbb\xbf", 3) == 0) w.p += 3;
    value(w, root);
    return !w.key_holds_nul;
}

extern "C" {

size_t json_string_length(const struct cJSON* item) {
    if(!cJSON_IsString(item) || item->valuestring == nullptr) return 0;
    const size_t shown = strlen(item->valuestring);
    return item->valueint > 0 && (size_t)item->valueint > shown ? (size_t)item->valueint : shown;
}

const char* json_text(const struct cJSON* item) {
    if(!cJSON_IsString(item) || item->valuestring == nullptr) return nullptr;
    return json_string_length(item) == strlen(item->valuestring) ? item->valuestring : nullptr;
}

} // extern "C"
