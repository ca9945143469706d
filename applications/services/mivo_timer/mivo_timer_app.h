/* The Mivo application follows a timer driven from outside (a received snapshot, the Matter
 * switch): the service brings it up through the desktop to show the timer, and asks it to leave
 * when such a run stops. The hooks run on the service thread. A running application is given the
 * configuration and shown the timer at once (the service waits for it, at most
 * MIVO_APP_REQUEST_WAIT_MS); one that is not running is asked of the desktop, and the service goes
 * on serving and shows it the timer as soon as it is up, within MIVO_TIMER_APP_WAIT_MS: the
 * desktop may not replace the screen on show (the first boot's screen waits for Start), and
 * requests behind the service must not wait for it. */
#pragma once

#include "mivo_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long an application asked of the desktop is waited for. */
#define MIVO_TIMER_APP_WAIT_MS 60000u
/* How often the service looks for it meanwhile. */
#define MIVO_TIMER_APP_POLL_MS 50u

/* context: the timer. Unless the application runs, asks the desktop for "mivo" with the argument
 * "timer"; the running application gets the configuration and shows the timer. */
void mivo_timer_start_app(void* context, const MivoAppConfig* app_config);
/* context: the timer. Asks a running application to leave (in timer-only mode it ends, else it
 * returns to its start menu); one still coming up is asked as soon as it is up. */
void mivo_timer_exit_app(void* context);

/* Serves the engine's start_app and exit_app hooks with the two calls above; on the service
 * thread, before its loop runs. */
void mivo_timer_app_attach(MivoTimer* timer);

#ifdef __cplusplus
}
#endif
