/* The parts the settings applications' own views are built of, the same on every view: a plain
 * container, a flex layout, a text label, the back display's white card. C++ only; the callers
 * hold gui_lock (GUI or application thread, as the view being built). */
#pragma once

#ifdef __cplusplus

#include <image.h>
#include <label.h>
#include <widget.h>

/* No scrolling, padding, border, fill or scroll bar: obj as its children alone draw it; obj. */
lv_obj_t* settings_view_plain(lv_obj_t* obj);
/* A plain container of the size given, for children placed by alignment or a flex layout. */
Widget* settings_view_box(Widget* parent, int32_t width, int32_t height);
/* Lays obj's children out in flow, gap apart, main along it; cross places both the children and
 * the tracks. */
void settings_view_flex(lv_obj_t* obj, lv_flex_flow_t flow, lv_flex_align_t main, lv_flex_align_t cross, int32_t gap);
/* A label of content in color (0xRRGGBB). */
Label* settings_view_text(Widget* parent, const char* content, uint32_t color, LabelFontSize size = LabelFontSizeNormal);
/* The back display's white card: white fill inside a white 1 px border, corners of radius. */
void settings_view_white_card(lv_obj_t* obj, int32_t radius, int32_t padding);
/* Draws image's picture black, so that a white picture shows on the white card. */
void settings_view_black_picture(Image* image);

#endif
