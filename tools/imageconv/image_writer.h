/* Writes ".image" files, the graphics library's binary image format, from straight RGBA pixels:
 * for the converter tool, the build's assets and tests that need valid or crafted files.
 *
 * Layout: the 12-byte header (magic 0x19, colour format, flags, width, height, stride, all
 * little-endian), then for indexed formats the palette (blue, green, red, alpha per entry),
 * then the rows, each `stride` bytes, and for RGB565A8 an alpha plane of stride / 2 bytes per
 * row. Sub-byte formats (I1, I2, I4, A1, A2, A4) put the first pixel of a byte in its most
 * significant bits. 16-bit colours (RGB565, the colour part of ARGB8565 and RGB565A8) are
 * little-endian, red in the top 5 bits. 24- and 32-bit colours are stored blue first. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image_writer {

struct Options {
    uint8_t cf = 0; /* the library's colour format number */
    bool premultiply = false; /* ARGB8888 only: colours multiplied by alpha, flag bit 0 set */
    uint32_t stride = 0; /* bytes per row; 0: the format's minimum */
};

/* The colour format number of a name such as "I4" or "ARGB8888"; 0 if unknown. */
uint8_t color_format_from_name(const std::string& name);

/* The whole file from width x height pixels of red, green, blue, alpha. Empty on bad input
 * (too many colours for an indexed format, a stride below the minimum), with the reason. */
std::vector<uint8_t> encode(const Options& options, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba,
                            std::string* error);

}
