/* Styles: sets of properties, selected per part and state of an object. */
#pragma once

#include "lv_area.h"
#include "lv_color.h"
#include "lv_font.h"
#include "lv_text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A style is a small set of property/value pairs. This 8-bit id names the property, the untagged
   lv_style_value_t carries its value, and lv_style_t points to the array holding the pairs.
   Callers run lv_style_init, fill the style through the typed setters, which all end in
   lv_style_set_prop, and finish with lv_style_reset. A selector, one part OR-ed with states, says
   where on an object the style applies. */
typedef uint8_t lv_style_prop_t;

/* Ids count up from 0, so LV_STYLE_WIDTH is 1 and LV_STYLE_FLEX_GROW is 56. Inserting an entry in
   the middle renumbers all that follow, so code built against the old values must be rebuilt. */
enum {
    LV_STYLE_PROP_INV = 0,
    LV_STYLE_WIDTH,
    LV_STYLE_HEIGHT,
    LV_STYLE_MIN_WIDTH,
    LV_STYLE_MAX_WIDTH,
    LV_STYLE_MIN_HEIGHT,
    LV_STYLE_MAX_HEIGHT,
    LV_STYLE_X,
    LV_STYLE_Y,
    LV_STYLE_ALIGN,
    LV_STYLE_TRANSLATE_X,
    LV_STYLE_TRANSLATE_Y,
    LV_STYLE_PAD_TOP,
    LV_STYLE_PAD_BOTTOM,
    LV_STYLE_PAD_LEFT,
    LV_STYLE_PAD_RIGHT,
    LV_STYLE_PAD_ROW,
    LV_STYLE_PAD_COLUMN,
    LV_STYLE_MARGIN_TOP,
    LV_STYLE_MARGIN_BOTTOM,
    LV_STYLE_MARGIN_LEFT,
    LV_STYLE_MARGIN_RIGHT,
    LV_STYLE_BG_COLOR,
    LV_STYLE_BG_OPA,
    LV_STYLE_BG_GRAD_COLOR,
    LV_STYLE_BG_GRAD_DIR,
    LV_STYLE_BG_MAIN_STOP,
    LV_STYLE_BG_GRAD_STOP,
    LV_STYLE_BG_MAIN_OPA,
    LV_STYLE_BG_GRAD_OPA,
    /* Holds a pointer to a lv_grad_dsc_t with up to four stops, while the entries above describe a
       gradient through separate colour, stop and opacity values. */
    LV_STYLE_BG_GRAD,
    LV_STYLE_BORDER_COLOR,
    LV_STYLE_BORDER_OPA,
    LV_STYLE_BORDER_WIDTH,
    LV_STYLE_BORDER_SIDE,
    LV_STYLE_BORDER_POST,
    LV_STYLE_IMAGE_OPA,
    LV_STYLE_IMAGE_RECOLOR,
    LV_STYLE_IMAGE_RECOLOR_OPA,
    LV_STYLE_TEXT_COLOR,
    LV_STYLE_TEXT_OPA,
    LV_STYLE_TEXT_FONT,
    LV_STYLE_TEXT_LETTER_SPACE,
    LV_STYLE_TEXT_LINE_SPACE,
    LV_STYLE_TEXT_ALIGN,
    LV_STYLE_RADIUS,
    LV_STYLE_CLIP_CORNER,
    LV_STYLE_OPA,
    LV_STYLE_OPA_LAYERED,
    LV_STYLE_BLEND_MODE,
    LV_STYLE_ANIM_DURATION,
    LV_STYLE_LAYOUT,
    LV_STYLE_FLEX_FLOW,
    LV_STYLE_FLEX_MAIN_PLACE,
    LV_STYLE_FLEX_CROSS_PLACE,
    LV_STYLE_FLEX_TRACK_PLACE,
    LV_STYLE_FLEX_GROW,
    /* Marks the end of the list and moves up when a property is added before it; it is 57 here and
       must stay below LV_STYLE_PROP_ANY. */
    LV_STYLE_LAST_BUILT_IN_PROP,
    /* The largest value lv_style_prop_t can hold, well clear of the counted ids. */
    LV_STYLE_PROP_ANY = 0xFF,
};

/* Parts use bits 16 to 19 and states the low 16 bits, so OR-ing them loses nothing:
   LV_PART_INDICATOR | LV_STATE_PRESSED is 0x020020. LV_PART_MAIN and LV_STATE_DEFAULT are both 0,
   so a selector of 0 means the main part in its default state. */
