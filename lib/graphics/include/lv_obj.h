/* Objects: the tree, classes, flags, states, sizes and positions. */
#pragma once

#include "lv_area.h"
#include "lv_event.h"
#include "lv_style.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t lv_obj_flag_t;
#define LV_OBJ_FLAG_HIDDEN (1u << 0)
/* Kept for source compatibility; there is no pointer input, so they have no effect. */
#define LV_OBJ_FLAG_CLICKABLE (1u << 1)
#define LV_OBJ_FLAG_CLICK_FOCUSABLE (1u << 2)
#define LV_OBJ_FLAG_CHECKABLE (1u << 3)
/* Scroll-to-view and the scrollbars act only on scrollable objects. */
#define LV_OBJ_FLAG_SCROLLABLE (1u << 4)
#define LV_OBJ_FLAG_SCROLL_ELASTIC (1u << 5)
#define LV_OBJ_FLAG_SCROLL_MOMENTUM (1u << 6)
/* Focusing the object through a group scrolls it into view. */
#define LV_OBJ_FLAG_SCROLL_ON_FOCUS (1u << 10)
#define LV_OBJ_FLAG_SNAPPABLE (1u << 12)
#define LV_OBJ_FLAG_EVENT_BUBBLE (1u << 14)
/* The parent's layout neither places nor sizes the object. */
#define LV_OBJ_FLAG_IGNORE_LAYOUT (1u << 18)
/* Like IGNORE_LAYOUT, and the object does not count for the parent's content size. */
#define LV_OBJ_FLAG_FLOATING (1u << 19)
/* Children are not clipped to the object's area. */
#define LV_OBJ_FLAG_OVERFLOW_VISIBLE (1u << 21)
#define LV_OBJ_FLAG_FLEX_IN_NEW_TRACK (1u << 22)
#define LV_OBJ_FLAG_USER_1 (1u << 27)
#define LV_OBJ_FLAG_USER_2 (1u << 28)
#define LV_OBJ_FLAG_USER_3 (1u << 29)
#define LV_OBJ_FLAG_USER_4 (1u << 30)

typedef enum {
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

typedef enum {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

typedef enum {
    /* A theme matches the object by its exact class only. */
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    /* The theme's rules for the base class apply first, then those for this class. */
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

/* A class descriptor. Constructors run base first, destructors derived first; while one runs,
 * obj->class_p is the class being built and class_p is the object's final class. width_def
 * and height_def of 0 take the base class's value. instance_size of 0 takes the base's. */
struct lv_obj_class_t {
    const lv_obj_class_t* base_class;
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    void* user_data;
    const char* name;
    int32_t width_def;
    int32_t height_def;
    uint32_t editable : 2;
    uint32_t group_def : 2;
    uint32_t instance_size : 16;
    uint32_t theme_inheritable : 1;
};

typedef struct {
    const lv_style_t* style;
    uint32_t selector : 24;
    uint32_t is_local : 1;
} lv_obj_style_t;

/* The base record of every object; classes extend it (it comes first in their records). The
 * fields belong to the library. */
struct lv_obj_t {
    const lv_obj_class_t* class_p;
    lv_obj_t* parent;
    lv_obj_t** children;
    uint32_t child_cnt;
    lv_obj_style_t* styles;
    uint32_t style_cnt;
    lv_event_dsc_t** events;
    uint32_t event_cnt;
    lv_group_t* group;
    void* user_data;
    lv_area_t coords;
    lv_point_t scroll; /* how far the content is scrolled left and up */
    lv_obj_flag_t flags;
    lv_state_t state;
    uint16_t scrollbar_mode : 2;
    uint16_t scroll_snap_x : 2;
    uint16_t scroll_snap_y : 2;
    uint16_t scroll_dir : 4;
    uint16_t layout_inv : 1;
    uint16_t scr_layout_inv : 1;
    uint16_t is_deleting : 1;
    uint16_t w_layout : 1; /* the parent's layout sets the width (flex grow) */
    uint16_t h_layout : 1;
};

extern const lv_obj_class_t lv_obj_class;

/* A plain object as the last child of parent; NULL parent makes a screen of the default display. */
lv_obj_t* lv_obj_create(lv_obj_t* parent);
/* Deletes the object and its children: each gets LV_EVENT_DELETE (the object first), the
 * children's destructors run before the object's, then the parent gets LV_EVENT_CHILD_DELETED. */
void lv_obj_delete(lv_obj_t* obj);
/* Deletes all children. */
void lv_obj_clean(lv_obj_t* obj);

/* Allocates an object of a class; finish with lv_obj_class_init_obj. */
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
/* Applies the theme, runs the constructors, refreshes styles and tells the parent. */
void lv_obj_class_init_obj(lv_obj_t* obj);
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p);
/* True for class_p and every class derived from it. */
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);
const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
/* True while the object exists on some display. */
bool lv_obj_is_valid(const lv_obj_t* obj);
bool lv_obj_is_group_def(lv_obj_t* obj);

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v);
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(lv_obj_t* obj);

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
/* idx from 0; negative counts from the last child (-1). NULL when out of range. */
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx);
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
/* Position among the parent's children, -1 for a screen. */
int32_t lv_obj_get_index(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
lv_group_t* lv_obj_get_group(const lv_obj_t* obj);
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent);
/* Negative index counts from the end. */
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index);
void lv_obj_move_foreground(lv_obj_t* obj);

/* Sizes and positions take pixels, LV_PCT values and (sizes) LV_SIZE_CONTENT. Positions are
 * relative to the parent's content area and the alignment; layouts override them. */
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
/* Places the object once relative to base (NULL: the parent), outside alignments included;
 * the position is not kept up to date when base moves. */
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
/* Sizes and positions are computed when the display refreshes or on this call. */
void lv_obj_update_layout(const lv_obj_t* obj);
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj);
/* Tells the layout that the object's own content size (text, image) changed. */
bool lv_obj_refresh_self_size(lv_obj_t* obj);

void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
/* Distance from the parent's content area (scrolling included). */
int32_t lv_obj_get_x(const lv_obj_t* obj);
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
/* Size without paddings and borders. */
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area);

void lv_obj_invalidate(const lv_obj_t* obj);
/* area in absolute coordinates. */
void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area);
/* Clips area to what is visible of the object on its screen; false when nothing is. */
bool lv_obj_area_is_visible(const lv_obj_t* obj, lv_area_t* area);

#ifdef __cplusplus
}
#endif
