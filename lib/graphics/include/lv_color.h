/* Colours, opacity and the pixel formats of images and draw buffers. */
#pragma once

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t lv_opa_t;
#define LV_OPA_TRANSP 0
#define LV_OPA_0 0
#define LV_OPA_10 25
#define LV_OPA_20 51
#define LV_OPA_30 76
#define LV_OPA_40 102
#define LV_OPA_50 127
#define LV_OPA_60 153
#define LV_OPA_70 178
#define LV_OPA_80 204
#define LV_OPA_90 229
#define LV_OPA_100 255
#define LV_OPA_COVER 255
/* Below MIN a draw is skipped; above MAX it is treated as opaque. */
#define LV_OPA_MIN 2
#define LV_OPA_MAX 253

/* The byte order of RGB888 pixels in memory: blue, green, red. */
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} lv_color_t;

typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
} lv_color32_t;

typedef enum {
    LV_COLOR_FORMAT_UNKNOWN = 0,
    LV_COLOR_FORMAT_RAW = 0x01,
    LV_COLOR_FORMAT_RAW_ALPHA = 0x02,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_I1 = 0x07,
    LV_COLOR_FORMAT_I2 = 0x08,
    LV_COLOR_FORMAT_I4 = 0x09,
    LV_COLOR_FORMAT_I8 = 0x0A,
    LV_COLOR_FORMAT_A1 = 0x0B,
    LV_COLOR_FORMAT_A2 = 0x0C,
    LV_COLOR_FORMAT_A4 = 0x0D,
    LV_COLOR_FORMAT_A8 = 0x0E,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
    LV_COLOR_FORMAT_XRGB8888 = 0x11,
    LV_COLOR_FORMAT_RGB565 = 0x12,
    LV_COLOR_FORMAT_ARGB8565 = 0x13,
    LV_COLOR_FORMAT_RGB565A8 = 0x14,
} lv_color_format_t;

/* 0xRRGGBB */
lv_color_t lv_color_hex(uint32_t c);
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
lv_color_t lv_color_white(void);
lv_color_t lv_color_black(void);
/* mix/255 of c1 plus (255 - mix)/255 of c2, rounded. */
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);
/* Mixed towards black by lvl: 255 is black. */
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl);
lv_color32_t lv_color_to_32(lv_color_t color, lv_opa_t opa);
uint32_t lv_color_to_u32(lv_color_t color);
/* The grey level an L8 target shows for this colour. */
uint8_t lv_color_luminance(lv_color_t c);

/* Bits per pixel of the format (the alpha plane of RGB565A8 is not counted). */
uint8_t lv_color_format_get_bpp(lv_color_format_t cf);
/* Entries of the palette that precedes the pixels of an indexed format, 0 otherwise. */
uint32_t lv_color_format_get_palette_size(lv_color_format_t cf);

#ifdef __cplusplus
}
#endif
