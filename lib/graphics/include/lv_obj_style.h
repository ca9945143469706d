/* Styles of objects: added styles, local properties and the getters that resolve a property
 * for a part in the object's current state (inherited text properties come from the parents). */
#pragma once

#include "lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds style (kept by pointer: it must outlive its use) for the selector's part and state. */
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
/* Removes style (NULL: any style) where the selector matches (LV_PART_ANY | LV_STATE_ANY: any). */
void lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
/* Removes every style, local properties included. */
void lv_obj_remove_style_all(lv_obj_t* obj);
/* Refreshes every object that uses style (NULL: every object) after the style changed. */
void lv_obj_report_style_change(lv_style_t* style);
/* Redraws and, for layout properties, re-lays out after part/prop changed (LV_STYLE_PROP_ANY). */
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
/* The typed getters below are casts around this call, so the caller has to read the member that
   fits the property: num for numbers, enums and flags, color for colours, ptr for fonts and
   gradients. No state is passed because the object's current state decides; a result kept across a
   state change may be out of date. */
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
/* Every setter below ends here. Note the argument order: the property comes before the value and
   the selector is last, while the getter takes the part before the property. The selector joins
   part and state, so one property can hold one local value for the default state and another for,
   say, the focused state. */
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value, lv_style_selector_t selector);
/* Undoes a setter for one selector, after which the property resolves from the added styles again.
   Setting 0 is no substitute: a padding of 0 is still a local value that hides the one from a
   style. */
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_selector_t selector);
/* opa of the object multiplied by the opa of every ancestor (main parts). */
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part);
/* Left/right/top/bottom padding plus the border width on that side. */
int32_t lv_obj_get_style_space_left(const lv_obj_t* obj, lv_part_t part);
/* Worked example: a right padding of 10 with a 2 px border on that side gives 12. With the same on
   the left, an object 100 px wide keeps 100 - 12 - 12 = 76 px for its content. */
int32_t lv_obj_get_style_space_right(const lv_obj_t* obj, lv_part_t part);
/* Children are placed below this space, so a layout that uses the top padding alone would put them
   under the border. */
int32_t lv_obj_get_style_space_top(const lv_obj_t* obj, lv_part_t part);
/* Together with the top space it is what a content height adds around the children: 30 px of
   children with 12 above and 12 below make 54. */
int32_t lv_obj_get_style_space_bottom(const lv_obj_t* obj, lv_part_t part);

/* The value may be pixels, an LV_PCT value or LV_SIZE_CONTENT; all three travel as one integer in
   num. The pixel width appears when the layout is next computed, not on return. */
static inline void lv_obj_set_style_width(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_WIDTH, v, selector); }
/* Gives the style value, which may be an encoded percentage or LV_SIZE_CONTENT, so it must not be
   used in pixel arithmetic unchecked. The laid-out width comes from lv_obj_get_width. */
static inline int32_t lv_obj_get_style_width(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_WIDTH).num; }
/* Takes the same three kinds of value as the width. With LV_SIZE_CONTENT the height follows the
   children or the object's own content, such as the wrapped text of a label. */
static inline void lv_obj_set_style_height(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_HEIGHT, v, selector); }
/* As with the width, this is the requested value and not the resulting one; lv_obj_get_height
   returns pixels. */
static inline int32_t lv_obj_get_style_height(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_HEIGHT).num; }
/* A lower bound on the resolved width: a width of 80 with a minimum of 120 gives 120. This header
   has no matching getter, so read it with lv_obj_get_style_prop and LV_STYLE_MIN_WIDTH. */
static inline void lv_obj_set_style_min_width(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_MIN_WIDTH, v, selector); }
/* An upper bound on the resolved width, useful with LV_SIZE_CONTENT: a label grows with its text
   up to this width and breaks lines from there on in wrap mode. */
static inline void lv_obj_set_style_max_width(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_MAX_WIDTH, v, selector); }
static inline int32_t lv_obj_get_style_max_width(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_MAX_WIDTH).num; }
/* Keeps an object with a content height from shrinking below this when it has little or nothing in
   it. It is read back through lv_obj_get_style_prop. */
static inline void lv_obj_set_style_min_height(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_MIN_HEIGHT, v, selector); }
/* An offset from the place the alignment gives, not an absolute coordinate, and a layout in the
   parent overrides it. lv_obj_get_x is no counterpart to this setter: it returns the computed
   distance from the parent's content area. */
