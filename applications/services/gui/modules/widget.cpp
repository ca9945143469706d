/*
 * Turns LVGL objects into widgets: the setters and getters pass through to the underlying object,
 * and key events are routed by hand down the widget tree. An event enters at widget_input, which
 * drops it for a hidden widget, then tries the widget's own callback, its child widgets and
 * finally default scrolling, until one of them reports it consumed. The HIDDEN flag and the
 * scrollbar mode therefore steer input as well as drawing.
 */
#include "widget.h"

#include <tizo.h>

namespace {

// The null check for widgets lives here. Casting back from lv_obj_t to Widget elsewhere needs obj
// to stay the first member.
lv_obj_t* obj_of(Widget* instance) {
    tizo_check(instance);
    return &instance->obj;
}

// Starting with the scrollbar off also keeps widget_input_feed_default from taking Up and Down
// until another mode is set.
void widget_lvgl_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
}

// Indexed by Align, so the order must follow that enum. Values 0 and 1 both give top and left. An
// entry left out at the end would be zero without a compile error.
const uint8_t kAlignBitmask[AlignMax] = {
    AlignBitmaskTop | AlignBitmaskLeft,
    AlignBitmaskTop | AlignBitmaskLeft,
    AlignBitmaskTop | AlignBitmaskHorCenter,
    AlignBitmaskTop | AlignBitmaskRight,
    AlignBitmaskBottom | AlignBitmaskLeft,
    AlignBitmaskBottom | AlignBitmaskHorCenter,
    AlignBitmaskBottom | AlignBitmaskRight,
    AlignBitmaskVerCenter | AlignBitmaskLeft,
    AlignBitmaskVerCenter | AlignBitmaskRight,
    AlignBitmaskVerCenter | AlignBitmaskHorCenter,
};

} // namespace

extern "C" {

const lv_obj_class_t widget_lvgl_class = {
    /* base_class */ &lv_obj_class,
    /* constructor_cb */ widget_lvgl_constructor,
    /* destructor_cb */ nullptr,
    /* event_cb */ nullptr,
    /* user_data */ nullptr,
    /* name */ "widget",
    /* width_def */ LV_PCT(100),
    /* height_def */ LV_PCT(100),
    /* editable */ LV_OBJ_CLASS_EDITABLE_FALSE,
    /* group_def */ LV_OBJ_CLASS_GROUP_DEF_FALSE,
    /* instance_size */ sizeof(Widget),
    /* theme_inheritable */ LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The parent goes through obj_of, so it must be a non-null Widget. LVGL zeroes the new instance,
// which leaves the input callback null.
Widget* widget_alloc(Widget* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&widget_lvgl_class, obj_of(parent));
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Widget*>(obj);
}

void widget_free(Widget* instance) {
    lv_obj_delete(obj_of(instance));
}

void widget_set_visible(Widget* instance, bool visible) {
    lv_obj_set_flag(obj_of(instance), LV_OBJ_FLAG_HIDDEN, !visible);
}

// Reads this widget's own flag: a child of a hidden parent still counts as visible.
bool widget_is_visible(Widget* instance) {
    return !lv_obj_has_flag(obj_of(instance), LV_OBJ_FLAG_HIDDEN);
}

void widget_set_ignore_layout(Widget* instance, bool ignore) {
    lv_obj_set_flag(obj_of(instance), LV_OBJ_FLAG_IGNORE_LAYOUT, ignore);
}

void widget_set_width(Widget* instance, int32_t width) {
    lv_obj_set_width(obj_of(instance), width);
}

void widget_set_height(Widget* instance, int32_t height) {
    lv_obj_set_height(obj_of(instance), height);
}

// LVGL returns the width from the last layout, so a width just set shows up after the next layout
// pass.
int32_t widget_get_width(Widget* instance) {
    return lv_obj_get_width(obj_of(instance));
}

int32_t widget_get_height(Widget* instance) {
    return lv_obj_get_height(obj_of(instance));
}

void widget_set_size_content(Widget* instance) {
    lv_obj_set_size(obj_of(instance), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
}

void widget_set_width_content(Widget* instance) {
    lv_obj_set_width(obj_of(instance), LV_SIZE_CONTENT);
}

void widget_set_height_content(Widget* instance) {
    lv_obj_set_height(obj_of(instance), LV_SIZE_CONTENT);
}

void widget_set_pos_y(Widget* instance, int32_t y) {
    lv_obj_set_y(obj_of(instance), y);
}

void widget_set_pos(Widget* instance, int32_t x, int32_t y) {
    lv_obj_set_pos(obj_of(instance), x, y);
}

// The value is cast, not translated, so Align must keep the numbering of lv_align_t.
void widget_set_align(Widget* instance, Align align) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(align < AlignMax);
    lv_obj_set_align(obj, (lv_align_t)align);
}

void widget_set_scrollbar_mode(Widget* instance, WidgetScrollBarMode mode) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(mode < WidgetScrollBarModeCount);
    lv_obj_set_scrollbar_mode(obj, (lv_scrollbar_mode_t)mode);
}

