/* What the widget modules share: their class descriptors, creation of their objects and
 * sub-objects, and the focus-list behaviour of the menu, the submenu, the dialog and the
 * variable item list (the menu and the submenu are one list with other rows). Private to the
 * modules; nothing here is part of a module's interface. */
#pragma once

#include <initializer_list>

#include <input.h>
#include <lvgl.h>
#include <tizo.h>

#include "widget.h"

/* A class descriptor of a module or of a sub-object: not editable, no default group. */
#define WIDGET_MODULE_CLASS(base, ctor, dtor, event, class_name, width, height, record, inherit) \
    { \
        /* base_class */ (base), \
        /* constructor_cb */ (ctor), \
        /* destructor_cb */ (dtor), \
        /* event_cb */ (event), \
        /* user_data */ nullptr, \
        /* name */ (class_name), \
        /* width_def */ (width), \
        /* height_def */ (height), \
        /* editable */ LV_OBJ_CLASS_EDITABLE_FALSE, \
        /* group_def */ LV_OBJ_CLASS_GROUP_DEF_FALSE, \
        /* instance_size */ sizeof(record), \
        /* theme_inheritable */ (inherit), \
    }

namespace widget_module {

/* Creates an object of the class as the last child of parent (null is a crash), theme and
 * constructors applied. */
lv_obj_t* create(const lv_obj_class_t* class_p, lv_obj_t* parent);

template <typename T>
T* create_as(const lv_obj_class_t* class_p, Widget* parent) {
    tizo_check(parent);
    return reinterpret_cast<T*>(create(class_p, &parent->obj));
}

/* The object of a module instance; null is a crash. */
template <typename T>
lv_obj_t* obj_of(T* instance) {
    tizo_check(instance);
    return reinterpret_cast<lv_obj_t*>(instance);
}

/* Short events only: the only type the lists and dialogs act on. */
inline bool is_short(const InputEvent* event, InputKey key) {
    return event->type == InputTypeShort && event->key == key;
}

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

/* The built-in 9 x 9 error icon (1 bit per pixel) shown for an image that cannot be loaded. */
const lv_image_dsc_t* error_icon(void);

} // namespace widget_module