typedef uint32_t lv_part_t;
#define LV_PART_MAIN 0x000000u
#define LV_PART_SCROLLBAR 0x010000u
#define LV_PART_INDICATOR 0x020000u
#define LV_PART_CUSTOM_FIRST 0x080000u
#define LV_PART_ANY 0x0F0000u

/* One bit per state, so an object can be in several at once. The bit values also set priority: a
   style for LV_STATE_PRESSED (0x0020) beats one for LV_STATE_FOCUSED (0x0002), and one for checked
   and pressed (0x0021) beats both. Renumbering a state therefore changes which style wins. */
typedef uint16_t lv_state_t;
#define LV_STATE_DEFAULT 0x0000
#define LV_STATE_CHECKED 0x0001
#define LV_STATE_FOCUSED 0x0002
#define LV_STATE_FOCUS_KEY 0x0004
#define LV_STATE_EDITED 0x0008
#define LV_STATE_HOVERED 0x0010
#define LV_STATE_PRESSED 0x0020
#define LV_STATE_SCROLLED 0x0040
#define LV_STATE_DISABLED 0x0080
/* The user states sit above the built-in ones, so a matching style for one of them outranks styles
   selected by built-in states alone. */
#define LV_STATE_USER_1 0x1000
#define LV_STATE_USER_2 0x2000
#define LV_STATE_USER_3 0x4000
#define LV_STATE_USER_4 0x8000
#define LV_STATE_ANY 0xFFFF

/* A part OR-ed with a state: the style applies to that part while the object has (at least)
 * those states. Among matching styles the one with the higher state value wins; for equal
 * states local styles win, then the style added last. */
typedef uint32_t lv_style_selector_t;

#define LV_RADIUS_CIRCLE 0x7FFF

typedef enum {
    LV_BLEND_MODE_NORMAL,
    LV_BLEND_MODE_ADDITIVE,
    LV_BLEND_MODE_SUBTRACTIVE,
    LV_BLEND_MODE_MULTIPLY,
    LV_BLEND_MODE_DIFFERENCE,
} lv_blend_mode_t;

/* Bit flags that can be OR-ed: top and bottom together give 0x03, and LV_BORDER_SIDE_FULL is all
   four bits. The setter takes an int32_t, so such a combination needs no cast. */
typedef enum {
    LV_BORDER_SIDE_NONE = 0x00,
    LV_BORDER_SIDE_BOTTOM = 0x01,
    LV_BORDER_SIDE_TOP = 0x02,
    LV_BORDER_SIDE_LEFT = 0x04,
    LV_BORDER_SIDE_RIGHT = 0x08,
    LV_BORDER_SIDE_FULL = 0x0F,
} lv_border_side_t;

typedef enum {
    LV_GRAD_DIR_NONE,
    LV_GRAD_DIR_VER,
    LV_GRAD_DIR_HOR,
} lv_grad_dir_t;

typedef enum {
    LV_LAYOUT_NONE = 0,
    LV_LAYOUT_FLEX,
} lv_layout_t;

/* Sizes the array inside lv_grad_dsc_t, so raising it enlarges every descriptor. */
#define LV_GRADIENT_MAX_STOPS 4

typedef struct {
    lv_color_t color;
    lv_opa_t opa;
    uint8_t frac; /* position along the object, 0..255 */
} lv_grad_stop_t;

/* Only the first stops_count entries of stops are meant to be used. lv_style_set_bg_grad passes
   the address of this descriptor, not its contents, to lv_style_set_prop. */
typedef struct {
    lv_grad_stop_t stops[LV_GRADIENT_MAX_STOPS];
    uint8_t stops_count;
    lv_grad_dir_t dir;
} lv_grad_dsc_t;

/* Sets num_stops stops (at most LV_GRADIENT_MAX_STOPS); opa and fracs may be NULL for opaque
 * stops spread evenly. */
void lv_grad_init_stops(lv_grad_dsc_t* grad, const lv_color_t colors[], const lv_opa_t opa[],
                        const uint8_t fracs[], int num_stops);
void lv_grad_horizontal_init(lv_grad_dsc_t* dsc);

/* The members share storage and nothing records which one was written, so the property id alone
   decides which to read: color for LV_STYLE_BG_COLOR, ptr for LV_STYLE_TEXT_FONT, num for
   LV_STYLE_WIDTH. */
