/*
 * Makes a flex container that fills its parent and stretches its direct children across the other
 * axis. The flow is set in flex_layout_alloc, and both the event handler and the spacing read it
 * back from the style through is_column. Children get their cross size as they are created, so a
 * caller can still change it afterwards.
 */
#include "flex_layout.h"

#include "widget_module_i.h"

using namespace widget_module;

struct FlexLayout {
    Widget base;
};

namespace {

bool is_column(lv_obj_t* obj) {
    return (lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) != 0;
}

void flex_layout_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // Anything but OK means the object was deleted during the base handling, so it must not be
    // touched.
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) != LV_EVENT_CHILD_CREATED) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_obj_t* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
    // The event also climbs up from deeper descendants, so a grandchild reaches this handler too
    // and must keep its own size.
    if(!child || lv_obj_get_parent(child) != obj) return;
    if(is_column(obj)) {
        lv_obj_set_width(child, LV_PCT(100));
    } else {
        lv_obj_set_height(child, LV_PCT(100));
    }
}

} // namespace

extern "C" {

const lv_obj_class_t flex_layout_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, nullptr, nullptr,
    flex_layout_event, "widget-flex-layout", LV_PCT(100), LV_PCT(100), FlexLayout, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    tizo_check(type <= FlexLayoutTypeColumn);
    FlexLayout* layout = create_as<FlexLayout>(&flex_layout_lvgl_class, parent);
    lv_obj_set_flex_flow(&layout->base.obj, type == FlexLayoutTypeColumn ? LV_FLEX_FLOW_COLUMN : LV_FLEX_FLOW_ROW);
    return layout;
}

void flex_layout_free(FlexLayout* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* flex_layout_get_base(FlexLayout* instance) {
    obj_of(instance);
    return &instance->base;
}

void flex_layout_set_spacing(FlexLayout* instance, int32_t spacing) {
    lv_obj_t* obj = obj_of(instance);
    if(is_column(obj)) {
        lv_obj_set_style_pad_row(obj, spacing, 0);
    } else {
        lv_obj_set_style_pad_column(obj, spacing, 0);
    }
}

void flex_layout_set_align(FlexLayout* instance, FlexLayoutAlign main, FlexLayoutAlign cross, FlexLayoutAlign track) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(main <= FlexLayoutAlignSpaceBetween && track <= FlexLayoutAlignSpaceBetween);
    // cross places an item within its track, so it stops at Center, while main and track may also
    // share out free space.
    tizo_check(cross <= FlexLayoutAlignCenter);
    lv_obj_set_flex_align(obj, (lv_flex_align_t)main, (lv_flex_align_t)cross, (lv_flex_align_t)track);
}

void flex_layout_set_child_widget_grow(FlexLayout* instance, Widget* child, uint8_t grow) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(child);
    // A widget with another parent is silently left alone. Direct children with grow 1 and 2 split
    // the free main-axis space 1:2, and 0 turns growing off.
    if(lv_obj_get_parent(&child->obj) != obj) return;
    lv_obj_set_flex_grow(&child->obj, grow);
}

} // extern "C"
