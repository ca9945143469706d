/* Wi-Fi settings "Wifi settings" (appid "wifi_settings"): whether the device is on Wi-Fi and on
 * which network, its IP address, and forgetting the network. Networks are chosen from a
 * computer or the companion application; without one the application shows how. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row and returns at once; given null, runs
 * the application on the calling thread until the loader stops it. */
int32_t wifi_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
