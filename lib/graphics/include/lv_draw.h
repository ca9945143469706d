/* Drawing: draw buffers, layers, and the rectangle, label and image draws queued on a layer.
 * Queued draws are rendered by the software renderer on the render thread when the layer is
 * finished (a display refresh, or lv_canvas_finish_layer). */
#pragma once

#include "lv_area.h"
#include "lv_color.h"
#include "lv_style.h"
#include "lv_text.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_IMAGE_HEADER_MAGIC 0x19

typedef enum {
    LV_IMAGE_FLAGS_PREMULTIPLIED = 0x0001, /* colour channels already multiplied by alpha */
    LV_IMAGE_FLAGS_MODIFIABLE = 0x0002,
    LV_IMAGE_FLAGS_COMPRESSED = 0x0008,
    LV_IMAGE_FLAGS_ALLOCATED = 0x0010, /* the library owns the pixel memory */
    LV_IMAGE_FLAGS_USER1 = 0x0100,
} lv_image_flags_t;

/* The 12-byte image header, laid out as stored in image files (little-endian). */
typedef struct {
    uint8_t magic;
    uint8_t cf; /* lv_color_format_t */
    uint16_t flags;
    uint16_t w;
    uint16_t h;
    uint16_t stride; /* bytes per row; 0: the format's minimum */
    uint16_t reserved_2;
} lv_image_header_t;

/* An image in memory. Indexed formats start with their palette (4 bytes per entry: blue,
 * green, red, alpha); RGB565A8 has its alpha plane after the colour rows. */
typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
    const void* reserved;
} lv_image_dsc_t;

/* A draw buffer; its first fields match lv_image_dsc_t, so it can be used as an image source. */
struct lv_draw_buf_t {
    lv_image_header_t header;
    uint32_t data_size;
    uint8_t* data;
    void* unaligned_data;
};

/* Minimum bytes per row of w pixels. */
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf);
/* Allocates a buffer (pixels cleared); stride 0 takes the minimum. */
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
/* The same for a buffer sized by outside content: NULL when the heap cannot spare it now
 * (lv_malloc_guarded). */
lv_draw_buf_t* lv_draw_buf_create_guarded(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf);
/* Describes caller memory (not freed by the library); fails when data_size is too small. */
lv_result_t lv_draw_buf_init(lv_draw_buf_t* draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf,
                             uint32_t stride, void* data, uint32_t data_size);
/* Clears the area (NULL: all) to transparent or black. */
void lv_draw_buf_clear(lv_draw_buf_t* draw_buf, const lv_area_t* a);
void lv_draw_buf_set_flag(lv_draw_buf_t* draw_buf, lv_image_flags_t flag);
bool lv_draw_buf_has_flag(const lv_draw_buf_t* draw_buf, lv_image_flags_t flag);
/* Address of the pixel (x, y); for indexed formats the palette is skipped. */
void* lv_draw_buf_goto_xy(const lv_draw_buf_t* buf, uint32_t x, uint32_t y);
lv_result_t lv_draw_buf_set_palette(lv_draw_buf_t* draw_buf, uint8_t index, lv_color32_t color);
/* Total size of an image of this format and stride, palette and alpha plane included. */
uint32_t lv_image_buf_get_size(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);

struct lv_layer_t {
    lv_draw_buf_t* draw_buf;
    lv_area_t buf_area;          /* coordinates of the buffer's first pixel and extent */
    lv_color_format_t color_format;
    lv_area_t _clip_area;        /* draws queued now are clipped to this */
    lv_draw_task_t* draw_task_head;
    lv_layer_t* parent;
    lv_layer_t* next;
    void* user_data;
};

typedef struct {
    lv_obj_t* obj;
    lv_part_t part;
    lv_layer_t* layer;
    void* user_data;
} lv_draw_dsc_base_t;

typedef struct {
    lv_draw_dsc_base_t base;
    int32_t radius;
    lv_opa_t bg_opa;
    lv_color_t bg_color;
    lv_grad_dsc_t bg_grad; /* used when its dir is not NONE */
    lv_color_t border_color;
    int32_t border_width;
    lv_opa_t border_opa;
    lv_border_side_t border_side;
    bool border_post;
} lv_draw_rect_dsc_t;

typedef struct {
    lv_draw_dsc_base_t base;
    const char* text; /* copied when the draw is queued */
    const lv_font_t* font;
    lv_color_t color;
    lv_opa_t opa;
    int32_t line_space;
    int32_t letter_space;
    int32_t ofs_x;
    int32_t ofs_y;
    lv_text_align_t align;
    lv_text_flag_t flag;
    lv_blend_mode_t blend_mode;
} lv_draw_label_dsc_t;

typedef struct {
    lv_draw_dsc_base_t base;
    const void* src; /* a file path or an lv_image_dsc_t (or lv_draw_buf_t) */
    int32_t scale_x; /* 256: 1:1 */
    int32_t scale_y;
    lv_color_t recolor; /* also the colour of alpha-only images */
    lv_opa_t recolor_opa;
    lv_opa_t opa;
    lv_blend_mode_t blend_mode;
    bool antialias; /* scaled images are sampled without filtering either way */
} lv_draw_image_dsc_t;

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc);

/* Queues a background (colour or gradient, rounded by radius) and a border over coords. */
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);
/* Queues text laid out in coords (broken at its width unless LV_TEXT_FLAG_EXPAND). */
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);
/* Queues the image scaled by scale_x/256 and scale_y/256 with its top-left pixel at
 * coords->x1, coords->y1, clipped to coords. */
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);

#ifdef __cplusplus
}
#endif
