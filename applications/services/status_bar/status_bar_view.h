/* The status bar's column and its five indicators, built on a root (the back display's System
 * layer in the service). Under gui_lock. */
#pragma once

#include <flex_layout.h>

#include "status_indicators.h"

typedef struct {
    FlexLayout* column;
    BleStatusIndicator* ble_status_indicator;
    WifiStatusIndicator* wifi_status_indicator;
    AudioStatusIndicator* audio_status_indicator;
    UsbStatusIndicator* usb_status_indicator;
    BatteryStatusIndicator* battery_status_indicator;
} StatusBarView;

/* The column at the right edge, top to bottom Bluetooth LE, Wi-Fi, sound and USB, the battery
 * at the bottom, showing the volume, the USB connection and the battery as given. */
void status_bar_view_build(StatusBarView* view, Widget* root, float volume, bool usb_connected, bool charging,
    uint8_t charge);
