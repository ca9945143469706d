/* Canvas: an image whose pixels live in a caller's buffer, drawn into directly or through a
 * layer. */
#pragma once

#include "lv_draw.h"
#include "lv_image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a canvas buffer of w x h pixels at bpp bits, rows aligned to stride_align bytes.
 * Indexed formats need their palette (4 bytes per entry) in front of this. */
#define LV_CANVAS_BUF_SIZE(w, h, bpp, stride_align) \
    ((((((w) * (bpp) + 7) / 8) + (stride_align) - 1) / (stride_align) * (stride_align)) * (h))

typedef struct {
    lv_image_t img;
    lv_draw_buf_t* draw_buf;
    lv_draw_buf_t static_buf;
} lv_canvas_t;

extern const lv_obj_class_t lv_canvas_class;

lv_obj_t* lv_canvas_create(lv_obj_t* parent);
/* buf must hold lv_image_buf_get_size(w, h, cf, 0) bytes; it is not freed by the canvas. */
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf);
lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj);
/* Writes one pixel (opa is stored in formats with alpha) and invalidates the canvas. */
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y);
void lv_canvas_set_palette(lv_obj_t* obj, uint8_t index, lv_color32_t color);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
/* A layer over the canvas buffer in canvas coordinates (0, 0 is its first pixel). */
void lv_canvas_init_layer(lv_obj_t* canvas, lv_layer_t* layer);
/* Renders what was queued on the layer into the buffer and invalidates the canvas. */
void lv_canvas_finish_layer(lv_obj_t* canvas, lv_layer_t* layer);

#ifdef __cplusplus
}
#endif
