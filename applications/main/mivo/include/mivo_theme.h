/* Mivo themes: which background the timer indicator draws. A theme is a folder under
 * MIVO_THEMES_PATH holding "theme.json", whose text key "bg_path" is the full path of the
 * background file; the theme "mivo" is built in and needs no folder. Reading a theme blocks on
 * storage (opens the record "storage"). No lock: one thread per theme object. A null theme is a
 * crash. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_THEMES_PATH "/ext/apps_assets/mivo/themes"
#define MIVO_THEME_DEFAULT_NAME "mivo"
#define MIVO_THEME_DEFAULT_BG_PATH "/ext/apps_assets/mivo/animations/indicator_mivo_72x16.anim"

typedef enum {
    MivoThemeFileTypeImage = 0,
    MivoThemeFileTypeAnim = 1,
    MivoThemeFileTypeLottieAnim = 2,
    MivoThemeFileTypeMax = 3,
} MivoThemeFileType;

typedef struct MivoTheme MivoTheme;

/* Texts borrowed from the theme: valid until it changes or is freed. */
typedef struct {
    const char* name;
    const char* bg_path;
    MivoThemeFileType bg_type;
} MivoThemeInfo;

/* An empty theme: no name, no path, type Image. */
MivoTheme* mivo_theme_alloc(void);
MivoTheme* mivo_theme_alloc_default(void);
MivoTheme* mivo_theme_alloc_set(const MivoTheme* source);
void mivo_theme_free(MivoTheme* theme);

void mivo_theme_set(MivoTheme* theme, const MivoTheme* source);
void mivo_theme_set_default(MivoTheme* theme);
/* Loads the theme of that name. False, leaving the theme as it was, when the name is not a plain
 * folder name (empty, "." or "..", or holding a separator), or the folder, its "theme.json", a
 * text "bg_path", a known extension or the background file is missing (logged at Debug). */
bool mivo_theme_read(MivoTheme* theme, const char* name);

void mivo_theme_get_info(const MivoTheme* theme, MivoThemeInfo* info);
const char* mivo_theme_get_name(const MivoTheme* theme);
bool mivo_theme_is_default(const MivoTheme* theme);
bool mivo_theme_is_equal(const MivoTheme* a, const MivoTheme* b);

/* The background kind of a path by its extension: ".image" and ".png" are images, ".anim" an
 * animation; false for anything else. */
bool mivo_theme_parse_file_type(const char* path, MivoThemeFileType* type);

/* The theme picker's ordered list. The themes are borrowed: they must outlive the model. */
typedef struct ThemePickerModel ThemePickerModel;

#define THEME_PICKER_MODEL_NO_ITEM 0xFFFFFFFFU

ThemePickerModel* theme_picker_model_alloc(void);
void theme_picker_model_free(ThemePickerModel* model);
void theme_picker_model_add_item(ThemePickerModel* model, const MivoTheme* theme);
/* An index at or past the count is a crash. */
const MivoTheme* theme_picker_model_get_item(const ThemePickerModel* model, uint32_t index);
uint32_t theme_picker_model_get_item_count(const ThemePickerModel* model);
/* The first item whose name equals the theme's, or THEME_PICKER_MODEL_NO_ITEM. */
uint32_t theme_picker_model_get_item_index(const ThemePickerModel* model, const MivoTheme* theme);

#ifdef __cplusplus
}
#endif
