/* The widget base: a graphics library object of the system's own class widget_lvgl_class that
 * takes key events, with a recursive input feed, a default scrolling behaviour and geometry and
 * style setters. Every widget module derives its class from widget_lvgl_class and extends Widget
 * with its own fields. Widgets belong to the library's object tree: deleting one deletes its
 * children.
 *
 * All functions touch library objects: callers other than the Gui thread hold gui_lock. A null
 * widget is a crash (except for widget_set_input_feed_callback's callback); so is an enumeration
 * value out of range. Style setters write the main part in the default state. */
#pragma once

#include <input.h>
#include <lvgl.h>
#include <toolbox.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Widget Widget;

/* True when the widget consumed the event. Runs on the Gui thread with gui_lock held. */
typedef bool (*WidgetInputFeedCallback)(Widget* instance, const InputEvent* event);

struct Widget {
    lv_obj_t obj; /* first, so a Widget* is also an lv_obj_t* */
    WidgetInputFeedCallback input_feed_callback; /* null when unset */
};

/* Base class "widget": from the plain library object, 100 % x 100 % by default, scrollbar mode
 * Off, no theme inheritance. */
extern const lv_obj_class_t widget_lvgl_class;

/* Identical in value to lv_align_t. */
typedef enum {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

typedef enum {
    AlignBitmaskLeft = 1,
    AlignBitmaskHorCenter = 2,
    AlignBitmaskRight = 4,
    AlignBitmaskTop = 8,
    AlignBitmaskVerCenter = 16,
    AlignBitmaskBottom = 32,
} AlignBitmask;

/* Identical in value to lv_scrollbar_mode_t. */
typedef enum {
    WidgetScrollBarModeOff = 0,
    WidgetScrollBarModeOn = 1,
    WidgetScrollBarModeActive = 2,
    WidgetScrollBarModeAuto = 3,
    WidgetScrollBarModeCount = 4,
} WidgetScrollBarMode;

/* Identical in value to lv_blend_mode_t. */
typedef enum {
    WidgetBlendModeNormal = 0,
    WidgetBlendModeAdditive = 1,
    WidgetBlendModeSubtractive = 2,
    WidgetBlendModeMultiply = 3,
    WidgetBlendModeDifference = 4,
    WidgetBlendModesCount = 5,
} WidgetBlendMode;

/* A new widget as the last child of parent (a layer root or any widget). */
Widget* widget_alloc(Widget* parent);
/* Deletes the widget and all its children. */
void widget_free(Widget* instance);

void widget_set_visible(Widget* instance, bool visible);
bool widget_is_visible(Widget* instance);
/* While set, the parent's flex layout neither places nor sizes the widget. */
void widget_set_ignore_layout(Widget* instance, bool ignore);
/* Pixels or an LV_PCT value. */
void widget_set_width(Widget* instance, int32_t width);
void widget_set_height(Widget* instance, int32_t height);
int32_t widget_get_width(Widget* instance);
int32_t widget_get_height(Widget* instance);
void widget_set_size_content(Widget* instance);
void widget_set_width_content(Widget* instance);
void widget_set_height_content(Widget* instance);
void widget_set_pos_y(Widget* instance, int32_t y);
void widget_set_pos(Widget* instance, int32_t x, int32_t y);
void widget_set_align(Widget* instance, Align align);
void widget_set_scrollbar_mode(Widget* instance, WidgetScrollBarMode mode);
/* Blue, green and red give the colour, alpha the background opacity. */
void widget_set_background_color(Widget* instance, Color color);
void widget_set_padding(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_margin(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_blend_mode(Widget* instance, WidgetBlendMode mode);

/* The widget's own input handler, called before its children; null removes it. */
void widget_set_input_feed_callback(Widget* instance, WidgetInputFeedCallback callback);
/* Feeds a key event: nothing for a hidden widget; else its own callback (true ends it there),
 * then every child of the widget class (all of them, even after one consumed it), then, when no
 * child consumed it, the default handler. Returns whether it was consumed. Gui thread with
 * gui_lock held. */
bool widget_input(Widget* instance, const InputEvent* event);
/* Feeds a key event to every child of parent (a widget or a layer root) that is of the widget
 * class, all of them even after one consumed it; whether any did. Gui thread with gui_lock
 * held. */
bool widget_input_children(lv_obj_t* parent, const InputEvent* event);
/* The default handler: while the widget's scrollbar mode is not Off, Short Up and Short Down
 * scroll it by an eighth of its display's height (bounded, no animation; Up towards the end,
 * Down back) and are consumed; anything else is not. */
bool widget_input_feed_default(Widget* instance, const InputEvent* event);

/* The AlignBitmask bits of an alignment (Default counts as TopLeft). */
uint8_t widget_align_to_bitmask(Align align);

#ifdef __cplusplus
}
#endif
