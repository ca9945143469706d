/* Dialog: a text (with an optional second line) and two options in a focus group without
 * wrap-around. Up focuses the next option, Down the previous one, Ok or Start call the
 * callback with the focused option's index (Short events only). The display theme decides the
 * flow: a row of text and options on the front, a column on the back. 100 % x 100 % by default.
 * All calls under gui_lock; a null instance or text is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dialog Dialog;
typedef struct DialogOption DialogOption;

/* Runs on the Gui thread with gui_lock held. */
typedef void (*DialogCallback)(uint8_t option_index, void* context);

/* Class "widget-dialog"; texts "dialog-text" and "dialog-text-sub" (labels), options
 * "dialog-option" with a cursor "dialog-cursor" (label). */
extern const lv_obj_class_t dialog_lvgl_class;
extern const lv_obj_class_t dialog_text_lvgl_class;
extern const lv_obj_class_t dialog_text_sub_lvgl_class;
extern const lv_obj_class_t dialog_option_lvgl_class;
extern const lv_obj_class_t dialog_cursor_lvgl_class;

Dialog* dialog_alloc(Widget* parent);
void dialog_free(Dialog* instance);
Widget* dialog_get_base(Dialog* instance);

void dialog_set_text(Dialog* instance, const char* text);
/* One line, shortened with dots; null hides it. */
void dialog_set_text_sub(Dialog* instance, const char* text);
void dialog_set_options(Dialog* instance, const char* option_0, const char* option_1);
/* The text colour of each option while it is focused. */
void dialog_set_option_colors(Dialog* instance, Color color_0, Color color_1);
/* Focuses option 0 or 1 (another index is a crash). */
void dialog_select_option(Dialog* instance, uint8_t index);
void dialog_set_callback(Dialog* instance, DialogCallback callback, void* context);

#ifdef __cplusplus
}
#endif
