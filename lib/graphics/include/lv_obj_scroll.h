/* Scrolling of an object's content, the scrollbars and snapping. */
#pragma once

#include "lv_anim.h"
#include "lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_SCROLLBAR_MODE_OFF,
    LV_SCROLLBAR_MODE_ON,     /* shown whenever the object may scroll in that direction */
    LV_SCROLLBAR_MODE_ACTIVE, /* shown while a scroll animation runs */
    LV_SCROLLBAR_MODE_AUTO,   /* shown when the content is larger than the object */
} lv_scrollbar_mode_t;

/* Where scroll-to-view puts a child in the parent. NONE scrolls as little as possible. */
typedef enum {
    LV_SCROLL_SNAP_NONE,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir);
lv_dir_t lv_obj_get_scroll_dir(const lv_obj_t* obj);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
lv_scroll_snap_t lv_obj_get_scroll_snap_x(const lv_obj_t* obj);
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj);

int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);
/* Content above, below, left and right of the visible area (below and right may be negative
 * when the content is smaller than the object). */
int32_t lv_obj_get_scroll_top(lv_obj_t* obj);
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj);
int32_t lv_obj_get_scroll_left(lv_obj_t* obj);
int32_t lv_obj_get_scroll_right(lv_obj_t* obj);
/* The scroll position a running scroll animation ends at, or the current one. */
void lv_obj_get_scroll_end(lv_obj_t* obj, lv_point_t* end);

/* Moves the content by dx, dy (positive: content moves right and down, scroll values shrink).
 * With anim, LV_EVENT_SCROLL_BEGIN gets the animation to adjust before it starts. */
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
/* Like lv_obj_scroll_by, limited so the content stays inside its bounds. */
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en);
/* Scrolls the parent so obj is visible (placed as the parent's snap setting says). */
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en);
/* The same for every scrollable ancestor. */
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en);
bool lv_obj_is_scrolling(const lv_obj_t* obj);
/* Areas of the horizontal and vertical scrollbars; empty (x2 < x1) when not shown. */
void lv_obj_get_scrollbar_area(lv_obj_t* obj, lv_area_t* hor, lv_area_t* ver);

#ifdef __cplusplus
}
#endif
