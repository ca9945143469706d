/* "FrontDisplayTest": test patterns on the LED matrix in one of seven colours, redrawn every
 * 16 ms; the back display names the pattern and the colour. */
#pragma once

#include <canvas.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    FrontDisplayTestColorRed = 0,
    FrontDisplayTestColorGreen,
    FrontDisplayTestColorBlue,
    FrontDisplayTestColorYellow,
    FrontDisplayTestColorCian,
    FrontDisplayTestColorPurple,
    FrontDisplayTestColorWhite,
    FrontDisplayTestColorNum,
} FrontDisplayTestColor;

typedef enum : uint8_t {
    FrontDisplayTestPatternChess = 0,
    FrontDisplayTestPatternLinesHorizontal,
    FrontDisplayTestPatternLinesVertical,
    FrontDisplayTestPatternFullFill,
    FrontDisplayTestPatternRectangulars,
    FrontDisplayTestPatternCross,
    FrontDisplayTestPatternFrame,
    FrontDisplayTestPatternGradientFull,
    FrontDisplayTestPatternGradientLow,
    FrontDisplayTestPatternAnimFill,
    FrontDisplayTestPatternAnimHalfFill,
    FrontDisplayTestPatternAnimFill10Noise,
    FrontDisplayTestPatternAnimFill25Noise,
    FrontDisplayTestPatternAnimFill50Noise,
    FrontDisplayTestPatternNum,
} FrontDisplayTestPattern;

/* Names; an index outside the table is a crash. */
const char* front_display_get_pattern_str(FrontDisplayTestPattern pattern);
const char* front_display_get_color_str(FrontDisplayTestColor color);

/* Draws the pattern in the colour on a cleared canvas, between canvas_draw_begin and
 * canvas_draw_end, under gui_lock. Patterns 9 and 10 advance one frame counter for the whole
 * program at each draw. */
void front_display_test_set(Canvas* canvas, FrontDisplayTestPattern pattern, FrontDisplayTestColor color);

int32_t front_display_test_app(void* context);

#ifdef __cplusplus
}
#endif
