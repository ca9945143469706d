/* Canvas: a picture of its own (RGB888, width x height) drawn into pixel by pixel, by lines, or
 * by rectangles queued between canvas_draw_begin and canvas_draw_end. Pixels and lines are
 * written at once and show after the next invalidation (canvas_draw_end does one); rectangles
 * are rendered at the outermost canvas_draw_end. Sized to its content. All calls under
 * gui_lock; a null instance is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Canvas Canvas;

/* Class "widget-canvas". */
extern const lv_obj_class_t canvas_lvgl_class;

/* width and height above 0. Fill and line colour white, line width 1, opacities 255. */
Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height);
void canvas_free(Canvas* instance);
Widget* canvas_get_base(Canvas* instance);

/* The colours' alpha bytes are not used: opacities are their own. */
void canvas_set_fill_color(Canvas* instance, Color color);
void canvas_set_line_color(Canvas* instance, Color color);
void canvas_set_line_width(Canvas* instance, int32_t width);

/* Nest: the outermost pair opens a drawing layer and renders what was queued on it (or just
 * invalidates the canvas when nothing was). An end without a begin is a crash. */
void canvas_draw_begin(Canvas* instance);
void canvas_draw_end(Canvas* instance);
/* The whole picture to black, wherever the canvas sits on its display. */
void canvas_clear(Canvas* instance);
/* The whole picture in the fill colour at the fill opacity. */
void canvas_fill(Canvas* instance);
/* Writes the pixel's colour as it is (no opacity, no invalidation); outside the picture
 * nothing happens. */
void canvas_draw_pixel(Canvas* instance, int32_t x, int32_t y, Color color);
/* Both end points included, one pixel wide in the line colour. */
void canvas_draw_line(Canvas* instance, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
/* Between begin and end only (a crash otherwise): a border in the line colour, width and
 * opacity around x .. x + width - 1, y .. y + height - 1, filled with the fill colour at the
 * fill opacity when fill is set. */
void canvas_draw_rect(Canvas* instance, int32_t x, int32_t y, int32_t width, int32_t height, bool fill);

#ifdef __cplusplus
}
#endif
