/*
 * Shows the time left until a moment, or the time since it, as a label fed by the real-time clock.
 * countdown_begin stores the moment, draws at once and resumes a timer that the constructor left
 * paused; countdown_stop pauses it again. The timer polls faster than the clock changes, and
 * update returns early until a new second arrives. When time left reaches zero, update also calls
 * the owner's callback.
 */
#include "countdown.h"

#include <tizo_hal_rtc.h>

#include "widget_module_i.h"

using namespace widget_module;

// Ten polls a second keep the label within about a tenth of a second of the clock's own change.
#define COUNTDOWN_PERIOD_MS 100
/* No second of the clock has this value, so the next update always draws. */
#define COUNTDOWN_NO_SECOND 0xFF

struct Countdown {
    Widget base;
    lv_obj_t* label;
    lv_timer_t* timer;
    time_t timestamp;
    // Second of the minute, 0 to 59, at the last drawing, or COUNTDOWN_NO_SECOND to force one.
    uint8_t last_update_second;
    CountdownDirection direction;
    CountdownShowHour hours;
    CountdownCallback callback;
    void* context;
};

namespace {

void update(Countdown* countdown) {
    int64_t now = (int64_t)tizo_hal_rtc_get_timestamp();
    uint8_t second = (uint8_t)(now % 60);
    if(second == countdown->last_update_second) return;
    countdown->last_update_second = second;
    int64_t moment = (int64_t)countdown->timestamp;
    int64_t d = countdown->direction == CountdownDirectionTimeLeft ? moment - now : now - moment;
    // Past the moment a countdown stays at zero; a time since a moment still to come also reads
    // zero.
    if(d < 0) d = 0;
    unsigned s = (unsigned)(d % 60), m = (unsigned)((d / 60) % 60);
    /* Whole hours, however many: a byte would wrap at 256 hours. */
    unsigned long long h = (unsigned long long)(d / 3600);
    // 3725 seconds split into 1, 2 and 5 and read 01:02:05. 125 seconds read 02:05, or 00:02:05
    // when hours are always shown.
    if(h != 0 || countdown->hours == CountdownShowHourAlways) {
        lv_label_set_text_fmt(countdown->label, "%02llu:%02u:%02u", h, m, s);
    } else {
        lv_label_set_text_fmt(countdown->label, "%02u:%02u", m, s);
    }
    // This holds at every new second after the moment too, so the callback repeats while the timer
    // runs.
    if(countdown->direction == CountdownDirectionTimeLeft && d == 0 && countdown->callback) {
        countdown->callback(countdown->context);
    }
}

void timer_cb(lv_timer_t* timer) {
    update(static_cast<Countdown*>(lv_timer_get_user_data(timer)));
}

void countdown_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    Countdown* countdown = reinterpret_cast<Countdown*>(obj);
    countdown->last_update_second = COUNTDOWN_NO_SECOND;
    countdown->label = lv_label_create(obj);
    lv_obj_remove_flag(countdown->label, LV_OBJ_FLAG_SCROLLABLE);
    // A new LVGL label carries a default text, which would show until the first update.
    lv_label_set_text(countdown->label, "");
    countdown->timer = lv_timer_create(timer_cb, COUNTDOWN_PERIOD_MS, countdown);
    lv_timer_set_repeat_count(countdown->timer, -1);
    lv_timer_pause(countdown->timer);
}

void countdown_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    // The timer is not part of the object tree and holds a pointer to this widget, so it must go
    // with it.
    lv_timer_delete(reinterpret_cast<Countdown*>(obj)->timer);
}

} // namespace

extern "C" {

const lv_obj_class_t countdown_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, countdown_constructor,
    countdown_destructor, nullptr, "widget-countdown", LV_SIZE_CONTENT, LV_SIZE_CONTENT, Countdown,
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE);

Countdown* countdown_alloc(Widget* parent) {
    return create_as<Countdown>(&countdown_lvgl_class, parent);
}

void countdown_free(Countdown* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* countdown_get_base(Countdown* instance) {
    obj_of(instance);
    return &instance->base;
}

void countdown_begin(Countdown* instance, time_t moment, CountdownDirection direction, CountdownShowHour hours) {
    obj_of(instance);
    tizo_check(direction <= CountdownDirectionTimeSince);
    tizo_check(hours <= CountdownShowHourWhenNonZero);
    instance->timestamp = moment;
    instance->direction = direction;
    instance->hours = hours;
    /* A new moment shows at once, even within the second of the last update. */
    instance->last_update_second = COUNTDOWN_NO_SECOND;
    // For a moment already reached, this runs the callback from inside countdown_begin.
    update(instance);
    lv_timer_resume(instance->timer);
}

void countdown_stop(Countdown* instance) {
    obj_of(instance);
    // The label keeps the last time drawn.
    lv_timer_pause(instance->timer);
}

void countdown_set_callback(Countdown* instance, CountdownCallback callback, void* context) {
    obj_of(instance);
    instance->callback = callback;
    instance->context = context;
}

void countdown_set_text_color(Countdown* instance, Color color) {
    obj_of(instance);
    lv_obj_set_style_text_color(instance->label, lv_color_make(color.r, color.g, color.b), 0);
    // Alpha is applied as the text's opacity, since an LVGL colour has none.
    lv_obj_set_style_text_opa(instance->label, color.a, 0);
}

} // extern "C"
