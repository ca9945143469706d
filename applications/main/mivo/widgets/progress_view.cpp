/*
 * Draws an interval run as a row of small bars, work and rest alternating, and scrolls along when
 * the run is long. progress_view_set_progress deletes and rebuilds the row on each call: bars up
 * to the given index are coloured, later ones grey. While an interval runs, its bar is uncovered
 * from left to right; while waiting for the next, the finished bars are darkened and the next one
 * blinks. A delayed scroll keeps a pointer to one of the bars, so it is cancelled before they are
 * deleted and again in the destructor.
 */
#include "progress_view.h"

#include <widget_module.h>

#include "mivo_widgets_i.h"

using namespace widget_module;
using namespace mivo_widgets;

struct ProgressView {
    Widget base;
    lv_timer_t* scroll_timer; /* the delayed scroll, or null */
    // A child of the view, valid only until the next rebuild.
    lv_obj_t* scroll_target;
    bool scroll_animated;
};

namespace {

constexpr int32_t kBarHeight = 3;
constexpr uint32_t kPendingColor = 0x656C6F;
constexpr uint32_t kScrollDelayMs = 600;

struct BarColors {
    uint32_t top;
    uint32_t bottom;
};
constexpr BarColors kDone[2] = {{0xFF0002, 0x9B0000}, {0x00E96B, 0x00833D}}; /* work, rest */
constexpr BarColors kHighlight[2] = {{0xFE567A, 0xE80919}, {0x00FB91, 0x00FB91}};

struct Widths {
    uint8_t work;
    uint8_t rest;
};
// Indexed by cycles minus one, the last entry serving seven and more. With the one-pixel gaps each
// row up to seven cycles is 72 pixels wide: for three, 3 * 18 + 2 * 7 + 4 gaps. Eight cycles give
// 83.
constexpr Widths kWidths[] = {{72, 0}, {31, 8}, {18, 7}, {12, 6}, {8, 6}, {7, 4}, {6, 3}};

void set_bar_colors(lv_obj_t* bar, lv_color_t top, lv_color_t bottom) {
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(bar, top, 0);
    lv_obj_set_style_bg_grad_color(bar, bottom, 0);
    lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_VER, 0);
}

/* The blink: the bar's user data holds its highlight colours. */
void blink_exec(void* var, int32_t v) {
    lv_obj_t* bar = static_cast<lv_obj_t*>(var);
    const BarColors* c = static_cast<const BarColors*>(lv_obj_get_user_data(bar));
    lv_color_t grey = lv_color_hex(kPendingColor);
    set_bar_colors(bar, lv_color_mix(lv_color_hex(c->top), grey, (uint8_t)v),
        lv_color_mix(lv_color_hex(c->bottom), grey, (uint8_t)v));
}

/* Eased in one way and out the other. */
int32_t blink_path(const lv_anim_t* a) {
    int32_t t = a->duration > 0 ? (int32_t)(((int64_t)a->act_time << LV_BEZIER_VAL_SHIFT) / a->duration) : 1024;
    if(t < 0) t = 0;
    if(t > LV_BEZIER_VAL_MAX) t = LV_BEZIER_VAL_MAX;
    int32_t step = a->playback_now ? lv_cubic_bezier(t, 717, 0, 205, 1024) : lv_cubic_bezier(t, 205, 0, 717, 1024);
    return a->start_value + (int32_t)(((int64_t)(a->end_value - a->start_value) * step) >> LV_BEZIER_VAL_SHIFT);
}

void scroll_timer_cb(lv_timer_t* timer) {
    ProgressView* view = static_cast<ProgressView*>(lv_timer_get_user_data(timer));
    // The timer runs once and the library then deletes it. Clearing the pointer here keeps
    // cancel_scroll from deleting it a second time.
    view->scroll_timer = nullptr;
    lv_obj_scroll_to_view(view->scroll_target, view->scroll_animated ? LV_ANIM_ON : LV_ANIM_OFF);
}

void cancel_scroll(ProgressView* view) {
    if(view->scroll_timer) lv_timer_delete(view->scroll_timer);
    view->scroll_timer = nullptr;
}

void progress_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_obj_set_scroll_dir(obj, LV_DIR_HOR);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, 1, 0);
}

void progress_view_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    cancel_scroll(reinterpret_cast<ProgressView*>(obj));
}

} // namespace

