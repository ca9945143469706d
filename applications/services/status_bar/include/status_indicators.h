/* The status bar's indicators (back display): Bluetooth LE, Wi-Fi, sound, USB and battery, each
 * a widget as wide as its parent and as high as its content, drawn from the images in
 * STATUS_BAR_IMAGES. All calls under gui_lock; a null instance or a state outside its
 * enumeration is a crash. */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_BAR_IMAGES "/ext/apps_assets/status_bar/images/"

/* Bluetooth LE: hidden while Unknown; setting the state it has changes nothing. */
typedef enum {
    BleStatusIndicatorStateUnknown = 0,
    BleStatusIndicatorStateDisconnected = 1,
    BleStatusIndicatorStateConnectable = 2,
    BleStatusIndicatorStateConnected = 3,
} BleStatusIndicatorState;

typedef struct BleStatusIndicator BleStatusIndicator;

/* Class "widget-ble-state-indicator". Starts hidden, in state Unknown. */
extern const lv_obj_class_t ble_status_indicator_lvgl_class;

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent);
void ble_status_indicator_free(BleStatusIndicator* instance);
Widget* ble_status_indicator_get_base(BleStatusIndicator* instance);
void ble_status_indicator_set_state(BleStatusIndicator* instance, BleStatusIndicatorState state);

/* Wi-Fi: as Bluetooth LE. */
typedef enum {
    WifiStatusIndicatorStateUnknown = 0,
    WifiStatusIndicatorStateDisconnected = 1,
    WifiStatusIndicatorStateConnecting = 2,
    WifiStatusIndicatorStateConnected = 3,
} WifiStatusIndicatorState;

typedef struct WifiStatusIndicator WifiStatusIndicator;

/* Class "widget-wifi-state-indicator". Starts hidden, in state Unknown. */
extern const lv_obj_class_t wifi_status_indicator_lvgl_class;

WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent);
void wifi_status_indicator_free(WifiStatusIndicator* instance);
Widget* wifi_status_indicator_get_base(WifiStatusIndicator* instance);
void wifi_status_indicator_set_state(WifiStatusIndicator* instance, WifiStatusIndicatorState state);

/* Sound: on above volume 0, off otherwise. */
typedef struct AudioStatusIndicator AudioStatusIndicator;

/* Class "widget-audio-state-indicator". Starts showing sound off. */
extern const lv_obj_class_t audio_status_indicator_lvgl_class;

AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent);
void audio_status_indicator_free(AudioStatusIndicator* instance);
Widget* audio_status_indicator_get_base(AudioStatusIndicator* instance);
void audio_status_indicator_set_volume(AudioStatusIndicator* instance, float volume);

/* USB: shown only while connected. */
typedef struct UsbStatusIndicator UsbStatusIndicator;

/* Class "widget-usb-state-indicator". Starts hidden. */
extern const lv_obj_class_t usb_status_indicator_lvgl_class;

UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent);
void usb_status_indicator_free(UsbStatusIndicator* instance);
Widget* usb_status_indicator_get_base(UsbStatusIndicator* instance);
void usb_status_indicator_set_connection_state(UsbStatusIndicator* instance, bool connected);

/* Battery: the outline filled from the bottom to the charge, the charge in percent below it, a
 * charging symbol while charging, an error symbol in place of the fill while in error. */
typedef struct BatteryStatusIndicator BatteryStatusIndicator;

/* Class "widget-battery-state-indicator". */
extern const lv_obj_class_t battery_status_indicator_lvgl_class;

BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent);
void battery_status_indicator_free(BatteryStatusIndicator* instance);
Widget* battery_status_indicator_get_base(BatteryStatusIndicator* instance);
/* 0 to 100; above 100 is a crash. */
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* instance, uint8_t charge);
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* instance, bool charging);
void battery_status_indicator_set_error_state(BatteryStatusIndicator* instance, bool error);

#ifdef __cplusplus
}
#endif
