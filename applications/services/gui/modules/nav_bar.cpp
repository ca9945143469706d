/*
 * Shows a bar with an optional image and either a header text or a breadcrumb trail. Locations
 * form a stack: push, pop and reset change it and then call update, which rebuilds the trail.
 * While the stack holds a location the trail replaces the header text, and once it is empty the
 * header text returns. The image is shown or hidden independently of both.
 */
#include "nav_bar.h"

#include <new>
#include <string>
#include <vector>

#include "widget_module_i.h"

using namespace widget_module;

#define TAG "NavBar"

struct NavBar {
    Widget base;
    lv_obj_t* header_image;
    lv_obj_t* header_label;
    lv_obj_t* breadcrumbs_label;
    // Only the pointers are kept and update reads them again on later changes, so a name must stay
    // valid until it is popped or reset.
    std::vector<const char*> locations;
};

namespace {

const lv_color_t kGrey = lv_color_hex(0x777777);

NavBar* nav_bar_of(lv_obj_t* obj) {
    return reinterpret_cast<NavBar*>(obj);
}

lv_obj_t* small_label(lv_obj_t* parent) {
    lv_obj_t* label = lv_label_create(parent);
    lv_label_set_text(label, "");
    lv_obj_set_style_text_font(label, lv_theme_get_font_small(parent), 0);
    lv_obj_set_style_text_color(label, kGrey, 0);
    return label;
}

void nav_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    NavBar* bar = nav_bar_of(obj);
    /* The record is zeroed memory: the vector is built in place and destroyed in the destructor. */
    new(&bar->locations) std::vector<const char*>();
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, 3, 0);
    bar->header_image = lv_image_create(obj);
    // A hidden child is left out of the flex layout, so the bar has no gap at its start until an
    // image is set.
    lv_obj_add_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN);
    bar->header_label = small_label(obj);
    lv_obj_set_style_text_align(bar->header_label, LV_TEXT_ALIGN_CENTER, 0);
    bar->breadcrumbs_label = small_label(obj);
    // With recolouring on, a single label can show the trail in grey and its last location in
    // white.
    lv_label_set_recolor(bar->breadcrumbs_label, true);
    lv_obj_add_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
}

void nav_bar_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    // LVGL frees the record as plain memory, so the vector's own heap block must be released here.
    nav_bar_of(obj)->locations.~vector();
}

void update(NavBar* bar) {
    // With no locations the old trail text stays in its label, which is merely hidden.
    bool any = !bar->locations.empty();
    if(any) {
        std::string text = ">";
        // The loop stops before the last name, which is added in white after it. Settings and
        // Wi-Fi give "> Settings > #FFFFFF Wi-Fi #", and Home alone gives "> #FFFFFF Home #".
        for(size_t i = 0; i + 1 < bar->locations.size(); i++) text += std::string(" ") + bar->locations[i] + " >";
        text += std::string(" #FFFFFF ") + bar->locations.back() + " #";
        lv_label_set_text(bar->breadcrumbs_label, text.c_str());
    }
    lv_obj_set_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN, !any);
    lv_obj_set_flag(bar->header_label, LV_OBJ_FLAG_HIDDEN, any);
}

} // namespace

extern "C" {

const lv_obj_class_t nav_bar_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, nav_bar_constructor,
    nav_bar_destructor, nullptr, "widget-nav-bar", LV_PCT(100), LV_SIZE_CONTENT, NavBar,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

NavBar* nav_bar_alloc(Widget* parent) {
    return create_as<NavBar>(&nav_bar_lvgl_class, parent);
}

void nav_bar_free(NavBar* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* nav_bar_get_base(NavBar* instance) {
    obj_of(instance);
    return &instance->base;
}

void nav_bar_set_header_image(NavBar* instance, const char* path) {
    obj_of(instance);
    lv_image_set_src(instance->header_image, path);
    // A null path clears the source and hides the image, so it takes no room in the row.
    lv_obj_set_flag(instance->header_image, LV_OBJ_FLAG_HIDDEN, path == nullptr);
}

void nav_bar_set_header_text(NavBar* instance, const char* text) {
    obj_of(instance);
    // LVGL would keep the current text on null, so null is turned into an empty string. Text set
    // while the trail is showing appears once the stack is empty.
    lv_label_set_text(instance->header_label, text ? text : "");
}

void nav_bar_push_location(NavBar* instance, const char* name) {
    obj_of(instance);
    tizo_check(name);
    instance->locations.push_back(name);
    update(instance);
}

void nav_bar_pop_location(NavBar* instance) {
    obj_of(instance);
    /* A flow that backs out further than it went in must not bring the device down. */
    if(instance->locations.empty()) {
        TIZO_LOG_W(TAG, "No location to pop");
        return;
    }
    instance->locations.pop_back();
    update(instance);
}

void nav_bar_reset_location(NavBar* instance) {
    obj_of(instance);
    instance->locations.clear();
    update(instance);
}

} // extern "C"
