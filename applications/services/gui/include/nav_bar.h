/* Navigation bar of the back display: a header (image and text) that gives way to breadcrumbs
 * of the locations pushed onto it ("> Settings > Wi-Fi", the last one in white). 100 % wide,
 * as high as its content. All calls under gui_lock; a null instance is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NavBar NavBar;

/* Class "widget-nav-bar". */
extern const lv_obj_class_t nav_bar_lvgl_class;

NavBar* nav_bar_alloc(Widget* parent);
void nav_bar_free(NavBar* instance);
Widget* nav_bar_get_base(NavBar* instance);

/* A null path hides the header image. */
void nav_bar_set_header_image(NavBar* instance, const char* path);
/* A null text shows an empty header. */
void nav_bar_set_header_text(NavBar* instance, const char* text);

/* The name (not null) is kept by pointer: it must outlive its place on the stack. */
void nav_bar_push_location(NavBar* instance, const char* name);
/* Drops the last location; on an empty stack nothing happens and a warning is logged. */
void nav_bar_pop_location(NavBar* instance);
void nav_bar_reset_location(NavBar* instance);

#ifdef __cplusplus
}
#endif