extern "C" {

const lv_obj_class_t progress_view_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, progress_view_constructor,
    progress_view_destructor, nullptr, "widget-progress-view", LV_PCT(100), LV_SIZE_CONTENT, ProgressView,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

ProgressView* progress_view_alloc(Widget* parent) {
    return create_as<ProgressView>(&progress_view_lvgl_class, parent);
}

void progress_view_free(ProgressView* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* progress_view_get_base(ProgressView* instance) {
    obj_of(instance);
    return &instance->base;
}

void progress_view_bar_widths(uint32_t cycles_count, uint8_t* work_width, uint8_t* rest_width) {
    tizo_check(cycles_count > 0 && work_width && rest_width);
    const Widths& w = kWidths[cycles_count < 7 ? cycles_count - 1 : 6];
    *work_width = w.work;
    *rest_width = w.rest;
}

void progress_view_set_progress(ProgressView* instance, uint32_t interval_index, uint32_t cycles_count, bool wait_next) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(cycles_count > 0);
    // Must precede the clean, which deletes the bar a waiting timer would scroll to. The clean
    // also ends the old bars' animations, among them the endless blink.
    cancel_scroll(instance);
    lv_obj_clean(obj);
    lv_obj_scroll_to_x(obj, 0, LV_ANIM_OFF);

    uint8_t widths[2];
    progress_view_bar_widths(cycles_count, &widths[0], &widths[1]);
    // There is no rest after the last work interval: 4 cycles make 7 bars, even indexes work, odd
    // ones rest.
    uint32_t phases = 2 * cycles_count - 1;
    for(uint32_t i = 0; i < phases; i++) {
        int kind = (int)(i % 2);
        lv_obj_t* bar = lv_obj_create(obj);
        lv_obj_remove_flag(bar, LV_OBJ_FLAG_SCROLLABLE);
        lv_obj_set_size(bar, widths[kind], kBarHeight);
        lv_obj_set_style_radius(bar, 1, 0);
        // Clips the square cover below to the bar's rounded corners.
        lv_obj_set_style_clip_corner(bar, true, 0);
        if(i <= interval_index) {
            lv_color_t top = lv_color_hex(kDone[kind].top), bottom = lv_color_hex(kDone[kind].bottom);
            // In the waiting state interval_index names the interval just finished, so its bar is
            // darkened with the earlier ones.
            if(wait_next) {
                top = lv_color_darken(top, 127);
                bottom = lv_color_darken(bottom, 127);
            }
            set_bar_colors(bar, top, bottom);
            if(i == interval_index && !wait_next) {
                lv_obj_t* cover = lv_obj_create(bar);
                lv_obj_remove_flag(cover, LV_OBJ_FLAG_SCROLLABLE);
                lv_obj_set_size(cover, LV_PCT(100), LV_PCT(100));
                // Anchored at the right, the shrinking cover draws back its left edge, which
                // uncovers the colour from left to right.
                lv_obj_align(cover, LV_ALIGN_RIGHT_MID, 0, 0);
                set_gradient(cover, 0x9FAAAF, kPendingColor, LV_GRAD_DIR_HOR);
                Anim(cover, exec_width_pct, 100, 0, 333).delay(1000).start();
            }
        } else if(i == interval_index + 1 && wait_next) {
            // The cast only fits the colours into the untyped user data; blink_exec just reads
            // them, and the table outlives every bar.
            lv_obj_set_user_data(bar, const_cast<BarColors*>(&kHighlight[kind]));
            blink_exec(bar, 0);
            Anim(bar, blink_exec, 0, 255, 500).delay(1000).path(blink_path).playback(1500).forever().start();
        } else {
            set_bar_colors(bar, lv_color_hex(kPendingColor), lv_color_hex(kPendingColor));
        }
    }
    // Aims up to seven bars ahead so that coming intervals are in view: with 10 cycles, index 6
    // scrolls to bar 13, while index 12 is limited to the last, 18.
    if(interval_index > 5) {
        uint32_t shown = interval_index + 7 < phases - 1 ? interval_index + 7 : phases - 1;
        instance->scroll_target = lv_obj_get_child(obj, (int32_t)shown);
        instance->scroll_animated = !wait_next;
        if(instance->scroll_animated) {
            // At 600 ms the scroll begins before the cover starts to shrink at 1000 ms.
            instance->scroll_timer = lv_timer_create(scroll_timer_cb, kScrollDelayMs, instance);
            lv_timer_set_repeat_count(instance->scroll_timer, 1);
        } else {
            // The bars were only just created and have no positions yet; the scroll distance
            // depends on them, so the layout is worked out first.
            lv_obj_update_layout(obj);
            lv_obj_scroll_to_view(instance->scroll_target, LV_ANIM_OFF);
        }
    }
}

} // extern "C"
