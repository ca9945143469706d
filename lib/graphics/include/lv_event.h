/* Events of objects and displays. An object's event goes to its class handler chain, then to
 * its callbacks in the order they were added, then to its parent if it has
 * LV_OBJ_FLAG_EVENT_BUBBLE. */
#pragma once

#include "lv_types.h"
#include "lv_area.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_EVENT_ALL = 0,

    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_SCROLL_BEGIN, /* param: the scroll animation (lv_anim_t*), which may be changed */
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_VALUE_CHANGED,

    LV_EVENT_DRAW_MAIN_BEGIN, /* param of the draw events: the lv_layer_t* drawn into */
    LV_EVENT_DRAW_MAIN,
    LV_EVENT_DRAW_MAIN_END,
    LV_EVENT_DRAW_POST_BEGIN,
    LV_EVENT_DRAW_POST,
    LV_EVENT_DRAW_POST_END,

    LV_EVENT_CREATE,
    LV_EVENT_DELETE,
    LV_EVENT_CHILD_CHANGED, /* param: the child, or NULL when it was deleted */
    LV_EVENT_CHILD_CREATED, /* sent to the parent; param: the new child */
    LV_EVENT_CHILD_DELETED,
    LV_EVENT_SIZE_CHANGED,  /* param: the old coordinates (lv_area_t*) */
    LV_EVENT_STYLE_CHANGED,
    LV_EVENT_STATE_CHANGED, /* param: the previous state (lv_state_t*) */
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE, /* param: lv_point_t* to enlarge with the object's own content */

    LV_EVENT_INVALIDATE_AREA, /* display event; param: the area (lv_area_t*), may be changed */
    LV_EVENT_REFR_START,      /* display event before a refresh */
    LV_EVENT_REFR_READY,      /* display event after each refresh run, drawn or not */

    LV_EVENT_LAST,
    /* OR-ed into a filter: the callback runs before the class handlers. */
    LV_EVENT_PREPROCESS = 0x8000,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

struct lv_event_t {
    void* current_target;
    void* original_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
    lv_event_t* prev;
    uint8_t deleted : 1;
    uint8_t stop_processing : 1;
    uint8_t stop_bubbling : 1;
};

lv_obj_t* lv_event_get_target_obj(lv_event_t* e);
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e);
lv_event_code_t lv_event_get_code(lv_event_t* e);
void* lv_event_get_param(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);
/* The event is not passed to the parent. */
void lv_event_stop_bubbling(lv_event_t* e);
lv_layer_t* lv_event_get_layer(lv_event_t* e);
lv_point_t* lv_event_get_self_size_info(lv_event_t* e);
const lv_area_t* lv_event_get_old_size(lv_event_t* e);
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e);

/* filter: the event code to receive, LV_EVENT_ALL for every code, optionally with
 * LV_EVENT_PREPROCESS. */
lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data);
uint32_t lv_obj_get_event_count(lv_obj_t* obj);
/* Removes the first descriptor with this callback; false if none. */
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb);
/* Removes every descriptor with this callback and user data; returns how many. */
uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data);
bool lv_obj_remove_event_dsc(lv_obj_t* obj, lv_event_dsc_t* dsc);

/* LV_RESULT_INVALID when the object was deleted while the event ran. */
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param);
/* Passes the event to the handler of class_p's base class (class handlers call it to let the
 * base class do its part). */
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);

#ifdef __cplusplus
}
#endif
