/* Account settings "Account settings" (appid "account_settings"): links the device to a cloud
 * account with a short pairing code asked of the cloud over MQTT, shows the linked account's
 * shortened e-mail address and unlinks it. Without Wi-Fi it hands over to the Wi-Fi settings. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row and returns at once; given null, runs
 * the application on the calling thread until the loader stops it. */
int32_t account_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
