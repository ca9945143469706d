/* Label: a text in the display theme's look. The widget follows its content by default; the
 * inner library label follows the widget (its content where the widget follows its content,
 * 100 % otherwise). Fonts set by path come from the font registry and go back to it when the
 * label is deleted. All calls under gui_lock; a null instance or text is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Label Label;

typedef enum {
    LabelFontSizeSmall = 0,
    LabelFontSizeNormal = 1,
    LabelFontSizeLarge = 2,
} LabelFontSize;

typedef enum {
    TextAlignAuto = 0,
    TextAlignLeft = 1,
    TextAlignCenter = 2,
    TextAlignRight = 3,
} TextAlign;

/* The library's long modes of the same value. */
typedef enum {
    LabelLongContentModeWrap = 0,
    LabelLongContentModeDots = 1,
    LabelLongContentModeScroll = 2,
    LabelLongContentModeScrollCircular = 3,
    LabelLongContentModeClip = 4,
} LabelLongContentMode;

/* Class "widget-label". */
extern const lv_obj_class_t label_lvgl_class;

Label* label_alloc(Widget* parent);
void label_free(Label* instance);
Widget* label_get_base(Label* instance);

/* Copies the text and shows the copy. */
void label_set_text(Label* instance, const char* text);
void label_set_text_fmt(Label* instance, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* Colour of the text; alpha is its opacity. */
void label_set_text_color(Label* instance, Color color);
/* Turns the "#rrggbb text#" colour commands on or off. */
void label_set_inline_text_color_formatting(Label* instance, bool enabled);
/* The display theme's small, normal or large font. */
void label_set_text_font_size(Label* instance, LabelFontSize size);
/* A font file through the font registry; a font that cannot be loaded gives the built-in one.
 * The font set before goes back to the registry. */
void label_set_font(Label* instance, const char* path);
void label_set_line_spacing(Label* instance, int32_t spacing);
void label_set_text_align(Label* instance, TextAlign align);
/* duration_ms is the scroll animation's duration. */
void label_set_long_content_mode(Label* instance, LabelLongContentMode mode, uint32_t duration_ms);
/* How long a scroll over the text and three spaces takes at rate_px_per_minute (not 0), in ms.
 * From the text and its font alone: no layout is needed (a layout lays out the whole screen). */
uint32_t label_calculate_scroll_duration(Label* instance, uint32_t rate_px_per_minute);
/* The width of the text in its font, in pixels, as wide as its widest line (lines break only at
 * line breaks); from the text and its font alone, like the scroll duration. */
int32_t label_get_text_width(Label* instance);

#ifdef __cplusplus
}
#endif
