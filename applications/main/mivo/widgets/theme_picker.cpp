/*
 * Lets the user step through the items of a theme model and shows the background of the current
 * one, as a still image or as an animation. Key presses and the setters change one shared index,
 * and show_current then turns the model and that index into what is visible. The image and the
 * player are created once and reused, with at most one of them left unhidden. A model has to be
 * set before an item can be selected, and the callback hears of confirmed choices, not of steps.
 */
#include "theme_picker.h"

#include <anim_player.h>
#include <image.h>
#include <widget_module.h>

#include "mivo_widgets_i.h"

using namespace widget_module;
using namespace mivo_widgets;

struct ThemePicker {
    // Has to stay the first member: the input handler and the constructor cast a Widget or
    // lv_obj_t pointer straight to ThemePicker.
    Widget base;
    Image* image;
    AnimPlayer* anim_player;
    // Borrowed, not copied, and read again on key presses, so it must outlive its use by the
    // picker.
    const ThemePickerModel* model;
    // Checked against the item count only when it is set, so a list that shrinks needs a new
    // theme_picker_set_model call.
    uint32_t current_idx;
    ThemePickerCallback callback;
    void* callback_context;
};

namespace {

constexpr int32_t kEdgeWidth = 10;
constexpr int32_t kEdgeHeight = 16;

lv_obj_t* image_obj(ThemePicker* picker) {
    return &image_get_base(picker->image)->obj;
}

lv_obj_t* player_obj(ThemePicker* picker) {
    return &anim_player_get_base(picker->anim_player)->obj;
}

void add_edge(lv_obj_t* parent, bool left) {
    lv_obj_t* edge = lv_obj_create(parent);
    lv_obj_remove_flag(edge, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(edge, LV_OBJ_FLAG_IGNORE_LAYOUT);
    lv_obj_set_size(edge, kEdgeWidth, kEdgeHeight);
    lv_obj_align(edge, left ? LV_ALIGN_LEFT_MID : LV_ALIGN_RIGHT_MID, 0, 0);
    // Under multiply blending white leaves the picture as it is and black darkens it, so both
    // strips fade to black towards the outer side.
    set_gradient(edge, left ? 0x000000 : 0xFFFFFF, left ? 0xFFFFFF : 0x000000, LV_GRAD_DIR_HOR);
    lv_obj_set_style_blend_mode(edge, LV_BLEND_MODE_MULTIPLY, 0);

    lv_obj_t* arrow = white_label(parent, left ? "<" : ">");
    lv_obj_add_flag(arrow, LV_OBJ_FLAG_IGNORE_LAYOUT);
    lv_obj_set_style_pad_hor(arrow, 1, 0);
    lv_obj_align(arrow, left ? LV_ALIGN_LEFT_MID : LV_ALIGN_RIGHT_MID, 0, 0);
}

void show_current(ThemePicker* picker) {
    if(!picker->model || theme_picker_model_get_item_count(picker->model) == 0) {
        lv_obj_add_flag(image_obj(picker), LV_OBJ_FLAG_HIDDEN);
        lv_obj_add_flag(player_obj(picker), LV_OBJ_FLAG_HIDDEN);
        anim_player_pause(picker->anim_player);
        return;
    }
    MivoThemeInfo info;
    mivo_theme_get_info(theme_picker_model_get_item(picker->model, picker->current_idx), &info);
    if(info.bg_type == MivoThemeFileTypeAnim) {
        lv_obj_add_flag(image_obj(picker), LV_OBJ_FLAG_HIDDEN);
        lv_obj_remove_flag(player_obj(picker), LV_OBJ_FLAG_HIDDEN);
        anim_player_set_source(picker->anim_player, info.bg_path);
        anim_player_start(picker->anim_player);
    } else {
        image_set_source(picker->image, info.bg_path);
        lv_obj_remove_flag(image_obj(picker), LV_OBJ_FLAG_HIDDEN);
        lv_obj_add_flag(player_obj(picker), LV_OBJ_FLAG_HIDDEN);
        anim_player_pause(picker->anim_player);
    }
}

bool picker_input(Widget* widget, const InputEvent* event) {
    ThemePicker* picker = reinterpret_cast<ThemePicker*>(widget);
    if(event->type != InputTypeShort) return false;
    uint32_t count = picker->model ? theme_picker_model_get_item_count(picker->model) : 0;
    switch(event->key) {
    case InputKeyUp:
        if(count > 0) {
            // Wraps at the end: with 3 items, index 2 goes to 0.
            picker->current_idx = picker->current_idx + 1 < count ? picker->current_idx + 1 : 0;
            show_current(picker);
        }
        return true;
    case InputKeyDown:
        if(count > 0) {
            // Tests for 0 before subtracting because the index is unsigned; with 3 items, index 0
            // goes to 2.
            picker->current_idx = picker->current_idx > 0 ? picker->current_idx - 1 : count - 1;
            show_current(picker);
        }
        return true;
    case InputKeyOk:
    case InputKeyBack:
    case InputKeyStart:
        // Without items there is no valid index to report, so the callback is skipped, yet the key
        // still counts as handled.
        if(picker->callback && count > 0) picker->callback(picker->current_idx, picker->callback_context);
        return true;
    default:
        return false;
    }
}

void theme_picker_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    ThemePicker* picker = reinterpret_cast<ThemePicker*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // Leaves room for both strips side by side, 20 pixels in all, even while no picture is shown.
    lv_obj_set_style_min_width(obj, 2 * kEdgeWidth, 0);
    lv_obj_set_style_min_height(obj, kEdgeHeight, 0);
    // Created before the edges, because later siblings are drawn on top and the strips have to
    // blend over the picture.
    picker->image = image_alloc(&picker->base);
    lv_obj_align(image_obj(picker), LV_ALIGN_CENTER, 0, 0);
    picker->anim_player = anim_player_alloc(&picker->base);
    lv_obj_align(player_obj(picker), LV_ALIGN_CENTER, 0, 0);
    add_edge(obj, true);
    add_edge(obj, false);
    widget_set_input_feed_callback(&picker->base, picker_input);
    show_current(picker);
}

} // namespace

extern "C" {

const lv_obj_class_t theme_picker_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, theme_picker_constructor,
    nullptr, nullptr, "widget-theme-picker", LV_SIZE_CONTENT, LV_SIZE_CONTENT, ThemePicker,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

ThemePicker* theme_picker_alloc(Widget* parent) {
    return create_as<ThemePicker>(&theme_picker_lvgl_class, parent);
}

void theme_picker_free(ThemePicker* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* theme_picker_get_base(ThemePicker* instance) {
    obj_of(instance);
    return &instance->base;
}

void theme_picker_set_model(ThemePicker* instance, const ThemePickerModel* model) {
    obj_of(instance);
    instance->model = model;
    instance->current_idx = 0;
    show_current(instance);
}

void theme_picker_set_current_item(ThemePicker* instance, uint32_t index) {
    obj_of(instance);
    // Fails for an empty model too, since even index 0 is not below a count of 0.
    tizo_check(instance->model && index < theme_picker_model_get_item_count(instance->model));
    instance->current_idx = index;
    show_current(instance);
}

void theme_picker_set_callback(ThemePicker* instance, ThemePickerCallback callback, void* context) {
    obj_of(instance);
    tizo_check(callback || !context);
    instance->callback = callback;
    instance->callback_context = context;
}

} // extern "C"
