/* Summary label (front display): "Well done!" or, for an interval run, a red tick with
 * "cycles/cycles", switching between the two with a fade and a slide. Sized to its content.
 * Opens the record "storage" (its image) while it lives. All calls under gui_lock; a null
 * instance is a crash. */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUMMARY_LABEL_TICK "/ext/apps_assets/mivo/images/tick_red_6x5.image"

typedef struct SummaryLabel SummaryLabel;

/* Class "widget-summary-label". */
extern const lv_obj_class_t summary_label_lvgl_class;

/* Shows "Well done!". */
SummaryLabel* summary_label_alloc(Widget* parent);
void summary_label_free(SummaryLabel* instance);
Widget* summary_label_get_base(SummaryLabel* instance);

/* Shows the tick and "count/count" at once, the message hidden. */
void summary_label_set_cycles_count(SummaryLabel* instance, uint32_t count);
/* Brings in the hidden one of the two (250 ms) and takes out the shown one; each call goes the
 * other way. */
void summary_label_switch_display(SummaryLabel* instance);

#ifdef __cplusplus
}
#endif
