/* The system log: levelled, tagged, time-stamped lines to every registered handler.
 * A line: tick, blank, colour, "[L]", "[tag]", blank, colour reset, message, "\r\n". */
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

void tizo_log_init(void);
void tizo_log_print_format(TizoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void tizo_log_print_vformat(TizoLogLevel level, const char* tag, const char* format, va_list args);
void tizo_log_puts(const char* text);
void tizo_log_tx(const uint8_t* data, size_t size);
void tizo_log_putu32(uint32_t value);
void tizo_log_puthex32(uint32_t value);
bool tizo_log_add_handler(TizoLogHandlerCallback callback, void* context);
bool tizo_log_remove_handler(TizoLogHandlerCallback callback, void* context);
void tizo_log_set_level(TizoLogLevel level);
TizoLogLevel tizo_log_get_level(void);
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
