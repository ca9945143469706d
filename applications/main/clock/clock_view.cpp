/*
 * Draws a date and time as a custom LVGL widget: a calendar icon beside a column with the time
 * line above the date line. Creating the object runs the constructor, which loads the fonts and
 * builds the labels; deleting it, directly or along with its parent, runs the destructor, which
 * gives the fonts back. The setters store options and switch visibility, while
 * clock_view_set_date_time alone writes the texts. Callers therefore set the options first and
 * pass the time afterwards, again after each change of option.
 */
#include "clock_view.h"

#include <font_registry.h>
#include <lvgl.h>
#include <toolbox.h>

#define CLOCK_VIEW_FONT_BOLD_7 "/ext/shared/fonts/mivo_bold_7.font"
#define CLOCK_VIEW_FONT_REGULAR_5 "/ext/shared/fonts/mivo_regular_5.font"
#define CLOCK_VIEW_FONT_SUPERSCRIPT_7 "/ext/shared/fonts/mivo_superscript_7.font"
#define CLOCK_VIEW_CALENDAR_ICON "/ext/apps_assets/clock/images/calendar_13x14.image"

// base must stay the first member: LVGL hands out an lv_obj_t pointer that is cast to ClockView
// and back. LVGL allocates the memory by instance_size and no C++ constructor runs, so members
// have to be plain data set in clock_view_constructor.
struct ClockView {
    Widget base;
    lv_obj_t* icon;
    // A child of icon, so hiding the icon hides the day number as well.
    lv_obj_t* icon_label_date;
    lv_obj_t* text_label_time;
    lv_obj_t* text_label_meridian;
    lv_obj_t* text_label_date;
    FontRegistry* font_registry;
    const lv_font_t* font_bold_7;
    const lv_font_t* font_regular_5;
    const lv_font_t* font_superscript_7;
    bool show_seconds;
    bool show_date;
    TimeSettingTimeFormat time_format;
};

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Monday, to match dayofweek - 1 where Monday is 1.
const char* const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

ClockView* view_of(ClockView* instance) {
    tizo_check(instance);
    return instance;
}

lv_obj_t* plain(lv_obj_t* parent, lv_flex_flow_t flow) {
    lv_obj_t* obj = lv_obj_create(parent);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(obj, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(obj, flow);
    return obj;
}

lv_obj_t* text(lv_obj_t* parent, const lv_font_t* font, lv_color_t color, lv_opa_t opa) {
    lv_obj_t* label = lv_label_create(parent);
    // A new LVGL label holds a placeholder text, which would show until the first time is set.
    lv_label_set_text(label, "");
    lv_obj_set_style_text_font(label, font, 0);
    lv_obj_set_style_text_color(label, color, 0);
    lv_obj_set_style_text_opa(label, opa, 0);
    return label;
}

// LVGL leaves hidden objects out of a flex layout, so the remaining parts close up and the view
// shrinks to fit them.
void set_visible(lv_obj_t* obj, bool visible) {
    if(visible) {
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    }
}

// Runs inside lv_obj_class_init_obj, after the base class's constructor. The fonts are loaded
// first because text() gives them to the labels as these are made.
void clock_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    ClockView* view = reinterpret_cast<ClockView*>(obj);
    view->font_registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
    view->font_bold_7 = font_registry_load_font(view->font_registry, CLOCK_VIEW_FONT_BOLD_7);
    view->font_regular_5 = font_registry_load_font(view->font_registry, CLOCK_VIEW_FONT_REGULAR_5);
    view->font_superscript_7 = font_registry_load_font(view->font_registry, CLOCK_VIEW_FONT_SUPERSCRIPT_7);
    view->show_seconds = true;
    view->show_date = true;
    view->time_format = TimeSettingTimeFormat12h;

    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, 2, 0);

    view->icon = lv_image_create(obj);
    lv_image_set_src(view->icon, CLOCK_VIEW_CALENDAR_ICON);
    view->icon_label_date = text(view->icon, view->font_superscript_7, lv_color_hex(0x323232), LV_OPA_COVER);
    lv_obj_set_style_translate_y(view->icon_label_date, 2, 0);
    lv_obj_set_style_pad_left(view->icon_label_date, 1, 0);
    lv_obj_align(view->icon_label_date, LV_ALIGN_BOTTOM_MID, 0, 0);

    lv_obj_t* column = plain(obj, LV_FLEX_FLOW_COLUMN);
    /* The fonts' lines are taller than their letters: the two lines share their empty rows so
     * that both fit the 16 rows of the front display. */
    lv_obj_set_style_pad_row(column, -2, 0);
    lv_obj_t* row = plain(column, LV_FLEX_FLOW_ROW);
    // Aligns both labels at the bottom, so the small meridian stands at the foot of the bold time
    // and not at mid-height.
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
    lv_obj_set_style_pad_column(row, 1, 0);
    view->text_label_time = text(row, view->font_bold_7, lv_color_white(), LV_OPA_COVER);
    view->text_label_meridian = text(row, view->font_regular_5, lv_color_white(), LV_OPA_COVER);
    view->text_label_date = text(column, view->font_regular_5, lv_color_white(), 127);
    // Adds to the row gap of -2: the date line is drawn 4 rows higher than it would be with no gap
    // and no shift.
    lv_obj_set_style_translate_y(view->text_label_date, -2, 0);
}

