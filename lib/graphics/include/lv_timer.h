/* Timers run by lv_timer_handler on the thread that calls it, with the global lock held. */
#pragma once

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_NO_TIMER_READY 0xFFFFFFFF

typedef void (*lv_timer_cb_t)(lv_timer_t* timer);

struct lv_timer_t {
    uint32_t period;
    uint32_t last_run;
    lv_timer_cb_t timer_cb;
    void* user_data;
    int32_t repeat_count; /* -1: for ever */
    uint32_t paused : 1;
    uint32_t auto_delete : 1;
};

/* Runs every due timer once (in creation order) under the global lock; returns the time until
 * the next timer is due, or LV_NO_TIMER_READY. */
uint32_t lv_timer_handler(void);
/* Calls lv_timer_handler only when the time it last returned has passed. */
void lv_timer_periodic_handler(void);

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
/* Makes the timer run at the next lv_timer_handler. */
void lv_timer_ready(lv_timer_t* timer);
/* -1 for ever; the timer is deleted (or paused without auto-delete) after the last run. */
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete);
/* Restarts the period from now. */
void lv_timer_reset(lv_timer_t* timer);
void* lv_timer_get_user_data(lv_timer_t* timer);
bool lv_timer_get_paused(lv_timer_t* timer);
/* A disabled handler runs nothing. */
void lv_timer_enable(bool en);
/* Called when the time until the next timer may have become shorter than what the handler
 * last returned (a timer created, resumed, made ready, reset or given a new period, an
 * animation started, a display invalidated), so that a caller that sleeps until then wakes
 * and runs the handler again. Not called from inside the handler, whose return value already
 * covers such changes. Runs on the thread that made the change, with the global lock held. */
typedef void (*lv_timer_handler_resume_cb_t)(void* data);
void lv_timer_handler_set_resume_cb(lv_timer_handler_resume_cb_t cb, void* data);
/* NULL gives the first timer. */
lv_timer_t* lv_timer_get_next(lv_timer_t* timer);

#ifdef __cplusplus
}
#endif
