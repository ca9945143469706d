/* Private parts of the renderer: queued draw tasks, layers and the software primitives. */
#pragma once

#include "../lv_global_i.h"

enum class DrawTaskKind {
    Fill,
    Border,
    Image,
    Label,
    Layer,
    MaskRect,
};

struct lv_draw_task_t {
    lv_draw_task_t* next;
    DrawTaskKind kind;
    lv_area_t area;
    lv_area_t clip;
    lv_draw_rect_dsc_t rect;
    lv_draw_image_dsc_t image;
    lv_draw_label_dsc_t label;
    char* text;
    lv_layer_t* child;
    int32_t radius;
};

/* A layer of its own format over area (absolute); drawn into its parent by lv_draw_layer. */
lv_layer_t* lv_draw_layer_create(lv_layer_t* parent, lv_color_format_t cf, const lv_area_t* area);
/* Queues the child layer dsc->src onto layer with dsc's opacity and blend mode. */
void lv_draw_layer(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);
/* Queues a rounded-rectangle mask: everything of the layer outside area (with radius) goes. */
void lv_draw_mask_rect(lv_layer_t* layer, const lv_area_t* area, int32_t radius);
/* Renders and frees the tasks queued on layer, on the render thread when there is one. */
void lv_draw_layer_dispatch(lv_layer_t* layer);

/* Where software primitives write: a buffer whose first pixel is at buf_area.x1, y1. */
struct SwTarget {
    uint8_t* data;
    uint32_t stride;
    lv_color_format_t cf;
    lv_area_t buf_area;
};

SwTarget sw_target_of(lv_layer_t* layer);
void sw_fill(SwTarget& t, const lv_draw_task_t& task);
void sw_border(SwTarget& t, const lv_draw_task_t& task);
void sw_image(SwTarget& t, const lv_draw_task_t& task);
void sw_label(SwTarget& t, const lv_draw_task_t& task);
void sw_layer(SwTarget& t, const lv_draw_task_t& task);
void sw_mask_rect(SwTarget& t, const lv_draw_task_t& task);

/* A bpp-bit coverage or alpha value (1 to 8 bits) on the 0..255 scale. */
inline uint8_t sw_scale_bits(uint32_t v, uint32_t bpp)
{
    switch(bpp) {
        case 1: return v ? 255 : 0;
        case 2: return (uint8_t)(v * 85);
        case 3: return (uint8_t)(v * 255 / 7);
        case 4: return (uint8_t)(v * 17);
        default: return (uint8_t)v;
    }
}

/* Reads pixel (x, y) of an image as straight-alpha ARGB; palette for indexed formats. */
lv_color32_t sw_image_px(const lv_image_header_t& h, const uint8_t* data, uint32_t data_size, int32_t x, int32_t y);

/* Text layout shared by measuring and drawing. */
struct TextLine {
    uint32_t start; /* byte offsets into the text */
    uint32_t end;
    int32_t width;
};
void lv_text_layout(const char* text, const lv_font_t* font, int32_t letter_space, int32_t max_width,
                    lv_text_flag_t flag, LvVector<TextLine>& lines);
/* Recolour command at text[i]: returns true and advances i past it; *color gets the colour of
 * an opening command, *closing is set for a closing '#'. "##" is not a command. */
bool lv_text_parse_cmd(const char* text, uint32_t* i, uint32_t end, lv_color_t* color, bool* closing);
