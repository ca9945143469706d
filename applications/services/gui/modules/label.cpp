/*
 * Shows text through an inner LVGL label that reads straight from a string kept in the record. The
 * text setters edit that string and then call show_text to hand it over again. Colour and font are
 * set on the inner label, while line spacing and alignment are set on the widget and inherited. On
 * size and style events follow_size matches the inner label to the way the widget is sized. The
 * constructor opens the font registry, which the destructor closes after giving back a loaded
 * font.
 */
#include "label.h"

#include <font_registry.h>

#include <cstring>

#include "widget_module_i.h"

using namespace widget_module;

struct Label {
    Widget base;
    lv_obj_t* label;
    // The inner label points into this buffer, so the string must outlive that label.
    TizoString* text;
    FontRegistry* font_registry;
    const lv_font_t* loaded_font; /* null when no font was set by path */
};

namespace {

Label* label_of(lv_obj_t* obj) {
    return reinterpret_cast<Label*>(obj);
}

void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    Label* label = label_of(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->font_registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
    label->text = tizo_string_alloc();
    label->label = lv_label_create(obj);
    lv_label_set_text_static(label->label, tizo_string_get_cstr(label->text));
}

void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    Label* label = label_of(obj);
    /* The children (the inner label showing the text) are gone by now. */
    tizo_string_free(label->text);
    if(label->loaded_font) font_registry_unload_font(label->font_registry, label->loaded_font);
    // Closed last, as the unload above still goes through the registry.
    tizo_record_close(RECORD_FONT_REGISTRY);
}

/* The inner label follows the widget's content where the widget follows its content. */
void follow_size(Label* label) {
    lv_obj_t* obj = &label->base.obj;
    // A percentage of a parent that sizes to its content has nothing firm to measure against. For
    // a widget 120 wide and as high as its content, the inner label gets 100% width and content
    // height.
    int32_t w = lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : LV_PCT(100);
    int32_t h = lv_obj_get_style_height(obj, LV_PART_MAIN) == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : LV_PCT(100);
    // Written only when it differs, since each size write sets off another style refresh and
    // layout.
    if(lv_obj_get_style_width(label->label, LV_PART_MAIN) != w) lv_obj_set_width(label->label, w);
    if(lv_obj_get_style_height(label->label, LV_PART_MAIN) != h) lv_obj_set_height(label->label, h);
}

void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    lv_event_code_t code = lv_event_get_code(e);
    if(code == LV_EVENT_SIZE_CHANGED || code == LV_EVENT_STYLE_CHANGED) {
        lv_obj_t* obj = lv_event_get_current_target_obj(e);
        // Events of children can bubble up to here, but only the widget's own size and style
        // decide how the inner label is sized.
        if(obj == lv_event_get_target_obj(e)) follow_size(label_of(obj));
    }
}

// Needed after each edit of the string: the edit may move the buffer, and LVGL neither copies
// static text nor notices that it changed.
void show_text(Label* label) {
    lv_label_set_text_static(label->label, tizo_string_get_cstr(label->text));
}

} // namespace

