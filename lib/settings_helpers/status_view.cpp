/*
 * A widget showing an icon, a header and an additional text. LVGL runs the constructor when
 * status_view_alloc creates the object; it builds all the children, so the setters just change
 * content. The icon has two widgets, a still image and an animation player, and
 * status_view_set_icon shows the one that suits the path. Deleting the object deletes its children
 * with it.
 */
#include "status_view.h"

#include <anim_player.h>
#include <image.h>
#include <widget_module.h>

#include <cstring>

using namespace widget_module;

struct StatusView {
    // Must stay the first member: the constructor casts the LVGL object straight to StatusView.
    Widget base;
    Image* icon_static;
    AnimPlayer* icon_animated;
    Widget* icon_cont;
    lv_obj_t* header;
    lv_obj_t* additional_text;
};

namespace {

bool ends_with(const char* text, const char* suffix) {
    size_t length = strlen(text);
    size_t suffix_length = strlen(suffix);
    // The length test keeps the pointer from starting before the text: "a.anim" is compared from
    // index 1, while "anim" is shorter than ".anim" and gives false.
    return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
}

void status_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    StatusView* view = reinterpret_cast<StatusView*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    view->icon_cont = reinterpret_cast<Widget*>(create(&status_view_icon_lvgl_class, obj));
    view->icon_static = image_alloc(view->icon_cont);
    view->icon_animated = anim_player_alloc(view->icon_cont);
    widget_set_visible(anim_player_get_base(view->icon_animated), false);
    view->header = create(&status_view_header_lvgl_class, obj);
    // A new LVGL label carries a default text; clearing it keeps the view blank until a setter
    // runs.
    lv_label_set_text(view->header, "");
    view->additional_text = create(&status_view_additional_text_lvgl_class, obj);
    lv_label_set_text(view->additional_text, "");
}

} // namespace

extern "C" {

const lv_obj_class_t status_view_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, status_view_constructor, nullptr,
    nullptr, "widget-status-view", LV_PCT(100), LV_PCT(100), StatusView, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t status_view_icon_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, nullptr, nullptr, nullptr,
    "status-view-icon", LV_SIZE_CONTENT, LV_SIZE_CONTENT, Widget, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

// Deriving from lv_label_class keeps the label functions usable, while a class of its own lets a
// theme tell the header from other labels.
const lv_obj_class_t status_view_header_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "status-view-header", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t status_view_additional_text_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr,
    nullptr, "status-view-additional-text", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_label_t,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

StatusView* status_view_alloc(Widget* parent) {
    return create_as<StatusView>(&status_view_lvgl_class, parent);
}

void status_view_free(StatusView* view) {
    lv_obj_delete(obj_of(view));
}

void status_view_set_icon(StatusView* view, const char* path) {
    obj_of(view);
    tizo_check(path);
    Widget* image = image_get_base(view->icon_static);
    Widget* player = anim_player_get_base(view->icon_animated);
    if(ends_with(path, ".anim")) {
        // The other widget is hidden first and this one shown last, so the two are not visible
        // together and the new source is in place before it appears.
        widget_set_visible(image, false);
        anim_player_set_source(view->icon_animated, path);
        widget_set_visible(player, true);
    } else {
        widget_set_visible(player, false);
        image_set_source(view->icon_static, path);
        widget_set_visible(image, true);
    }
}

void status_view_set_header(StatusView* view, const char* text) {
    obj_of(view);
    tizo_check(text);
    lv_label_set_text(view->header, text);
}

void status_view_set_additional_text(StatusView* view, const char* text) {
    obj_of(view);
    tizo_check(text);
    lv_label_set_text(view->additional_text, text);
}

} // extern "C"
