#pragma once
// Strings, formatted output, JSON getters and the wildcard matcher. Pure functions: no manager,
// no thread; safe from any thread.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct mg_str {
    const char* buf;
    size_t len;
};

// A view of a NUL-terminated text (NULL gives the empty view).
struct mg_str mg_str(const char* s);
struct mg_str mg_str_n(const char* s, size_t n);
int mg_strcmp(struct mg_str a, struct mg_str b);
int mg_strcasecmp(struct mg_str a, struct mg_str b);
int mg_ncasecmp(const char* a, const char* b, size_t len);
// Splits s at the first delim: a is what comes before, b what comes after. False when s is empty.
bool mg_span(struct mg_str s, struct mg_str* a, struct mg_str* b, char delim);
// Parses a whole unsigned or signed decimal (base 10) or 0x hex (base 16) number into val of
// val_len bytes (1, 2, 4 or 8); false on anything else or overflow.
bool mg_str_to_num(struct mg_str s, int base, void* val, size_t val_len);

// Percent-decodes src into dst (NUL-terminated); '+' becomes a space when is_form_url_encoded.
// Returns the decoded length, or -1 for a bad escape or a dst too small.
int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form_url_encoded);

// URL parts of "scheme://[user@]host[:port]/uri".
struct mg_str mg_url_host(const char* url);
unsigned short mg_url_port(const char* url);
const char* mg_url_uri(const char* url);
int mg_url_is_ssl(const char* url);

size_t mg_base64_encode(const unsigned char* p, size_t n, char* buf, size_t len);
size_t mg_base64_decode(const char* src, size_t n, char* dst, size_t dst_len);

// Wildcards: '?' one character, '*' any run without '/', '#' any run. With caps, each wildcard's
// match is stored in order and the entry after the last has buf NULL; caps needs one entry per
// wildcard in the pattern plus one.
bool mg_match(struct mg_str str, struct mg_str pattern, struct mg_str* caps);

// Formatted output. Beyond printf's conversions: %m and %M take a print function and its
// arguments; %m puts the function's output in double quotes. The functions below are the ones
// callers pass (MG_ESC: a JSON-escaped string, control characters as \uXXXX and each byte that
// is not part of well-formed UTF-8 as \ufffd, so that the result is always valid JSON text).
typedef void (*mg_pfn_t)(char ch, void* param);
typedef size_t (*mg_pm_t)(mg_pfn_t out, void* param, va_list* ap);
size_t mg_print_esc(mg_pfn_t out, void* param, va_list* ap);  // int len (0: strlen), const char*
size_t mg_print_base64(mg_pfn_t out, void* param, va_list* ap);  // int len, const void*
size_t mg_print_ip(mg_pfn_t out, void* param, va_list* ap);  // struct mg_addr*
size_t mg_print_ip_port(mg_pfn_t out, void* param, va_list* ap);  // struct mg_addr*
#define MG_ESC(str) mg_print_esc, 0, (str)

size_t mg_vxprintf(mg_pfn_t out, void* param, const char* fmt, va_list* ap);
// Like snprintf: writes at most len-1 bytes and a NUL; returns the length of the whole output.
size_t mg_snprintf(char* buf, size_t len, const char* fmt, ...);
size_t mg_vsnprintf(char* buf, size_t len, const char* fmt, va_list* ap);
// A text on the library's heap (mg_free it); NULL when the heap is exhausted.
char* mg_mprintf(const char* fmt, ...);
char* mg_vmprintf(const char* fmt, va_list* ap);
void mg_pfn_iobuf(char ch, void* param);  // param: struct mg_iobuf*

// JSON getters. path is "$" or "$" followed by ".key" and "[index]" steps. mg_json_get returns
// the offset of the value and its length in toklen, or a negative MG_JSON_*.
enum { MG_JSON_TOO_DEEP = -1, MG_JSON_INVALID = -2, MG_JSON_NOT_FOUND = -3 };
#define MG_JSON_MAX_DEPTH 30
int mg_json_get(struct mg_str json, const char* path, int* toklen);
struct mg_str mg_json_get_tok(struct mg_str json, const char* path);
bool mg_json_get_num(struct mg_str json, const char* path, double* v);
bool mg_json_get_bool(struct mg_str json, const char* path, bool* v);
long mg_json_get_long(struct mg_str json, const char* path, long dflt);
// The unescaped string value on the library's heap (mg_free it), or NULL if not a string, and
// NULL for a string holding a NUL (\u0000), which a reader of the C string would take cut short.
char* mg_json_get_str(struct mg_str json, const char* path);
// The same with its length in *len (NULs included, the text terminated after it): the whole
// string, for a reader that takes any bytes or refuses a NUL with a reason of its own.
char* mg_json_get_str_n(struct mg_str json, const char* path, size_t* len);
// Iterates an object's members (key and value) or an array's values (key empty): returns the
// offset to pass next time, 0 at the end.
size_t mg_json_next(struct mg_str obj, size_t ofs, struct mg_str* key, struct mg_str* val);
