/* StatusView: an icon (a picture or a looping animation) with a header (its lines scroll round
 * where they are wider than the theme makes it) and an additional text, laid out by the
 * display's theme through the classes below. All calls under gui_lock; a null
 * instance or argument is a crash. */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StatusView StatusView;

extern const lv_obj_class_t status_view_lvgl_class;
extern const lv_obj_class_t status_view_icon_lvgl_class;
extern const lv_obj_class_t status_view_header_lvgl_class;
extern const lv_obj_class_t status_view_additional_text_lvgl_class;

StatusView* status_view_alloc(Widget* parent);
void status_view_free(StatusView* view);

/* A path ending in ".anim" plays that animation's "default" section in a loop in place of the
 * picture; any other path shows the picture. */
void status_view_set_icon(StatusView* view, const char* path);
/* The texts are copied. */
void status_view_set_header(StatusView* view, const char* text);
void status_view_set_additional_text(StatusView* view, const char* text);

#ifdef __cplusplus
}
#endif
