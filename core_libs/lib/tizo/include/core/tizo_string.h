/* TizoString: owned, growable, NUL-terminated text on the heap; the one text type modules pass
 * to each other. Single owner, no lock; the calls that allocate are for threads only. Positions
 * and lengths are byte counts; searches return TIZO_STRING_FAILURE when nothing matches. C
 * strings given are never NULL. */
#pragma once

#include <stdarg.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TizoString TizoString;

#define TIZO_STRING_FAILURE ((size_t)-1)

/* Each alloc returns a string the caller owns, for tizo_string_free. */
TizoString* tizo_string_alloc(void);
TizoString* tizo_string_alloc_set(const TizoString* source);
TizoString* tizo_string_alloc_set_str(const char* text);
TizoString* tizo_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
TizoString* tizo_string_alloc_vprintf(const char* format, va_list args);
void tizo_string_free(TizoString* string);
/* Empties the string and gives its storage back. */
void tizo_string_reset(TizoString* string);
void tizo_string_reserve(TizoString* string, size_t size);
/* The destination takes over the source's text; the source object is freed. */
void tizo_string_move(TizoString* destination, TizoString* source);

/* The string's own text, valid until the string next changes. */
const char* tizo_string_get_cstr(const TizoString* string);
size_t tizo_string_size(const TizoString* string);
bool tizo_string_empty(const TizoString* string);
/* index below the size, else a crash. */
char tizo_string_get_char(const TizoString* string, size_t index);
/* FNV-1a over the bytes: the same in every run. */
size_t tizo_string_hash(const TizoString* string);
/* Code points: the bytes that do not continue a UTF-8 sequence. */
size_t tizo_string_utf8_length(const TizoString* string);

/* As strcmp, and strcasecmp for cmpi. */
int tizo_string_cmp(const TizoString* a, const TizoString* b);
int tizo_string_cmp_str(const TizoString* a, const char* b);
int tizo_string_cmpi_str(const TizoString* a, const char* b);
bool tizo_string_equal(const TizoString* a, const TizoString* b);
bool tizo_string_equal_str(const TizoString* a, const char* b);
bool tizo_string_start_with(const TizoString* string, const TizoString* start);
bool tizo_string_start_with_str(const TizoString* string, const char* start);
bool tizo_string_end_with(const TizoString* string, const TizoString* end);
bool tizo_string_end_with_str(const TizoString* string, const char* end);

/* The first match at start or after. */
size_t tizo_string_search_str(const TizoString* string, const char* needle, size_t start);
size_t tizo_string_search_char(const TizoString* string, char c, size_t start);
/* The last c in the string, when it is at start or after. */
size_t tizo_string_search_rchar(const TizoString* string, char c, size_t start);

void tizo_string_set(TizoString* string, const TizoString* source);
void tizo_string_set_str(TizoString* string, const char* text);
/* length bytes of source from offset, fewer at its end; empty when offset is past it. */
void tizo_string_set_n(TizoString* string, const TizoString* source, size_t offset, size_t length);
void tizo_string_push_back(TizoString* string, char c);
void tizo_string_cat(TizoString* string, const TizoString* other);
void tizo_string_cat_str(TizoString* string, const char* text);
/* printf replaces the text and returns its length (negative, changing nothing, for a format that
 * fails); cat_printf appends and returns the bytes appended. */
int tizo_string_printf(TizoString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tizo_string_vprintf(TizoString* string, const char* format, va_list args);
int tizo_string_cat_printf(TizoString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tizo_string_cat_vprintf(TizoString* string, const char* format, va_list args);

/* Keeps the first length bytes. */
void tizo_string_left(TizoString* string, size_t length);
/* Keeps the bytes from index on. */
void tizo_string_right(TizoString* string, size_t index);
/* Keeps size bytes from index. */
void tizo_string_mid(TizoString* string, size_t index, size_t size);
/* Drops the leading and trailing bytes found in characters. */
void tizo_string_trim(TizoString* string, const char* characters);
/* Replaces length bytes at position (fewer at the end); position beyond the size crashes. */
void tizo_string_replace_at(TizoString* string, size_t position, size_t length, const char* replacement);
/* Replaces the first needle at start or after; returns where it was. */
size_t tizo_string_replace_str(TizoString* string, const char* needle, const char* replacement, size_t start);
/* Replaces every needle, left to right, never inside a replacement; an empty needle does
 * nothing. */
void tizo_string_replace_all_str(TizoString* string, const char* needle, const char* replacement);

#ifdef __cplusplus
}
#endif
