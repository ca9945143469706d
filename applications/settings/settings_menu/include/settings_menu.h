/* The settings menu "Settings menu" (appid "settings_menu"), bound to the switch's Settings
 * position: a title card, then one row per settings application of TAVRIK_SETTINGS_APPS, each
 * described by its own entry function, and the chosen one started through the desktop. A
 * settings application returns here naming itself, and its row is selected again. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The application's thread body (system application table entry); context is null or the
 * appid of the settings application whose row is to be selected. */
int32_t settings_app(void* context);

#ifdef __cplusplus
}
#endif
