/*
 * Holds the building blocks for the display themes: allocating a theme record, filling in common
 * styles and loading fonts. The style helpers set properties on styles the caller owns and has
 * initialised.
 */
#include "lvgl_themes_i.h"

#include <tizo.h>

namespace lvgl_themes {

// size may exceed sizeof(lv_theme_t) for a larger record, which must then begin with the
// lv_theme_t, as the result is used as one.
lv_theme_t* theme_record_alloc(size_t size, lv_display_t* display, lv_theme_apply_cb_t apply_cb) {
    tizo_check(display);
    lv_theme_t* theme = static_cast<lv_theme_t*>(tizo_malloc(size));
    theme->disp = display;
    lv_theme_set_apply_cb(theme, apply_cb);
    return theme;
}

void init_text_styles(lv_style_t* screen, lv_style_t* normal, lv_style_t* focused, lv_color_t normal_color,
    const lv_font_t* font) {
    lv_style_set_bg_opa(screen, LV_OPA_COVER);
    lv_style_set_bg_color(screen, lv_color_black());

    lv_style_set_text_opa(normal, LV_OPA_COVER);
    lv_style_set_text_color(normal, normal_color);
    lv_style_set_text_font(normal, font);

    // focused sets no font, so an object with both styles keeps the font of normal and changes
    // only its text colour.
    lv_style_set_text_opa(focused, LV_OPA_COVER);
    lv_style_set_text_color(focused, lv_color_white());
}

void init_scrollbar(lv_style_t* scrollbar, int32_t width) {
    lv_style_set_bg_opa(scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(scrollbar, lv_color_white());
    lv_style_set_width(scrollbar, width);
}

void init_flex(lv_style_t* s, lv_flex_flow_t flow, lv_flex_align_t main, lv_flex_align_t cross, lv_flex_align_t track) {
    lv_style_set_layout(s, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(s, flow);
    lv_style_set_flex_main_place(s, main);
    lv_style_set_flex_cross_place(s, cross);
    lv_style_set_flex_track_place(s, track);
}

// The style setter keeps the pointer and not a copy, so the font must outlive the styles that use
// it.
const lv_font_t* load_font(const LvThemeFonts* fonts, const char* path) {
    return fonts->load(fonts->context, path);
}

} // namespace lvgl_themes
