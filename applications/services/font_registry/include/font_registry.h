/* The font registry (record "font_registry"): loads each font file once, hands the same font
 * object to every user and counts the users; the font is destroyed when the last one gives it
 * back. The built-in 5-pixel font serves its own path and stands in for any font that fails to
 * load, so a caller always gets a usable font. No thread: calls run on the caller's thread under
 * the registry's mutex (a load reads the file with the mutex held). Callers building widgets hold
 * gui_lock as well. A null argument is a crash. */
#pragma once

#include <lv_font.h>
#include <lvgl_themes.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FONT_REGISTRY "font_registry"
/* The path of the built-in font; never read from a file. */
#define FONT_REGISTRY_BUILTIN_PATH "/ext/shared/fonts/mivo_regular_5.font"

typedef struct FontRegistry FontRegistry;

/* Start-up hook: creates the registry and the record "font_registry". */
void font_registry_startup(void);

/* The font of that path: the built-in font for its own path (no file access, no lock), the
 * already loaded object (one more reference), or the file loaded through the graphics library's
 * file system (one reference). A file that cannot be loaded gives the built-in font and a
 * warning. Never null. */
const lv_font_t* font_registry_load_font(FontRegistry* instance, const char* font_path);
/* Gives back one reference of a font the registry handed out; the last one destroys the font.
 * The built-in font is ignored. A font the registry does not hold is a crash. */
void font_registry_unload_font(FontRegistry* instance, const lv_font_t* font);
/* The registry as the font source of a display theme (font_registry_load_font). */
LvThemeFonts font_registry_theme_fonts(FontRegistry* instance);

#ifdef __cplusplus
}
#endif
