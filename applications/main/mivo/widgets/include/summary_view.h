/* Summary view (front display): a red bar per completed cycle (at most ten) on a dark strip,
 * lit one after the other with a white flash; then a callback. Sized to its content. All calls
 * under gui_lock; a null instance is a crash. */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUMMARY_VIEW_MAX_BARS 10

typedef struct SummaryView SummaryView;

/* When the last bar is lit, on the Gui thread with gui_lock held. */
typedef void (*SummaryViewCompletedCallback)(void* context);

/* Class "widget-summary-view". */
extern const lv_obj_class_t summary_view_lvgl_class;

SummaryView* summary_view_alloc(Widget* parent);
void summary_view_free(SummaryView* instance);
Widget* summary_view_get_base(SummaryView* instance);

/* Builds min(count, 10) bars of 70 / that many pixels and starts lighting them after 500 ms,
 * over a second. A count of 0 shows the empty strip and completes at once. */
void summary_view_set_cycles_count(SummaryView* instance, uint32_t count);
/* A null callback with a context is a crash. */
void summary_view_set_completed_callback(SummaryView* instance, SummaryViewCompletedCallback callback, void* context);

#ifdef __cplusplus
}
#endif
