/*
 * Runs time-based value animations from a single timer. lv_anim_start puts a heap copy of the
 * caller's template in the global list; anim_timer_cb then advances the listed animations by the
 * elapsed ticks, turns the time into a value through path_cb and hands it to the exec callback. A
 * negative act_time is a delay still to run out, before the start as well as between directions or
 * rounds. Callbacks may delete animations, so step looks the pointer up in the list again before
 * using it further.
 */
#include "../lv_global_i.h"

#include <cmath>

namespace {

// Bit 31 tells a packed speed from a plain duration in ms. The packed form holds the speed in bits
// 0-9, the upper limit in bits 10-19 and the lower limit in bits 20-29, both limits in units of 10
// ms.
constexpr uint32_t kSpeedFlag = 0x80000000u;

bool anim_exists(LvGlobal& g, lv_anim_t* a)
{
    return lv_vector_contains(g.anims, a);
}

/* Turns a speed-encoded duration into ms for the distance of the animation. */
int32_t resolve_duration(uint32_t duration, int32_t start, int32_t end)
{
    if((duration & kSpeedFlag) == 0) return (int32_t)duration;
    uint32_t speed = duration & 0x3FF;
    uint32_t max_time = ((duration >> 10) & 0x3FF) * 10;
    uint32_t min_time = ((duration >> 20) & 0x3FF) * 10;
    if(speed == 0) return (int32_t)max_time;
    int64_t dist = (int64_t)end - start;
    if(dist < 0) dist = -dist;
    // A move from 0 to 50 at speed 100 takes 50 * 1000 / 100 = 500 ms. The upper limit is applied
    // last and so wins over a larger lower limit; an upper limit of 0 means none.
    uint32_t t = (uint32_t)(dist * 1000 / speed);
    if(t < min_time) t = min_time;
    if(max_time != 0 && t > max_time) t = max_time;
    return (int32_t)t;
}

void apply_value(lv_anim_t* a, int32_t value)
{
    if(a->custom_exec_cb) a->custom_exec_cb(a, value);
    else if(a->exec_cb) a->exec_cb(a->var, value);
}

void remove_anim(LvGlobal& g, lv_anim_t* a, bool completed)
{
    // Leaving the list comes first: a callback that deletes the same animation again finds nothing
    // to remove, so the memory is freed once.
    if(!lv_vector_remove(g.anims, a)) return;
    if(completed && a->completed_cb) a->completed_cb(a);
    if(a->deleted_cb) a->deleted_cb(a);
    lv_free(a);
}

// Swaps values and durations together, so path callbacks need not know the direction; a second
// call restores the original.
void swap_direction(lv_anim_t* a)
{
    int32_t v = a->start_value;
    a->start_value = a->end_value;
    a->end_value = v;
    uint32_t d = (uint32_t)a->duration;
    a->duration = (int32_t)a->playback_duration;
    a->playback_duration = d;
}

/* The end of one direction: the way back, the next round, or the end. */
void completed(LvGlobal& g, lv_anim_t* a)
{
    bool has_playback = a->playback_now || a->playback_duration != 0;
    if(has_playback && !a->playback_now) {
        a->playback_now = 1;
        swap_direction(a);
        a->act_time = -(int32_t)a->playback_delay;
        return;
    }
    if(a->playback_now) {
        a->playback_now = 0;
        swap_direction(a);
    }
    // A round counts only once its way back is done. With a count of 2 the first round leaves 1
    // and waits for repeat_delay, the second leaves 0 and frees the animation.
    if(a->repeat_cnt != LV_ANIM_REPEAT_INFINITE && a->repeat_cnt > 0) a->repeat_cnt--;
    if(a->repeat_cnt == 0) {
        remove_anim(g, a, true);
        return;
    }
    a->act_time = -(int32_t)a->repeat_delay;
}

void step(LvGlobal& g, lv_anim_t* a, uint32_t now)
{
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFFB to 5 is 10 ms.
    uint32_t elapsed = now - a->last_timer_run;
    a->last_timer_run = now;
    a->act_time += (int32_t)elapsed;
    if(a->act_time < 0) return;
    // start_cb runs once per started animation, after the delay, and not again for later rounds.
    if(!a->start_cb_called) {
        a->start_cb_called = 1;
        if(a->start_cb) {
            a->start_cb(a);
            if(!anim_exists(g, a)) return;
        }
    }
    // A late step still lands on the end value; the surplus time is not carried into the next
    // round.
    if(a->act_time > a->duration) a->act_time = a->duration;
    int32_t value = a->duration <= 0 ? a->end_value : a->path_cb(a);
    if(value != a->current_value) {
        a->current_value = value;
        apply_value(a, value);
        if(!anim_exists(g, a)) return;
    }
    if(a->act_time >= a->duration) completed(g, a);
}

void anim_timer_cb(lv_timer_t*)
{
    LvGlobal& g = lv_global();
    uint32_t now = lv_tick_get();
    /* Callbacks may start and delete animations; each one present at the start is stepped
     * once, and only while it still exists. */
    LvVector<lv_anim_t*> snapshot = g.anims;
    for(lv_anim_t* a : snapshot) {
        if(!anim_exists(g, a)) continue;
        step(g, a, now);
    }
    /* Nothing left to step: the timer sleeps until the next animation starts. */
    if(g.anims.empty() && g.anim_timer) lv_timer_pause(g.anim_timer);
}

/* Progress of the running direction on the 1/1024 scale. */
int32_t progress(const lv_anim_t* a)
{
    if(a->duration <= 0) return LV_BEZIER_VAL_MAX;
    // 64 bits, because act_time * 1024 would overflow 32 bits after about 35 minutes. At 125 of
    // 500 ms the result is 256.
    int64_t t = (int64_t)a->act_time * LV_BEZIER_VAL_MAX / a->duration;
    return (int32_t)LV_CLAMP((int64_t)0, t, (int64_t)LV_BEZIER_VAL_MAX);
}

// From 0 to 10 at step 256 the exact offset 2.5 becomes 3, from 0 to -10 it becomes -3. A step
// above 1024 goes past end_value, which lets a curve overshoot.
int32_t map_step(const lv_anim_t* a, int32_t step_1024)
{
    int64_t range = (int64_t)a->end_value - a->start_value;
    int64_t v = range * step_1024;
    /* Round half away from zero so a path ends exactly on its values. */
    v = v >= 0 ? (v + LV_BEZIER_VAL_MAX / 2) >> LV_BEZIER_VAL_SHIFT : -((-v + LV_BEZIER_VAL_MAX / 2) >> LV_BEZIER_VAL_SHIFT);
    return (int32_t)(a->start_value + v);
}

double bezier1d(double t, double p1, double p2)
{
    double u = 1.0 - t;
    return 3.0 * u * u * t * p1 + 3.0 * u * t * t * p2 + t * t * t;
}

} // namespace

