/* Flex layout: a 100 % x 100 % container laying out its children in a row or a column; every
 * child created directly inside it fills the cross axis (100 % width in a column, 100 % height
 * in a row). All calls under gui_lock; a null instance or a value outside its enumeration is a
 * crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlexLayout FlexLayout;

typedef enum {
    FlexLayoutTypeRow = 0,
    FlexLayoutTypeColumn = 1,
} FlexLayoutType;

/* The library's flex alignments of the same value; the cross axis takes Start, End or Center. */
typedef enum {
    FlexLayoutAlignStart = 0,
    FlexLayoutAlignEnd = 1,
    FlexLayoutAlignCenter = 2,
    FlexLayoutAlignSpaceEvenly = 3,
    FlexLayoutAlignSpaceAround = 4,
    FlexLayoutAlignSpaceBetween = 5,
} FlexLayoutAlign;

/* Class "widget-flex-layout". */
extern const lv_obj_class_t flex_layout_lvgl_class;

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
void flex_layout_free(FlexLayout* instance);
Widget* flex_layout_get_base(FlexLayout* instance);

/* The gap between children: the row gap of a column, the column gap of a row. */
void flex_layout_set_spacing(FlexLayout* instance, int32_t spacing);
void flex_layout_set_align(FlexLayout* instance, FlexLayoutAlign main, FlexLayoutAlign cross, FlexLayoutAlign track);
/* The child's share of the free main-axis space; ignored unless the child is directly inside
 * this layout. */
void flex_layout_set_child_widget_grow(FlexLayout* instance, Widget* child, uint8_t grow);

#ifdef __cplusplus
}
#endif
