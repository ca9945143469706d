/* Flex box: a transparent container sized to its content that lays its children out in a row
 * or a column once a flow is set. All calls under gui_lock; a null instance or a value outside
 * its enumeration is a crash, and so are alignment and spacing before a flow is set. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlexBox FlexBox;

typedef enum {
    FlexBoxFlowRow = 0,
    FlexBoxFlowColumn = 1,
} FlexBoxFlow;

/* The library's flex alignments of the same value. */
typedef enum {
    FlexBoxAlignStart = 0,
    FlexBoxAlignEnd = 1,
    FlexBoxAlignCenter = 2,
} FlexBoxAlign;

/* Class "widget-flex-box". */
extern const lv_obj_class_t flex_box_lvgl_class;

FlexBox* flex_box_alloc(Widget* parent);
void flex_box_free(FlexBox* instance);
Widget* flex_box_get_base(FlexBox* instance);

/* Makes the box a flex container with that flow. */
void flex_box_set_flow(FlexBox* instance, FlexBoxFlow flow);
/* Main-axis and cross-axis placement of the children. */
void flex_box_set_align(FlexBox* instance, FlexBoxAlign main, FlexBoxAlign cross);
/* The gap between children: the row gap of a column, the column gap of a row. */
void flex_box_set_spacing(FlexBox* instance, int32_t spacing);

#ifdef __cplusplus
}
#endif
