/* The Mivo application "Mivo": the foreground program of the Mivo timer (start menu, setup, the
 * running timer and its summaries). While it runs it publishes the record MIVO_APP_RECORD,
 * through which the Mivo timer service configures it, brings the timer up or asks it to leave.
 *
 * The three requests block the caller until the application thread has handled them, at most
 * MIVO_APP_REQUEST_WAIT_MS (the application may itself be waiting for the caller); one not
 * answered by then is handled later all the same. Never call them from the application thread
 * itself or from the Gui thread. A null app is a crash. */
#pragma once

#include <mivo_timer.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_APP_RECORD "mivo_app"
/* How long a request waits for the application. */
#define MIVO_APP_REQUEST_WAIT_MS 2000u

typedef struct MivoApp MivoApp;

/* The application's entry (the application table's row). args: NULL or a text; one containing
 * "timer" shows only the running timer, one containing "custom" uses the custom profile. */
int32_t mivo_app(void* args);

/* Copies config (it need only live until the call returns) and applies its theme. */
void mivo_set_config(MivoApp* app, const MivoAppConfig* config);
/* Brings the timer scene up unless it is already shown. */
void mivo_show_timer(MivoApp* app);
/* In timer-only mode the application ends; otherwise it returns to its start menu. */
void mivo_request_exit(MivoApp* app);

#ifdef __cplusplus
}
#endif
