/* NamedLabelView: a title and a text on one centred line of the back display; a text too long
 * for the rest of the line scrolls. */
#include "ble_settings_i.h"

#include <widget_module.h>

using namespace widget_module;

// Builds an LVGL widget class whose object is a flex row with two labels, the title and then the
// text. LVGL runs the constructor on creation, and each new title or text goes through relayout,
// which divides the line again. The base comes first because the constructor casts the LVGL object
// to this struct. Callers hold gui_lock throughout.
struct NamedLabelView {
    Widget base;
    lv_obj_t* title_obj;
    lv_obj_t* text_obj;
};

namespace {

constexpr uint32_t kScrollMs = 3000;

void constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    NamedLabelView* view = reinterpret_cast<NamedLabelView*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_top(obj, 2, 0);
    lv_obj_set_style_pad_bottom(obj, 2, 0);
    // Created before the text because a flex row places its children in order of creation.
    view->title_obj = lv_label_create(obj);
    lv_label_set_long_mode(view->title_obj, LV_LABEL_LONG_WRAP);
    lv_obj_set_width(view->title_obj, LV_SIZE_CONTENT);
    lv_label_set_text(view->title_obj, "");
    view->text_obj = lv_label_create(obj);
    // Scrolls only when the text is wider than its label, which is why relayout has to limit the
    // width.
    lv_label_set_long_mode(view->text_obj, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_obj_set_style_anim_duration(view->text_obj, kScrollMs, 0);
    lv_label_set_text(view->text_obj, "");
}

/* The text takes what the title leaves of the line when both do not fit. */
void relayout(NamedLabelView* view) {
    // Back to the natural width first; otherwise a limit set for an earlier, longer text would be
    // measured again.
    lv_obj_set_width(view->text_obj, LV_SIZE_CONTENT);
    // LVGL computes sizes late, so the widths read below would be stale without this.
    lv_obj_update_layout(&view->base.obj);
    int32_t room = lv_obj_get_content_width(&view->base.obj);
    int32_t title = lv_obj_get_width(view->title_obj);
    // With a room of 70, a title of 40 and a text of 50, 90 exceeds 70 and the text gets 30.
    if(title + lv_obj_get_width(view->text_obj) > room) lv_obj_set_width(view->text_obj, room - title);
}

} // namespace

extern "C" const lv_obj_class_t named_label_view_back_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, constructor,
    nullptr, nullptr, "widget-named-label-back", LV_PCT(100), LV_SIZE_CONTENT, NamedLabelView,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

NamedLabelView* named_label_view_back_alloc(Widget* parent) {
    return create_as<NamedLabelView>(&named_label_view_back_lvgl_class, parent);
}

void named_label_view_back_free(NamedLabelView* view) {
    lv_obj_delete(obj_of(view));
}

void named_label_set_title(NamedLabelView* view, const char* title) {
    obj_of(view);
    tizo_check(title);
    lv_label_set_text(view->title_obj, title);
    relayout(view);
}

void named_label_set_text(NamedLabelView* view, const char* text) {
    obj_of(view);
    tizo_check(text);
    lv_label_set_text(view->text_obj, text);
    relayout(view);
}

void named_label_set_text_color(NamedLabelView* view, Color color) {
    lv_obj_t* obj = obj_of(view);
    // Set on the line alone: text colour and opacity are inherited in LVGL, so both labels take
    // them.
    lv_obj_set_style_text_color(obj, lv_color_make(color.r, color.g, color.b), 0);
    lv_obj_set_style_text_opa(obj, color.a, 0);
}
