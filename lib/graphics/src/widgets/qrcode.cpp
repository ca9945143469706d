/*
 * Draws a QR code into a canvas whose buffer holds one bit per pixel, with palette entry 0 light
 * and entry 1 dark. Creation sets the colours and then allocates a square buffer; lv_qrcode_update
 * encodes the data and scales the modules into it. A new size replaces the buffer, so the data
 * must be encoded again, while a new dark colour changes just the palette.
 */
#include "../draw/draw_i.h"

#include <qrencode.h>

#define MY_CLASS (&lv_qrcode_class)

namespace {

lv_qrcode_t* Q(lv_obj_t* obj)
{
    return reinterpret_cast<lv_qrcode_t*>(obj);
}

// The leftmost pixel is the highest bit of its byte: x = 10 sets 0x80 >> 2 = 0x20 in byte 1. Bits
// are only ever set here, so the buffer must be cleared before a new code is drawn.
void set_dark(lv_draw_buf_t* buf, int32_t x, int32_t y)
{
    uint8_t* row = static_cast<uint8_t*>(lv_draw_buf_goto_xy(buf, 0, (uint32_t)y));
    row[x / 8] |= (uint8_t)(0x80 >> (x % 8));
}

void qrcode_constructor(const lv_obj_class_t*, lv_obj_t* obj)
{
    lv_qrcode_t* q = Q(obj);
    // The colours come first because lv_qrcode_set_size copies them into the new buffer's palette.
    q->dark_color = lv_color_black();
    q->light_color = lv_color_white();
    lv_qrcode_set_size(obj, LV_DPI_DEF);
}

void qrcode_destructor(const lv_obj_class_t*, lv_obj_t* obj)
{
    lv_canvas_t* c = &Q(obj)->canvas;
    // The image lets go of the buffer before it is destroyed, so it is not left with a dangling
    // source.
    lv_image_set_src(obj, nullptr);
    lv_draw_buf_destroy(c->draw_buf);
    c->draw_buf = nullptr;
}

} // namespace

const lv_obj_class_t lv_qrcode_class = {
    /* base_class */ &lv_canvas_class,
    /* constructor_cb */ qrcode_constructor,
    /* destructor_cb */ qrcode_destructor,
    /* event_cb */ nullptr,
    /* user_data */ nullptr,
    /* name */ "qrcode",
    /* width_def */ LV_SIZE_CONTENT,
    /* height_def */ LV_SIZE_CONTENT,
    /* editable */ LV_OBJ_CLASS_EDITABLE_INHERIT,
    /* group_def */ LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    /* instance_size */ sizeof(lv_qrcode_t),
    /* theme_inheritable */ LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

lv_obj_t* lv_qrcode_create(lv_obj_t* parent)
{
    lv_obj_t* obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_qrcode_set_size(lv_obj_t* obj, int32_t size)
{
    LV_ASSERT(obj != nullptr && size > 0);
    lv_qrcode_t* q = Q(obj);
    lv_draw_buf_t* old = q->canvas.draw_buf;
    lv_draw_buf_t* buf = lv_draw_buf_create((uint32_t)size, (uint32_t)size, LV_COLOR_FORMAT_I1, 0);
    lv_draw_buf_set_palette(buf, 0, lv_color_to_32(q->light_color, LV_OPA_COVER));
    lv_draw_buf_set_palette(buf, 1, lv_color_to_32(q->dark_color, LV_OPA_COVER));
    // The canvas switches to the new buffer before the old one is destroyed, so it does not point
    // at freed memory in between.
    lv_canvas_set_draw_buf(obj, buf);
    lv_draw_buf_destroy(old);
}

void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color)
{
    lv_qrcode_t* q = Q(obj);
    q->dark_color = color;
    if(q->canvas.draw_buf) lv_draw_buf_set_palette(q->canvas.draw_buf, 1, lv_color_to_32(color, LV_OPA_COVER));
    lv_obj_invalidate(obj);
}

lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len)
{
    LV_ASSERT(obj != nullptr && data != nullptr);
    lv_draw_buf_t* buf = Q(obj)->canvas.draw_buf;
    if(data_len == 0 || buf == nullptr) return LV_RESULT_INVALID;
    // Version 0 lets the library pick the smallest symbol that holds the data, and level L leaves
    // the most room for data. A failure here or in the scale check leaves the previous picture
    // untouched, because the buffer is cleared later.
    QRcode* qr = QRcode_encodeData((int)data_len, static_cast<const unsigned char*>(data), 0, QR_ECLEVEL_L);
    if(qr == nullptr) {
        LV_LOG_WARN("lv_qrcode_update: the data cannot be encoded");
        return LV_RESULT_INVALID;
    }
    int32_t modules = qr->width;
    int32_t size = buf->header.w;
    int32_t scale = size / modules;
    if(scale == 0) {
        LV_LOG_WARN("lv_qrcode_update: %d modules do not fit in %d pixels", (int)modules, (int)size);
        QRcode_free(qr);
        return LV_RESULT_INVALID;
    }
    // Modules are whole pixels wide and the remainder is split around them: 130 pixels and 29
    // modules give scale 4, 116 pixels used and an offset of 7.
    int32_t ofs = (size - modules * scale) / 2;
    lv_draw_buf_clear(buf, nullptr);
    for(int32_t my = 0; my < modules; my++) {
        for(int32_t mx = 0; mx < modules; mx++) {
            // Bit 0 of a module's byte says whether it is dark; the other bits carry details of
            // the symbol's structure. Light modules need no drawing after the clear.
            if(!(qr->data[my * modules + mx] & 1)) continue;
            for(int32_t y = 0; y < scale; y++)
                for(int32_t x = 0; x < scale; x++) set_dark(buf, ofs + mx * scale + x, ofs + my * scale + y);
        }
    }
    QRcode_free(qr);
    lv_obj_invalidate(obj);
    return LV_RESULT_OK;
}

} // extern "C"
