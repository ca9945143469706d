/*
 * Shows a number of seconds as a timer text above a fixed caption, with an optional dark backdrop.
 * Each timer_label_set_time call picks the text format and font and then the colour: white in
 * normal running, a fade to the base colour at 4, a pulse below that. Showing and hiding move the
 * backdrop sideways and fade the text without deleting anything. The fonts come from the font
 * registry, which stays open from constructor to destructor. The countdown animations read the
 * preset colours as they run, so a preset should be in place before the countdown begins.
 */
#include "timer_label.h"

#include <font_registry.h>
#include <widget_module.h>

#include "mivo_widgets_i.h"

using namespace widget_module;
using namespace mivo_widgets;

struct TimerLabel {
    Widget base;
    lv_obj_t* bg_gradient;
    lv_obj_t* main_layout;
    lv_obj_t* top_layout;
    lv_obj_t* main_label;
    lv_obj_t* seconds_label;
    lv_obj_t* bottom_label;
    lv_color_t countdown_base_color;
    lv_color_t countdown_blink_color;
    FontRegistry* font_registry;
    const lv_font_t* font_regular;
    const lv_font_t* font_condensed;
    const lv_font_t* font_superscript;
    // Holds the target state, set when a slide starts rather than when it ends, so the opposite
    // call can turn it round midway.
    bool is_hidden;
};

namespace {

constexpr int32_t kTextLeft = 10;

void set_text_color(TimerLabel* label, lv_color_t color) {
    lv_obj_set_style_text_color(label->main_label, color, 0);
    lv_obj_set_style_text_color(label->seconds_label, color, 0);
    lv_obj_set_style_text_color(label->bottom_label, color, 0);
}

/* var is the label; white to the base colour by v. */
void to_base_exec(void* var, int32_t v) {
    TimerLabel* label = static_cast<TimerLabel*>(var);
    set_text_color(label, lv_color_mix(label->countdown_base_color, lv_color_white(), (uint8_t)v));
}

/* var is the label; the base to the blink colour by v. */
void blink_exec(void* var, int32_t v) {
    TimerLabel* label = static_cast<TimerLabel*>(var);
    set_text_color(label, lv_color_mix(label->countdown_blink_color, label->countdown_base_color, (uint8_t)v));
}

// Both animations write the same text colours, so both must go before a new colour is chosen; a
// running one would overwrite it.
void stop_color_animations(TimerLabel* label) {
    lv_anim_delete(label, to_base_exec);
    lv_anim_delete(label, blink_exec);
}

void timer_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    TimerLabel* label = reinterpret_cast<TimerLabel*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->font_registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
    label->font_regular = font_registry_load_font(label->font_registry, TIMER_LABEL_FONT_REGULAR);
    label->font_condensed = font_registry_load_font(label->font_registry, TIMER_LABEL_FONT_CONDENSED);
    label->font_superscript = font_registry_load_font(label->font_registry, TIMER_LABEL_FONT_SUPERSCRIPT);
    // White for both leaves the countdown animations without visible effect until a preset gives
    // other colours.
    label->countdown_base_color = lv_color_white();
    label->countdown_blink_color = lv_color_white();

    label->bg_gradient = lv_obj_create(obj);
    lv_obj_remove_flag(label->bg_gradient, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(label->bg_gradient, LV_PCT(100), LV_PCT(100));
    set_gradient(label->bg_gradient, 0xFFFFFF, 0x000000, LV_GRAD_DIR_HOR);
    lv_obj_set_style_bg_main_stop(label->bg_gradient, 0, 0);
    // Stops run from 0 to 255, so black is reached about a quarter of the way across and holds
    // from there; multiply keeps what lies under the white side and blacks out the rest.
    lv_obj_set_style_bg_grad_stop(label->bg_gradient, 63, 0);
    lv_obj_set_style_blend_mode(label->bg_gradient, LV_BLEND_MODE_MULTIPLY, 0);
    lv_obj_add_flag(label->bg_gradient, LV_OBJ_FLAG_HIDDEN);

    label->main_layout = flex(obj, LV_FLEX_FLOW_COLUMN, 0);
    lv_obj_set_flex_align(label->main_layout, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_height(label->main_layout, LV_PCT(100));
    lv_obj_set_x(label->main_layout, kTextLeft);
    label->top_layout = flex(label->main_layout, LV_FLEX_FLOW_ROW, 1);
    lv_obj_set_flex_align(label->top_layout, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_style_margin_ver(label->top_layout, -1, 0);
    label->main_label = white_label(label->top_layout, "");
    lv_obj_set_style_text_font(label->main_label, label->font_regular, 0);
    label->seconds_label = white_label(label->top_layout, "");
    lv_obj_set_style_text_font(label->seconds_label, label->font_superscript, 0);
    lv_obj_add_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN);
    label->bottom_label = white_label(label->main_layout, "LEFT");
}

void timer_label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    TimerLabel* label = reinterpret_cast<TimerLabel*>(obj);
    // Fonts go back before the record is closed, since unloading needs the registry.
    font_registry_unload_font(label->font_registry, label->font_regular);
    font_registry_unload_font(label->font_registry, label->font_condensed);
    font_registry_unload_font(label->font_registry, label->font_superscript);
    tizo_record_close(RECORD_FONT_REGISTRY);
}

void set_shown(TimerLabel* label, bool shown, bool animated) {
    label->is_hidden = !shown;
    lv_anim_delete(label->bg_gradient, exec_x);
    lv_anim_delete(label->main_layout, exec_opa);
    // An offset of the full widget width puts the backdrop just past the right edge.
    int32_t cover_x = shown ? 0 : TIMER_LABEL_WIDTH;
    lv_opa_t opa = shown ? LV_OPA_COVER : LV_OPA_TRANSP;
    if(!animated) {
        lv_obj_set_x(label->bg_gradient, cover_x);
        lv_obj_set_style_opa(label->main_layout, opa, 0);
        return;
    }
    // Starting from the present values avoids a jump when a slide is reversed midway.
    int32_t from_x = lv_obj_get_x(label->bg_gradient);
    int32_t from_opa = lv_obj_get_style_opa(label->main_layout, LV_PART_MAIN);
    if(shown) {
        Anim(label->bg_gradient, exec_x, from_x, cover_x, 667).bezier(0.1f, 0.5f, 0.35f, 1.0f).start();
        // The text waits 250 ms and is opaque at 583 ms, before the backdrop settles at 667 ms.
        Anim(label->main_layout, exec_opa, from_opa, opa, 333).delay(250).start();
    } else {
        Anim(label->bg_gradient, exec_x, from_x, cover_x, 333).start();
        Anim(label->main_layout, exec_opa, from_opa, opa, 333).start();
    }
}

} // namespace

