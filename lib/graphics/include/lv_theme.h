/* Themes: a callback that gives every new object its styles. It is called per object, before
 * the object's constructors, and matches the object's class exactly (lv_obj_check_type); the
 * rules for a base class reach a derived class only when the class is theme-inheritable. */
#pragma once

#include "lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*lv_theme_apply_cb_t)(lv_theme_t* theme, lv_obj_t* obj);

struct lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    lv_theme_t* parent; /* applied before this theme */
    void* user_data;
    lv_display_t* disp;
    lv_color_t color_primary;
    lv_color_t color_secondary;
    const lv_font_t* font_small;
    const lv_font_t* font_normal;
    const lv_font_t* font_large;
    uint32_t flags;
};

/* The theme of the object's display (NULL when none is set). */
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
/* Removes all styles of obj and applies its display's theme again. */
void lv_theme_apply(lv_obj_t* obj);
void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb);
/* The theme's fonts, LV_FONT_DEFAULT without a theme. */
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj);

#ifdef __cplusplus
}
#endif
