/*
 * Draws progress as two nested LVGL objects, a track that fills its parent and a fill child whose
 * width is a percentage of the track. Creating the track runs the constructor, which adds the
 * fill, so the setter has something to resize as soon as alloc returns.
 */
#include "progress_bar.h"

#include "widget_module_i.h"

using namespace widget_module;

struct ProgressBar {
    Widget base;
    lv_obj_t* bar; /* the fill */
};

namespace {

void progress_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    reinterpret_cast<ProgressBar*>(obj)->bar = create(&progress_bar_fill_lvgl_class, obj);
}

} // namespace

extern "C" {

const lv_obj_class_t progress_bar_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, progress_bar_constructor,
    nullptr, nullptr, "widget-progress-bar", LV_PCT(100), LV_PCT(100), ProgressBar,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t progress_bar_fill_lvgl_class = WIDGET_MODULE_CLASS(&lv_obj_class, nullptr, nullptr, nullptr,
    "widget-progress-bar-fill", LV_PCT(0), LV_PCT(100), lv_obj_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

ProgressBar* progress_bar_alloc(Widget* parent) {
    return create_as<ProgressBar>(&progress_bar_lvgl_class, parent);
}

void progress_bar_free(ProgressBar* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* progress_bar_get_base(ProgressBar* instance) {
    obj_of(instance);
    return &instance->base;
}

void progress_bar_set_value(ProgressBar* instance, int32_t percent) {
    obj_of(instance);
    // LV_PCT is resolved against the track's content area, so 40 on a track with 200 px of content
    // gives a fill 80 px wide.
    lv_obj_set_size(instance->bar, LV_PCT(percent), LV_PCT(100));
}

} // extern "C"
