/* The apps menu "AppsMenu" (appid "apps_menu"), bound to the switch's Apps position: a start
 * card, then the list of applications (the clock). It remembers the last application chosen and,
 * opened again without an argument, starts that one at once with "-s" (skipping its own menu).
 * Opened with an argument (the application that was left with Back) it forgets the choice and
 * shows the list. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The application's thread body (application table entry); context is the argument text. */
int32_t apps_menu_app(void* context);

#ifdef __cplusplus
}
#endif
