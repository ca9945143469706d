/*
 * Builds the status bar's five indicators as LVGL object classes and hands each to C callers as an
 * opaque pointer. The pointer is the LVGL object itself: alloc creates an instance of the class,
 * the class's constructor adds the child images, and the setters later swap, show, hide or refill
 * those children. A setter works on the children its constructor stored in the instance, so it has
 * nothing to allocate or look up. Bluetooth LE and Wi-Fi share one struct, constructor and setter,
 * and differ only in their table of images.
 */
#include "status_indicators.h"

#include <widget_module.h>

using namespace widget_module;

namespace {

/* The Bluetooth LE and Wi-Fi indicators: one image per connection state. */
struct StateIndicator {
    // Must stay the first member: the constructor casts the lv_obj_t pointer it is given straight
    // to this struct.
    Widget base;
    lv_obj_t* image;
    // The state shown now, 0 to 3. The constructor does not set it: LVGL hands out zeroed
    // instances, so it starts as Unknown, in step with the hidden flag the constructor adds.
    uint8_t state;
};

/* Images of states 1..3 (Disconnected, Connectable or Connecting, Connected). */
struct StateImages {
    // Indexed by state - 1, as state 0 has no picture: Connected, 3, takes images[2].
    const char* images[3];
};

// The order must follow the enumeration. State 2, Connectable, takes the file named
// ble_connecting.
const StateImages kBleImages = {
    {STATUS_BAR_IMAGES "ble_disconnected_8x8.image", STATUS_BAR_IMAGES "ble_connecting_8x8.image",
        STATUS_BAR_IMAGES "ble_8x8.image"}};
const StateImages kWifiImages = {
    {STATUS_BAR_IMAGES "wifi_disconnected_8x8.image", STATUS_BAR_IMAGES "wifi_connecting_8x8.image",
        STATUS_BAR_IMAGES "wifi_8x8.image"}};

// A null path leaves the image without a source, for an indicator whose picture depends on a state
// not known yet. The image belongs to its parent and is deleted with it.
lv_obj_t* centred_image(lv_obj_t* parent, const char* path) {
    lv_obj_t* image = lv_image_create(parent);
    if(path) lv_image_set_src(image, path);
    lv_obj_align(image, LV_ALIGN_CENTER, 0, 0);
    return image;
}

// Without this LVGL could scroll the content, or draw scrollbars, when an image is larger than the
// narrow column allows.
void indicator_setup(lv_obj_t* obj) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

void state_indicator_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    StateIndicator* indicator = reinterpret_cast<StateIndicator*>(obj);
    indicator_setup(obj);
    indicator->image = centred_image(obj, nullptr);
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

// Moves the indicator to a state: 0 hides the whole widget, 1 to 3 pick the image and show it.
// Going 0, 2, 3 unhides it with images[1], then only swaps in images[2].
void state_indicator_set(StateIndicator* indicator, uint8_t state, const StateImages& images) {
    lv_obj_t* obj = obj_of(indicator);
    // Comes before the state is stored or used as an index: 4 would read past the three images.
    tizo_check(state <= 3);
    // Saves a reload and redraw on repeated reports. A first call with Unknown also ends here, the
    // widget being hidden already.
    if(state == indicator->state) return;
    indicator->state = state;
    if(state == 0) {
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
        return;
    }
    // The source is set before the flag is cleared, since on the first way out of Unknown the
    // image has none.
    lv_image_set_src(indicator->image, images.images[state - 1]);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

// Both images sit on the same centre, so exactly one may be visible at a time; the setter flips
// their hidden flags together.
struct AudioIndicator {
    Widget base;
    lv_obj_t* sound_on;
    lv_obj_t* sound_off;
};

void audio_indicator_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    AudioIndicator* indicator = reinterpret_cast<AudioIndicator*>(obj);
    indicator_setup(obj);
    indicator->sound_on = centred_image(obj, STATUS_BAR_IMAGES "sound_on_8x8.image");
    indicator->sound_off = centred_image(obj, STATUS_BAR_IMAGES "sound_off_8x8.image");
    lv_obj_add_flag(indicator->sound_on, LV_OBJ_FLAG_HIDDEN);
}

// Hides the whole widget, not the image, so the setter needs no pointer to the image and LVGL's
// layouts keep no room for it while USB is unplugged.
void usb_indicator_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    indicator_setup(obj);
    centred_image(obj, STATUS_BAR_IMAGES "usb_8x12.image");
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

// The nesting matters: bar and error are children of the outline, and charging is a child of the
// bar, so hiding the bar hides the charging symbol too.
struct BatteryIndicator {
    Widget base;
    lv_obj_t* outline;
    lv_obj_t* bar;
    lv_obj_t* charging;
    lv_obj_t* error;
    lv_obj_t* label;
};

void battery_indicator_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    BatteryIndicator* battery = reinterpret_cast<BatteryIndicator*>(obj);
    indicator_setup(obj);
    // Stacks the direct children, the outline and then the label. The bar and the error image are
    // inside the outline and take no part in this flow.
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    battery->outline = lv_image_create(obj);
    lv_image_set_src(battery->outline, STATUS_BAR_IMAGES "battery_8x18.image");
    lv_obj_update_layout(battery->outline);
    battery->bar = lv_bar_create(battery->outline);
    // The bar covers the whole outline image; being taller than wide, it is drawn by LVGL as a
    // vertical bar that fills from the bottom.
    lv_obj_set_size(battery->bar, LV_PCT(100), LV_PCT(100));
    lv_obj_set_style_bg_opa(battery->bar, LV_OPA_TRANSP, 0);
    lv_obj_set_style_bg_opa(battery->bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(battery->bar, lv_color_white(), LV_PART_INDICATOR);
    lv_obj_set_style_radius(battery->bar, 0, 0);
    lv_obj_set_style_radius(battery->bar, 0, LV_PART_INDICATOR);
    // The padding keeps the fill inside the drawn outline. For an image 8 wide and 18 high this
    // leaves 18 - 3 - 2 = 13 rows and 8 - 2 - 2 = 4 columns.
    lv_obj_set_style_pad_top(battery->bar, 3, 0);
    lv_obj_set_style_pad_bottom(battery->bar, 2, 0);
    lv_obj_set_style_pad_left(battery->bar, 2, 0);
    lv_obj_set_style_pad_right(battery->bar, 2, 0);
    lv_bar_set_range(battery->bar, 0, 100);
    battery->charging = centred_image(battery->bar, STATUS_BAR_IMAGES "battery_charging_4x7.image");
    lv_obj_add_flag(battery->charging, LV_OBJ_FLAG_HIDDEN);
    battery->error = centred_image(battery->outline, STATUS_BAR_IMAGES "battery_error_2x9.image");
    lv_obj_add_flag(battery->error, LV_OBJ_FLAG_HIDDEN);

    battery->label = lv_label_create(obj);
    lv_label_set_text(battery->label, "");
    lv_obj_set_style_margin_top(battery->label, 1, 0);
    lv_obj_set_style_pad_left(battery->label, 1, 0);
    lv_obj_set_style_text_font(battery->label, lv_theme_get_font_small(obj), 0);
    lv_obj_set_style_text_color(battery->label, lv_color_white(), 0);
    lv_obj_set_style_text_opa(battery->label, LV_OPA_COVER, 0);
}

void set_shown(lv_obj_t* obj, bool shown) {
    if(shown) {
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    }
}

} // namespace

