/* The system log: levelled, tagged, time-stamped lines to every registered handler.
 * A line: tick, blank, colour, "[L]", "[tag]", blank, colour reset, message, "\r\n".
 * Handlers run where the output is made, newest first: on a thread with the log's recursive lock
 * held (a handler may add or remove handlers), or in the interrupt. */
#pragma once

#include <stdarg.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TizoLogLevelDefault = 0,
    TizoLogLevelNone = 1,
    TizoLogLevelError = 2,
    TizoLogLevelWarn = 3,
    TizoLogLevelInfo = 4,
    TizoLogLevelDebug = 5,
    TizoLogLevelTrace = 6,
} TizoLogLevel;

typedef void (*TizoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

typedef struct {
    TizoLogHandlerCallback callback;
    void* context;
} TizoLogHandler;

typedef struct {
    const char* name;
    TizoLogLevel level;
} TizoLogLevelDescription;

extern const TizoLogLevelDescription TIZO_LOG_LEVEL_DESCRIPTIONS[7];

/* Level Info, no handlers. From tizo_init, before the scheduler; nothing is logged before. */
void tizo_log_init(void);
/* One line when level is within the set level. A thread waits for the lock; the line is dropped
 * in an interrupt, and when the scheduler is not running and the lock is taken. */
void tizo_log_print_format(TizoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void tizo_log_print_vformat(TizoLogLevel level, const char* tag, const char* format, va_list args);
/* Raw output, no line around it; a thread takes the lock as for a line. Any context: in an
 * interrupt or masked the lock is not taken, and the output is dropped while a thread holds it. */
void tizo_log_puts(const char* text);
void tizo_log_tx(const uint8_t* data, size_t size);
/* Decimal, and lowercase hexadecimal without prefix or leading zeros, as tizo_log_puts. */
void tizo_log_putu32(uint32_t value);
void tizo_log_puthex32(uint32_t value);
/* False when that callback with that context is registered already. Threads only. */
bool tizo_log_add_handler(TizoLogHandlerCallback callback, void* context);
/* False when it is not registered. Threads only. */
bool tizo_log_remove_handler(TizoLogHandlerCallback callback, void* context);
/* TizoLogLevelDefault sets Info. Any context. */
void tizo_log_set_level(TizoLogLevel level);
TizoLogLevel tizo_log_get_level(void);
/* Between a level and its name in TIZO_LOG_LEVEL_DESCRIPTIONS; false for one not listed. */
bool tizo_log_level_to_string(TizoLogLevel level, const char** out);
bool tizo_log_level_from_string(const char* text, TizoLogLevel* out);

#define TIZO_LOG_E(tag, ...) tizo_log_print_format(TizoLogLevelError, tag, __VA_ARGS__)
#define TIZO_LOG_W(tag, ...) tizo_log_print_format(TizoLogLevelWarn, tag, __VA_ARGS__)
#define TIZO_LOG_I(tag, ...) tizo_log_print_format(TizoLogLevelInfo, tag, __VA_ARGS__)
#define TIZO_LOG_D(tag, ...) tizo_log_print_format(TizoLogLevelDebug, tag, __VA_ARGS__)
#define TIZO_LOG_T(tag, ...) tizo_log_print_format(TizoLogLevelTrace, tag, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
