#include "../lv_global_i.h"

namespace {

uint32_t time_remaining(const lv_timer_t* t)
{
    uint32_t elapsed = lv_tick_elaps(t->last_run);
    return elapsed >= t->period ? 0 : t->period - elapsed;
}

bool timer_exists(LvGlobal& g, lv_timer_t* t)
{
    return lv_vector_contains(g.timers, t);
}

/* Runs t if it is due. True when the list changed meanwhile, so the caller starts over. */
bool timer_exec(LvGlobal& g, lv_timer_t* t)
{
    if(t->paused || time_remaining(t) != 0) return false;
    g.timer_list_changed = false;
    int32_t repeat_before = t->repeat_count;
    if(t->repeat_count > 0) t->repeat_count--;
    t->last_run = lv_tick_get();
    if(t->timer_cb && repeat_before != 0) t->timer_cb(t);
    bool changed = g.timer_list_changed;
    if(timer_exists(g, t) && t->repeat_count == 0) {
        if(t->auto_delete) {
            lv_timer_delete(t);
            changed = true;
        } else {
            t->paused = 1;
        }
    }
    return changed;
}

} // namespace

void lv_timer_wake_handler()
{
    LvGlobal& g = lv_global();
    g.time_until_next = 0;
    /* Inside the handler the time it returns already covers the change. */
    if(!g.timer_handler_running && g.resume_cb) g.resume_cb(g.resume_data);
}

void lv_timer_resume_on_period(lv_timer_t* timer)
{
    if(timer == nullptr || !timer->paused) return;
    /* The next run falls where it would have fallen had the timer never paused: the missed
     * runs are dropped; a run due now happens now unless a handler call at this tick has
     * already passed the timer, which would have run it then. */
    LvGlobal& g = lv_global();
    uint32_t elapsed = lv_tick_elaps(timer->last_run);
    if(timer->period > 0) {
        uint32_t periods = elapsed / timer->period;
        bool handled_now = g.timer_handler_running ? lv_vector_contains(g.timers_done, timer)
                                                   : g.handler_called && g.handler_tick == lv_tick_get();
        if(periods > 0 && periods * timer->period == elapsed && !handled_now) periods--;
        timer->last_run += periods * timer->period;
    }
    timer->paused = 0;
    lv_timer_wake_handler();
}

void lv_timer_core_deinit()
{
    LvGlobal& g = lv_global();
    for(lv_timer_t* t : g.timers) lv_free(t);
    g.timers.clear();
}

extern "C" {

uint32_t lv_timer_handler(void)
{
    LvGlobal& g = lv_global();
    if(g.timer_handler_running || !g.timers_enabled) return 1;
    lv_lock();
    g.handler_called = true;
    g.handler_tick = lv_tick_get();
    g.timer_handler_running = true;

    /* A callback may create or delete timers, so the walk starts over after a change; every
     * timer runs at most once per call, also with a period of 0. */
    LvVector<lv_timer_t*>& done = g.timers_done;
    done.clear();
    bool restart = true;
    while(restart) {
        restart = false;
        LvVector<lv_timer_t*> snapshot = g.timers;
        for(lv_timer_t* t : snapshot) {
            if(!timer_exists(g, t) || lv_vector_contains(done, t)) continue;
            done.push_back(t);
            if(timer_exec(g, t)) {
                restart = true;
                break;
            }
        }
    }

    uint32_t next = LV_NO_TIMER_READY;
    for(lv_timer_t* t : g.timers) {
        if(t->paused) continue;
        uint32_t r = time_remaining(t);
        if(r < next) next = r;
    }
    g.time_until_next = next;
    done.clear();
    g.timer_handler_running = false;
    lv_unlock();
    return next;
}

void lv_timer_periodic_handler(void)
{
    LvGlobal& g = lv_global();
    if(lv_tick_elaps(g.periodic_last_tick) >= g.time_until_next) {
        g.time_until_next = lv_timer_handler();
        g.periodic_last_tick = lv_tick_get();
    }
}

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data)
{
    LvGlobal& g = lv_global();
    lv_timer_t* t = static_cast<lv_timer_t*>(lv_malloc_zeroed(sizeof(lv_timer_t)));
    t->period = period;
    t->timer_cb = timer_xcb;
    t->user_data = user_data;
    t->repeat_count = -1;
    t->auto_delete = 1;
    t->last_run = lv_tick_get();
    g.timers.push_back(t);
    g.timer_list_changed = true;
    /* A handler that is idle until a later deadline must see the new timer. */
    lv_timer_wake_handler();
    return t;
}

void lv_timer_delete(lv_timer_t* timer)
{
    if(timer == nullptr) return;
    LvGlobal& g = lv_global();
    if(!lv_vector_remove(g.timers, timer)) return;
    if(timer == g.anim_timer) g.anim_timer = nullptr;
    /* A later timer may get the same address within this handler call. */
    lv_vector_remove(g.timers_done, timer);
    g.timer_list_changed = true;
    lv_free(timer);
}

void lv_timer_pause(lv_timer_t* timer)
{
    timer->paused = 1;
}

void lv_timer_resume(lv_timer_t* timer)
{
    timer->paused = 0;
    lv_timer_wake_handler();
}

void lv_timer_set_period(lv_timer_t* timer, uint32_t period)
{
    timer->period = period;
    lv_timer_wake_handler();
}

void lv_timer_ready(lv_timer_t* timer)
{
    timer->last_run = lv_tick_get() - timer->period - 1;
    lv_timer_wake_handler();
}

void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count)
{
    timer->repeat_count = repeat_count;
}

void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete)
{
    timer->auto_delete = auto_delete ? 1 : 0;
}

void lv_timer_reset(lv_timer_t* timer)
{
    timer->last_run = lv_tick_get();
    lv_timer_wake_handler();
}

void* lv_timer_get_user_data(lv_timer_t* timer)
{
    return timer->user_data;
}

bool lv_timer_get_paused(lv_timer_t* timer)
{
    return timer->paused;
}

void lv_timer_enable(bool en)
{
    lv_global().timers_enabled = en;
}

void lv_timer_handler_set_resume_cb(lv_timer_handler_resume_cb_t cb, void* data)
{
    LvGlobal& g = lv_global();
    g.resume_cb = cb;
    g.resume_data = data;
}

lv_timer_t* lv_timer_get_next(lv_timer_t* timer)
{
    LvGlobal& g = lv_global();
    if(timer == nullptr) return g.timers.empty() ? nullptr : g.timers.front();
    for(size_t i = 0; i + 1 < g.timers.size(); i++)
        if(g.timers[i] == timer) return g.timers[i + 1];
    return nullptr;
}

} // extern "C"
