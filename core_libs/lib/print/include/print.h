/* The system's small printf formatter: every output byte goes to a callback, so that formatted
 * text can reach a thread's standard output, a buffer or a string without a C library stream.
 * Conversions: d i u o x X c s p % f F e E g G, flags - + blank # 0, width and precision
 * (also as *), lengths hh h l ll j z t L. Reentrant; any thread. */
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PrintOutputCallback)(char character, void* context);

/* Returns the number of bytes produced. */
int print_vformat(PrintOutputCallback output, void* context, const char* format, va_list args);

/* Writes at most size - 1 bytes and a terminator (nothing when size is 0); returns the length
 * the whole text would have. */
int print_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int print_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
