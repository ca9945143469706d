/*
 * Draws a strip of bars that light up one after another, then tells its owner that the show is
 * over. Setting a count rebuilds the bars and starts one animation whose value is the last bar to
 * be lit; a bar that it reaches gets its own fade and white flash. The end of the last bar's fade
 * runs the completed callback. With no bars the callback runs inside the setter, so it has to be
 * set before the count.
 */
#include "summary_view.h"

#include <widget_module.h>

#include "mivo_widgets_i.h"

using namespace widget_module;
using namespace mivo_widgets;

struct SummaryView {
    Widget base;
    lv_obj_t* elements[SUMMARY_VIEW_MAX_BARS];
    uint32_t elements_count;
    SummaryViewCompletedCallback completed_callback;
    void* callback_context;
    int32_t lit; /* bars lit so far */
};

namespace {

constexpr int32_t kStripWidth = 70;
constexpr int32_t kBarHeight = 7;

void cover_exec(void* var, int32_t v) {
    lv_obj_set_style_bg_opa(static_cast<lv_obj_t*>(var), (lv_opa_t)v, 0);
}

void complete(SummaryView* view) {
    if(view->completed_callback) view->completed_callback(view->callback_context);
}

// The animation's var is the bar, so the view is found through the user data put there when the
// bar was built.
void last_bar_lit(lv_anim_t* a) {
    complete(static_cast<SummaryView*>(lv_obj_get_user_data(static_cast<lv_obj_t*>(a->var))));
}

void light(SummaryView* view, uint32_t index) {
    lv_obj_t* bar = view->elements[index];
    Anim fade(bar, exec_bg_opa, 0, 255, 500);
    if(index + 1 == view->elements_count) fade.on_completed(last_bar_lit);
    fade.start();
    // Child 0 is the white cover. Its flash takes 250 ms up and 250 ms back, so it ends together
    // with the bar's 500 ms fade.
    Anim(lv_obj_get_child(bar, 0), cover_exec, 0, 255, 250).playback(250).start();
}

/* var is the view; v is the last bar reached. */
void sequence_exec(void* var, int32_t v) {
    // Catches up when v jumps: with 2 bars lit and v at 4, bars 2, 3 and 4 start together.
    SummaryView* view = static_cast<SummaryView*>(var);
    while(view->lit <= v && view->lit < (int32_t)view->elements_count) light(view, (uint32_t)view->lit++);
}

void summary_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_all(obj, 1, 0);
    lv_obj_set_style_radius(obj, 2, 0);
    lv_obj_set_style_clip_corner(obj, true, 0);
    set_gradient(obj, 0x4F4B4B, 0x3B3939, LV_GRAD_DIR_VER);
}

} // namespace

extern "C" {

const lv_obj_class_t summary_view_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, summary_view_constructor,
    nullptr, nullptr, "widget-summary-view", LV_SIZE_CONTENT, LV_SIZE_CONTENT, SummaryView,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

SummaryView* summary_view_alloc(Widget* parent) {
    return create_as<SummaryView>(&summary_view_lvgl_class, parent);
}

void summary_view_free(SummaryView* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* summary_view_get_base(SummaryView* instance) {
    obj_of(instance);
    return &instance->base;
}

void summary_view_set_cycles_count(SummaryView* instance, uint32_t count) {
    lv_obj_t* obj = obj_of(instance);
    lv_anim_delete(instance, sequence_exec);
    // Deletes the old bars along with their fades, so a completion from the previous count cannot
    // arrive later.
    lv_obj_clean(obj);
    instance->elements_count = count < SUMMARY_VIEW_MAX_BARS ? count : SUMMARY_VIEW_MAX_BARS;
    instance->lit = 0;
    // Returning here also keeps zero away from the width division below.
    if(instance->elements_count == 0) {
        lv_obj_set_size(obj, kStripWidth + 2, kBarHeight + 2);
        complete(instance);
        return;
    }
    lv_obj_set_size(obj, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    for(uint32_t i = 0; i < instance->elements_count; i++) {
        lv_obj_t* bar = lv_obj_create(obj);
        lv_obj_remove_flag(bar, LV_OBJ_FLAG_SCROLLABLE);
        // Whole pixels: 10 bars get 7 each, while 3 bars get 23 and leave 1 px of the 70 unused.
        lv_obj_set_size(bar, kStripWidth / (int32_t)instance->elements_count, kBarHeight);
        set_gradient(bar, 0xFF001D, 0x680000, LV_GRAD_DIR_VER);
        lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, 0);
        lv_obj_set_user_data(bar, instance);
        lv_obj_t* cover = lv_obj_create(bar);
        lv_obj_remove_flag(cover, LV_OBJ_FLAG_SCROLLABLE);
        lv_obj_set_size(cover, LV_PCT(100), LV_PCT(100));
        lv_obj_set_style_bg_color(cover, lv_color_white(), 0);
        lv_obj_set_style_bg_opa(cover, LV_OPA_TRANSP, 0);
        instance->elements[i] = bar;
    }
    // late_apply keeps the start value from lighting bar 0 before the 500 ms delay has passed.
    // With 10 bars the last one starts at about 1500 ms and the callback comes at about 2000 ms.
    Anim(instance, sequence_exec, 0, (int32_t)instance->elements_count - 1, 1000).delay(500)
        .path(lv_anim_path_ease_in).late_apply().start();
}

void summary_view_set_completed_callback(SummaryView* instance, SummaryViewCompletedCallback callback, void* context) {
    obj_of(instance);
    tizo_check(callback || !context);
    instance->completed_callback = callback;
    instance->callback_context = context;
}

} // extern "C"