static inline void lv_obj_set_style_x(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_X, v, selector); }
static inline void lv_obj_set_style_y(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_Y, v, selector); }
/* Changes what x and y are measured from and leaves their values alone. With a centre alignment, x
   = 10 means 10 px to the right of the middle, so an old offset can move the object unexpectedly. */
static inline void lv_obj_set_style_align(lv_obj_t* obj, lv_align_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_ALIGN, v, selector); }
static inline lv_align_t lv_obj_get_style_align(const lv_obj_t* obj, lv_part_t part)
{ return (lv_align_t)lv_obj_get_style_prop(obj, part, LV_STYLE_ALIGN).num; }
/* A shift added to the position that alignment or layout has decided. Unlike x it therefore also
   works on a child placed by a layout, which makes it fit for animating such children. */
static inline void lv_obj_set_style_translate_x(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_TRANSLATE_X, v, selector); }
static inline void lv_obj_set_style_translate_y(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_TRANSLATE_Y, v, selector); }
/* Returns the shift alone, without the y position it is added to. */
static inline int32_t lv_obj_get_style_translate_y(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_TRANSLATE_Y).num; }
/* The four paddings lie between border and content. They feed the lv_obj_get_style_space getters,
   so changing one moves the children and changes the content size. */
static inline void lv_obj_set_style_pad_top(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_PAD_TOP, v, selector); }
/* Padding without the border width; use lv_obj_get_style_space_top to find where the content
   starts. */
static inline int32_t lv_obj_get_style_pad_top(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_PAD_TOP).num; }
static inline void lv_obj_set_style_pad_bottom(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_PAD_BOTTOM, v, selector); }
static inline int32_t lv_obj_get_style_pad_bottom(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_PAD_BOTTOM).num; }
static inline void lv_obj_set_style_pad_left(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_PAD_LEFT, v, selector); }
static inline int32_t lv_obj_get_style_pad_left(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_PAD_LEFT).num; }
static inline void lv_obj_set_style_pad_right(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_PAD_RIGHT, v, selector); }
static inline int32_t lv_obj_get_style_pad_right(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_PAD_RIGHT).num; }
/* The gap a layout leaves between neighbouring rows, not a padding at the edge: three rows with a
   gap of 5 take 2 * 5 = 10 px more than their heights. */
static inline void lv_obj_set_style_pad_row(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_PAD_ROW, v, selector); }
static inline int32_t lv_obj_get_style_pad_row(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_PAD_ROW).num; }
/* The same gap between neighbouring columns, or between items set side by side. */
static inline void lv_obj_set_style_pad_column(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_PAD_COLUMN, v, selector); }
static inline int32_t lv_obj_get_style_pad_column(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_PAD_COLUMN).num; }
/* Margins lie outside the object and are space its parent's layout keeps free around it, so they
   belong to the child, while paddings belong to the parent. */
static inline void lv_obj_set_style_margin_top(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_MARGIN_TOP, v, selector); }
static inline void lv_obj_set_style_margin_bottom(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_MARGIN_BOTTOM, v, selector); }
static inline int32_t lv_obj_get_style_margin_bottom(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_MARGIN_BOTTOM).num; }
static inline void lv_obj_set_style_margin_left(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_MARGIN_LEFT, v, selector); }
static inline int32_t lv_obj_get_style_margin_left(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_MARGIN_LEFT).num; }
static inline void lv_obj_set_style_margin_right(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_MARGIN_RIGHT, v, selector); }
static inline int32_t lv_obj_get_style_margin_right(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_MARGIN_RIGHT).num; }
/* A colour takes fewer bytes than num and shares its storage, so num is cleared first; otherwise
   the remaining bytes of the value would be indeterminate. */
static inline void lv_obj_set_style_bg_color(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.color = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BG_COLOR, v, selector); }
/* Colours are read from the color member; casting num would depend on how the bytes are laid out. */
static inline lv_color_t lv_obj_get_style_bg_color(const lv_obj_t* obj, lv_part_t part)
{ return (lv_color_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BG_COLOR).color; }
/* Opacity runs from 0 (nothing drawn) to 255 (covering). A background colour stays invisible while
   this resolves to 0, so the two are usually set together. */
