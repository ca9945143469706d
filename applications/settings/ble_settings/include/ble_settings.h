/* Bluetooth settings "Ble settings" (appid "ble_settings"): pairing mode for the companion
 * application (the status lights blink blue meanwhile), the confirmation of a connection, and
 * forgetting a paired device. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row and returns at once; given null, runs
 * the application on the calling thread until the loader stops it. */
int32_t ble_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
