/* The graphics library's operating-system layer on the core runtime. Linking this module
 * supplies the lv_thread_*, lv_mutex_* and lv_thread_sync_* functions that lv_osal.h declares:
 * - lv_thread_init starts a runtime thread at once with the library's name and stack size and the
 *   mapped priority (lowest 14, low 15, mid 16, high 17, highest 18); the library's render
 *   thread "swdraw" is made this way. lv_thread_delete is not supported: a crash.
 * - lv_mutex_t is a plain (non-recursive) runtime mutex: its holder must not take it again.
 *   lv_mutex_lock waits without limit, lv_mutex_lock_timeout at most the given milliseconds.
 * - lv_thread_sync_t serves one waiter; a signal that finds no waiter is remembered, once.
 * Threads only (not interrupts). A null argument is a crash. */
#pragma once

#include <lv_osal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts the library's allocations on the runtime's heap. Call before lv_init. */
void lvgl_osal_set_heap_hooks(void);

#ifdef __cplusplus
}
#endif
