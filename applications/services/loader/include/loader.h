/* The application loader "LoaderSrv": runs the foreground application, at most one application
 * thread at a time, started by name or application id from the application tables and stopped by
 * thread signal 0. It publishes when an application is about to start and when it has stopped,
 * keeps the running application's display priority and forwards signals to it.
 *
 * Every call blocks its caller until the loader thread has handled it; calls come from any
 * thread except the loader thread itself and an application's own end (its stop is reported on
 * "Init", which waits for the loader). Get the Loader with tizo_record_open(RECORD_LOADER). */
#pragma once

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOADER "loader"

/* Signals understood by applications. */
#define LOADER_SIGNAL_STOP 0
#define LOADER_SIGNAL_SWITCH_MOVING 1

typedef struct Loader Loader;

typedef enum : uint8_t {
    LoaderStatusOk = 0,
    LoaderStatusErrorAppStarted = 1,
    LoaderStatusErrorAppNotRunning = 2,
    LoaderStatusErrorUnknownApp = 3,
    LoaderStatusErrorNoSignalHandler = 4,
} LoaderStatus;

typedef enum : uint8_t {
    LoaderEventTypeApplicationBeforeLoad = 0,
    LoaderEventTypeApplicationLoadFailed = 1, /* never published */
    LoaderEventTypeApplicationStopped = 2,
} LoaderEventType;

typedef struct {
    LoaderEventType type;
} LoaderEvent;

/* The service thread's body (service table entry): creates the record RECORD_LOADER, starts the
 * build's autorun application if it names one, and runs for ever. */
int32_t loader_srv(void* context);

/* Starts the application whose name or application id is exactly name, with a copy of args as
 * its thread context (NULL or empty: none). Refused while another application runs. With an
 * error_message, it receives the outcome's text. */
LoaderStatus loader_start(Loader* loader, const char* name, const char* args, TizoString* error_message);
/* Asks the running application to stop (signal 0); it ends by itself afterwards. */
LoaderStatus loader_stop(Loader* loader);
/* True while the slot is occupied. */
bool loader_is_locked(Loader* loader);
/* False when no application runs; otherwise its thread name into name. */
bool loader_get_application_name(Loader* loader, TizoString* name);
/* False when no application runs; otherwise whether the application handled the signal. */
bool loader_send_signal(Loader* loader, uint32_t signal, void* arg);
/* Only the running application may set its own priority (by its application id); false otherwise. */
bool loader_set_priority(Loader* loader, size_t priority);
/* The running application's display priority; 0 when none runs. */
size_t loader_get_priority(Loader* loader);
/* The channel of LoaderEvents. Subscribers run on the loader thread. */
TizoPubSub* loader_get_pubsub(Loader* loader);

#ifdef __cplusplus
}
#endif
