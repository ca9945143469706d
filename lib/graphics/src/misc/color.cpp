/*
 * Builds, blends and converts colours, and answers how many bits and palette entries a colour
 * format has. The functions keep no state, and darkening is a blend towards black.
 */
#include "../lv_global_i.h"

extern "C" {

lv_color_t lv_color_hex(uint32_t c)
{
    lv_color_t color;
    color.red = (uint8_t)((c >> 16) & 0xFF);
    color.green = (uint8_t)((c >> 8) & 0xFF);
    color.blue = (uint8_t)(c & 0xFF);
    return color;
}

lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b)
{
    lv_color_t color;
    color.red = r;
    color.green = g;
    color.blue = b;
    return color;
}

lv_color_t lv_color_white(void)
{
    return lv_color_make(0xFF, 0xFF, 0xFF);
}

lv_color_t lv_color_black(void)
{
    return lv_color_make(0, 0, 0);
}

static inline uint8_t mix_channel(uint8_t a, uint8_t b, uint8_t mix)
{
    // Adding 127 rounds to nearest instead of down. A mix of 255 returns a exactly and 0 returns
    // b; a = 200, b = 100, mix = 128 gives 38427 / 255 = 150.
    return (uint8_t)(((uint32_t)a * mix + (uint32_t)b * (255 - mix) + 127) / 255);
}

lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix)
{
    lv_color_t r;
    r.red = mix_channel(c1.red, c2.red, mix);
    r.green = mix_channel(c1.green, c2.green, mix);
    r.blue = mix_channel(c1.blue, c2.blue, mix);
    return r;
}

// The level is the weight of black: 0 leaves the colour as it is and 255 gives black.
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl)
{
    return lv_color_mix(lv_color_black(), c, lvl);
}

lv_color32_t lv_color_to_32(lv_color_t color, lv_opa_t opa)
{
    // The initialiser is positional, with blue first and opacity last.
    lv_color32_t c = {color.blue, color.green, color.red, opa};
    return c;
}

uint32_t lv_color_to_u32(lv_color_t color)
{
    // Alpha is fixed at opaque: red 0x12, green 0x34, blue 0x56 become 0xFF123456.
    return 0xFF000000u | ((uint32_t)color.red << 16) | ((uint32_t)color.green << 8) | color.blue;
}

uint8_t lv_color_luminance(lv_color_t c)
{
    // The weights add up to 256, so the shift replaces a division and white stays at 255.
    return (uint8_t)(((uint32_t)c.red * 76 + (uint32_t)c.green * 150 + (uint32_t)c.blue * 30) >> 8);
}

uint8_t lv_color_format_get_bpp(lv_color_format_t cf)
{
    switch(cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_A1: return 1;
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_A2: return 2;
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_A4: return 4;
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_I8:
        case LV_COLOR_FORMAT_A8: return 8;
        case LV_COLOR_FORMAT_RGB565:
        // The 16 bits cover the colour plane alone; the alpha of RGB565A8 lies in a separate plane
        // and has to be added by whoever sizes a buffer.
        case LV_COLOR_FORMAT_RGB565A8: return 16;
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_ARGB8565: return 24;
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888: return 32;
        default: return 0;
    }
}

// Counts entries, not bytes: two to the power of the index bits, and 0 for formats without a
// palette.
uint32_t lv_color_format_get_palette_size(lv_color_format_t cf)
{
    switch(cf) {
        case LV_COLOR_FORMAT_I1: return 2;
        case LV_COLOR_FORMAT_I2: return 4;
        case LV_COLOR_FORMAT_I4: return 16;
        case LV_COLOR_FORMAT_I8: return 256;
        default: return 0;
    }
}

} // extern "C"