extern "C" {

const lv_obj_class_t label_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, label_constructor,
    label_destructor, label_event, "widget-label", LV_SIZE_CONTENT, LV_SIZE_CONTENT, Label,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

Label* label_alloc(Widget* parent) {
    return create_as<Label>(&label_lvgl_class, parent);
}

void label_free(Label* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* label_get_base(Label* instance) {
    obj_of(instance);
    return &instance->base;
}

void label_set_text(Label* instance, const char* text) {
    obj_of(instance);
    tizo_check(text);
    tizo_string_set_str(instance->text, text);
    show_text(instance);
}

void label_set_text_fmt(Label* instance, const char* format, ...) {
    obj_of(instance);
    tizo_check(format);
    va_list args;
    va_start(args, format);
    tizo_string_vprintf(instance->text, format, args);
    va_end(args);
    show_text(instance);
}

void label_set_text_color(Label* instance, Color color) {
    obj_of(instance);
    // Set on the inner label itself, where it wins over a colour inherited from the widget. Alpha
    // becomes the text opacity, so 255 is solid and 0 is invisible.
    lv_obj_set_style_text_color(instance->label, lv_color_make(color.r, color.g, color.b), 0);
    lv_obj_set_style_text_opa(instance->label, color.a, 0);
}

void label_set_inline_text_color_formatting(Label* instance, bool enabled) {
    obj_of(instance);
    // Turns on LVGL's markup, in which "#FF0000 text#" draws the text in red.
    lv_label_set_recolor(instance->label, enabled);
}

void label_set_text_font_size(Label* instance, LabelFontSize size) {
    lv_obj_t* obj = obj_of(instance);
    const lv_font_t* font = nullptr;
    switch(size) {
    case LabelFontSizeSmall: font = lv_theme_get_font_small(obj); break;
    case LabelFontSizeNormal: font = lv_theme_get_font_normal(obj); break;
    case LabelFontSizeLarge: font = lv_theme_get_font_large(obj); break;
    default: tizo_crash();
    }
    // A font loaded by path stays in loaded_font here and is given back by the next label_set_font
    // or the destructor.
    lv_obj_set_style_text_font(instance->label, font, 0);
}

void label_set_font(Label* instance, const char* path) {
    obj_of(instance);
    tizo_check(path);
    const lv_font_t* old = instance->loaded_font;
    instance->loaded_font = font_registry_load_font(instance->font_registry, path);
    lv_obj_set_style_text_font(instance->label, instance->loaded_font, 0);
    /* Given back after the new one is set, so the label never points at a destroyed font. */
    if(old) font_registry_unload_font(instance->font_registry, old);
}

void label_set_line_spacing(Label* instance, int32_t spacing) {
    // LVGL inherits text styles, so a value on the widget reaches the inner label.
    lv_obj_set_style_text_line_space(obj_of(instance), spacing, 0);
}

void label_set_text_align(Label* instance, TextAlign align) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(align <= TextAlignRight);
    lv_obj_set_style_text_align(obj, (lv_text_align_t)align, 0);
}

void label_set_long_content_mode(Label* instance, LabelLongContentMode mode, uint32_t duration_ms) {
    obj_of(instance);
    tizo_check(mode <= LabelLongContentModeClip);
    // The duration goes first, so that an animation LVGL starts for the new mode already uses it.
    lv_obj_set_style_anim_duration(instance->label, duration_ms, 0);
    lv_label_set_long_mode(instance->label, (lv_label_long_mode_t)mode);
}

int32_t label_get_text_width(Label* instance) {
    lv_obj_t* obj = obj_of(instance);
    // The font is read from the inner label, where the setters put it, and the spacings from the
    // widget.
    const lv_font_t* font = lv_obj_get_style_text_font(instance->label, LV_PART_MAIN);
    int32_t letter_space = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
    int32_t line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
    lv_point_t size;
    // LV_COORD_MAX rules out wrapping, so only line breaks in the text start a new line and x is
    // the widest one: lines of 40 and 65 pixels give 65.
    lv_text_get_size(&size, tizo_string_get_cstr(instance->text), font, letter_space, line_space, LV_COORD_MAX,
        LV_TEXT_FLAG_NONE);
    return size.x;
}

uint32_t label_calculate_scroll_duration(Label* instance, uint32_t rate_px_per_minute) {
    lv_obj_t* obj = obj_of(instance);
    tizo_check(rate_px_per_minute != 0);
    const lv_font_t* font = lv_obj_get_style_text_font(instance->label, LV_PART_MAIN);
    int32_t letter_space = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
    const char* text = tizo_string_get_cstr(instance->text);
    int32_t width = lv_text_get_width(text, (uint32_t)strlen(text), font, letter_space);
    int32_t space = lv_font_get_glyph_width(font, ' ', 0);
    // Three space widths are added to the text. A width of 100, spaces of 5 and a rate of 3000
    // give 115 * 60000 / 3000 = 2300 ms. The product is taken in 64 bits because it outgrows 32
    // bits above 71582 pixels, and the division rounds down.
    return (uint32_t)(((uint64_t)(width + 3 * space) * 60000u) / rate_px_per_minute);
}

} // extern "C"
