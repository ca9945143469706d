/*
 * Turns 8-bit RGBA pixels into a binary image: a 12-byte header, then a palette for the indexed
 * formats, the pixel rows and, for format 20, a separate alpha plane. color_format_from_name gives
 * the number that encode expects as o.cf, and both rely on the same format table. encode checks
 * its arguments before it converts pixels, and answers a refusal with an empty vector and the
 * reason in *error.
 */
#include "image_writer.h"

#include <cstring>
#include <map>

namespace image_writer {

namespace {

// bpp counts the bits of a pixel in the main rows; the alpha plane of RGB565A8 is not included.
struct Format {
    const char* name;
    uint8_t cf;
    uint8_t bpp;
};

const Format kFormats[] = {
    {"I1", 7, 1}, {"I2", 8, 2}, {"I4", 9, 4}, {"I8", 10, 8}, {"A1", 11, 1}, {"A2", 12, 2}, {"A4", 13, 4},
    {"A8", 14, 8}, {"RGB888", 15, 24}, {"ARGB8888", 16, 32}, {"XRGB8888", 17, 32}, {"RGB565", 18, 16},
    {"ARGB8565", 19, 24}, {"RGB565A8", 20, 16},
};

const Format* find(uint8_t cf) {
    for(const Format& f : kFormats)
        if(f.cf == cf) return &f;
    return nullptr;
}

bool indexed(uint8_t cf) {
    return cf >= 7 && cf <= 10;
}

// Keeps the top 5, 6 and 5 bits: red 255, green 128, blue 0 gives 0xFC00.
uint16_t rgb565(const uint8_t* p) {
    return (uint16_t)(((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3));
}

// Packs pixels from the highest bit down: x = 5 at 2 bits is shifted by 4 in byte 1. It ORs, so
// the row must start zeroed and value must fit in bpp bits.
void put_bits(uint8_t* row, uint32_t x, uint32_t bpp, uint32_t value) {
    uint32_t bit = x * bpp;
    row[bit / 8] |= (uint8_t)(value << (8 - bpp - bit % 8));
}

} // namespace

// Names are case-sensitive. An unknown one gives 0, which is no format's number, so encode refuses
// it.
uint8_t color_format_from_name(const std::string& name) {
    for(const Format& f : kFormats)
        if(name == f.name) return f.cf;
    return 0;
}

std::vector<uint8_t> encode(const Options& o, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba,
                            std::string* error) {
    auto fail = [&](const std::string& why) {
        *error = why;
        return std::vector<uint8_t>();
    };
    const Format* format = find(o.cf);
    if(!format) return fail("unknown colour format");
    if(w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF) return fail("width and height must be 1 to 65535");
    if(rgba.size() != (size_t)w * h * 4) return fail("pixels are not width x height");
    if(o.premultiply && o.cf != 16) return fail("premultiplied alpha is for ARGB8888 only");
    // Rounds up to whole bytes: 10 pixels at 1 bit take 2.
    uint32_t min_stride = (w * format->bpp + 7) / 8;
    uint32_t stride = o.stride ? o.stride : min_stride;
    if(stride < min_stride || stride > 0xFFFF) return fail("stride below the format's minimum or above 65535");

    std::vector<uint8_t> palette;
    // Colour to palette index, in order of first appearance. Alpha is part of the key, so two
    // colours that differ only in alpha take two entries.
    std::map<uint32_t, uint32_t> index_of;
    if(indexed(o.cf)) {
        uint32_t entries = 1u << format->bpp;
        for(size_t i = 0; i < (size_t)w * h; i++) {
            const uint8_t* p = &rgba[i * 4];
            uint32_t key = (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
            if(index_of.count(key)) continue;
            // Tested only for a new colour, so I1 accepts two colours and fails at the third.
            if(index_of.size() == entries) return fail("more colours than the indexed format holds");
            // The right side is evaluated before the key is inserted, so the first colour gets
            // index 0.
            index_of[key] = (uint32_t)index_of.size();
        }
        // The palette has its full size even with fewer colours; unused entries stay zero. Entries
        // are stored as blue, green, red, alpha.
        palette.assign(entries * 4, 0);
        for(const auto& [key, index] : index_of) {
            palette[index * 4] = (uint8_t)(key >> 8);
            palette[index * 4 + 1] = (uint8_t)(key >> 16);
            palette[index * 4 + 2] = (uint8_t)(key >> 24);
            palette[index * 4 + 3] = (uint8_t)key;
        }
    }

    std::vector<uint8_t> rows((size_t)stride * h, 0);
    std::vector<uint8_t> alpha_plane;
    // One alpha byte per pixel against two colour bytes, hence half the stride: 20 gives 10.
    if(o.cf == 20) alpha_plane.assign((size_t)(stride / 2) * h, 0);
    for(uint32_t y = 0; y < h; y++) {
        uint8_t* row = &rows[(size_t)stride * y];
        for(uint32_t x = 0; x < w; x++) {
            const uint8_t* p = &rgba[((size_t)y * w + x) * 4];
            uint8_t a = p[3];
            switch(o.cf) {
                case 7:
                case 8:
                case 9:
                case 10: {
                    uint32_t key = (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
                    // The first pass entered these colours, so this only looks up.
                    put_bits(row, x, format->bpp, index_of[key]);
                    break;
                }
                case 11:
                case 12:
                case 13:
                case 14: {
                    uint32_t max = (1u << format->bpp) - 1;
                    // Rounds alpha to the format's depth and ignores the colour: 100 at 2 bits
                    // gives 427 / 255 = 1.
                    put_bits(row, x, format->bpp, (a * max + 127) / 255);
                    break;
                }
                case 15: row[x * 3] = p[2], row[x * 3 + 1] = p[1], row[x * 3 + 2] = p[0]; break;
                case 16:
                case 17: {
                    uint8_t* q = row + x * 4;
                    bool mul = o.premultiply;
                    // Scales by alpha with rounding: 200 at alpha 128 becomes 100.
                    q[0] = mul ? (uint8_t)((p[2] * a + 127) / 255) : p[2];
                    q[1] = mul ? (uint8_t)((p[1] * a + 127) / 255) : p[1];
                    q[2] = mul ? (uint8_t)((p[0] * a + 127) / 255) : p[0];
                    q[3] = o.cf == 16 ? a : 0xFF;
                    break;
                }
                case 18:
                case 20: {
                    uint16_t v = rgb565(p);
                    row[x * 2] = (uint8_t)v, row[x * 2 + 1] = (uint8_t)(v >> 8);
                    if(o.cf == 20) alpha_plane[(size_t)(stride / 2) * y + x] = a;
                    break;
                }
                case 19: {
                    uint16_t v = rgb565(p);
                    row[x * 3] = (uint8_t)v, row[x * 3 + 1] = (uint8_t)(v >> 8), row[x * 3 + 2] = a;
                    break;
                }
            }
        }
    }

    // Width, height and stride are stored low byte first, so a width of 300 is 0x2C, 0x01.
    std::vector<uint8_t> out = {0x19, o.cf, (uint8_t)(o.premultiply ? 1 : 0), 0, (uint8_t)w, (uint8_t)(w >> 8),
                                (uint8_t)h, (uint8_t)(h >> 8), (uint8_t)stride, (uint8_t)(stride >> 8), 0, 0};
    out.insert(out.end(), palette.begin(), palette.end());
    out.insert(out.end(), rows.begin(), rows.end());
    out.insert(out.end(), alpha_plane.begin(), alpha_plane.end());
    return out;
}

}
