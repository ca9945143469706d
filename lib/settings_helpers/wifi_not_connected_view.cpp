/*
 * Two fixed screens that tell the user how to connect Wi-Fi: an icon with a hint on the front
 * display, and a hint beside a QR code on the back one. Each has its own LVGL class, whose
 * constructor builds the whole content when the alloc function creates the object. Nothing is
 * updated later, so no child pointers are kept, and one free function serves both screens.
 */
#include "wifi_not_connected_view.h"

#include <lv_qrcode.h>
#include <widget_module.h>

#include <cstring>

using namespace widget_module;

struct WifiNotConnectedView {
    // The sole member, and first, because both classes create their objects as this type on top of
    // the widget class.
    Widget base;
};

namespace {

constexpr const char* kFrontIcon = "/ext/apps_assets/settings/images/wifi_front_7x7.image";
constexpr const char* kBackIcon = "/ext/apps_assets/settings/images/wifi_back_12x12.image";
// Outer side of the white card in pixels. The code inside gets 66 - 6 = 60, which leaves 3 on
// every side.
constexpr int32_t kQrSide = 66;

// An lv_obj starts out scrollable and may get a background, border and padding from the theme. All
// of that is removed, so callers add back just what they need, as the card below does.
lv_obj_t* plain_box(lv_obj_t* parent) {
    lv_obj_t* box = lv_obj_create(parent);
    lv_obj_remove_flag(box, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_bg_opa(box, LV_OPA_TRANSP, 0);
    lv_obj_set_style_border_width(box, 0, 0);
    lv_obj_set_style_pad_all(box, 0, 0);
    return box;
}

lv_obj_t* white_label(lv_obj_t* parent, const char* text) {
    lv_obj_t* label = lv_label_create(parent);
    lv_obj_set_style_text_color(label, lv_color_white(), 0);
    lv_label_set_text(label, text);
    return label;
}

void front_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_pad_all(obj, 0, 0);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, 2, 0);
    lv_obj_t* icon_box = plain_box(obj);
    lv_obj_set_size(icon_box, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_t* icon = lv_image_create(icon_box);
    lv_image_set_src(icon, kFrontIcon);
    lv_obj_align(icon, LV_ALIGN_RIGHT_MID, 0, 0);
    // The line break is fixed in the text, because a label without a set width grows with its
    // content instead of wrapping.
    white_label(obj, "Connect Wi-Fi via\nPC or MIVO App");
}

void back_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(obj, lv_color_black(), 0);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_all(obj, 4, 0);

    lv_obj_t* column = plain_box(obj);
    /* All the width and height the code leaves: at half the display and with wider margins the
     * hint wrapped below the bottom. */
    lv_obj_set_size(column, LV_SIZE_CONTENT, LV_PCT(100));
    // In a row, growing takes the place of the content width set above: the column gets what
    // remains beside the card, and the text has a definite width to wrap in.
    lv_obj_set_flex_grow(column, 1);
    lv_obj_set_flex_flow(column, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(column, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_style_pad_top(column, 2, 0);
    lv_obj_set_style_pad_bottom(column, 2, 0);
    lv_obj_set_style_pad_row(column, 4, 0);
    lv_obj_set_scrollbar_mode(column, LV_SCROLLBAR_MODE_OFF);
    lv_obj_t* icon = lv_image_create(column);
    lv_image_set_src(icon, kBackIcon);
    // The recolour needs its opacity as well; together they turn the icon white so that it shows
    // on the black background.
    lv_obj_set_style_image_recolor(icon, lv_color_white(), 0);
    lv_obj_set_style_image_recolor_opa(icon, LV_OPA_COVER, 0);
    lv_obj_t* text = white_label(column, "Connect to  Wi-Fi via PC or MIVO App");
    // Wrapping needs a width that does not follow the text, so the label is tied to the column.
    lv_obj_set_width(text, LV_PCT(100));
    lv_label_set_long_mode(text, LV_LABEL_LONG_WRAP);

    /* The code on a white card with a quiet margin. */
    lv_obj_t* card = plain_box(obj);
    lv_obj_set_size(card, kQrSide, kQrSide);
    lv_obj_set_style_radius(card, 3, 0);
    // plain_box removed the border, so this padding alone reduces the inside of the card to the 60
    // pixels of the code.
    lv_obj_set_style_pad_all(card, 3, 0);
    lv_obj_set_style_bg_opa(card, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(card, lv_color_white(), 0);
    lv_obj_t* qr = lv_qrcode_create(card);
    // The size comes before lv_qrcode_update, since setting it allocates the canvas that the
    // update draws on.
    lv_qrcode_set_size(qr, kQrSide - 6);
    lv_obj_center(qr);
    // strlen leaves the terminating null out of the encoded data.
    lv_qrcode_update(qr, SETTINGS_WIFI_HELP_URL, strlen(SETTINGS_WIFI_HELP_URL));
}

} // namespace

extern "C" {

const lv_obj_class_t wifi_not_connected_view_front_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    front_constructor, nullptr, nullptr, "widget-wifi-not-connected-front", LV_PCT(100), LV_PCT(100),
    WifiNotConnectedView, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t wifi_not_connected_view_back_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    back_constructor, nullptr, nullptr, "widget-wifi-not-connected-back", LV_PCT(100), LV_PCT(100),
    WifiNotConnectedView, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

WifiNotConnectedView* wifi_not_connected_view_front_alloc(Widget* parent) {
    return create_as<WifiNotConnectedView>(&wifi_not_connected_view_front_lvgl_class, parent);
}

WifiNotConnectedView* wifi_not_connected_view_back_alloc(Widget* parent) {
    return create_as<WifiNotConnectedView>(&wifi_not_connected_view_back_lvgl_class, parent);
}

void wifi_not_connected_view_free(WifiNotConnectedView* view) {
    lv_obj_delete(obj_of(view));
}

} // extern "C"
