/* "BackDisplayTest": test patterns in sixteen grey levels over the whole back display (the
 * status bar column included), redrawn every 16 ms; the front display names the pattern and the
 * level. */
#pragma once

#include <canvas.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value i is the grey of level 15 - i: 0 is white, 15 black. */
typedef enum : uint8_t {
    BackDisplayTestColor15 = 0,
    BackDisplayTestColor14,
    BackDisplayTestColor13,
    BackDisplayTestColor12,
    BackDisplayTestColor11,
    BackDisplayTestColor10,
    BackDisplayTestColor9,
    BackDisplayTestColor8,
    BackDisplayTestColor7,
    BackDisplayTestColor6,
    BackDisplayTestColor5,
    BackDisplayTestColor4,
    BackDisplayTestColor3,
    BackDisplayTestColor2,
    BackDisplayTestColor1,
    BackDisplayTestColor0,
    BackDisplayTestColorMax,
} BackDisplayTestColor;

typedef enum : uint8_t {
    BackDisplayTestPatternFill = 0,
    BackDisplayTestPatternFillInverted,
    BackDisplayTestPatternCheckerboard,
    BackDisplayTestPatternGradientHorizontal,
    BackDisplayTestPatternGradientVertical,
    BackDisplayTestPatternGradientReverseHorizontal,
    BackDisplayTestPatternGradientReverseVertical,
    BackDisplayTestPatternRand10,
    BackDisplayTestPatternRand10Grayscale,
    BackDisplayTestPatternRandLines,
    BackDisplayTestPatternRandSquares,
    BackDisplayTestPatternTearingVertical,
    BackDisplayTestPatternTearingHorizontal,
    BackDisplayTestPatternMax,
} BackDisplayTestPattern;

/* The pattern's name; an index outside the table is a crash. */
const char* back_display_test_pattern_to_string(BackDisplayTestPattern pattern);

/* Draws the pattern in the grey value on the canvas (between canvas_draw_begin and
 * canvas_draw_end, under gui_lock). Settings a pattern does not name keep what the last one set;
 * the tearing bars move one program-wide step per draw. */
void back_display_test_canvas_update(Canvas* canvas, BackDisplayTestPattern pattern, BackDisplayTestColor color);

int32_t back_display_test(void* context);

#ifdef __cplusplus
}
#endif
