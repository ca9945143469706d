/* Measuring text: line breaking, widths and the inline colour commands. */
#pragma once

#include "lv_area.h"
#include "lv_font.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_TEXT_FLAG_NONE = 0x00,
    /* Lines are never broken: max_width is ignored. */
    LV_TEXT_FLAG_EXPAND = 0x01,
    /* Max width is the size of the content, not a limit to break at. */
    LV_TEXT_FLAG_FIT = 0x02,
    /* "#rrggbb text#" colours text; the commands take no room. "##" is a literal '#'. */
    LV_TEXT_FLAG_RECOLOR = 0x04,
} lv_text_flag_t;

typedef enum {
    LV_TEXT_ALIGN_AUTO,
    LV_TEXT_ALIGN_LEFT,
    LV_TEXT_ALIGN_CENTER,
    LV_TEXT_ALIGN_RIGHT,
} lv_text_align_t;

/* Width and height of the text broken at max_width (words first, then anywhere). */
void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
                      int32_t line_space, int32_t max_width, lv_text_flag_t flag);
/* One line of a laid-out text: the bytes [start, end) it shows (its line break and the blanks
 * where it wraps left out) and its width. */
typedef struct {
    uint32_t start;
    uint32_t end;
    int32_t width;
} lv_text_line_t;

/* The lines the text is broken into at max_width, as lv_text_get_size breaks them: the first
 * max_lines of them go to lines (which may be NULL when max_lines is 0); returns how many there
 * are. */
uint32_t lv_text_get_lines(const char* text, const lv_font_t* font, int32_t letter_space, int32_t max_width,
                           lv_text_flag_t flag, lv_text_line_t* lines, uint32_t max_lines);
/* Width of the first length bytes on one line. */
int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font, int32_t letter_space);
/* Decodes the UTF-8 character at txt[*i] and advances *i past it; 0 at the end. */
uint32_t lv_text_utf8_next(const char* txt, uint32_t* i);

#ifdef __cplusplus
}
#endif
