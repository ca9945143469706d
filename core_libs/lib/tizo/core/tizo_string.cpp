/*
 * Wraps std::string in an opaque heap object with a C interface. The alloc functions build the
 * object inside tizo_malloc memory and the caller owns it until tizo_string_free or
 * tizo_string_move takes it. Formatted text goes through vformat_into, which measures before it
 * writes. Positions and lengths are in bytes, apart from the count tizo_string_utf8_length
 * returns, and failed searches return TIZO_STRING_FAILURE.
 */
#include "tizo_string.h"

#include <cstring>
#include <new>
#include <string>

#include <print.h>

#include "check.h"
#include "memmgr.h"

struct TizoString {
    std::string text;
};

namespace {

// Formats in two passes, first for the length and then into a buffer of that size. The result
// replaces out only at the end, so an argument may point into out's own text. A negative length is
// returned with out unchanged.
int vformat_into(std::string& out, const char* format, va_list args) {
    va_list copy;
    // The measuring pass uses up its va_list, so it gets a copy and args stays fresh for the
    // writing pass.
    va_copy(copy, args);
    int length = print_vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if(length < 0) return length;
    // One byte more than the text, for the terminator the formatter writes; the resize below
    // removes it again.
    std::string buffer((size_t)length + 1, '\0');
    print_vsnprintf(buffer.data(), buffer.size(), format, args);
    buffer.resize((size_t)length);
    out = std::move(buffer);
    return length;
}

} // namespace

extern "C" {

TizoString* tizo_string_alloc(void) {
    void* memory = tizo_malloc(sizeof(TizoString));
    return new(memory) TizoString();
}

TizoString* tizo_string_alloc_set(const TizoString* source) {
    TizoString* s = tizo_string_alloc();
    s->text = source->text;
    return s;
}

TizoString* tizo_string_alloc_set_str(const char* text) {
    TizoString* s = tizo_string_alloc();
    s->text = text;
    return s;
}

TizoString* tizo_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TizoString* s = tizo_string_alloc_vprintf(format, args);
    va_end(args);
    return s;
}

TizoString* tizo_string_alloc_vprintf(const char* format, va_list args) {
    TizoString* s = tizo_string_alloc();
    vformat_into(s->text, format, args);
    return s;
}

void tizo_string_free(TizoString* string) {
    tizo_check(string);
    // Placement new needs an explicit destructor call, which releases the text's own storage
    // before the object's memory goes.
    string->~TizoString();
    tizo_free(string);
}

void tizo_string_reset(TizoString* string) {
    // Swapping with an empty temporary also gives the capacity back, which clear() need not do.
    std::string().swap(string->text);
}

void tizo_string_reserve(TizoString* string, size_t size) {
    string->text.reserve(size);
}

// Consumes source, which must not be used or freed afterwards. The two must be different objects,
// or destination would be freed as well.
void tizo_string_move(TizoString* destination, TizoString* source) {
    destination->text = std::move(source->text);
    tizo_string_free(source);
}

const char* tizo_string_get_cstr(const TizoString* string) {
    return string->text.c_str();
}

size_t tizo_string_size(const TizoString* string) {
    return string->text.size();
}

bool tizo_string_empty(const TizoString* string) {
    return string->text.empty();
}

char tizo_string_get_char(const TizoString* string, size_t index) {
    tizo_check(index < string->text.size());
    return string->text[index];
}