void lv_anim_core_init()
{
    LvGlobal& g = lv_global();
    g.anim_timer = lv_timer_create(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr);
}

void lv_anim_core_deinit()
{
    LvGlobal& g = lv_global();
    for(lv_anim_t* a : g.anims) lv_free(a);
    g.anims.clear();
    lv_timer_delete(g.anim_timer);
    g.anim_timer = nullptr;
}

extern "C" {

// Gives the curve's y for x on the 1/1024 scale. The curve is parametric, so the t that yields x
// is searched first and y is computed from it. y is not clamped and may leave 0..1024.
int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if(x <= 0) return 0;
    if(x >= LV_BEZIER_VAL_MAX) return LV_BEZIER_VAL_MAX;
    double tx = (double)x / LV_BEZIER_VAL_MAX;
    double px1 = (double)x1 / LV_BEZIER_VAL_MAX;
    double px2 = (double)x2 / LV_BEZIER_VAL_MAX;
    /* x(t) is monotonic for control x values in 0..1, so bisection finds t. */
    double lo = 0.0;
    double hi = 1.0;
    for(int i = 0; i < 40; i++) {
        double mid = (lo + hi) / 2.0;
        if(bezier1d(mid, px1, px2) < tx) lo = mid;
        else hi = mid;
    }
    double t = (lo + hi) / 2.0;
    double y = bezier1d(t, (double)y1 / LV_BEZIER_VAL_MAX, (double)y2 / LV_BEZIER_VAL_MAX);
    return (int32_t)std::lround(y * LV_BEZIER_VAL_MAX);
}