typedef union {
    int32_t num;
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

typedef enum {
    LV_STYLE_RES_NOT_FOUND,
    LV_STYLE_RES_FOUND,
} lv_style_res_t;

/* Copying this struct by assignment copies only the props pointer. Both copies then share one
   array, and resetting one leaves the other pointing at freed memory. */
typedef struct {
    void* props; /* library-owned array of the properties set */
    uint8_t prop_cnt;
} lv_style_t;

/* Call this before any other function on a new style: a local or malloc-ed lv_style_t starts with
   indeterminate props and prop_cnt. */
void lv_style_init(lv_style_t* style);
/* Frees the properties and clears the style. */
void lv_style_reset(lv_style_t* style);
/* Untyped entry point behind every setter below; the caller must have filled the union member that
   belongs to prop. */
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
/* Presence is reported apart from the value because 0 is a legitimate setting: an opacity of 0
   differs from no opacity set. Check the result before using value. */
lv_style_res_t lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop);
bool lv_style_is_empty(const lv_style_t* style);
/* The value an object gets when no style sets the property (width and height come from the
 * object's class instead). */
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop);
bool lv_style_prop_is_inherited(lv_style_prop_t prop);
/* The property changes sizes or positions, so a change re-runs the layout. */
bool lv_style_prop_affects_layout(lv_style_prop_t prop);

/* Generates one typed setter per property. Clearing num first gives its bytes a defined value even
   where field is smaller than num; the chosen member is then written over it. Values are passed on
   without a range check. */
#define LV_STYLE_SETTER_(name, PROP, type, field) \
    static inline void lv_style_set_##name(lv_style_t* style, type value) \
    { lv_style_value_t v; v.num = 0; v.field = value; lv_style_set_prop(style, PROP, v); }

/* Expands to lv_style_set_width(style, value), which stores value in num under LV_STYLE_WIDTH. The
   last two arguments must agree with how the property is read. The flex properties have no line in
   this list and are set through lv_style_set_prop. */
