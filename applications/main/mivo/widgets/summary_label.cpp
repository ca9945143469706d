/*
 * Shows either a count such as 4/4 or the message "Well done!", both centred in the same place,
 * and cross-fades between them. Two pointers record which child comes in and which goes out at the
 * next switch; the animation reads them as it runs and swaps them when it ends. Setting a count
 * cancels a running switch and puts the count on show, so the next switch brings the message.
 */
#include "summary_label.h"

#include <widget_module.h>

#include "mivo_widgets_i.h"

using namespace widget_module;
using namespace mivo_widgets;

struct SummaryLabel {
    Widget base;
    lv_obj_t* cycles_layout;
    lv_obj_t* cycles_label;
    lv_obj_t* message_label;
    lv_obj_t* show_target; /* brought in by the next switch */
    lv_obj_t* hide_target; /* taken out by it */
};

namespace {

constexpr uint32_t kSwitchMs = 250;

void place(lv_obj_t* obj, lv_opa_t opa, int32_t offset) {
    lv_obj_set_style_opa(obj, opa, 0);
    lv_obj_set_style_translate_y(obj, offset, 0);
}

/* var is the label; v runs 0..255. */
void switch_exec(void* var, int32_t v) {
    SummaryLabel* label = static_cast<SummaryLabel*>(var);
    // The incoming child drops into place from 7 px above while the outgoing one rises by 7: at v
    // = 0 the offsets are -255 / 32 = -7 and 0, at 128 they are -3 and -4, at 255 they are 0 and
    // -7.
    place(label->show_target, (lv_opa_t)v, (v - 255) / 32);
    place(label->hide_target, (lv_opa_t)(255 - v), -v / 32);
}

void switch_completed(lv_anim_t* a) {
    SummaryLabel* label = static_cast<SummaryLabel*>(a->var);
    lv_obj_t* shown = label->show_target;
    label->show_target = label->hide_target;
    label->hide_target = shown;
}

void summary_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    SummaryLabel* label = reinterpret_cast<SummaryLabel*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->cycles_layout = flex(obj, LV_FLEX_FLOW_ROW, 2);
    lv_obj_align(label->cycles_layout, LV_ALIGN_CENTER, 0, 0);
    lv_obj_t* tick = lv_image_create(label->cycles_layout);
    lv_image_set_src(tick, SUMMARY_LABEL_TICK);
    label->cycles_label = white_label(label->cycles_layout, "");
    lv_obj_set_style_opa(label->cycles_layout, LV_OPA_TRANSP, 0);
    label->message_label = white_label(obj, "Well done!");
    lv_obj_align(label->message_label, LV_ALIGN_CENTER, 0, 0);
    label->show_target = label->cycles_layout;
    label->hide_target = label->message_label;
}

} // namespace

extern "C" {

const lv_obj_class_t summary_label_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, summary_label_constructor,
    nullptr, nullptr, "widget-summary-label", LV_SIZE_CONTENT, LV_SIZE_CONTENT, SummaryLabel,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

SummaryLabel* summary_label_alloc(Widget* parent) {
    return create_as<SummaryLabel>(&summary_label_lvgl_class, parent);
}

void summary_label_free(SummaryLabel* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* summary_label_get_base(SummaryLabel* instance) {
    obj_of(instance);
    return &instance->base;
}

void summary_label_set_cycles_count(SummaryLabel* instance, uint32_t count) {
    obj_of(instance);
    // Has to come first, or a later step would overwrite the opacities set below. A deleted
    // animation does not run its completed callback, so the roles are set by hand.
    lv_anim_delete(instance, switch_exec);
    lv_label_set_text_fmt(instance->cycles_label, "%lu/%lu", (unsigned long)count, (unsigned long)count);
    place(instance->cycles_layout, LV_OPA_COVER, 0);
    place(instance->message_label, LV_OPA_TRANSP, 0);
    instance->show_target = instance->message_label;
    instance->hide_target = instance->cycles_layout;
}

void summary_label_switch_display(SummaryLabel* instance) {
    obj_of(instance);
    // A call during a switch is dropped; starting again from 0 would make both children jump.
    if(lv_anim_get(instance, switch_exec)) return;
    Anim(instance, switch_exec, 0, 255, kSwitchMs).path(lv_anim_path_ease_in_out).on_completed(switch_completed).start();
}

} // extern "C"