void lv_anim_init(lv_anim_t* a)
{
    lv_memzero(a, sizeof(*a));
    a->duration = 500;
    a->start_value = 0;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
    a->early_apply = 1;
}

void lv_anim_set_var(lv_anim_t* a, void* var) { a->var = var; }
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb) { a->exec_cb = exec_cb; }
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb) { a->custom_exec_cb = exec_cb; }
// A value from lv_anim_speed is stored packed and resolved only in lv_anim_start, so it may be set
// before or after the start and end values.
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration) { a->duration = (int32_t)duration; }
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) { a->act_time = -(int32_t)delay; }

void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end)
{
    a->start_value = start;
    a->current_value = INT32_MIN;
    a->end_value = end;
}

// step calls path_cb without a null check, hence the linear fallback.
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb) { a->path_cb = path_cb ? path_cb : lv_anim_path_linear; }
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb) { a->start_cb = start_cb; }
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb) { a->completed_cb = completed_cb; }
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb) { a->deleted_cb = deleted_cb; }
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration) { a->playback_duration = duration; }
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay) { a->playback_delay = delay; }
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt) { a->repeat_cnt = cnt; }
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay) { a->repeat_delay = delay; }
void lv_anim_set_early_apply(lv_anim_t* a, bool en) { a->early_apply = en ? 1 : 0; }
void lv_anim_set_user_data(lv_anim_t* a, void* user_data) { a->user_data = user_data; }

void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2)
{
    a->parameter.bezier3.x1 = x1;
    a->parameter.bezier3.y1 = y1;
    a->parameter.bezier3.x2 = x2;
    a->parameter.bezier3.y2 = y2;
}

lv_anim_t* lv_anim_start(const lv_anim_t* templ)
{
    LvGlobal& g = lv_global();
    // A new animation replaces running ones with the same var and exec_cb, so that two do not
    // drive one property. A template with only a custom callback replaces nothing.
    if(templ->exec_cb != nullptr) lv_anim_delete(templ->var, templ->exec_cb);
    lv_anim_t* a = static_cast<lv_anim_t*>(lv_malloc(sizeof(lv_anim_t)));
    *a = *templ;
    if(a->repeat_cnt == 0) a->repeat_cnt = 1;
    a->duration = resolve_duration((uint32_t)a->duration, a->start_value, a->end_value);
    a->playback_duration = (uint32_t)resolve_duration(a->playback_duration, a->start_value, a->end_value);
    a->last_timer_run = lv_tick_get();
    a->playback_now = 0;
    a->start_cb_called = 0;
    a->current_value = INT32_MIN;
    g.anims.push_back(a);
    // Shows the start value at once, even while a delay runs. The animation is already listed, so
    // the callback can delete it; the caller then gets null.
    if(a->early_apply) {
        a->current_value = a->start_value;
        apply_value(a, a->start_value);
        if(!anim_exists(g, a)) return nullptr;
    }
    /* The handler must not sleep past the first step. */
    if(g.anim_timer && g.anim_timer->paused) {
        lv_timer_resume_on_period(g.anim_timer);
    } else {
        lv_timer_wake_handler();
    }
    return a;
}

