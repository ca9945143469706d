/* Log lines of the graphics core, handed to one print callback. Each line ends with '\n'. */
#pragma once

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t lv_log_level_t;
#define LV_LOG_LEVEL_TRACE 0
#define LV_LOG_LEVEL_INFO 1
#define LV_LOG_LEVEL_WARN 2
#define LV_LOG_LEVEL_ERROR 3
#define LV_LOG_LEVEL_USER 4
#define LV_LOG_LEVEL_NONE 5

/* Lines below this level are not formatted at all. */
#ifndef LV_LOG_LEVEL
#define LV_LOG_LEVEL LV_LOG_LEVEL_INFO
#endif

typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);

/* Sets the callback that receives every line; NULL drops the lines. */
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
void lv_log_add(lv_log_level_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define LV_LOG_TRACE(...) do { if(LV_LOG_LEVEL <= LV_LOG_LEVEL_TRACE) lv_log_add(LV_LOG_LEVEL_TRACE, __VA_ARGS__); } while(0)
#define LV_LOG_INFO(...) do { if(LV_LOG_LEVEL <= LV_LOG_LEVEL_INFO) lv_log_add(LV_LOG_LEVEL_INFO, __VA_ARGS__); } while(0)
#define LV_LOG_WARN(...) do { if(LV_LOG_LEVEL <= LV_LOG_LEVEL_WARN) lv_log_add(LV_LOG_LEVEL_WARN, __VA_ARGS__); } while(0)
#define LV_LOG_ERROR(...) do { if(LV_LOG_LEVEL <= LV_LOG_LEVEL_ERROR) lv_log_add(LV_LOG_LEVEL_ERROR, __VA_ARGS__); } while(0)
#define LV_LOG_USER(...) do { if(LV_LOG_LEVEL <= LV_LOG_LEVEL_USER) lv_log_add(LV_LOG_LEVEL_USER, __VA_ARGS__); } while(0)

/* Misuse of the API (a NULL object, a call before lv_init) is logged and aborts the process. */
void lv_assert_failed(const char* expr, const char* func) __attribute__((noreturn));
#define LV_ASSERT(expr) do { if(!(expr)) lv_assert_failed(#expr, __func__); } while(0)
#define LV_ASSERT_NULL(p) LV_ASSERT((p) != NULL)

#ifdef __cplusplus
}
#endif
