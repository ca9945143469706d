/* What a widget module outside the GUI service builds on: its class descriptor and the creation
 * of its objects. A widget module provides a record that begins with Widget (or with the record
 * of the class it extends), a class descriptor made with WIDGET_MODULE_CLASS whose base is
 * widget_lvgl_class or another module's class, and _alloc/_free calls that create and delete its
 * object; its constructor, destructor and event callbacks are called by the graphics library on
 * the Gui thread, with gui_lock held. Every call here touches library objects: callers other
 * than the Gui thread hold gui_lock. */
#pragma once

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

/* The built-in 9 x 9 error icon (1 bit per pixel) shown for an image that cannot be loaded. */
const lv_image_dsc_t* error_icon(void);

} // namespace widget_module