static inline void lv_obj_set_style_bg_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BG_OPA, v, selector); }
static inline lv_opa_t lv_obj_get_style_bg_opa(const lv_obj_t* obj, lv_part_t part)
{ return (lv_opa_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BG_OPA).num; }
/* The colour at the far end of the gradient, where bg_color is the near one. It shows only when a
   gradient direction is set too. */
static inline void lv_obj_set_style_bg_grad_color(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.color = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BG_GRAD_COLOR, v, selector); }
static inline lv_color_t lv_obj_get_style_bg_grad_color(const lv_obj_t* obj, lv_part_t part)
{ return (lv_color_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BG_GRAD_COLOR).color; }
static inline void lv_obj_set_style_bg_grad_dir(lv_obj_t* obj, lv_grad_dir_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BG_GRAD_DIR, v, selector); }
static inline lv_grad_dir_t lv_obj_get_style_bg_grad_dir(const lv_obj_t* obj, lv_part_t part)
{ return (lv_grad_dir_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BG_GRAD_DIR).num; }
/* Stops are positions on a 0 to 255 scale along the gradient, not pixels. In a vertical gradient
   200 px high, a stop of 128 lies about 100 px down; before the main stop the main colour is
   plain. */
static inline void lv_obj_set_style_bg_main_stop(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BG_MAIN_STOP, v, selector); }
static inline int32_t lv_obj_get_style_bg_main_stop(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BG_MAIN_STOP).num; }
static inline void lv_obj_set_style_bg_grad_stop(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BG_GRAD_STOP, v, selector); }
static inline int32_t lv_obj_get_style_bg_grad_stop(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BG_GRAD_STOP).num; }
/* The opacity of the gradient's first colour by itself, separate from bg_opa, which applies to the
   background as a whole. */
static inline lv_opa_t lv_obj_get_style_bg_main_opa(const lv_obj_t* obj, lv_part_t part)
{ return (lv_opa_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BG_MAIN_OPA).num; }
static inline lv_opa_t lv_obj_get_style_bg_grad_opa(const lv_obj_t* obj, lv_part_t part)
{ return (lv_opa_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BG_GRAD_OPA).num; }
/* The value carries a pointer, so the descriptor must stay alive and in place while the object
   uses it; one on the stack of the calling function would dangle. */
static inline void lv_obj_set_style_bg_grad(lv_obj_t* obj, const lv_grad_dsc_t* value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.ptr = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BG_GRAD, v, selector); }
/* May be NULL when no descriptor is set; the gradient is then described by the separate colour,
   direction and stop properties. */
static inline const lv_grad_dsc_t* lv_obj_get_style_bg_grad(const lv_obj_t* obj, lv_part_t part)
{ return (const lv_grad_dsc_t*)lv_obj_get_style_prop(obj, part, LV_STYLE_BG_GRAD).ptr; }
static inline void lv_obj_set_style_border_color(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.color = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BORDER_COLOR, v, selector); }
static inline lv_color_t lv_obj_get_style_border_color(const lv_obj_t* obj, lv_part_t part)
{ return (lv_color_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BORDER_COLOR).color; }
static inline lv_opa_t lv_obj_get_style_border_opa(const lv_obj_t* obj, lv_part_t part)
{ return (lv_opa_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BORDER_OPA).num; }
/* The border lies inside the object's size and counts in the space getters, so widening it from 1
   to 3 px narrows the content by 4 px when both sides have a border. */
static inline void lv_obj_set_style_border_width(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BORDER_WIDTH, v, selector); }
static inline int32_t lv_obj_get_style_border_width(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BORDER_WIDTH).num; }
/* The sides are bits that can be combined, for example top and bottom for a pair of rules. The set
   is stored as a number in num. */
static inline void lv_obj_set_style_border_side(lv_obj_t* obj, lv_border_side_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BORDER_SIDE, v, selector); }
static inline lv_border_side_t lv_obj_get_style_border_side(const lv_obj_t* obj, lv_part_t part)
{ return (lv_border_side_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BORDER_SIDE).num; }
/* True asks for the border to be drawn after the children, so that they cannot cover it. */
static inline bool lv_obj_get_style_border_post(const lv_obj_t* obj, lv_part_t part)
{ return (bool)lv_obj_get_style_prop(obj, part, LV_STYLE_BORDER_POST).num; }
static inline void lv_obj_set_style_image_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_IMAGE_OPA, v, selector); }
static inline lv_opa_t lv_obj_get_style_image_opa(const lv_obj_t* obj, lv_part_t part)
{ return (lv_opa_t)lv_obj_get_style_prop(obj, part, LV_STYLE_IMAGE_OPA).num; }
/* The colour has no effect by itself: image_recolor_opa sets how strongly it is mixed into the
   image. */