// Also reports what is left of a playback or repeat delay, since those reuse act_time.
uint32_t lv_anim_get_delay(const lv_anim_t* a)
{
    return a->act_time < 0 ? (uint32_t)(-a->act_time) : 0;
}

uint32_t lv_anim_get_playtime(const lv_anim_t* a)
{
    if(a->repeat_cnt == LV_ANIM_REPEAT_INFINITE) return LV_ANIM_PLAYTIME_INFINITE;
    uint32_t round = (uint32_t)a->duration + a->playback_delay + a->playback_duration;
    uint32_t rounds = a->repeat_cnt ? a->repeat_cnt : 1;
    // With duration 300, playback delay 50, playback 200, 2 rounds and repeat delay 100 this is
    // 550 * 2 + 100 = 1200 ms, plus a pending delay. Expects resolved durations, as lv_anim_start
    // leaves them.
    return round * rounds + a->repeat_delay * (rounds - 1) + lv_anim_get_delay(a);
}

// A null var or exec_cb matches anything, so two nulls delete every animation. deleted_cb runs,
// completed_cb does not. The loop goes over a copy because those callbacks may change the list.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb)
{
    if(!lv_global_exists()) return false;
    LvGlobal& g = lv_global();
    bool deleted = false;
    LvVector<lv_anim_t*> snapshot = g.anims;
    for(lv_anim_t* a : snapshot) {
        if(!anim_exists(g, a)) continue;
        if((a->var == var || var == nullptr) && (a->exec_cb == exec_cb || exec_cb == nullptr)) {
            remove_anim(g, a, false);
            deleted = true;
        }
    }
    return deleted;
}

lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb)
{
    for(lv_anim_t* a : lv_global().anims)
        if(a->var == var && (a->exec_cb == exec_cb || exec_cb == nullptr)) return a;
    return nullptr;
}

lv_timer_t* lv_anim_get_timer(void)
{
    return lv_global().anim_timer;
}

uint16_t lv_anim_count_running(void)
{
    return (uint16_t)lv_global().anims.size();
}

// Steps by the time since the last run, not by a full period; the next timer run counts from here.
void lv_anim_refr_now(void)
{
    anim_timer_cb(lv_global().anim_timer);
}

uint32_t lv_anim_speed(uint32_t speed)
{
    return lv_anim_speed_clamped(speed, 0, 10000);
}

uint32_t lv_anim_speed_clamped(uint32_t speed, uint32_t min_time, uint32_t max_time)
{
    // Each field has 10 bits, so 1023 is the highest speed and 10230 ms the longest limit. Limits
    // lose their last digit: 255 ms is stored as 25 and comes back as 250.
    if(speed > 1023) speed = 1023;
    if(min_time > 10230) min_time = 10230;
    if(max_time > 10230) max_time = 10230;
    return kSpeedFlag | ((min_time / 10) << 20) | ((max_time / 10) << 10) | speed;
}

int32_t lv_anim_path_linear(const lv_anim_t* a)
{
    return map_step(a, progress(a));
}

// The first control point has y 0, which makes a slow start; the second lies on the end point, so
// the end is not slowed.
int32_t lv_anim_path_ease_in(const lv_anim_t* a)
{
    return map_step(a, lv_cubic_bezier(progress(a), 430, 0, 1024, 1024));
}

int32_t lv_anim_path_ease_out(const lv_anim_t* a)
{
    return map_step(a, lv_cubic_bezier(progress(a), 0, 0, 594, 1024));
}

int32_t lv_anim_path_ease_in_out(const lv_anim_t* a)
{
    return map_step(a, lv_cubic_bezier(progress(a), 430, 0, 594, 1024));
}

int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a)
{
    const lv_anim_bezier3_para_t& p = a->parameter.bezier3;
    return map_step(a, lv_cubic_bezier(progress(a), p.x1, p.y1, p.x2, p.y2));
}

} // extern "C"
