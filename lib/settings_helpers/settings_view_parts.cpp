/*
 * Builders that strip, arrange and colour LVGL objects for the settings screens. The styles are
 * set locally for the main part, so they win over what a theme supplies. No function here takes
 * the GUI lock.
 */
#include "settings_view_parts.h"

lv_obj_t* settings_view_plain(lv_obj_t* obj) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_pad_all(obj, 0, 0);
    lv_obj_set_style_border_width(obj, 0, 0);
    lv_obj_set_style_bg_opa(obj, LV_OPA_TRANSP, 0);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    return obj;
}

Widget* settings_view_box(Widget* parent, int32_t width, int32_t height) {
    Widget* w = widget_alloc(parent);
    lv_obj_set_size(settings_view_plain(&w->obj), width, height);
    return w;
}

void settings_view_flex(lv_obj_t* obj, lv_flex_flow_t flow, lv_flex_align_t main, lv_flex_align_t cross, int32_t gap) {
    lv_obj_set_flex_flow(obj, flow);
    // The cross alignment is passed twice: for items within their track, and for the tracks
    // themselves should the flow wrap.
    lv_obj_set_flex_align(obj, main, cross, cross);
    lv_obj_set_style_pad_gap(obj, gap, 0);
}

Label* settings_view_text(Widget* parent, const char* content, uint32_t color, LabelFontSize size) {
    Label* label = label_alloc(parent);
    label_set_text(label, content);
    label_set_text_color(label, color_hex_to_rgb(color));
    label_set_text_font_size(label, size);
    return label;
}

// Call this after settings_view_plain, which would clear the border, background and padding set
// here.
void settings_view_white_card(lv_obj_t* obj, int32_t radius, int32_t padding) {
    lv_obj_set_style_radius(obj, radius, 0);
    lv_obj_set_style_border_width(obj, 1, 0);
    lv_obj_set_style_border_color(obj, lv_color_white(), 0);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(obj, lv_color_white(), 0);
    lv_obj_set_style_pad_all(obj, padding, 0);
}

void settings_view_black_picture(Image* image) {
    /* The image widget holds its picture as its first child: the recolouring goes there. */
    lv_obj_t* picture = lv_obj_get_child(&image_get_base(image)->obj, 0);
    lv_obj_set_style_image_recolor(picture, lv_color_black(), 0);
    // The recolour shows only through its opacity: full cover paints the picture black and leaves
    // its transparent pixels as they are.
    lv_obj_set_style_image_recolor_opa(picture, LV_OPA_COVER, 0);
}