static inline void lv_obj_set_style_image_recolor(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.color = value; lv_obj_set_local_style_prop(obj, LV_STYLE_IMAGE_RECOLOR, v, selector); }
static inline lv_color_t lv_obj_get_style_image_recolor(const lv_obj_t* obj, lv_part_t part)
{ return (lv_color_t)lv_obj_get_style_prop(obj, part, LV_STYLE_IMAGE_RECOLOR).color; }
/* Mixing strength: 0 leaves the image as it is, 255 replaces its colours entirely, and 128 is
   about half of each. */
static inline void lv_obj_set_style_image_recolor_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_IMAGE_RECOLOR_OPA, v, selector); }
static inline lv_opa_t lv_obj_get_style_image_recolor_opa(const lv_obj_t* obj, lv_part_t part)
{ return (lv_opa_t)lv_obj_get_style_prop(obj, part, LV_STYLE_IMAGE_RECOLOR_OPA).num; }
/* Text properties are inherited: set on a container, the colour reaches the labels inside that
   have no value of their own, whether local or from a style. */
static inline void lv_obj_set_style_text_color(lv_obj_t* obj, lv_color_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.color = value; lv_obj_set_local_style_prop(obj, LV_STYLE_TEXT_COLOR, v, selector); }
static inline lv_color_t lv_obj_get_style_text_color(const lv_obj_t* obj, lv_part_t part)
{ return (lv_color_t)lv_obj_get_style_prop(obj, part, LV_STYLE_TEXT_COLOR).color; }
static inline void lv_obj_set_style_text_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_TEXT_OPA, v, selector); }
static inline lv_opa_t lv_obj_get_style_text_opa(const lv_obj_t* obj, lv_part_t part)
{ return (lv_opa_t)lv_obj_get_style_prop(obj, part, LV_STYLE_TEXT_OPA).num; }
/* The font is held by pointer and must outlive its use by this object and by the children that
   inherit it. Remove or replace the property before freeing a loaded font. */
static inline void lv_obj_set_style_text_font(lv_obj_t* obj, const lv_font_t* value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.ptr = value; lv_obj_set_local_style_prop(obj, LV_STYLE_TEXT_FONT, v, selector); }
static inline const lv_font_t* lv_obj_get_style_text_font(const lv_obj_t* obj, lv_part_t part)
{ return (const lv_font_t*)lv_obj_get_style_prop(obj, part, LV_STYLE_TEXT_FONT).ptr; }
static inline void lv_obj_set_style_text_letter_space(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_TEXT_LETTER_SPACE, v, selector); }
static inline int32_t lv_obj_get_style_text_letter_space(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_TEXT_LETTER_SPACE).num; }
/* Extra pixels between lines on top of the font's line height: 20 px lines with a space of 4 start
   24 px apart. */
static inline void lv_obj_set_style_text_line_space(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_TEXT_LINE_SPACE, v, selector); }
static inline int32_t lv_obj_get_style_text_line_space(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_TEXT_LINE_SPACE).num; }
static inline void lv_obj_set_style_text_align(lv_obj_t* obj, lv_text_align_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_TEXT_ALIGN, v, selector); }
static inline lv_text_align_t lv_obj_get_style_text_align(const lv_obj_t* obj, lv_part_t part)
{ return (lv_text_align_t)lv_obj_get_style_prop(obj, part, LV_STYLE_TEXT_ALIGN).num; }
/* Corner radius in pixels. A value beyond half the shorter side acts like that half, which is how
   a very large radius gives a pill or a circle. */
static inline void lv_obj_set_style_radius(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_RADIUS, v, selector); }
static inline int32_t lv_obj_get_style_radius(const lv_obj_t* obj, lv_part_t part)
{ return (int32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_RADIUS).num; }
/* Asks for children to be cut at the rounded corners; without it they are clipped to the plain
   rectangle and can stick out of the corners. */
