/*
 * Resolves a character to a glyph through a chain of fallback fonts, and passes bitmap and release
 * requests to the font that answered. A lookup has to come first: it stores that font in
 * resolved_font, which the later calls read to find their callback.
 */
#include "../lv_global_i.h"

extern "C" {

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next)
{
    lv_memzero(dsc, sizeof(*dsc));
    for(const lv_font_t* f = font; f; f = f->fallback) {
        if(f->get_glyph_dsc && f->get_glyph_dsc(f, dsc, letter, letter_next)) {
            dsc->resolved_font = f;
            return true;
        }
    }
    dsc->resolved_font = nullptr;
    return false;
}

const void* lv_font_get_glyph_bitmap(lv_font_glyph_dsc_t* dsc, lv_draw_buf_t* draw_buf)
{
    const lv_font_t* f = dsc->resolved_font;
    if(f == nullptr || f->get_glyph_bitmap == nullptr) return nullptr;
    return f->get_glyph_bitmap(dsc, draw_buf);
}

void lv_font_glyph_release_draw_data(lv_font_glyph_dsc_t* dsc)
{
    const lv_font_t* f = dsc->resolved_font;
    if(f && f->release_glyph) f->release_glyph(f, dsc);
}

uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next)
{
    lv_font_glyph_dsc_t g;
    // A letter that the whole fallback chain lacks counts as zero wide, the same result as a real
    // glyph with no advance.
    if(!lv_font_get_glyph_dsc(font, &g, letter, letter_next)) return 0;
    return g.adv_w;
}

int32_t lv_font_get_line_height(const lv_font_t* font)
{
    return font->line_height;
}

void lv_font_set_kerning(lv_font_t* font, lv_font_kerning_t kerning)
{
    font->kerning = kerning;
}

} // extern "C"
