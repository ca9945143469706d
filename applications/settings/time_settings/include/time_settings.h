/* "Time" (appid "time_settings"): the time zone, chosen from the built-in zone list sorted by
 * offset, and the clock format (24-hour or 12-hour); both are the time service's settings,
 * which it stores and applies at once. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row and returns at once; given null, runs
 * the application on the calling thread until the loader stops it. */
int32_t time_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
