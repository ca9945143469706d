/* Progress bar: a fill growing from the left over the bar, both styled by the display theme.
 * 100 % x 100 % by default. All calls under gui_lock; a null instance is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressBar ProgressBar;

/* Class "widget-progress-bar"; its fill is a plain object of class "widget-progress-bar-fill". */
extern const lv_obj_class_t progress_bar_lvgl_class;
extern const lv_obj_class_t progress_bar_fill_lvgl_class;

ProgressBar* progress_bar_alloc(Widget* parent);
void progress_bar_free(ProgressBar* instance);
Widget* progress_bar_get_base(ProgressBar* instance);

/* The fill becomes that percentage of the bar's width (not clamped). */
void progress_bar_set_value(ProgressBar* instance, int32_t percent);

#ifdef __cplusplus
}
#endif