size_t tizo_string_hash(const TizoString* string) {
    /* FNV-1a: stable across runs, unlike std::hash. */
    uint32_t hash = 2166136261u;
    // Unsigned bytes keep values above 0x7F from being sign-extended into the hash.
    for(unsigned char c : string->text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

size_t tizo_string_utf8_length(const TizoString* string) {
    size_t count = 0;
    for(unsigned char c : string->text) {
        // Continuation bytes have the form 10xxxxxx and are skipped, so the bytes C3 A9 count as
        // one character.
        if((c & 0xC0) != 0x80) count++;
    }
    return count;
}

// Stops at the first zero byte, whereas tizo_string_equal compares the full stored length.
int tizo_string_cmp(const TizoString* a, const TizoString* b) {
    return strcmp(a->text.c_str(), b->text.c_str());
}

int tizo_string_cmp_str(const TizoString* a, const char* b) {
    return strcmp(a->text.c_str(), b);
}

int tizo_string_cmpi_str(const TizoString* a, const char* b) {
    return strcasecmp(a->text.c_str(), b);
}

bool tizo_string_equal(const TizoString* a, const TizoString* b) {
    return a->text == b->text;
}

bool tizo_string_equal_str(const TizoString* a, const char* b) {
    return a->text == b;
}

bool tizo_string_start_with(const TizoString* string, const TizoString* start) {
    return string->text.starts_with(start->text);
}

bool tizo_string_start_with_str(const TizoString* string, const char* start) {
    return string->text.starts_with(start);
}

bool tizo_string_end_with(const TizoString* string, const TizoString* end) {
    return string->text.ends_with(end->text);
}

bool tizo_string_end_with_str(const TizoString* string, const char* end) {
    return string->text.ends_with(end);
}

size_t tizo_string_search_str(const TizoString* string, const char* needle, size_t start) {
    size_t position = string->text.find(needle, start);
    return position == std::string::npos ? TIZO_STRING_FAILURE : position;
}

size_t tizo_string_search_char(const TizoString* string, char c, size_t start) {
    size_t position = string->text.find(c, start);
    return position == std::string::npos ? TIZO_STRING_FAILURE : position;
}

// Looks for the last match in the whole text and then rejects it if it lies before start: 'a' in
// "abca" from 1 gives 3, in "abc" from 1 fails.
size_t tizo_string_search_rchar(const TizoString* string, char c, size_t start) {
    size_t position = string->text.rfind(c);
    return position == std::string::npos || position < start ? TIZO_STRING_FAILURE : position;
}

void tizo_string_set(TizoString* string, const TizoString* source) {
    string->text = source->text;
}

void tizo_string_set_str(TizoString* string, const char* text) {
    string->text = text;
}

void tizo_string_set_n(TizoString* string, const TizoString* source, size_t offset, size_t length) {
    // substr throws when the offset is past the end, so that case becomes an empty string. A
    // length that is too long is cut at the end.
    if(offset >= source->text.size()) {
        string->text.clear();
        return;
    }
    string->text = source->text.substr(offset, length);
}

void tizo_string_push_back(TizoString* string, char c) {
    string->text.push_back(c);
}

void tizo_string_cat(TizoString* string, const TizoString* other) {
    string->text += other->text;
}

void tizo_string_cat_str(TizoString* string, const char* text) {
    string->text += text;
}

int tizo_string_printf(TizoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = tizo_string_vprintf(string, format, args);
    va_end(args);
    return n;
}

int tizo_string_vprintf(TizoString* string, const char* format, va_list args) {
    return vformat_into(string->text, format, args);
}

int tizo_string_cat_printf(TizoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = tizo_string_cat_vprintf(string, format, args);
    va_end(args);
    return n;
}

// Formats into a separate string first, so the arguments may refer to the text being extended.
// Returns the length of the added part only.
int tizo_string_cat_vprintf(TizoString* string, const char* format, va_list args) {
    std::string tail;
    vformat_into(tail, format, args);
    string->text += tail;
    return (int)tail.size();
}

void tizo_string_left(TizoString* string, size_t length) {
    if(length < string->text.size()) string->text.resize(length);
}

// Removes the first index bytes and keeps the rest: "hello" with 2 becomes "llo".
void tizo_string_right(TizoString* string, size_t index) {
    if(index >= string->text.size()) {
        string->text.clear();
    } else {
        string->text.erase(0, index);
    }
}

// The front must go first, since size counts from index: "abcdef" with 2 and 3 becomes "cdef",
// then "cde".
void tizo_string_mid(TizoString* string, size_t index, size_t size) {
    tizo_string_right(string, index);
    tizo_string_left(string, size);
}

void tizo_string_trim(TizoString* string, const char* characters) {
    std::string& t = string->text;
    size_t first = t.find_first_not_of(characters);
    // Nothing but trimmed characters, or an empty text; last would have no valid position either.
    if(first == std::string::npos) {
        t.clear();
        return;
    }
    size_t last = t.find_last_not_of(characters);
    t = t.substr(first, last - first + 1);
}

void tizo_string_replace_at(TizoString* string, size_t position, size_t length, const char* replacement) {
    // A position equal to the size is allowed and appends the replacement.
    tizo_check(position <= string->text.size());
    string->text.replace(position, length, replacement);
}

size_t tizo_string_replace_str(TizoString* string, const char* needle, const char* replacement, size_t start) {
    size_t position = string->text.find(needle, start);
    if(position == std::string::npos) return TIZO_STRING_FAILURE;
    string->text.replace(position, strlen(needle), replacement);
    return position;
}

void tizo_string_replace_all_str(TizoString* string, const char* needle, const char* replacement) {
    size_t needle_length = strlen(needle);
    // An empty needle matches at every position, so the loop would not end.
    if(needle_length == 0) return;
    size_t replacement_length = strlen(replacement);
    size_t position = 0;
    while((position = string->text.find(needle, position)) != std::string::npos) {
        string->text.replace(position, needle_length, replacement);
        // Steps over the inserted text so that it is not searched again; replacing "a" with "aa"
        // would otherwise never finish.
        position += replacement_length;
    }
}

} // extern "C"
