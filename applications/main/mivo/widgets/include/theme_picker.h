/* Theme picker: a preview of a theme's background between a dark edge with "<" and ">" at each
 * side; Up and Down step through the themes of its model (wrapping), Ok, Back and Start report
 * the theme on show. Sized to its content. Opens the record "storage" while it lives. All calls
 * under gui_lock; a null instance is a crash. */
#pragma once

#include <widget.h>

#include <mivo_theme.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ThemePicker ThemePicker;

/* With the index of the theme on show; on the Gui thread with gui_lock held. */
typedef void (*ThemePickerCallback)(uint32_t index, void* context);

/* Class "widget-theme-picker". */
extern const lv_obj_class_t theme_picker_lvgl_class;

ThemePicker* theme_picker_alloc(Widget* parent);
void theme_picker_free(ThemePicker* instance);
Widget* theme_picker_get_base(ThemePicker* instance);

/* The themes to pick from (borrowed: it must outlive the picker or be replaced); shows the
 * first. Null shows nothing. */
void theme_picker_set_model(ThemePicker* instance, const ThemePickerModel* model);
/* Shows the theme at index; an index past the model's items is a crash. */
void theme_picker_set_current_item(ThemePicker* instance, uint32_t index);
/* A null callback with a context is a crash. */
void theme_picker_set_callback(ThemePicker* instance, ThemePickerCallback callback, void* context);

#ifdef __cplusplus
}
#endif
