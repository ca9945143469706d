/* Display mirror: the front display's live frame shown doubled (144 x 32, each pixel 2 x 2,
 * centred) on another display, redrawn at every second refresh of the front display. Opens the
 * record "gui" for as long as it lives. 100 % x 100 % by default. All calls under gui_lock; a
 * null instance is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DisplayMirror DisplayMirror;

/* Class "widget-display-mirror". */
extern const lv_obj_class_t display_mirror_lvgl_class;

DisplayMirror* display_mirror_alloc(Widget* parent);
void display_mirror_free(DisplayMirror* instance);
Widget* display_mirror_get_base(DisplayMirror* instance);

#ifdef __cplusplus
}
#endif
