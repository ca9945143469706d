/* The clock application "Clock" (appid "clock"): the local time on the front display, in the time
 * service's zone and 12/24-hour format, with a menu to open it full screen or to set up whether
 * seconds and the date show. Started by the apps menu; "-s" or "--skip-menu" opens the full-screen
 * clock at once. A Back that leaves its last screen asks the desktop for the apps menu. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The application's thread body (application table entry); context is the argument text. */
int32_t clock_entry(void* context);

#ifdef __cplusplus
}
#endif
