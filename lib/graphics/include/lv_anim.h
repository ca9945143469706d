/* Animations: a value moved from start to end along a path, run by one library timer. */
#pragma once

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_ANIM_REPEAT_INFINITE 0xFFFFFFFFu
#define LV_ANIM_PLAYTIME_INFINITE 0xFFFFFFFFu

/* Path values and Bezier control points are on the 1/1024 scale. */
#define LV_BEZIER_VAL_SHIFT 10
#define LV_BEZIER_VAL_MAX (1 << LV_BEZIER_VAL_SHIFT)
#define LV_BEZIER_VAL_FLOAT(f) ((int32_t)((f) * LV_BEZIER_VAL_MAX))

typedef enum {
    LV_ANIM_OFF,
    LV_ANIM_ON,
} lv_anim_enable_t;

typedef int32_t (*lv_anim_path_cb_t)(const lv_anim_t* a);
typedef void (*lv_anim_exec_xcb_t)(void* var, int32_t value);
typedef void (*lv_anim_custom_exec_cb_t)(lv_anim_t* a, int32_t value);
typedef void (*lv_anim_completed_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_start_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_deleted_cb_t)(lv_anim_t* a);

typedef struct {
    int16_t x1;
    int16_t y1;
    int16_t x2;
    int16_t y2;
} lv_anim_bezier3_para_t;

struct lv_anim_t {
    void* var;
    lv_anim_exec_xcb_t exec_cb;
    lv_anim_custom_exec_cb_t custom_exec_cb;
    lv_anim_start_cb_t start_cb;
    lv_anim_completed_cb_t completed_cb;
    lv_anim_deleted_cb_t deleted_cb;
    void* user_data;
    lv_anim_path_cb_t path_cb;
    int32_t start_value;
    int32_t current_value;
    int32_t end_value;
    int32_t duration; /* of the running direction; swapped with playback_duration on the way back */
    int32_t act_time; /* negative while a delay runs */
    uint32_t playback_delay;
    uint32_t playback_duration;
    uint32_t repeat_delay;
    uint32_t repeat_cnt; /* rounds left, LV_ANIM_REPEAT_INFINITE for ever */
    union {
        lv_anim_bezier3_para_t bezier3;
    } parameter;
    uint32_t last_timer_run;
    uint8_t playback_now : 1;
    uint8_t start_cb_called : 1;
    uint8_t early_apply : 1;
};

/* Defaults: duration 500 ms, linear path, played once, early apply on. */
void lv_anim_init(lv_anim_t* a);
void lv_anim_set_var(lv_anim_t* a, void* var);
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb);
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb);
/* A duration made with lv_anim_speed or lv_anim_speed_clamped is turned into ms at start. */
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end);
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb);
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb);
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb);
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb);
/* A playback duration above 0 plays the animation back after each forward run. */
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay);
/* Rounds to play (each with its playback); LV_ANIM_REPEAT_INFINITE for ever. */
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt);
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay);
/* Applies the start value at lv_anim_start, before a delay has passed. */
void lv_anim_set_early_apply(lv_anim_t* a, bool en);
void lv_anim_set_user_data(lv_anim_t* a, void* user_data);
/* Control points of lv_anim_path_custom_bezier3 on the 1/1024 scale. */
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);

/* Copies the template and starts it; an animation with the same var and exec callback is
 * deleted first. Returns the running copy. */
lv_anim_t* lv_anim_start(const lv_anim_t* a);
uint32_t lv_anim_get_delay(const lv_anim_t* a);
/* Total time of all rounds including delays, or LV_ANIM_PLAYTIME_INFINITE. */
uint32_t lv_anim_get_playtime(const lv_anim_t* a);
/* Deletes the animations of var with this exec callback (NULL: any); true if one was deleted.
 * Their deleted callbacks run, their completed callbacks do not. */
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
lv_timer_t* lv_anim_get_timer(void);
uint16_t lv_anim_count_running(void);
/* Runs the animation timer now. */
void lv_anim_refr_now(void);

/* A duration that follows from the distance at this speed (pixels per second), optionally
 * limited to min_time..max_time ms (max_time 0: no limit). */
uint32_t lv_anim_speed(uint32_t speed);
uint32_t lv_anim_speed_clamped(uint32_t speed, uint32_t min_time, uint32_t max_time);

int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a);

/* The y of a cubic Bezier from (0, 0) to (1024, 1024) with control points (x1, y1) and
 * (x2, y2), at x (all on the 1/1024 scale). x1 and x2 must lie in 0..1024. */
int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

#ifdef __cplusplus
}
#endif
