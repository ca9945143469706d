/* System settings "System Settings" (appid "system_settings"): shutting down, restarting and the
 * battery and USB figures; the developer mode (the persistent debug flag). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row and returns at once; given null, runs
 * the application on the calling thread until the loader stops it. */
int32_t system_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
