/* Firmware settings "Firmware Settings" (appid "firmware_settings"): checks for a firmware
 * update, installs one found, and switches automatic updates on or off, over the updater. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row ("New" while the updater's last check
 * found an update) and returns at once; given null, runs the application on the calling thread
 * until the loader stops it. */
int32_t firmware_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
