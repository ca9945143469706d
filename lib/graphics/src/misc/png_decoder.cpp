/*
 * Registers a decoder that turns PNG files into ARGB8888 draw buffers through libpng. The info
 * step reads just the start of the file for the size; the open step loads the whole file, decodes
 * it into a new buffer and hands that to the descriptor. The close step destroys the buffer,
 * either when an uncached image is closed or when the cache evicts its entry.
 */
#include "../lv_global_i.h"

#include <png.h>

#include <cstring>

namespace {

// Goes by the extension alone, and only in all lower or all upper case: "Png" is refused.
bool is_png_path(const lv_image_decoder_dsc_t* dsc)
{
    if(dsc->src_type != LV_IMAGE_SRC_FILE) return false;
    const char* ext = lv_fs_get_ext(static_cast<const char*>(dsc->src));
    return strcmp(ext, "png") == 0 || strcmp(ext, "PNG") == 0;
}

lv_result_t png_header_info(lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc, lv_image_header_t* header)
{
    if(!is_png_path(dsc)) return LV_RESULT_INVALID;
    /* The signature and the IHDR chunk give the size without decoding. */
    lv_fs_file_t f;
    if(lv_fs_open(&f, static_cast<const char*>(dsc->src), LV_FS_MODE_RD) != LV_FS_RES_OK) return LV_RESULT_INVALID;
    // Covers the 8-byte signature, the chunk's length and type (4 bytes each), then width and
    // height (4 bytes each).
    uint8_t buf[24];
    uint32_t br = 0;
    lv_fs_res_t res = lv_fs_read(&f, buf, sizeof(buf), &br);
    lv_fs_close(&f);
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if(res != LV_FS_RES_OK || br < sizeof(buf) || memcmp(buf, sig, 8) != 0 || memcmp(buf + 12, "IHDR", 4) != 0) {
        LV_LOG_WARN("PNG: %s has no PNG header", static_cast<const char*>(dsc->src));
        return LV_RESULT_INVALID;
    }
    // PNG stores numbers with the highest byte first: 00 00 01 40 is 320.
    uint32_t w = ((uint32_t)buf[16] << 24) | ((uint32_t)buf[17] << 16) | ((uint32_t)buf[18] << 8) | buf[19];
    uint32_t h = ((uint32_t)buf[20] << 24) | ((uint32_t)buf[21] << 16) | ((uint32_t)buf[22] << 8) | buf[23];
    // The image header holds 16-bit sizes, so anything bigger would be cut off.
    if(w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF) return LV_RESULT_INVALID;
    lv_memzero(header, sizeof(*header));
    header->magic = LV_IMAGE_HEADER_MAGIC;
    header->cf = LV_COLOR_FORMAT_ARGB8888;
    header->w = (uint16_t)w;
    header->h = (uint16_t)h;
    header->stride = (uint16_t)(w * 4);
    return LV_RESULT_OK;
}

// Each failure path frees what was taken so far and leaves dsc->decoded unset. The file's bytes
// must stay alive until the read is finished, since libpng reads straight from them.
lv_result_t png_decode_open(lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc)
{
    LvVector<uint8_t> file;
    if(!lv_fs_read_all(static_cast<const char*>(dsc->src), file)) return LV_RESULT_INVALID;
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_memory(&img, file.data(), file.size())) {
        LV_LOG_WARN("PNG: cannot decode %s", static_cast<const char*>(dsc->src));
        return LV_RESULT_INVALID;
    }
    /* BGRA in memory is the library's ARGB8888 byte order. */
    img.format = PNG_FORMAT_BGRA;
    lv_draw_buf_t* buf = img.width > 0xFFFF || img.height > 0xFFFF ?
                             nullptr :
                             // The guarded version returns null for an image that is too big,
                             // where a plain allocation would abort the program.
                             lv_draw_buf_create_guarded(img.width, img.height, LV_COLOR_FORMAT_ARGB8888, 0);
    if(buf == nullptr) {
        LV_LOG_WARN("PNG: %s (%lu x %lu) does not fit in memory", static_cast<const char*>(dsc->src),
            (unsigned long)img.width, (unsigned long)img.height);
        png_image_free(&img);
        return LV_RESULT_INVALID;
    }
    // libpng counts the row stride in components, which are single bytes in this format, so the
    // byte stride fits as it is.
    if(!png_image_finish_read(&img, nullptr, buf->data, (png_int_32)buf->header.stride, nullptr)) {
        LV_LOG_WARN("PNG: cannot decode %s", static_cast<const char*>(dsc->src));
        png_image_free(&img);
        lv_draw_buf_destroy(buf);
        return LV_RESULT_INVALID;
    }
    // Premultiplies in place if the caller asked for it; the descriptor then holds the buffer
    // until png_close.
    dsc->decoded = lv_image_decoder_post_process(dsc, buf);
    return LV_RESULT_OK;
}

void png_close(lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc)
{
    lv_draw_buf_destroy(const_cast<lv_draw_buf_t*>(dsc->decoded));
    dsc->decoded = nullptr;
}

} // namespace

extern "C" {

// Calling it again does nothing while the decoder exists. Deleting the decoder clears
// g.png_decoder, so it can then be registered anew.
void lv_libpng_init(void)
{
    LvGlobal& g = lv_global();
    if(g.png_decoder) return;
    lv_image_decoder_t* d = lv_image_decoder_create();
    d->name = "PNG";
    lv_image_decoder_set_info_cb(d, png_header_info);
    lv_image_decoder_set_open_cb(d, png_decode_open);
    lv_image_decoder_set_close_cb(d, png_close);
    g.png_decoder = d;
}

} // extern "C"
