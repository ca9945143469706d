/* Fonts: the glyph interface, the binary font loader and the compiled-in 5-pixel font. */
#pragma once

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_FONT_GLYPH_FORMAT_NONE = 0,
    LV_FONT_GLYPH_FORMAT_A1 = 0x01,
    LV_FONT_GLYPH_FORMAT_A2 = 0x02,
    LV_FONT_GLYPH_FORMAT_A3 = 0x03,
    LV_FONT_GLYPH_FORMAT_A4 = 0x04,
    LV_FONT_GLYPH_FORMAT_A8 = 0x08,
} lv_font_glyph_format_t;

typedef enum {
    LV_FONT_KERNING_NORMAL,
    LV_FONT_KERNING_NONE,
} lv_font_kerning_t;

typedef struct {
    const lv_font_t* resolved_font; /* the font (of the fallback chain) that has the glyph */
    uint16_t adv_w;                 /* pixels to the next glyph, kerning included */
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;                  /* left of the box from the pen position */
    int16_t ofs_y;                  /* bottom of the box above the base line */
    lv_font_glyph_format_t format;  /* coverage bits of the stored bitmap */
    uint8_t is_placeholder : 1;
    union {
        uint32_t index;
        const void* src;
    } gid;
} lv_font_glyph_dsc_t;

struct lv_font_t {
    /* Fills dsc for letter (letter_next for kerning); false when the font has no such glyph. */
    bool (*get_glyph_dsc)(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
    /* Writes the glyph as 8-bit coverage, box_w bytes per row, into draw_buf->data (which holds
     * at least box_w * box_h bytes) and returns that pointer; NULL on failure. */
    const void* (*get_glyph_bitmap)(lv_font_glyph_dsc_t* dsc, lv_draw_buf_t* draw_buf);
    void (*release_glyph)(const lv_font_t* font, lv_font_glyph_dsc_t* dsc);
    int32_t line_height;
    int32_t base_line; /* from the bottom of the line */
    uint8_t subpx : 2;
    uint8_t kerning : 1; /* lv_font_kerning_t */
    int8_t underline_position;
    int8_t underline_thickness;
    const void* dsc;
    const lv_font_t* fallback;
    void* user_data;
};

#define LV_FONT_DECLARE(font_name) extern const lv_font_t font_name;

/* The compiled-in 5-pixel font (ASCII, "∞" and "…"): line height 9, base line 2. */
LV_FONT_DECLARE(lv_font_mivo_regular_5)
#define LV_FONT_DEFAULT (&lv_font_mivo_regular_5)

/* Looks the glyph up in font and then in its fallback chain. */
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
const void* lv_font_get_glyph_bitmap(lv_font_glyph_dsc_t* dsc, lv_draw_buf_t* draw_buf);
void lv_font_glyph_release_draw_data(lv_font_glyph_dsc_t* dsc);
/* Advance of letter followed by letter_next; 0 when no font of the chain has it. */
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);
int32_t lv_font_get_line_height(const lv_font_t* font);
void lv_font_set_kerning(lv_font_t* font, lv_font_kerning_t kerning);

/* Loads a font file in the binary format (tables head, cmap, loca, glyf and an optional kern)
 * through the file system drivers; NULL (with a warning) when the file cannot be read or is
 * malformed. */
lv_font_t* lv_binfont_create(const char* path);
void lv_binfont_destroy(lv_font_t* font);

#ifdef __cplusplus
}
#endif
