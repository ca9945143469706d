/*
 * Formats log lines for one registered callback and ends the program on a failed assertion.
 * Without a callback log lines are dropped, but a failed assertion still reaches stderr.
 */
#include "../lv_global_i.h"

#include <cstdio>
#include <cstdlib>

namespace {
lv_log_print_g_cb_t print_cb = nullptr;
}

extern "C" {

void lv_log_register_print_cb(lv_log_print_g_cb_t cb)
{
    print_cb = cb;
}

void lv_log_add(lv_log_level_t level, const char* format, ...)
{
    if(print_cb == nullptr || level < LV_LOG_LEVEL) return;
    char line[256];
    va_list va;
    va_start(va, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, va);
    va_end(va);
    if(n < 0) return;
    // Cuts long text so the newline and terminator fit: 300 formatted characters become 254, then
    // '\n' at index 254 and '\0' at 255.
    size_t len = (size_t)n < sizeof(line) - 2 ? (size_t)n : sizeof(line) - 2;
    line[len] = '\n';
    line[len + 1] = '\0';
    print_cb(level, line);
}

void lv_assert_failed(const char* expr, const char* func)
{
    if(print_cb != nullptr) {
        char line[256];
        snprintf(line, sizeof(line), "assertion failed in %s: %s\n", func, expr);
        print_cb(LV_LOG_LEVEL_ERROR, line);
    }
    fprintf(stderr, "graphics: assertion failed in %s: %s\n", func, expr);
    abort();
}

} // extern "C"
