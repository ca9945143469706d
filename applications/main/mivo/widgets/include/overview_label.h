/* Overview label (front display): the work and rest lengths of an interval run side by side,
 * "WORK" and "REST" above each, each column lit up once in turn. Fills its parent. All calls
 * under gui_lock; a null instance is a crash. */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OverviewLabel OverviewLabel;

/* Class "widget-overview-label". */
extern const lv_obj_class_t overview_label_lvgl_class;

OverviewLabel* overview_label_alloc(Widget* parent);
void overview_label_free(OverviewLabel* instance);
Widget* overview_label_get_base(OverviewLabel* instance);

/* Shows the lengths ("25m", "2h", "1:30") and plays the highlight: Work at once, Rest a second
 * later, each up in 250 ms, held 750 ms, down in 250 ms. */
void overview_label_set_intervals(OverviewLabel* instance, uint32_t work_minutes, uint32_t rest_minutes);

/* The text a length is shown with (at least 8 bytes of out). */
void overview_label_format_minutes(uint32_t minutes, char* out, size_t size);

#ifdef __cplusplus
}
#endif
