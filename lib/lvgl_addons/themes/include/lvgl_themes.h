/* The two display themes: every object created on a display gets its fonts, colours, paddings
 * and layout from its display's theme, matched by the object's exact class (a derived class
 * gets its base class's rules only when the class is theme-inheritable). The front theme suits
 * the 72 x 16 colour LED matrix, the back theme the 160 x 80 grey OLED. Screens (objects
 * without a parent) get the theme's black screen style and its scrollbar on both. */
#pragma once

#include <lvgl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where a theme's fonts come from (the GUI's are the font registry's): load gives the font of a
 * path, which the theme keeps for as long as it lives. */
typedef struct {
    const lv_font_t* (*load)(void* context, const char* path);
    void* context;
} LvThemeFonts;

/* Build a theme for the display and return it (the caller sets it on the display). The fonts are
 * loaded through fonts as the theme is built and kept for as long as the theme lives, which is
 * for ever. Call under the library lock. */
lv_theme_t* lv_theme_back_alloc(lv_display_t* display, const LvThemeFonts* fonts);
lv_theme_t* lv_theme_front_alloc(lv_display_t* display, const LvThemeFonts* fonts);

#ifdef __cplusplus
}
#endif
