/* QR codes: a canvas of size x size pixels showing the code of some data, each module an
 * integer number of pixels, centred on the light colour. */
#pragma once

#include "lv_canvas.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    lv_canvas_t canvas;
    lv_color_t dark_color;
    lv_color_t light_color;
} lv_qrcode_t;

extern const lv_obj_class_t lv_qrcode_class;

/* A QR code of LV_DPI_DEF pixels, black on white, showing nothing yet. */
lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
/* Resizes the canvas and clears it to the light colour. */
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
/* Encodes data (error correction level low, smallest version). LV_RESULT_INVALID when the data
 * cannot be encoded or the code has more modules than the size has pixels. */
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);

#ifdef __cplusplus
}
#endif
