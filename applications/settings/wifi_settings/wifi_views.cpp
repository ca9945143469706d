/* The Wi-Fi settings' state and address views, one class each for the front and the back. */
#include "wifi_settings_i.h"

#include <image.h>
#include <label.h>
#include <settings_view_parts.h>
#include <widget_module.h>

#include <string>

using namespace widget_module;

// Builds the connection and address views as LVGL classes, with a front and a back class sharing
// one struct per view. An alloc function creates an object of the class, and the class constructor
// adds the children and stores pointers to those that change later. The setters then write through
// these pointers and leave the rest as built. Freeing deletes the root object, and LVGL deletes
// its children with it. All of this touches the widget tree, so callers hold gui_lock throughout.
struct WifiStateView {
    // Must stay first: the constructors receive an lv_obj_t pointer and cast it to the whole
    // struct.
    Widget base;
    Label* state_label;
    Label* ssid_label;
    Image* state_image;
    // Set by the back constructor alone. LVGL zeroes the memory of a new object, so it stays false
    // for the front, and set_state picks images and colours by it.
    bool is_back;
};

// One struct serves both displays. Just the address label is kept, as the caption, the arrow and
// the button don't change after construction.
struct WifiInfoView {
    Widget base;
    Label* ip_label;
};

namespace {

// Colours are written as 0xRRGGBB. This one and the offline one mark the state on the front
// display; the back keeps black text on its white card.
constexpr uint32_t kConnectedColor = 0x00B8D9;
constexpr uint32_t kOfflineColor = 0xED0018;
constexpr uint32_t kGrey = 0x888888;
// Ends in a slash because file names are appended to it directly.
constexpr const char* kImages = "/ext/apps_assets/wifi_settings/images/";
constexpr uint32_t kScrollMs = 3000;

/* A plain container as large as its children, laid out in flow and centred across it. */
Widget* box(Widget* parent, lv_flex_flow_t flow, int32_t gap) {
    Widget* w = settings_view_box(parent, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    settings_view_flex(&w->obj, flow, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, gap);
    return w;
}

// Without removing the flag, LVGL would let the row be scrolled whenever its content is larger
// than the row.
void row_setup(lv_obj_t* obj, int32_t gap) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    settings_view_flex(obj, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, gap);
}

void state_front_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    WifiStateView* view = reinterpret_cast<WifiStateView*>(obj);
    lv_obj_align(obj, LV_ALIGN_TOP_LEFT, 0, 0);
    lv_obj_set_style_pad_all(obj, 0, 0);
    row_setup(obj, 2);
    // Has no picture yet: wifi_state_view_set_state gives it its first one, so that call must
    // follow the creation.
    view->state_image = image_alloc(&view->base);
    Widget* column = box(&view->base, LV_FLEX_FLOW_COLUMN, 0);
    // Replaces the centring that box set across the column, so that both lines start at the left
    // edge.
    lv_obj_set_flex_align(&column->obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    // The column takes the width left over by the picture and the arrow, which pushes the ">" to
    // the right end of the row.
    lv_obj_set_flex_grow(&column->obj, 1);
    view->state_label = settings_view_text(column, "Connected", kConnectedColor, LabelFontSizeSmall);
    view->ssid_label = settings_view_text(column, "", 0xFFFFFF, LabelFontSizeSmall);
    // Scrolling needs a bounded width: a label as wide as its text would have nothing to scroll
    // and would run out of the column.
    widget_set_width(label_get_base(view->ssid_label), LV_PCT(100));
    label_set_long_content_mode(view->ssid_label, LabelLongContentModeScrollCircular, kScrollMs);
    settings_view_text(&view->base, ">", 0xFFFFFF, LabelFontSizeSmall);
}

void state_back_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    WifiStateView* view = reinterpret_cast<WifiStateView*>(obj);
    view->is_back = true;
    // Overrides the class's full width: at 100% the card, shifted right by 2, would run past its
    // parent's edge.
    lv_obj_set_size(obj, LV_PCT(97), LV_SIZE_CONTENT);
    lv_obj_align(obj, LV_ALIGN_TOP_LEFT, 2, 2);
    row_setup(obj, 6);
    settings_view_white_card(obj, 5, 5);
    view->state_image = image_alloc(&view->base);
    // Done once here; later state changes swap just the picture's source.
    settings_view_black_picture(view->state_image);
    Widget* column = box(&view->base, LV_FLEX_FLOW_COLUMN, 2);
    lv_obj_set_flex_align(&column->obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_flex_grow(&column->obj, 1);
    view->state_label = settings_view_text(column, "Connected", 0x000000, LabelFontSizeNormal);
    view->ssid_label = settings_view_text(column, "", 0x000000, LabelFontSizeNormal);
    widget_set_width(label_get_base(view->ssid_label), LV_PCT(100));
    label_set_long_content_mode(view->ssid_label, LabelLongContentModeScrollCircular, kScrollMs);
    settings_view_text(&view->base, ">", 0x000000, LabelFontSizeNormal);
}

void info_front_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    WifiInfoView* view = reinterpret_cast<WifiInfoView*>(obj);
    lv_obj_align(obj, LV_ALIGN_TOP_LEFT, 0, 0);
    // The flex layout is set on the object settings_view_plain returns.
    settings_view_flex(settings_view_plain(obj), LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, 0);
    Widget* column = box(&view->base, LV_FLEX_FLOW_COLUMN, 0);
    lv_obj_set_flex_align(&column->obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_flex_grow(&column->obj, 1);
    settings_view_text(column, "IP address ", 0xFFFFFF, LabelFontSizeNormal);
    // Stands until the first wifi_info_view_set_address, which writes the same word when offline.
    view->ip_label = settings_view_text(column, "none", 0xFFFFFF, LabelFontSizeNormal);
    Image* arrow = image_alloc(&view->base);
    std::string path = std::string(kImages) + "back_arrow_5x5.image";
    image_set_source(arrow, path.c_str());
    widget_set_padding(image_get_base(arrow), 2, 2, 2, 2);
}

void info_back_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    WifiInfoView* view = reinterpret_cast<WifiInfoView*>(obj);
    lv_obj_align(obj, LV_ALIGN_TOP_LEFT, 2, 0);
    settings_view_flex(settings_view_plain(obj), LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, 8);
    lv_obj_set_style_pad_all(obj, 2, 0);
    /* The address under its caption: beside it, a long one runs off the display. */
    Widget* line = box(&view->base, LV_FLEX_FLOW_COLUMN, 0);
    // Sets just the placement across the column, where box had centred it; the other alignments
    // stay as box made them.
    lv_obj_set_style_flex_cross_place(&line->obj, LV_FLEX_ALIGN_START, 0);
    settings_view_text(line, "IP address ", 0xFFFFFF, LabelFontSizeNormal);
    view->ip_label = settings_view_text(line, "none", kGrey, LabelFontSizeNormal);
    Widget* button = box(&view->base, LV_FLEX_FLOW_ROW, 4);
    lv_obj_t* b = &button->obj;
    // Replaces the content size given by box, so the button keeps its width and height whatever
    // text it holds.
    lv_obj_set_size(b, LV_PCT(95), 15);
    settings_view_white_card(b, 4, 2);
    // Created from its own class instead of settings_view_text, so the theme can tell it apart
    // from other labels.
    lv_obj_t* arrow = create(&wifi_info_view_arrow_lvgl_class, b);
    lv_label_set_text(arrow, ">");
    /* Sized to its text here, unlike the list cursors the theme styles alike. */
    lv_obj_set_width(arrow, LV_SIZE_CONTENT);
    // Local styles win over theme styles in LVGL, so these two lines hold whatever the theme sets.
    // With no margin, the row's gap of 4 alone separates the arrow from "Back".
    lv_obj_set_style_margin_right(arrow, 0, 0);
    lv_obj_set_style_text_color(arrow, lv_color_black(), 0);
    settings_view_text(button, "Back", 0x000000, LabelFontSizeNormal);
}

