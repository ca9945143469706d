/* Progress view (front display): one bar per phase of an interval run (work, rest, work, ...),
 * the phases done in their colours, the current one filling, the waiting one blinking; more
 * than seven cycles scroll to keep the current phase in view. As wide as its parent, as high as
 * a bar. All calls under gui_lock; a null instance is a crash. */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressView ProgressView;

/* Class "widget-progress-view". */
extern const lv_obj_class_t progress_view_lvgl_class;

ProgressView* progress_view_alloc(Widget* parent);
void progress_view_free(ProgressView* instance);
Widget* progress_view_get_base(ProgressView* instance);

/* Rebuilds the bars of 2 x cycles_count - 1 phases for phase interval_index: phases up to it
 * are done; with wait_next they are darkened and the next phase blinks, otherwise the phase at
 * the index fills after a second. A cycles_count of 0 is a crash; an index past the last phase
 * shows every phase done. */
void progress_view_set_progress(ProgressView* instance, uint32_t interval_index, uint32_t cycles_count, bool wait_next);

/* The bar widths of a run of cycles_count cycles (1 apart, 72 pixels up to 7 cycles). */
void progress_view_bar_widths(uint32_t cycles_count, uint8_t* work_width, uint8_t* rest_width);

#ifdef __cplusplus
}
#endif
