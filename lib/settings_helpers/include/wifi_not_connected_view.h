/* WifiNotConnectedView: the hint shown by the settings applications that need Wi-Fi when the
 * device has none: on the front a Wi-Fi icon and "Connect Wi-Fi via PC or MIVO App"; on the
 * back the same words beside a QR code of the online help page on connecting to Wi-Fi. All
 * calls under gui_lock; a null instance or parent is a crash. */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The help page the back view's QR code encodes. */
#define SETTINGS_WIFI_HELP_URL "https://help.mivo.example/bar/connect-wifi"

typedef struct WifiNotConnectedView WifiNotConnectedView;

extern const lv_obj_class_t wifi_not_connected_view_front_lvgl_class;
extern const lv_obj_class_t wifi_not_connected_view_back_lvgl_class;

WifiNotConnectedView* wifi_not_connected_view_front_alloc(Widget* parent);
WifiNotConnectedView* wifi_not_connected_view_back_alloc(Widget* parent);
void wifi_not_connected_view_free(WifiNotConnectedView* view);

#ifdef __cplusplus
}
#endif
