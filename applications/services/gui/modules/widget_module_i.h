/* What the GUI service's own widget modules share beyond widget_module.h: the focus-list
 * behaviour of the menu, the submenu, the dialog and the variable item list (the menu and the
 * submenu are one list with other rows). Private to the modules; nothing here is part of a
 * module's interface. */
#pragma once

#include <initializer_list>

#include <input.h>
#include <lvgl.h>
#include <tizo.h>

#include "widget.h"
#include "widget_module.h"

namespace widget_module {

/* Scroll animations of the object run with duration 0, so they end at once. */
void scroll_without_animation(lv_obj_t* obj);

/* A focus group without wrap-around. */
lv_group_t* group_create(void);

/* The start of a focus list (menu, submenu, variable item list): a column whose scrolling runs
 * without animation, fed by its own input callback; returns its focus group. */
lv_group_t* list_setup(Widget* list, WidgetInputFeedCallback input);
/* A row of a focus list: a flex row, not scrollable, scrolled into view when focused; with
 * on_focus, that callback gets the row's focus and defocus events, the row as user data. */
void list_row_setup(lv_obj_t* row, lv_event_cb_t on_focus = nullptr);

/* A menu or a submenu: a focus list whose rows each carry an index and a callback, which Ok or
 * Start call for the focused row. */
struct CallbackList {
    Widget base;
    lv_group_t* group;
};

/* The head of a callback list's row; the row's own parts follow it. */
struct CallbackRow {
    lv_obj_t obj;
    uint32_t index;
    void (*callback)(uint32_t index, void* context);
    void* context;
};

/* The constructor and destructor of a callback list's class (its focus group). */
void callback_list_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
void callback_list_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

/* Creates a row of the class as the list's last child. The caller creates the row's parts, then
 * adds the row to list->group: the first row added is focused at once, and its focus callback
 * reaches for those parts. */
CallbackRow* callback_row_create(CallbackList* list, const lv_obj_class_t* row_class, uint32_t index,
    void (*callback)(uint32_t index, void* context), void* context);

/* The position of the focused object in the group, or the object count when none is. */
uint32_t group_focused_index(lv_group_t* group);

/* Up focuses the next object, Down the previous one (no wrap); Ok or Start call activate with
 * the focused object (when there is one). Short events only; true for those four keys. */
bool group_input(lv_group_t* group, const InputEvent* event, void (*activate)(lv_obj_t* focused, void* context),
    void* context);

/* Adds or removes the state on each of the objects (null entries are skipped). */
void set_state(std::initializer_list<lv_obj_t*> objs, lv_state_t state, bool on);

} // namespace widget_module