// The derived structs add no members, so the constructors' casts to the shared base stay valid
// while C callers still get a distinct type for each indicator.
struct BleStatusIndicator : StateIndicator {};
struct WifiStatusIndicator : StateIndicator {};
struct AudioStatusIndicator : AudioIndicator {};
struct UsbStatusIndicator {
    Widget base;
};
struct BatteryStatusIndicator : BatteryIndicator {};

extern "C" {

const lv_obj_class_t ble_status_indicator_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    state_indicator_constructor, nullptr, nullptr, "widget-ble-state-indicator", LV_PCT(100), LV_SIZE_CONTENT,
    BleStatusIndicator, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t wifi_status_indicator_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    state_indicator_constructor, nullptr, nullptr, "widget-wifi-state-indicator", LV_PCT(100), LV_SIZE_CONTENT,
    WifiStatusIndicator, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t audio_status_indicator_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    audio_indicator_constructor, nullptr, nullptr, "widget-audio-state-indicator", LV_PCT(100), LV_SIZE_CONTENT,
    AudioStatusIndicator, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t usb_status_indicator_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    usb_indicator_constructor, nullptr, nullptr, "widget-usb-state-indicator", LV_PCT(100), LV_SIZE_CONTENT,
    UsbStatusIndicator, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t battery_status_indicator_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    battery_indicator_constructor, nullptr, nullptr, "widget-battery-state-indicator", LV_PCT(100), LV_SIZE_CONTENT,
    BatteryStatusIndicator, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent) {
    return create_as<BleStatusIndicator>(&ble_status_indicator_lvgl_class, parent);
}
// Deletes the images along with the widget, as LVGL deletes children with their parent. Deleting
// the parent has the same effect, after which the instance must not be used or freed again.
void ble_status_indicator_free(BleStatusIndicator* instance) {
    lv_obj_delete(obj_of(instance));
}
Widget* ble_status_indicator_get_base(BleStatusIndicator* instance) {
    // The result is dropped: the call is made for its check of the instance before the member is
    // used.
    obj_of(instance);
    return &instance->base;
}
void ble_status_indicator_set_state(BleStatusIndicator* instance, BleStatusIndicatorState state) {
    state_indicator_set(instance, (uint8_t)state, kBleImages);
}

WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent) {
    return create_as<WifiStatusIndicator>(&wifi_status_indicator_lvgl_class, parent);
}
void wifi_status_indicator_free(WifiStatusIndicator* instance) {
    lv_obj_delete(obj_of(instance));
}
Widget* wifi_status_indicator_get_base(WifiStatusIndicator* instance) {
    obj_of(instance);
    return &instance->base;
}
void wifi_status_indicator_set_state(WifiStatusIndicator* instance, WifiStatusIndicatorState state) {
    state_indicator_set(instance, (uint8_t)state, kWifiImages);
}

AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent) {
    return create_as<AudioStatusIndicator>(&audio_status_indicator_lvgl_class, parent);
}
void audio_status_indicator_free(AudioStatusIndicator* instance) {
    lv_obj_delete(obj_of(instance));
}
Widget* audio_status_indicator_get_base(AudioStatusIndicator* instance) {
    obj_of(instance);
    return &instance->base;
}
// Anything not above 0 shows sound off, including a negative volume or NaN, for which the
// comparison is false; 0.01 already shows sound on.
void audio_status_indicator_set_volume(AudioStatusIndicator* instance, float volume) {
    obj_of(instance);
    bool on = volume > 0.0f;
    set_shown(instance->sound_on, on);
    set_shown(instance->sound_off, !on);
}

UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent) {
    return create_as<UsbStatusIndicator>(&usb_status_indicator_lvgl_class, parent);
}
void usb_status_indicator_free(UsbStatusIndicator* instance) {
    lv_obj_delete(obj_of(instance));
}
Widget* usb_status_indicator_get_base(UsbStatusIndicator* instance) {
    obj_of(instance);
    return &instance->base;
}
void usb_status_indicator_set_connection_state(UsbStatusIndicator* instance, bool connected) {
    set_shown(obj_of(instance), connected);
}

BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent) {
    return create_as<BatteryStatusIndicator>(&battery_status_indicator_lvgl_class, parent);
}
void battery_status_indicator_free(BatteryStatusIndicator* instance) {
    lv_obj_delete(obj_of(instance));
}
Widget* battery_status_indicator_get_base(BatteryStatusIndicator* instance) {
    obj_of(instance);
    return &instance->base;
}
// Moves the fill and the number together, so 57 fills 57% of the bar and prints 57. The value is
// checked, not clamped, so the caller must limit it first, as status_bar_displayed_charge does.
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* instance, uint8_t charge) {
    obj_of(instance);
    tizo_check(charge <= 100);
    lv_bar_set_value(instance->bar, charge, LV_ANIM_OFF);
    lv_label_set_text_fmt(instance->label, "%u", (unsigned)charge);
}
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* instance, bool charging) {
    obj_of(instance);
    set_shown(instance->charging, charging);
}
// Swaps the fill for the error image. The charging symbol vanishes with the bar but keeps its own
// flag, so it comes back when the error clears; the number below stays visible.
void battery_status_indicator_set_error_state(BatteryStatusIndicator* instance, bool error) {
    obj_of(instance);
    set_shown(instance->bar, !error);
    set_shown(instance->error, error);
}

} // extern "C"
