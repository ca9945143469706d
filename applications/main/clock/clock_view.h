/* Clock view: the local time (bold), optionally with seconds and the meridian, and under it the
 * month and weekday beside a calendar icon carrying the day of the month. Its fonts come from
 * the font registry and go back to it when the view is deleted. Sized to its content. A new view
 * shows seconds and the date in the 12-hour format. All calls under gui_lock; a null instance is
 * a crash. */
#pragma once

#include <datetime.h>
#include <time_service.h>
#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ClockView ClockView;

/* Class "widget-clock-view". */
extern const lv_obj_class_t clock_view_lvgl_class;

ClockView* clock_view_alloc(Widget* parent);
void clock_view_free(ClockView* instance);
Widget* clock_view_get_base(ClockView* instance);

void clock_view_set_show_seconds(ClockView* instance, bool show);
/* Hides or shows the calendar icon and the date line; while hidden the date is not updated. */
void clock_view_set_show_date(ClockView* instance, bool show);
/* A format outside TimeSettingTimeFormat is a crash. */
void clock_view_set_time_format(ClockView* instance, TimeSettingTimeFormat format);
/* A local date and time; a month outside 1..12 or a weekday outside 1..7 (Monday 1) is a crash
 * while the date is shown. */
void clock_view_set_date_time(ClockView* instance, const DateTime* date_time);

#ifdef __cplusplus
}
#endif
