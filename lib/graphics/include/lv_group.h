/* Focus groups: an ordered set of objects of which at most one has the focused state. */
#pragma once

#include "lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*lv_group_focus_cb_t)(lv_group_t* group);

lv_group_t* lv_group_create(void);
/* Removes every object from the group (the focused one gets LV_EVENT_DEFOCUSED) and frees it. */
void lv_group_delete(lv_group_t* group);
lv_group_t* lv_group_get_default(void);
/* Appends obj (leaving any other group); the first object added is focused at once. */
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);
/* Removes obj from its group; when it had the focus, the next object gets it. */
void lv_group_remove_obj(lv_obj_t* obj);
/* Gives obj the focus: the old object loses LV_STATE_FOCUSED and gets LV_EVENT_DEFOCUSED, obj
 * gets the state and LV_EVENT_FOCUSED, and with LV_OBJ_FLAG_SCROLL_ON_FOCUS it is scrolled
 * into view (animated). */
void lv_group_focus_obj(lv_obj_t* obj);
/* Next or previous object that is not hidden (nor inside a hidden one) and not disabled;
 * without wrap nothing happens at the ends. */
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
void lv_group_focus_freeze(lv_group_t* group, bool en);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
void lv_group_set_wrap(lv_group_t* group, bool en);
/* Gives the focused object LV_STATE_EDITED (or removes it). */
void lv_group_set_editing(lv_group_t* group, bool edit);
void lv_group_set_focus_cb(lv_group_t* group, lv_group_focus_cb_t focus_cb);
uint32_t lv_group_get_obj_count(lv_group_t* group);
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index);

#ifdef __cplusplus
}
#endif