static inline void lv_obj_set_style_clip_corner(lv_obj_t* obj, bool value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_CLIP_CORNER, v, selector); }
static inline bool lv_obj_get_style_clip_corner(const lv_obj_t* obj, lv_part_t part)
{ return (bool)lv_obj_get_style_prop(obj, part, LV_STYLE_CLIP_CORNER).num; }
/* Acts on the whole subtree, because drawing multiplies the opacities of the ancestors: 128 on the
   parent and 128 on the child leave the child at about 64 of 255. */
static inline void lv_obj_set_style_opa(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_OPA, v, selector); }
/* The object's own value alone. Drawing code needs lv_obj_get_style_opa_recursive, or a faded
   parent would not fade this object. */
static inline lv_opa_t lv_obj_get_style_opa(const lv_obj_t* obj, lv_part_t part)
{ return (lv_opa_t)lv_obj_get_style_prop(obj, part, LV_STYLE_OPA).num; }
/* Fades the object and its children as one finished picture, so overlapping children do not show
   through each other as they do with opa. It costs a temporary layer. */
static inline void lv_obj_set_style_opa_layered(lv_obj_t* obj, lv_opa_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_OPA_LAYERED, v, selector); }
static inline lv_opa_t lv_obj_get_style_opa_layered(const lv_obj_t* obj, lv_part_t part)
{ return (lv_opa_t)lv_obj_get_style_prop(obj, part, LV_STYLE_OPA_LAYERED).num; }
static inline void lv_obj_set_style_blend_mode(lv_obj_t* obj, lv_blend_mode_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_BLEND_MODE, v, selector); }
static inline lv_blend_mode_t lv_obj_get_style_blend_mode(const lv_obj_t* obj, lv_part_t part)
{ return (lv_blend_mode_t)lv_obj_get_style_prop(obj, part, LV_STYLE_BLEND_MODE).num; }
/* A time in milliseconds. For the scrolling of a label 0 does not mean instant: it then runs at
   LV_LABEL_DEF_SCROLL_SPEED, so 100 px at 25 px/s take 4 s. */
static inline void lv_obj_set_style_anim_duration(lv_obj_t* obj, uint32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_ANIM_DURATION, v, selector); }
static inline uint32_t lv_obj_get_style_anim_duration(const lv_obj_t* obj, lv_part_t part)
{ return (uint32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_ANIM_DURATION).num; }
/* Selects how the object places its children. Those flagged IGNORE_LAYOUT or FLOATING are left out
   and keep their own alignment and position. */
static inline void lv_obj_set_style_layout(lv_obj_t* obj, uint32_t value, lv_style_selector_t selector)
{ lv_style_value_t v; v.num = 0; v.num = value; lv_obj_set_local_style_prop(obj, LV_STYLE_LAYOUT, v, selector); }
static inline uint32_t lv_obj_get_style_layout(const lv_obj_t* obj, lv_part_t part)
{ return (uint32_t)lv_obj_get_style_prop(obj, part, LV_STYLE_LAYOUT).num; }

/* Writes four separate local properties, so order matters: pad_all of 10 followed by pad_left of 4
   with the same selector ends as 4 on the left and 10 elsewhere, while the reverse order gives 10
   all round. The gaps between children are not touched. */
static inline void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_pad_left(obj, value, selector);
    lv_obj_set_style_pad_right(obj, value, selector);
    lv_obj_set_style_pad_top(obj, value, selector);
    lv_obj_set_style_pad_bottom(obj, value, selector);
}
/* Leaves top and bottom as they resolve now, from local values or styles. */
static inline void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_pad_left(obj, value, selector);
    lv_obj_set_style_pad_right(obj, value, selector);
}
static inline void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_pad_top(obj, value, selector);
    lv_obj_set_style_pad_bottom(obj, value, selector);
}
/* Sets the spacing between children in both directions, leaving the edge paddings alone, so it
   complements pad_all. */
static inline void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_pad_row(obj, value, selector);
    lv_obj_set_style_pad_column(obj, value, selector);
}
/* Sets the space above and below the object within its parent's layout; the left and right margins
   keep their values. */
static inline void lv_obj_set_style_margin_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_margin_top(obj, value, selector);
    lv_obj_set_style_margin_bottom(obj, value, selector);
}

#ifdef __cplusplus
}
#endif
