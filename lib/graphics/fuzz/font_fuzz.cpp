/* .font files (downloaded or pushed to the device) through the loader, then the look-up, the
 * kerning and the bitmap of a spread of characters. */
#include <cstdint>
#include <cstdlib>

#include "lvgl.h"
#include "memory_drive.h"

namespace {

/* ASCII and Latin-1, the ranges the device's fonts carry, and the two symbols of the built-in one. */
const uint32_t kSpans[][2] = {{0, 0x180}, {0x2010, 0x2030}, {0x221E, 0x221F}, {0xFFFD, 0xFFFF}, {0x1F600, 0x1F601}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    memory_drive_set(data, size);
    lv_font_t* font = lv_binfont_create("M:/input.font");
    if(!font) return 0;
    for(const auto& span : kSpans) {
        for(uint32_t letter = span[0]; letter < span[1]; letter++) {
            lv_font_glyph_dsc_t dsc;
            if(!lv_font_get_glyph_dsc(font, &dsc, letter, letter + 1)) continue;
            /* A glyph larger than any screen is not drawn by the renderer either. */
            if(dsc.box_w == 0 || dsc.box_h == 0 || (uint32_t)dsc.box_w * dsc.box_h > 1u << 16) continue;
            lv_draw_buf_t* buf = lv_draw_buf_create(dsc.box_w, dsc.box_h, LV_COLOR_FORMAT_A8, 0);
            if(!buf) continue;
            lv_font_get_glyph_bitmap(&dsc, buf);
            lv_font_glyph_release_draw_data(&dsc);
            lv_draw_buf_destroy(buf);
        }
    }
    lv_binfont_destroy(font);
    return 0;
}
