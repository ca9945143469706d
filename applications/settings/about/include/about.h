/* About "About" (appid "about"): the device's name, serial number, hardware version, network
 * addresses and display sizes; the firmware's version, branch, commit, REST API version, build
 * date and uptime; and the regulatory page with the certification marks. Read-only. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row and returns at once; given null, runs
 * the application on the calling thread until the loader stops it. */
int32_t about_entry(void* arg);

#ifdef __cplusplus
}
#endif
