/*
 * Shows "done/total" and rolls the first number up from its predecessor. The constructor stacks
 * the previous number over the done one inside a window and puts the total beside it.
 * progress_counter_set_values fills the labels, cuts the window to one line, puts the column back
 * to its start and, unless done is 0, starts the delayed roll.
 */
#include "progress_counter.h"

#include <widget_module.h>

#include "mivo_widgets_i.h"

using namespace widget_module;
using namespace mivo_widgets;

/* The roller is a one-line window over a column of the previous and the done number; rolling
 * moves the column up by one line. */
struct ProgressCounter {
    Widget base;
    lv_obj_t* roller;
    lv_obj_t* done_label;
    lv_obj_t* prev_label;
    lv_obj_t* total_label;
    lv_obj_t* numbers; /* the column inside the roller */
};

namespace {

constexpr uint32_t kRollDelayMs = 500;
constexpr uint32_t kRollMs = 200;

// Read from the label, which inherits the large font set on the widget, so window height and roll
// distance follow that font.
int32_t line_height(ProgressCounter* counter) {
    return lv_font_get_line_height(lv_obj_get_style_text_font(counter->done_label, LV_PART_MAIN));
}

void progress_counter_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    ProgressCounter* counter = reinterpret_cast<ProgressCounter*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_style_text_font(obj, lv_theme_get_font_large(obj), 0);

    counter->roller = box(obj);
    counter->numbers = flex(counter->roller, LV_FLEX_FLOW_COLUMN, 0);
    // Aligned to the right edge, so that going from 9 to 10 both numbers end next to the slash.
    lv_obj_set_flex_align(counter->numbers, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
    counter->prev_label = white_label(counter->numbers, "");
    counter->done_label = white_label(counter->numbers, "");
    counter->total_label = white_label(obj, "");
}

} // namespace

extern "C" {

const lv_obj_class_t progress_counter_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    progress_counter_constructor, nullptr, nullptr, "widget-progress-counter", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
    ProgressCounter, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

ProgressCounter* progress_counter_alloc(Widget* parent) {
    return create_as<ProgressCounter>(&progress_counter_lvgl_class, parent);
}

void progress_counter_free(ProgressCounter* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* progress_counter_get_base(ProgressCounter* instance) {
    obj_of(instance);
    return &instance->base;
}

// With done 3 and total 5 the window shows "2/5" for 500 ms, then rolls to "3/5" within 200 ms.
// Calling again with the same values replays the roll.
void progress_counter_set_values(ProgressCounter* instance, uint32_t done, uint32_t total) {
    obj_of(instance);
    lv_label_set_text_fmt(instance->done_label, "%lu", (unsigned long)done);
    // The guard keeps 0 from wrapping to 4294967295; for done 0 this label itself shows the "0".
    lv_label_set_text_fmt(instance->prev_label, "%lu", (unsigned long)(done > 0 ? done - 1 : 0));
    lv_label_set_text_fmt(instance->total_label, "/%lu", (unsigned long)total);
    int32_t line = line_height(instance);
    lv_obj_set_height(instance->roller, line);
    // A roll still waiting or running has to go before the reset, or it would move the column
    // again and, for done 0, push the only visible number out of the window.
    lv_anim_delete(instance->numbers, exec_translate_y);
    lv_obj_set_style_translate_y(instance->numbers, 0, 0);
    if(done == 0) {
        lv_obj_add_flag(instance->done_label, LV_OBJ_FLAG_HIDDEN);
        return;
    }
    lv_obj_remove_flag(instance->done_label, LV_OBJ_FLAG_HIDDEN);
    // The gap between the two numbers is 0, so moving up by exactly one line height puts the done
    // number where the previous one was.
    Anim(instance->numbers, exec_translate_y, 0, -line, kRollMs).delay(kRollDelayMs).path(lv_anim_path_ease_out)
        .start();
}

} // extern "C"
