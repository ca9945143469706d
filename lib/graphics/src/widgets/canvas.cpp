/*
 * A canvas is an image widget whose source is a draw buffer that the program can write to. Pixels
 * are written directly, or through a layer that points at the same buffer, and the widget is then
 * invalidated so the inherited image drawing shows the change. The buffer is borrowed, so it must
 * outlive its use by the canvas.
 */
#include "../draw/draw_i.h"

#define MY_CLASS (&lv_canvas_class)

namespace {

lv_canvas_t* C(lv_obj_t* obj)
{
    return reinterpret_cast<lv_canvas_t*>(obj);
}

// Stores one pixel in the buffer's own format, replacing the old one without blending. Coordinates
// are not checked here: callers must keep them inside the buffer.
void write_px(lv_draw_buf_t* buf, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa)
{
    lv_color_format_t cf = (lv_color_format_t)buf->header.cf;
    uint8_t* p = static_cast<uint8_t*>(lv_draw_buf_goto_xy(buf, (uint32_t)x, (uint32_t)y));
    switch(cf) {
        case LV_COLOR_FORMAT_RGB888:
            p[0] = color.blue;
            p[1] = color.green;
            p[2] = color.red;
            break;
        case LV_COLOR_FORMAT_XRGB8888:
        case LV_COLOR_FORMAT_ARGB8888:
            p[0] = color.blue;
            p[1] = color.green;
            p[2] = color.red;
            // XRGB8888 has no alpha, so its fourth byte is filled with 0xFF whatever opa says.
            p[3] = cf == LV_COLOR_FORMAT_ARGB8888 ? opa : 0xFF;
            break;
        case LV_COLOR_FORMAT_L8: p[0] = lv_color_luminance(color); break;
        case LV_COLOR_FORMAT_A8: p[0] = opa; break;
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8: {
            /* Indexed canvases take the palette index in the blue channel. */
            uint32_t bpp = lv_color_format_get_bpp(cf);
            uint8_t* row = static_cast<uint8_t*>(lv_draw_buf_goto_xy(buf, 0, (uint32_t)y));
            uint32_t bit = (uint32_t)x * bpp;
            // The first pixel sits in the highest bits of a byte. For I2 and x = 5, bit is 10, so
            // the pixel is in byte 1 with a shift of 8 - 2 - 2 = 4 and a mask of 0x30; the other
            // three pixels of that byte are kept.
            uint32_t shift = 8 - bpp - (bit % 8);
            uint8_t mask = (uint8_t)(((1u << bpp) - 1) << shift);
            row[bit / 8] = (uint8_t)((row[bit / 8] & ~mask) | ((color.blue << shift) & mask));
            break;
        }
        default: break;
    }
}

} // namespace

// Has no callbacks of its own: drawing, sizing and freeing the source come from the image class.
const lv_obj_class_t lv_canvas_class = {
    /* base_class */ &lv_image_class,
    /* constructor_cb */ nullptr,
    /* destructor_cb */ nullptr,
    /* event_cb */ nullptr,
    /* user_data */ nullptr,
    /* name */ "canvas",
    /* width_def */ LV_SIZE_CONTENT,
    /* height_def */ LV_SIZE_CONTENT,
    /* editable */ LV_OBJ_CLASS_EDITABLE_INHERIT,
    /* group_def */ LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    /* instance_size */ sizeof(lv_canvas_t),
    /* theme_inheritable */ LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

lv_obj_t* lv_canvas_create(lv_obj_t* parent)
{
    lv_obj_t* obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Wraps the caller's memory in the descriptor inside the widget. The memory must hold at least
// lv_image_buf_get_size bytes for this size and format.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf)
{
    LV_ASSERT(obj != nullptr && buf != nullptr && w > 0 && h > 0);
    lv_canvas_t* c = C(obj);
    lv_draw_buf_init(&c->static_buf, (uint32_t)w, (uint32_t)h, cf, 0, buf, lv_image_buf_get_size((uint32_t)w, (uint32_t)h, cf, 0));
    lv_canvas_set_draw_buf(obj, &c->static_buf);
}

// The image widget takes width and height from the buffer's header at this moment, so a buffer
// whose size changes later has to be set again.
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf)
{
    LV_ASSERT(obj != nullptr && draw_buf != nullptr);
    lv_canvas_t* c = C(obj);
    c->draw_buf = draw_buf;
    lv_image_set_src(obj, nullptr);
    lv_image_set_src(obj, draw_buf);
}

lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj)
{
    return C(obj)->draw_buf;
}

// Points outside the buffer are ignored. Each call invalidates the whole widget.
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa)
{
    lv_draw_buf_t* b = C(obj)->draw_buf;
    if(b == nullptr || x < 0 || y < 0 || x >= b->header.w || y >= b->header.h) return;
    write_px(b, x, y, color, opa);
    lv_obj_invalidate(obj);
}

// Without a buffer the result is fully transparent black.
lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y)
{
    lv_draw_buf_t* b = C(obj)->draw_buf;
    lv_color32_t none = {0, 0, 0, 0};
    if(b == nullptr) return none;
    return sw_image_px(b->header, b->data, b->data_size, x, y);
}

void lv_canvas_set_palette(lv_obj_t* obj, uint8_t index, lv_color32_t color)
{
    lv_draw_buf_t* b = C(obj)->draw_buf;
    if(b == nullptr) return;
    lv_draw_buf_set_palette(b, index, color);
    lv_obj_invalidate(obj);
}

void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa)
{
    lv_draw_buf_t* b = C(obj)->draw_buf;
    if(b == nullptr) return;
    // Writes the pixels directly and invalidates once at the end, where lv_canvas_set_px would do
    // so for each pixel.
    for(int32_t y = 0; y < b->header.h; y++)
        for(int32_t x = 0; x < b->header.w; x++) write_px(b, x, y, color, opa);
    lv_obj_invalidate(obj);
}

// Prepares a layer that draws straight into the canvas buffer, with (0, 0) at the canvas's top
// left corner. Drawing on it must end with lv_canvas_finish_layer. A canvas without a buffer fails
// the assertion.
void lv_canvas_init_layer(lv_obj_t* canvas, lv_layer_t* layer)
{
    LV_ASSERT(canvas != nullptr && layer != nullptr);
    lv_memzero(layer, sizeof(*layer));
    lv_draw_buf_t* b = C(canvas)->draw_buf;
    LV_ASSERT_NULL(b);
    layer->draw_buf = b;
    layer->color_format = (lv_color_format_t)b->header.cf;
    // Both ends of an area are included, so a buffer 100 pixels wide spans 0 to 99.
    lv_area_set(&layer->buf_area, 0, 0, b->header.w - 1, b->header.h - 1);
    layer->_clip_area = layer->buf_area;
}

void lv_canvas_finish_layer(lv_obj_t* canvas, lv_layer_t* layer)
{
    LV_ASSERT(canvas != nullptr && layer != nullptr);
    // The layer's drawing is dispatched before the canvas is invalidated, so that the redraw finds
    // the new pixels.
    lv_draw_layer_dispatch(layer);
    lv_obj_invalidate(canvas);
}

} // extern "C"