// LVGL deletes an object's children before it calls this, so no label still uses the fonts. The
// registry is closed last because unloading needs it.
void clock_view_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    ClockView* view = reinterpret_cast<ClockView*>(obj);
    font_registry_unload_font(view->font_registry, view->font_bold_7);
    font_registry_unload_font(view->font_registry, view->font_regular_5);
    font_registry_unload_font(view->font_registry, view->font_superscript_7);
    tizo_record_close(RECORD_FONT_REGISTRY);
}

} // namespace

extern "C" {

const lv_obj_class_t clock_view_lvgl_class = {
    /* base_class */ &widget_lvgl_class,
    /* constructor_cb */ clock_view_constructor,
    /* destructor_cb */ clock_view_destructor,
    /* event_cb */ nullptr,
    /* user_data */ nullptr,
    /* name */ "widget-clock-view",
    /* width_def */ LV_SIZE_CONTENT,
    /* height_def */ LV_SIZE_CONTENT,
    /* editable */ LV_OBJ_CLASS_EDITABLE_FALSE,
    /* group_def */ LV_OBJ_CLASS_GROUP_DEF_FALSE,
    /* instance_size */ sizeof(ClockView),
    /* theme_inheritable */ LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

ClockView* clock_view_alloc(Widget* parent) {
    tizo_check(parent);
    // This only allocates the object under its parent; the constructor runs in the next call, so
    // the view is not usable between the two.
    lv_obj_t* obj = lv_obj_class_create_obj(&clock_view_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<ClockView*>(obj);
}

// For a view deleted on its own. One that goes with its parent, as in Main, must not be passed
// here afterwards.
void clock_view_free(ClockView* instance) {
    lv_obj_delete(&view_of(instance)->base.obj);
}

Widget* clock_view_get_base(ClockView* instance) {
    return &view_of(instance)->base;
}

// Takes effect with the next clock_view_set_date_time; the text on show stays as it is.
void clock_view_set_show_seconds(ClockView* instance, bool show) {
    view_of(instance)->show_seconds = show;
}

// Showing the date again brings back the old texts. A view hidden at "Mar, Sat" still reads so
// when shown, even if it was given 31 December meanwhile, until the next clock_view_set_date_time.
void clock_view_set_show_date(ClockView* instance, bool show) {
    ClockView* view = view_of(instance);
    set_visible(view->icon, show);
    set_visible(view->text_label_date, show);
    view->show_date = show;
}

// The meridian label appears or vanishes at once, but the hour keeps its former form until the
// time is set again.
void clock_view_set_time_format(ClockView* instance, TimeSettingTimeFormat format) {
    ClockView* view = view_of(instance);
    tizo_check(format == TimeSettingTimeFormat24h || format == TimeSettingTimeFormat12h);
    set_visible(view->text_label_meridian, format == TimeSettingTimeFormat12h);
    view->time_format = format;
}

void clock_view_set_date_time(ClockView* instance, const DateTime* date_time) {
    ClockView* view = view_of(instance);
    tizo_check(date_time);
    if(view->show_date) {
        const utz_date_t& date = date_time->date;
        tizo_check(date.month >= 1 && date.month <= 12);
        tizo_check(date.dayofweek >= 1 && date.dayofweek <= 7);
        lv_label_set_text_fmt(view->icon_label_date, "%hhu", date.dayofmonth);
        // Month 3 and weekday 6 give "Mar, Sat". The checks above keep both indexes inside their
        // tables.
        lv_label_set_text_fmt(view->text_label_date, "%s, %s", kMonths[date.month - 1], kWeekdays[date.dayofweek - 1]);
    }
    uint8_t hour = date_time->time.hour;
    int width = 2;
    if(view->time_format == TimeSettingTimeFormat12h) {
        // Has to come before the hour is reduced: 13 becomes 1 on the next line and would then
        // read as "AM".
        lv_label_set_text(view->text_label_meridian, hour < 12 ? "AM" : "PM");
        // Hours 0 and 12 both show as 12, while 13 shows as 1.
        hour = hour % 12 == 0 ? 12 : hour % 12;
        width = 0;
    }
    if(view->show_seconds) {
        // The * takes width as the hour's minimum digits: hour 7 prints as "07" with width 2 in
        // the 24-hour format and as "7" with width 0 in the 12-hour one.
        lv_label_set_text_fmt(view->text_label_time, "%0*hhu:%02hhu:%02hhu", width, hour, date_time->time.minute,
            date_time->time.second);
    } else {
        lv_label_set_text_fmt(view->text_label_time, "%0*hhu:%02hhu", width, hour, date_time->time.minute);
    }
}

} // extern "C"
