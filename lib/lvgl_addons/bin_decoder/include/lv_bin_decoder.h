/* The decoder of ".image" files and of image descriptors in memory: the graphics library's
 * binary image format, a 12-byte header followed by the pixels (palette first for indexed
 * formats, the alpha plane last for RGB565A8). Sub-byte pixels are packed first pixel in the
 * most significant bits; 16-bit colours are little-endian.
 *
 * A file is claimed only when its extension is exactly "image". A file or descriptor whose
 * width, height or stride do not fit its data is refused before anything is allocated. Runs
 * wherever the library decodes (under the library lock). */
#pragma once

#include <lvgl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decoded images larger than this are drawn a few rows at a time through get-area instead of
 * being decoded whole (indexed and true-colour formats). */
#define LV_BIN_DECODER_WHOLE_MAX 32768u

/* The most of the heap drawing an image with this header (as read from its file) takes at once:
 * its decoded size when it is decoded whole (and may stay in the cache), else the rows of one
 * get-area call; 0 for a header the decoder refuses. For whoever sizes a share of the heap by
 * the images its elements draw. */
size_t lv_bin_decoder_draw_heap(const lv_image_header_t* header);

/* Registers the decoder "BIN"; once, after lv_init. */
void lv_bin_decoder_init(void);

#ifdef __cplusplus
}
#endif