LV_STYLE_SETTER_(width, LV_STYLE_WIDTH, int32_t, num)
LV_STYLE_SETTER_(height, LV_STYLE_HEIGHT, int32_t, num)
LV_STYLE_SETTER_(min_width, LV_STYLE_MIN_WIDTH, int32_t, num)
LV_STYLE_SETTER_(max_width, LV_STYLE_MAX_WIDTH, int32_t, num)
LV_STYLE_SETTER_(min_height, LV_STYLE_MIN_HEIGHT, int32_t, num)
LV_STYLE_SETTER_(max_height, LV_STYLE_MAX_HEIGHT, int32_t, num)
LV_STYLE_SETTER_(x, LV_STYLE_X, int32_t, num)
LV_STYLE_SETTER_(y, LV_STYLE_Y, int32_t, num)
LV_STYLE_SETTER_(align, LV_STYLE_ALIGN, int32_t, num)
LV_STYLE_SETTER_(translate_x, LV_STYLE_TRANSLATE_X, int32_t, num)
LV_STYLE_SETTER_(translate_y, LV_STYLE_TRANSLATE_Y, int32_t, num)
LV_STYLE_SETTER_(pad_top, LV_STYLE_PAD_TOP, int32_t, num)
LV_STYLE_SETTER_(pad_bottom, LV_STYLE_PAD_BOTTOM, int32_t, num)
LV_STYLE_SETTER_(pad_left, LV_STYLE_PAD_LEFT, int32_t, num)
LV_STYLE_SETTER_(pad_right, LV_STYLE_PAD_RIGHT, int32_t, num)
LV_STYLE_SETTER_(pad_row, LV_STYLE_PAD_ROW, int32_t, num)
LV_STYLE_SETTER_(pad_column, LV_STYLE_PAD_COLUMN, int32_t, num)
LV_STYLE_SETTER_(margin_top, LV_STYLE_MARGIN_TOP, int32_t, num)
LV_STYLE_SETTER_(margin_bottom, LV_STYLE_MARGIN_BOTTOM, int32_t, num)
LV_STYLE_SETTER_(margin_left, LV_STYLE_MARGIN_LEFT, int32_t, num)
LV_STYLE_SETTER_(margin_right, LV_STYLE_MARGIN_RIGHT, int32_t, num)
LV_STYLE_SETTER_(bg_color, LV_STYLE_BG_COLOR, lv_color_t, color)
LV_STYLE_SETTER_(bg_opa, LV_STYLE_BG_OPA, int32_t, num)
LV_STYLE_SETTER_(bg_grad_color, LV_STYLE_BG_GRAD_COLOR, lv_color_t, color)
LV_STYLE_SETTER_(bg_grad_dir, LV_STYLE_BG_GRAD_DIR, int32_t, num)
LV_STYLE_SETTER_(bg_main_stop, LV_STYLE_BG_MAIN_STOP, int32_t, num)
LV_STYLE_SETTER_(bg_grad_stop, LV_STYLE_BG_GRAD_STOP, int32_t, num)
LV_STYLE_SETTER_(bg_main_opa, LV_STYLE_BG_MAIN_OPA, int32_t, num)
LV_STYLE_SETTER_(bg_grad_opa, LV_STYLE_BG_GRAD_OPA, int32_t, num)
LV_STYLE_SETTER_(bg_grad, LV_STYLE_BG_GRAD, const lv_grad_dsc_t*, ptr)
LV_STYLE_SETTER_(border_color, LV_STYLE_BORDER_COLOR, lv_color_t, color)
LV_STYLE_SETTER_(border_opa, LV_STYLE_BORDER_OPA, int32_t, num)
LV_STYLE_SETTER_(border_width, LV_STYLE_BORDER_WIDTH, int32_t, num)
LV_STYLE_SETTER_(border_side, LV_STYLE_BORDER_SIDE, int32_t, num)
LV_STYLE_SETTER_(border_post, LV_STYLE_BORDER_POST, int32_t, num)
LV_STYLE_SETTER_(image_opa, LV_STYLE_IMAGE_OPA, int32_t, num)
LV_STYLE_SETTER_(image_recolor, LV_STYLE_IMAGE_RECOLOR, lv_color_t, color)
LV_STYLE_SETTER_(image_recolor_opa, LV_STYLE_IMAGE_RECOLOR_OPA, int32_t, num)
LV_STYLE_SETTER_(text_color, LV_STYLE_TEXT_COLOR, lv_color_t, color)
LV_STYLE_SETTER_(text_opa, LV_STYLE_TEXT_OPA, int32_t, num)
LV_STYLE_SETTER_(text_font, LV_STYLE_TEXT_FONT, const lv_font_t*, ptr)
LV_STYLE_SETTER_(text_letter_space, LV_STYLE_TEXT_LETTER_SPACE, int32_t, num)
LV_STYLE_SETTER_(text_line_space, LV_STYLE_TEXT_LINE_SPACE, int32_t, num)
LV_STYLE_SETTER_(text_align, LV_STYLE_TEXT_ALIGN, int32_t, num)
LV_STYLE_SETTER_(radius, LV_STYLE_RADIUS, int32_t, num)
LV_STYLE_SETTER_(clip_corner, LV_STYLE_CLIP_CORNER, int32_t, num)
LV_STYLE_SETTER_(opa, LV_STYLE_OPA, int32_t, num)
LV_STYLE_SETTER_(opa_layered, LV_STYLE_OPA_LAYERED, int32_t, num)
LV_STYLE_SETTER_(blend_mode, LV_STYLE_BLEND_MODE, int32_t, num)
LV_STYLE_SETTER_(anim_duration, LV_STYLE_ANIM_DURATION, int32_t, num)
LV_STYLE_SETTER_(layout, LV_STYLE_LAYOUT, int32_t, num)

static inline void lv_style_set_pad_all(lv_style_t* style, int32_t value)
{
    /* No combined padding property exists, so four separate ones are written. The row and column
       gaps, LV_STYLE_PAD_ROW and LV_STYLE_PAD_COLUMN, keep their values. */
    lv_style_set_pad_left(style, value);
    lv_style_set_pad_right(style, value);
    lv_style_set_pad_top(style, value);
    lv_style_set_pad_bottom(style, value);
}
/* Touches top and bottom only, so call order matters: lv_style_set_pad_all with 10 and then this
   with 4 leaves 10 left and right and 4 above and below, while the reverse order gives 10 on all
   sides. */
static inline void lv_style_set_pad_ver(lv_style_t* style, int32_t value)
{
    lv_style_set_pad_top(style, value);
    lv_style_set_pad_bottom(style, value);
}

#ifdef __cplusplus
}
#endif
