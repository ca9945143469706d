/*
 * Computes the size of pixel buffers and creates, addresses, clears and frees them. A buffer is
 * one block: the palette if the format has one, then the rows, then the alpha plane for RGB565A8.
 * Passing a stride of 0 picks the smallest one that fits the width. lv_draw_buf_init only
 * describes memory the caller supplies, while the create functions allocate it and set the flag
 * that makes destroy free it.
 */
#include "draw_i.h"

namespace {

// With RGB565A8, a stride of 20 and 4 rows, the colour takes 80 bytes and the alpha plane 10 * 4 =
// 40, so 120 in total.
uint32_t plane_bytes(uint32_t h, lv_color_format_t cf, uint32_t stride)
{
    uint32_t size = stride * h;
    /* RGB565A8: an 8-bit alpha plane with half the stride follows the colour rows. */
    if(cf == LV_COLOR_FORMAT_RGB565A8) size += stride / 2 * h;
    // A palette entry takes 4 bytes.
    return size + lv_color_format_get_palette_size(cf) * 4;
}

} // namespace

extern "C" {

uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf)
{
    // Rounds up to whole bytes: 10 pixels of 1 bit need (10 + 7) / 8 = 2 bytes.
    return (w * lv_color_format_get_bpp(cf) + 7) / 8;
}

uint32_t lv_image_buf_get_size(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride)
{
    if(stride == 0) stride = lv_draw_buf_width_to_stride(w, cf);
    return plane_bytes(h, cf, stride);
}

lv_result_t lv_draw_buf_init(lv_draw_buf_t* draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride,
                             void* data, uint32_t data_size)
{
    LV_ASSERT_NULL(draw_buf);
    if(stride == 0) stride = lv_draw_buf_width_to_stride(w, cf);
    // Rejected before anything is written, so draw_buf keeps its old content on failure.
    if(data_size < plane_bytes(h, cf, stride)) return LV_RESULT_INVALID;
    lv_memzero(draw_buf, sizeof(*draw_buf));
    draw_buf->header.magic = LV_IMAGE_HEADER_MAGIC;
    draw_buf->header.cf = cf;
    draw_buf->header.w = (uint16_t)w;
    draw_buf->header.h = (uint16_t)h;
    draw_buf->header.stride = (uint16_t)stride;
    draw_buf->data = static_cast<uint8_t*>(data);
    draw_buf->data_size = data_size;
    return LV_RESULT_OK;
}

lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride)
{
    if(stride == 0) stride = lv_draw_buf_width_to_stride(w, cf);
    uint32_t size = plane_bytes(h, cf, stride);
    lv_draw_buf_t* buf = static_cast<lv_draw_buf_t*>(lv_malloc_zeroed(sizeof(lv_draw_buf_t)));
    void* data = lv_malloc_zeroed(size);
    lv_draw_buf_init(buf, w, h, cf, stride, data, size);
    // Set after init, which zeroes the whole descriptor; the same goes for the flags.
    buf->unaligned_data = data;
    buf->header.flags |= LV_IMAGE_FLAGS_ALLOCATED | LV_IMAGE_FLAGS_MODIFIABLE;
    return buf;
}

lv_draw_buf_t* lv_draw_buf_create_guarded(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride)
{
    if(stride == 0) stride = lv_draw_buf_width_to_stride(w, cf);
    uint32_t size = plane_bytes(h, cf, stride);
    // The pixels are allocated first, so a failure can return null with nothing to clean up.
    void* data = lv_malloc_guarded(size);
    if(data == nullptr) return nullptr;
    lv_draw_buf_t* buf = static_cast<lv_draw_buf_t*>(lv_malloc_zeroed(sizeof(lv_draw_buf_t)));
    lv_memzero(data, size);
    lv_draw_buf_init(buf, w, h, cf, stride, data, size);
    buf->unaligned_data = data;
    buf->header.flags |= LV_IMAGE_FLAGS_ALLOCATED | LV_IMAGE_FLAGS_MODIFIABLE;
    return buf;
}

void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf)
{
    if(draw_buf == nullptr) return;
    // Pixels supplied by the caller lack this flag and are left alone.
    if(draw_buf->header.flags & LV_IMAGE_FLAGS_ALLOCATED) lv_free(draw_buf->unaligned_data);
    // The descriptor is freed in either case, so it must come from the heap.
    lv_free(draw_buf);
}

void* lv_draw_buf_goto_xy(const lv_draw_buf_t* buf, uint32_t x, uint32_t y)
{
    lv_color_format_t cf = (lv_color_format_t)buf->header.cf;
    uint8_t* p = buf->data + lv_color_format_get_palette_size(cf) * 4 + (size_t)buf->header.stride * y;
    // For formats below 8 bits this is the byte that contains the pixel: x = 10 at 1 bit per pixel
    // lands in byte 1 of the row.
    return p + x * lv_color_format_get_bpp(cf) / 8;
}

void lv_draw_buf_clear(lv_draw_buf_t* draw_buf, const lv_area_t* a)
{
    lv_color_format_t cf = (lv_color_format_t)draw_buf->header.cf;
    uint32_t bpp = lv_color_format_get_bpp(cf);
    lv_area_t full = {0, 0, draw_buf->header.w - 1, draw_buf->header.h - 1};
    lv_area_t area;
    // Null clears the whole buffer; an area is cut to the buffer first, and one entirely outside
    // changes nothing.
    if(a == nullptr) area = full;
    else if(!lv_area_intersect(&area, a, &full)) return;
    if(bpp < 8) {
        /* Sub-byte formats are cleared row by row. */
        for(int32_t y = area.y1; y <= area.y2; y++)
            lv_memzero(static_cast<uint8_t*>(lv_draw_buf_goto_xy(draw_buf, 0, (uint32_t)y)), draw_buf->header.stride);
        return;
    }
    uint32_t px = bpp / 8;
    for(int32_t y = area.y1; y <= area.y2; y++) {
        uint8_t* row = static_cast<uint8_t*>(lv_draw_buf_goto_xy(draw_buf, (uint32_t)area.x1, (uint32_t)y));
        // Only the pixels between x1 and x2 are cleared, so the rest of the row survives.
        lv_memzero(row, (size_t)lv_area_get_width(&area) * px);
    }
}

void lv_draw_buf_set_flag(lv_draw_buf_t* draw_buf, lv_image_flags_t flag)
{
    draw_buf->header.flags |= flag;
}

bool lv_draw_buf_has_flag(const lv_draw_buf_t* draw_buf, lv_image_flags_t flag)
{
    return (draw_buf->header.flags & flag) != 0;
}

lv_result_t lv_draw_buf_set_palette(lv_draw_buf_t* draw_buf, uint8_t index, lv_color32_t color)
{
    lv_color_format_t cf = (lv_color_format_t)draw_buf->header.cf;
    // Formats without a palette report a size of 0, so every index is refused for them.
    if(index >= lv_color_format_get_palette_size(cf)) return LV_RESULT_INVALID;
    // The palette sits at the start of the data, which is why lv_draw_buf_goto_xy skips it.
    lv_color32_t* pal = reinterpret_cast<lv_color32_t*>(draw_buf->data);
    pal[index] = color;
    return LV_RESULT_OK;
}

} // extern "C"