extern "C" {

const lv_obj_class_t timer_label_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, timer_label_constructor,
    timer_label_destructor, nullptr, "widget-timer-label", TIMER_LABEL_WIDTH, LV_PCT(100), TimerLabel,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

TimerLabel* timer_label_alloc(Widget* parent) {
    return create_as<TimerLabel>(&timer_label_lvgl_class, parent);
}

void timer_label_free(TimerLabel* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* timer_label_get_base(TimerLabel* instance) {
    obj_of(instance);
    return &instance->base;
}

// Under an hour the main label holds minutes and seconds, so 3599 gives 59:59. From 3600 on it
// holds hours and minutes and the superscript label the seconds, so 3725 gives 1:02 and 05.
void timer_label_set_time(TimerLabel* instance, uint32_t seconds) {
    obj_of(instance);
    unsigned long t = seconds;
    if(t < 3600) {
        lv_label_set_text_fmt(instance->main_label, "%02lu:%02lu", t / 60, t % 60);
        lv_obj_add_flag(instance->seconds_label, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_label_set_text_fmt(instance->main_label, "%lu:%02lu", t / 3600, (t / 60) % 60);
        lv_label_set_text_fmt(instance->seconds_label, "%02lu", t % 60);
        lv_obj_remove_flag(instance->seconds_label, LV_OBJ_FLAG_HIDDEN);
    }
    // From 36000 seconds, ten hours, the hours take a second digit, so the condensed font is used.
    lv_obj_set_style_text_font(instance->main_label, t >= 36000 ? instance->font_condensed : instance->font_regular, 0);

    if(t == 4) {
        stop_color_animations(instance);
        Anim(instance, to_base_exec, 0, 255, 1000).start();
    } else if(t > 4) {
        stop_color_animations(instance);
        // Also restores white when the time jumps back up out of a countdown.
        set_text_color(instance, lv_color_white());
    } else {
        stop_color_animations(instance);
        // Goes to the blink colour in 333 ms and back in 667 ms, one second in all, so with one
        // call a second each pulse is back at the base colour as the next starts.
        Anim(instance, blink_exec, 0, 255, 333).playback(667).start();
    }
}

// Only stores the colours: a running animation picks them up at its next step, while text already
// coloured by a finished one stays as it is.
void timer_label_set_preset(TimerLabel* instance, const TimerLabelPreset* preset) {
    obj_of(instance);
    instance->countdown_base_color = preset ? to_lv(preset->countdown_colors.base) : lv_color_white();
    instance->countdown_blink_color = preset ? to_lv(preset->countdown_colors.blink) : lv_color_white();
}

// Changes the flag alone. Slides move the backdrop even while it is flagged hidden, so its
// position already agrees with is_hidden when it is enabled.
void timer_label_enable_background(TimerLabel* instance, bool enable) {
    obj_of(instance);
    if(enable) {
        lv_obj_remove_flag(instance->bg_gradient, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_add_flag(instance->bg_gradient, LV_OBJ_FLAG_HIDDEN);
    }
}

void timer_label_show(TimerLabel* instance, bool animated) {
    obj_of(instance);
    if(!instance->is_hidden) return;
    set_shown(instance, true, animated);
}

void timer_label_hide(TimerLabel* instance, bool animated) {
    obj_of(instance);
    // A repeated hide is ignored even during the slide, so a call with animated false does not cut
    // the slide short.
    if(instance->is_hidden) return;
    set_shown(instance, false, animated);
}

} // extern "C"
