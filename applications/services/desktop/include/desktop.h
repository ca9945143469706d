/* The desktop "DesktopSrv" (record RECORD_DESKTOP): decides which application runs in the
 * foreground. It follows the five-position switch and starts the application bound to each
 * position, starts the power-on screen at boot, brings back the position's application when the
 * running one exits, shows a failed start through the message application and takes requests
 * from any component to replace the running application. Around each change it fades the front
 * display to black and plays a horizontal mask transition when the new application is up.
 *
 * The loader does the starting and stopping; the desktop only asks it. Its own data lives on
 * its thread: other threads reach it through its queues and the pin flag. */
#pragma once

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DESKTOP "desktop"

typedef struct Desktop Desktop;

/* The service thread's body (service table entry); runs for ever. */
int32_t desktop_srv(void* context);

/* Asks for name (an application name or id as the loader takes it) with args (NULL or empty:
 * none) to replace the running application. Any thread; never waits. False when the request
 * queue is full: the request is dropped and the caller may try again later. */
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args);

/* Takes back a request for name that has not started yet (its caller gave up waiting for it):
 * the switch position's application comes in its place. A request that has started, or another
 * one made since, is left alone. Any thread; never waits; false when the request queue is full. */
bool desktop_withdraw_request(Desktop* desktop, const char* name);

/* While pinned the switch does nothing; unpinning does not replay missed positions. */
void desktop_pin_current_app(Desktop* desktop, bool pin);

#ifdef __cplusplus
}
#endif
