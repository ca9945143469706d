/*
 * Decodes UTF-8, splits text into lines that fit a width and measures them. The layout function
 * finds the byte range of each line in one forward pass, then has the final range measured; the
 * size and line queries are built on its result. Layout and measuring step over "#rrggbb " colour
 * commands through the same parser, so they agree on which bytes take up room. Offsets count
 * bytes, and the end of a line is exclusive.
 */
#include "../draw/draw_i.h"

#include <cstring>

namespace {

bool is_break_char(uint32_t cp)
{
    return cp == ' ' || cp == ',' || cp == '.' || cp == ';' || cp == ':' || cp == '-' || cp == '_';
}

// The -1 for a non-digit is what lets the command parser use this as its test for a hex digit.
int hex_val(char c)
{
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Width of text[start, end) on one line, commands skipped when recolor is on. */
int32_t measure(const char* text, uint32_t start, uint32_t end, const lv_font_t* font, int32_t letter_space, bool recolor)
{
    int32_t w = 0;
    bool any = false;
    uint32_t i = start;
    while(i < end) {
        if(recolor) {
            lv_color_t c;
            bool closing;
            if(lv_text_parse_cmd(text, &i, end, &c, &closing)) continue;
        }
        uint32_t cp = lv_text_utf8_next(text, &i);
        // An escaped "##" is refused by the command parser, so its first '#' is decoded as a
        // normal glyph and the second is dropped here.
        if(recolor && cp == '#' && i < end && text[i] == '#') i++;
        if(cp == '\n' || cp == '\r') continue;
        uint32_t ni = i;
        uint32_t next = ni < end ? lv_text_utf8_next(text, &ni) : 0;
        lv_font_glyph_dsc_t g;
        /* A character no font has takes no room, as it is not drawn either. */
        if(!lv_font_get_glyph_dsc(font, &g, cp, next)) continue;
        // Spacing is added after each glyph and taken off once at the end, as it belongs between
        // glyphs: widths 10, 12 and 8 with a spacing of 2 add up to 36, less 2 gives 34.
        w += g.adv_w + letter_space;
        any = true;
    }
    if(any) w -= letter_space;
    // A negative letter_space can pull the sum below zero.
    return LV_MAX(0, w);
}

} // namespace

// On true, *i has moved past the command and color is set only if closing is false. On false, *i
// is untouched and the caller decodes the character as text.
bool lv_text_parse_cmd(const char* text, uint32_t* i, uint32_t end, lv_color_t* color, bool* closing)
{
    uint32_t p = *i;
    if(p >= end || text[p] != '#') return false;
    if(p + 1 < end && text[p + 1] == '#') return false;
    /* "#rrggbb " opens a colour; any other '#' closes it. */
    bool opening = p + 7 < end && text[p + 7] == ' ';
    for(uint32_t k = 1; opening && k <= 6; k++) opening = hex_val(text[p + k]) >= 0;
    if(opening) {
        uint32_t v = 0;
        // The space after the digits belongs to the command: "#ff8000 Hi" gives 0xff8000 and
        // leaves *i at 8, on the 'H'.
        for(uint32_t k = 1; k <= 6; k++) v = (v << 4) | (uint32_t)hex_val(text[p + k]);
        *color = lv_color_hex(v);
        *closing = false;
        *i = p + 8;
    } else {
        *closing = true;
        *i = p + 1;
    }
    return true;
}

// The first glyph of a line is accepted even when it is wider than max_width, so each line moves
// forward. Empty text gives one empty line, and text that ends in a newline gets an empty last
// line.
void lv_text_layout(const char* text, const lv_font_t* font, int32_t letter_space, int32_t max_width,
                    lv_text_flag_t flag, LvVector<TextLine>& lines)
{
    lines.clear();
    bool recolor = (flag & LV_TEXT_FLAG_RECOLOR) != 0;
    if(flag & LV_TEXT_FLAG_EXPAND) max_width = LV_COORD_MAX;
    uint32_t len = (uint32_t)strlen(text);
    uint32_t i = 0;
    bool skip_leading_spaces = false;
    for(;;) {
        if(skip_leading_spaces)
            while(i < len && text[i] == ' ') i++;
        uint32_t start = i;
        uint32_t j = i;
        int32_t w = 0;
        bool counted = false;
        uint32_t last_break = UINT32_MAX;
        uint32_t line_end = len;
        uint32_t next_start = len;
        bool newline = false;
        bool wrapped = false;
        while(j < len) {
            // Decoding moves j past the character before it is known to fit, so its start is kept
            // for cutting the line in front of it.
            uint32_t at = j;
            if(recolor) {
                lv_color_t c;
                bool closing;
                if(lv_text_parse_cmd(text, &j, len, &c, &closing)) continue;
            }
            uint32_t cp = lv_text_utf8_next(text, &j);
            if(recolor && cp == '#' && j < len && text[j] == '#') j++;
            if(cp == '\n' || cp == '\r') {
                // "\r\n" is one line break, not two.
                if(cp == '\r' && j < len && text[j] == '\n') j++;
                line_end = at;
                next_start = j;
                newline = true;
                break;
            }
            uint32_t nj = j;
            uint32_t next = nj < len ? lv_text_utf8_next(text, &nj) : 0;
            lv_font_glyph_dsc_t g;
            if(!lv_font_get_glyph_dsc(font, &g, cp, next)) continue;
            int32_t gw = g.adv_w;
            int32_t needed = w + (counted ? letter_space : 0) + gw;
            // A space never causes a wrap; it may overhang and is trimmed below. With 10 wide
            // glyphs, no spacing and max_width 30, "ab cd" reaches 30 at the space, and 'c' would
            // need 40. The line is cut at the last break, offset 3, and trimmed to [0, 2); the
            // next line is [3, 5).
            if(needed > max_width && counted && cp != ' ') {
                if(last_break != UINT32_MAX) {
                    line_end = last_break;
                    next_start = last_break;
                } else {
                    // A word with no break character in front of it on this line is split right
                    // before the glyph that did not fit.
                    line_end = at;
                    next_start = at;
                }
                wrapped = true;
                break;
            }
            w = needed;
            counted = true;
            // The offset lies after the break character, so a comma or hyphen stays on the line it
            // ends.
            if(is_break_char(cp)) last_break = j;
        }
        /* Spaces where a line wraps take no room. */
        uint32_t trimmed = line_end;
        if(wrapped)
            while(trimmed > start && text[trimmed - 1] == ' ') trimmed--;
        // The running width w cannot be used here: after a wrap it may include glyphs that move to
        // the next line and spaces that were trimmed.
        TextLine ln = {start, trimmed, measure(text, start, trimmed, font, letter_space, recolor)};
        lines.push_back(ln);
        if(newline) {
            i = next_start;
            // Spaces typed after an explicit newline are kept as indentation; only those that
            // follow a wrap are dropped.
            skip_leading_spaces = false;
            continue;
        }
        if(wrapped) {
            i = next_start;
            skip_leading_spaces = true;
            if(i >= len) break;
            continue;
        }
        break;
    }
}

extern "C" {

uint32_t lv_text_utf8_next(const char* txt, uint32_t* i)
{
    const uint8_t* s = reinterpret_cast<const uint8_t*>(txt);
    uint32_t p = *i;
    uint8_t c = s[p];
    // The index does not move at the terminator, so a loop has to stop by its own end offset and
    // not wait for progress here.
    if(c == 0) return 0;
    uint32_t cp;
    uint32_t n;
    if(c < 0x80) {
        cp = c;
        n = 0;
    } else if((c & 0xE0) == 0xC0) {
        // The lead byte holds the top bits and each following byte adds six: 0xC3 0xA9 gives 0x03,
        // then (0x03 << 6) | 0x29 = 0xE9.
        cp = c & 0x1F;
        n = 1;
    } else if((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        n = 2;
    } else if((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        n = 3;
    } else {
        /* A stray continuation byte stands for itself. */
        *i = p + 1;
        return c;
    }
    p++;
    for(uint32_t k = 0; k < n; k++) {
        // A broken sequence yields the replacement character and decoding resumes at the byte that
        // broke it. The terminator fails this test too, so a sequence cut short does not read past
        // the end of the string.
        if((s[p] & 0xC0) != 0x80) {
            *i = p;
            return 0xFFFD;
        }
        cp = (cp << 6) | (s[p] & 0x3F);
        p++;
    }
    *i = p;
    return cp;
}

void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
                      int32_t line_space, int32_t max_width, lv_text_flag_t flag)
{
    size_res->x = 0;
    size_res->y = 0;
    if(text == nullptr || font == nullptr) return;
    LvVector<TextLine> lines;
    lv_text_layout(text, font, letter_space, max_width, flag, lines);
    for(const TextLine& l : lines) size_res->x = LV_MAX(size_res->x, l.width);
    int32_t n = (int32_t)lines.size();
    // There is one gap fewer than lines: 3 lines of height 20 with a line_space of 4 give 68. The
    // layout returns at least one line, so n - 1 is not negative.
    size_res->y = n * font->line_height + (n - 1) * line_space;
}

// The return value is the full line count even when max_lines is smaller. With max_lines 0 the
// array is not touched, so a first call can find the size needed.
uint32_t lv_text_get_lines(const char* text, const lv_font_t* font, int32_t letter_space, int32_t max_width,
                           lv_text_flag_t flag, lv_text_line_t* lines, uint32_t max_lines)
{
    if(text == nullptr || font == nullptr) return 0;
    LvVector<TextLine> laid;
    lv_text_layout(text, font, letter_space, max_width, flag, laid);
    for(uint32_t i = 0; i < max_lines && i < laid.size(); i++) lines[i] = {laid[i].start, laid[i].end, laid[i].width};
    return (uint32_t)laid.size();
}

// The length is in bytes and must not reach past the terminator, where the decoder stops
// advancing. Colour commands are measured as plain text.
int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font, int32_t letter_space)
{
    if(txt == nullptr || font == nullptr) return 0;
    return measure(txt, 0, length, font, letter_space, false);
}

} // extern "C"
