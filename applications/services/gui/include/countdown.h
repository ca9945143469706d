/* Countdown: the time left to a moment or the time since it, "hh:mm:ss" or "mm:ss", read from
 * the real-time clock and redrawn when its second changes (checked every 100 ms on the Gui
 * thread). Sized to its content. All calls under gui_lock; a null instance or a value outside
 * its enumeration is a crash. */
#pragma once

#include <time.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Countdown Countdown;

typedef enum {
    CountdownDirectionTimeLeft = 0,
    CountdownDirectionTimeSince = 1,
} CountdownDirection;

typedef enum {
    CountdownShowHourAlways = 0,
    CountdownShowHourWhenNonZero = 1,
} CountdownShowHour;

/* Runs on the Gui thread with gui_lock held: once a second while a time-left countdown stands
 * at zero. */
typedef void (*CountdownCallback)(void* context);

/* Class "widget-countdown" (theme-inheritable: it takes the widget rules of the theme too). */
extern const lv_obj_class_t countdown_lvgl_class;

Countdown* countdown_alloc(Widget* parent);
void countdown_free(Countdown* instance);
Widget* countdown_get_base(Countdown* instance);

/* Counts towards (TimeLeft) or from (TimeSince) moment, in Unix seconds; shows it at once. */
void countdown_begin(Countdown* instance, time_t moment, CountdownDirection direction, CountdownShowHour hours);
/* Stops updating; the text stays. */
void countdown_stop(Countdown* instance);
void countdown_set_callback(Countdown* instance, CountdownCallback callback, void* context);
/* Colour of the text; alpha is its opacity. */
void countdown_set_text_color(Countdown* instance, Color color);

#ifdef __cplusplus
}
#endif
