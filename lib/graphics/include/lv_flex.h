/* The flex layout: children in rows or columns (tracks), with alignment, gaps, wrapping and
 * grow. Gaps are pad_column between items of a row and pad_row between items of a column;
 * margins keep space around an item. */
#pragma once

#include "lv_obj_style.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_FLEX_COLUMN (1 << 0)
#define LV_FLEX_WRAP (1 << 2)
#define LV_FLEX_REVERSE (1 << 3)

typedef enum {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN,
    LV_FLEX_FLOW_ROW_WRAP = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP,
    LV_FLEX_FLOW_ROW_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_ROW_WRAP_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP | LV_FLEX_REVERSE,
} lv_flex_flow_t;

/* main: items along a track; cross: items inside their track (a track is as thick as its
 * thickest item); track: the tracks inside the content area. The SPACE_ values are for the
 * main axis only. */
typedef enum {
    LV_FLEX_ALIGN_START,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;

/* Sets the flow and makes obj a flex container. */
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place);
/* The item takes this share of the free main-axis space of its track; 0 turns it off. */
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);

LV_STYLE_SETTER_(flex_flow, LV_STYLE_FLEX_FLOW, int32_t, num)
LV_STYLE_SETTER_(flex_main_place, LV_STYLE_FLEX_MAIN_PLACE, int32_t, num)
LV_STYLE_SETTER_(flex_cross_place, LV_STYLE_FLEX_CROSS_PLACE, int32_t, num)
LV_STYLE_SETTER_(flex_track_place, LV_STYLE_FLEX_TRACK_PLACE, int32_t, num)
LV_STYLE_SETTER_(flex_grow, LV_STYLE_FLEX_GROW, int32_t, num)

static inline void lv_obj_set_style_flex_flow(lv_obj_t* obj, lv_flex_flow_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_FLEX_FLOW, v, selector); }
static inline void lv_obj_set_style_flex_main_place(lv_obj_t* obj, lv_flex_align_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_FLEX_MAIN_PLACE, v, selector); }
static inline void lv_obj_set_style_flex_cross_place(lv_obj_t* obj, lv_flex_align_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_FLEX_CROSS_PLACE, v, selector); }
static inline void lv_obj_set_style_flex_track_place(lv_obj_t* obj, lv_flex_align_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_FLEX_TRACK_PLACE, v, selector); }
static inline void lv_obj_set_style_flex_grow(lv_obj_t* obj, uint8_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_FLEX_GROW, v, selector); }
static inline lv_flex_flow_t lv_obj_get_style_flex_flow(const lv_obj_t* obj, lv_part_t part)
{ return (lv_flex_flow_t)lv_obj_get_style_prop(obj, part, LV_STYLE_FLEX_FLOW).num; }
static inline lv_flex_align_t lv_obj_get_style_flex_main_place(const lv_obj_t* obj, lv_part_t part)
{ return (lv_flex_align_t)lv_obj_get_style_prop(obj, part, LV_STYLE_FLEX_MAIN_PLACE).num; }
static inline lv_flex_align_t lv_obj_get_style_flex_cross_place(const lv_obj_t* obj, lv_part_t part)
{ return (lv_flex_align_t)lv_obj_get_style_prop(obj, part, LV_STYLE_FLEX_CROSS_PLACE).num; }
static inline uint8_t lv_obj_get_style_flex_grow(const lv_obj_t* obj, lv_part_t part)
{ return (uint8_t)lv_obj_get_style_prop(obj, part, LV_STYLE_FLEX_GROW).num; }

#ifdef __cplusplus
}
#endif
