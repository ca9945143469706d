/* "Debug apps" (appid "debug_app_list"): the diagnostic and factory-test applications of the
 * debug table, one row each in table order; choosing one starts it in place of the list. Its row
 * in the settings menu shows only while the persistent debug flag is set. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Given a SettingsAppDescriptor, describes the menu row and returns at once; given null, runs
 * the application on the calling thread until the loader stops it. */
int32_t debug_app_list_entry(void* arg);

#ifdef __cplusplus
}
#endif
