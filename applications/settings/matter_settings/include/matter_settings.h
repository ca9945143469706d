/* Smart-home settings "Matter settings" (appid "matter_settings"): pairing the device with Matter
 * controllers (the setup QR code and manual code on the back display, then the commissioning's
 * progress) and forgetting all pairings, which resets the Matter state and restarts the device.
 * Pairing needs Wi-Fi: without it the Wi-Fi settings take over. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row and returns at once; given null, runs
 * the application on the calling thread until the loader stops it. */
int32_t matter_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
