/* Progress counter (front display): "done/total" in white, the done number rolling up from the
 * one before it. Sized to its content. All calls under gui_lock; a null instance is a crash. */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressCounter ProgressCounter;

/* Class "widget-progress-counter". */
extern const lv_obj_class_t progress_counter_lvgl_class;

ProgressCounter* progress_counter_alloc(Widget* parent);
void progress_counter_free(ProgressCounter* instance);
Widget* progress_counter_get_base(ProgressCounter* instance);

/* Shows done - 1 at once and rolls to done 500 ms later; total is shown as "/total". A done of 0
 * shows 0 without rolling (there is no number before it). */
void progress_counter_set_values(ProgressCounter* instance, uint32_t done, uint32_t total);

#ifdef __cplusplus
}
#endif