// The name is a bare file name: "wifi_back_ok_11x11.image" becomes
// "/ext/apps_assets/wifi_settings/images/wifi_back_ok_11x11.image".
void set_image(Image* image, const char* name) {
    std::string path = std::string(kImages) + name;
    image_set_source(image, path.c_str());
}

} // namespace

extern "C" {

// The struct named here gives the size LVGL allocates, so it must be the one the constructor casts
// to; a smaller one would let the constructor write past the object. The last flag keeps the base
// class's theme styles from being applied to this class.
const lv_obj_class_t wifi_state_view_front_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    state_front_constructor, nullptr, nullptr, "widget-wifi-state-front", LV_PCT(100), LV_SIZE_CONTENT, WifiStateView,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t wifi_state_view_back_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    state_back_constructor, nullptr, nullptr, "widget-wifi-state-back", LV_PCT(100), LV_SIZE_CONTENT, WifiStateView,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t wifi_info_view_front_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    info_front_constructor, nullptr, nullptr, "widget-wifi-info-front", LV_PCT(100), LV_SIZE_CONTENT, WifiInfoView,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t wifi_info_view_back_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, info_back_constructor,
    nullptr, nullptr, "widget-wifi-info-back", LV_PCT(100), LV_SIZE_CONTENT, WifiInfoView,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
// Needs no constructor of its own: LVGL runs the label class's one first, and the instance is a
// plain lv_label_t.
const lv_obj_class_t wifi_info_view_arrow_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "wifi-info-view-arrow", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

} // extern "C"