void widget_set_background_color(Widget* instance, Color color) {
    lv_obj_t* obj = obj_of(instance);
    lv_obj_set_style_bg_color(obj, lv_color_make(color.r, color.g, color.b), 0);
    lv_obj_set_style_bg_opa(obj, color.a, 0);
}

void widget_set_padding(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_obj_t* obj = obj_of(instance);
    lv_obj_set_style_pad_left(obj, left, 0);
    lv_obj_set_style_pad_right(obj, right, 0);
    lv_obj_set_style_pad_top(obj, top, 0);
    lv_obj_set_style_pad_bottom(obj, bottom, 0);
}

void widget_set_margin(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_obj_t* obj = obj_of(instance);
    lv_obj_set_style_margin_left(obj, left, 0);
    lv_obj_set_style_margin_right(obj, right, 0);
    lv_obj_set_style_margin_top(obj, top, 0);
    lv_obj_set_style_margin_bottom(obj, bottom, 0);
}

void widget_set_blend_mode(Widget* instance, WidgetBlendMode mode) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(mode < WidgetBlendModesCount);
    lv_obj_set_style_blend_mode(obj, (lv_blend_mode_t)mode, 0);
}

void widget_set_input_feed_callback(Widget* instance, WidgetInputFeedCallback callback) {
    obj_of(instance);
    instance->input_feed_callback = callback;
}

bool widget_input(Widget* instance, const InputEvent* event) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(event);
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    // A callback that frees the widget must return true: after false, obj is still used below.
    if(instance->input_feed_callback && instance->input_feed_callback(instance, event)) return true;
    if(widget_input_children(obj, event)) return true;
    return widget_input_feed_default(instance, event);
}

bool widget_input_children(lv_obj_t* parent, const InputEvent* event) {
    tizo_check(parent);
    bool consumed = false;
    /* The count is read again on every step: a handler may delete widgets. */
    for(uint32_t i = 0; i < lv_obj_get_child_count(parent); i++) {
        lv_obj_t* child = lv_obj_get_child(parent, (int32_t)i);
        if(!lv_obj_has_class(child, &widget_lvgl_class)) continue;
        // A consumed event still goes to the remaining siblings; the result is true if at least
        // one took it. Children that are not widgets are skipped together with what they contain.
        if(widget_input(reinterpret_cast<Widget*>(child), event)) consumed = true;
    }
    return consumed;
}

bool widget_input_feed_default(Widget* instance, const InputEvent* event) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(event);
    if(lv_obj_get_scrollbar_mode(obj) == LV_SCROLLBAR_MODE_OFF) return false;
    if(event->type != InputTypeShort) return false;
    if(event->key != InputKeyUp && event->key != InputKeyDown) return false;
    // One press moves an eighth of the display height, 2 px on a display 16 rows high. The scroll
    // is bounded, so at the end nothing moves, yet the key still counts as consumed.
    int32_t step = lv_display_get_vertical_resolution(lv_obj_get_display(obj)) / 8;
    lv_obj_scroll_by_bounded(obj, 0, event->key == InputKeyUp ? -step : step, LV_ANIM_OFF);
    return true;
}

uint8_t widget_align_to_bitmask(Align align) {
    tizo_check(align < AlignMax);
    return kAlignBitmask[align];
}

} // extern "C"
