/* "Brightness" (appid "brightness_settings"): automatic brightness (the light sensor) or a
 * manual level in steps of 5 %, applied and stored at each change; the status lights glow white
 * while it is open. Its row in the settings menu shows "Auto" or the manual level. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row and returns at once; given null, runs
 * the application on the calling thread until the loader stops it. */
int32_t brightness_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
