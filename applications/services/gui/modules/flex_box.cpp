/*
 * Wraps an LVGL flex container as a widget that sizes to its content. flex_box_set_flow comes
 * first: LVGL turns on the flex layout along with the flow, and flex_obj checks for that layout
 * before alignment or spacing is written. The settings live as local styles on the object, not in
 * the record.
 */
#include "flex_box.h"

#include "widget_module_i.h"

using namespace widget_module;

struct FlexBox {
    Widget base;
};

namespace {

lv_obj_t* flex_obj(FlexBox* instance) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(lv_obj_get_style_layout(obj, LV_PART_MAIN) == LV_LAYOUT_FLEX);
    return obj;
}

} // namespace

extern "C" {

const lv_obj_class_t flex_box_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, nullptr, nullptr, nullptr,
    "widget-flex-box", LV_SIZE_CONTENT, LV_SIZE_CONTENT, FlexBox, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

FlexBox* flex_box_alloc(Widget* parent) {
    return create_as<FlexBox>(&flex_box_lvgl_class, parent);
}

void flex_box_free(FlexBox* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* flex_box_get_base(FlexBox* instance) {
    obj_of(instance);
    return &instance->base;
}

void flex_box_set_flow(FlexBox* instance, FlexBoxFlow flow) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(flow <= FlexBoxFlowColumn);
    lv_obj_set_flex_flow(obj, flow == FlexBoxFlowColumn ? LV_FLEX_FLOW_COLUMN : LV_FLEX_FLOW_ROW);
}

void flex_box_set_align(FlexBox* instance, FlexBoxAlign main, FlexBoxAlign cross) {
    lv_obj_t* obj = flex_obj(instance);
    tizo_check(main <= FlexBoxAlignCenter && cross <= FlexBoxAlignCenter);
    // The casts pass the values through unchanged, so FlexBoxAlign must number its cases as
    // lv_flex_align_t does.
    lv_obj_set_style_flex_main_place(obj, (lv_flex_align_t)main, 0);
    lv_obj_set_style_flex_cross_place(obj, (lv_flex_align_t)cross, 0);
}

void flex_box_set_spacing(FlexBox* instance, int32_t spacing) {
    lv_obj_t* obj = flex_obj(instance);
    // Column children are separated by pad_row, row children by pad_column. A spacing of 8 set
    // under row flow does not carry over to a later column flow.
    if(lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) {
        lv_obj_set_style_pad_row(obj, spacing, 0);
    } else {
        lv_obj_set_style_pad_column(obj, spacing, 0);
    }
}

} // extern "C"
