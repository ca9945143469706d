/*
 * Shows a work length and a rest length side by side, a title above each value, and lights them up
 * one after the other. The constructor builds both columns and leaves them dimmed;
 * overview_label_set_intervals later writes the values and starts one animation per column. Those
 * animations drive highlight_exec, which mixes the text colours between grey and full strength, so
 * both columns end dimmed again.
 */
#include "overview_label.h"

#include <widget_module.h>

#include <cstdio>

#include "mivo_widgets_i.h"

using namespace widget_module;
using namespace mivo_widgets;

namespace {

constexpr uint32_t kWorkColor = 0xFF0000;
constexpr uint32_t kRestColor = 0x13F562;
constexpr uint32_t kDimColor = 0x3F444D;

enum { ColumnWork = 0, ColumnRest = 1, ColumnCount = 2 };

struct OverviewLabelColumn {
    lv_obj_t* top_label;
    lv_obj_t* bottom_label;
};

} // namespace

// base must stay the first member: the constructor casts the library object straight to this
// struct.
struct OverviewLabel {
    Widget base;
    OverviewLabelColumn columns[ColumnCount];
};

namespace {

/* var is the column's container; its user data tells which column it is. */
void highlight_exec(void* var, int32_t v) {
    lv_obj_t* column = static_cast<lv_obj_t*>(var);
    OverviewLabel* label = static_cast<OverviewLabel*>(lv_obj_get_user_data(column));
    // The user data is the same label for both columns, so the column is told by its first child.
    // The title must therefore be created before the value.
    int index = label->columns[ColumnWork].top_label == lv_obj_get_child(column, 0) ? ColumnWork : ColumnRest;
    uint32_t own = index == ColumnWork ? kWorkColor : kRestColor;
    lv_color_t dim = lv_color_hex(kDimColor);
    // v is the share of full colour: 0 leaves both texts grey, 255 gives the title its own colour
    // and the value white.
    lv_obj_set_style_text_color(label->columns[index].top_label, lv_color_mix(lv_color_hex(own), dim, (uint8_t)v), 0);
    lv_obj_set_style_text_color(label->columns[index].bottom_label, lv_color_mix(lv_color_white(), dim, (uint8_t)v), 0);
}

void overview_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    OverviewLabel* label = reinterpret_cast<OverviewLabel*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    const char* titles[ColumnCount] = {"WORK", "REST"};
    for(int i = 0; i < ColumnCount; i++) {
        lv_obj_t* column = flex(obj, LV_FLEX_FLOW_COLUMN, 1);
        lv_obj_set_flex_align(column, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
        lv_obj_set_flex_grow(column, 1);
        lv_obj_set_user_data(column, label);
        lv_obj_t* top = white_label(column, titles[i]);
        /* Six rows: the small font's capitals with the row below them, from the line's second
         * row on. */
        lv_obj_set_height(top, 6);
        lv_obj_set_style_pad_top(top, -1, 0);
        lv_obj_t* bottom = white_label(column, "");
        lv_obj_set_style_text_font(bottom, lv_theme_get_font_large(obj), 0);
        // Must come before highlight_exec, which finds the labels to colour through this table.
        label->columns[i] = {top, bottom};
        highlight_exec(column, 0);
    }
}

} // namespace

extern "C" {

const lv_obj_class_t overview_label_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, overview_label_constructor,
    nullptr, nullptr, "widget-overview-label", LV_PCT(100), LV_PCT(100), OverviewLabel,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

OverviewLabel* overview_label_alloc(Widget* parent) {
    return create_as<OverviewLabel>(&overview_label_lvgl_class, parent);
}

void overview_label_free(OverviewLabel* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* overview_label_get_base(OverviewLabel* instance) {
    obj_of(instance);
    return &instance->base;
}

// Under an hour gives "45m", whole hours "2h" for 120, anything else hours and two-digit minutes:
// 65 becomes "1:05". 0 gives "0m".
void overview_label_format_minutes(uint32_t minutes, char* out, size_t size) {
    tizo_check(out);
    unsigned long hours = minutes / 60, rest = minutes % 60;
    if(minutes < 60) {
        snprintf(out, size, "%lum", (unsigned long)minutes);
    } else if(rest == 0) {
        snprintf(out, size, "%luh", hours);
    } else {
        snprintf(out, size, "%lu:%02lu", hours, rest);
    }
}

void overview_label_set_intervals(OverviewLabel* instance, uint32_t work_minutes, uint32_t rest_minutes) {
    obj_of(instance);
    uint32_t minutes[ColumnCount] = {work_minutes, rest_minutes};
    for(int i = 0; i < ColumnCount; i++) {
        // Large enough for any value: 4294967295 minutes gives "71582788:15", eleven characters
        // and the terminator.
        char text[16];
        overview_label_format_minutes(minutes[i], text, sizeof(text));
        lv_label_set_text(instance->columns[i].bottom_label, text);
        lv_obj_t* column = lv_obj_get_parent(instance->columns[i].top_label);
        // Work rises for 250 ms, holds for 750 and falls from 1000 to 1250 ms. Rest starts at
        // 1000, so it brightens exactly while work dims.
        Anim(column, highlight_exec, 0, 255, 250).delay(i == ColumnWork ? 0 : 1000).playback(250, 750).start();
    }
}

} // extern "C"
