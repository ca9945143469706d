/* "Sound" (appid "sound_settings"): the speaker volume on a slider on both displays, in steps of
 * 5 %, with a short sample played at each change; Ok, Start and Back go back to the menu. Its
 * row in the settings menu shows the volume. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row and returns at once; given null, runs
 * the application on the calling thread until the loader stops it. */
int32_t sound_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
