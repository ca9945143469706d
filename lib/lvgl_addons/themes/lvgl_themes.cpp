#include "lvgl_themes_i.h"

#include <tizo.h>

namespace lvgl_themes {

lv_theme_t* theme_record_alloc(size_t size, lv_display_t* display, lv_theme_apply_cb_t apply_cb) {
    tizo_check(display);
    lv_theme_t* theme = static_cast<lv_theme_t*>(tizo_malloc(size));
    theme->disp = display;
    lv_theme_set_apply_cb(theme, apply_cb);
    return theme;
}

const lv_font_t* load_font(const LvThemeFonts* fonts, const char* path) {
    return fonts->load(fonts->context, path);
}

} // namespace lvgl_themes