WifiStateView* wifi_state_view_front_alloc(Widget* parent) {
    return create_as<WifiStateView>(&wifi_state_view_front_lvgl_class, parent);
}

WifiStateView* wifi_state_view_back_alloc(Widget* parent) {
    return create_as<WifiStateView>(&wifi_state_view_back_lvgl_class, parent);
}

// Takes either variant, since the front and back views differ in class but not in struct. The
// pointer is invalid afterwards.
void wifi_state_view_free(WifiStateView* view) {
    lv_obj_delete(obj_of(view));
}

void wifi_state_view_set_state(WifiStateView* view, bool connected, const char* name) {
    obj_of(view);
    label_set_text(view->state_label, connected ? "Connected" : "Offline");
    // The back shows the state by picture and word; the front also recolours the word, so going
    // offline turns it from 0x00B8D9 to 0xED0018.
    if(view->is_back) {
        set_image(view->state_image, connected ? "wifi_back_ok_11x11.image" : "wifi_back_error_11x11.image");
    } else {
        set_image(view->state_image, connected ? "wifi_front_ok_8x8.image" : "wifi_front_error_8x8.image");
        label_set_text_color(view->state_label, color_hex_to_rgb(connected ? kConnectedColor : kOfflineColor));
    }
    // After a dropped connection a null name leaves "Offline" above the last network's name.
    // Before any name was set, the line is empty as built.
    if(name) label_set_text(view->ssid_label, name);
}

WifiInfoView* wifi_info_view_front_alloc(Widget* parent) {
    return create_as<WifiInfoView>(&wifi_info_view_front_lvgl_class, parent);
}

WifiInfoView* wifi_info_view_back_alloc(Widget* parent) {
    return create_as<WifiInfoView>(&wifi_info_view_back_lvgl_class, parent);
}

void wifi_info_view_free(WifiInfoView* view) {
    lv_obj_delete(obj_of(view));
}

void wifi_info_view_set_address(WifiInfoView* view, bool connected, const char* address) {
    obj_of(view);
    // Checked before the state is looked at, so a null address is refused even when offline, where
    // its text isn't used.
    tizo_check(address);
    label_set_text(view->ip_label, connected ? address : "none");
}
