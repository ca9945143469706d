/* The loader's instance, its one application slot and its request messages. */
#pragma once

#include <applications.h>

#include "loader.h"

#define LOADER_TAG "Loader"
/* Display priority of an application that has not set its own. */
#define LOADER_DEFAULT_PRIORITY 10

typedef struct {
    char* args; /* a heap copy of the start argument, or NULL */
    TizoThread* thread; /* NULL when no application runs */
    bool insomniac; /* the application holds the sleep lock */
    bool reserved; /* the slot is taken without an application (LoaderMessageTypeLock) */
    size_t priority;
} LoaderAppData;

struct Loader {
    TizoEventLoop* event_loop;
    TizoMessageQueue* queue;
    TizoPubSub* pubsub;
    LoaderAppData app;
};

typedef enum : uint8_t {
    LoaderMessageTypeStart = 0,
    LoaderMessageTypeStop = 1,
    LoaderMessageTypeAppClosed = 2,
    LoaderMessageTypeLock = 3,
    LoaderMessageTypeUnlock = 4,
    LoaderMessageTypeIsLocked = 5,
    LoaderMessageTypeGetApplicationName = 6,
    LoaderMessageTypeSendCustomSignal = 7,
    LoaderMessageTypeSetPriority = 8,
    LoaderMessageTypeGetPriority = 9,
    LoaderMessageTypeCount = 10,
} LoaderMessageType;

typedef struct {
    const char* name;
    const char* args;
    TizoString* error_message; /* may be NULL */
} LoaderMessageStartByName;

typedef struct {
    uint32_t signal;
    void* arg;
} LoaderMessageLoaderSendCustomSignal;

typedef struct {
    LoaderStatus value;
} LoaderMessageLoaderStatusResult;

typedef struct {
    bool value;
} LoaderMessageBoolResult;

typedef struct {
    TizoApiLock api_lock;
    LoaderMessageType type;
    TizoThreadId caller;
    union {
        LoaderMessageStartByName start;
        LoaderMessageLoaderSendCustomSignal signal;
        TizoString* application_name;
        size_t* priority;
    };
    union {
        LoaderMessageLoaderStatusResult* status_value;
        LoaderMessageBoolResult* bool_value;
    };
} LoaderMessage;

typedef void (*LoaderMessageHandler)(Loader* loader, LoaderMessage* message);

/* Indexed by LoaderMessageType. */
extern const LoaderMessageHandler loader_handlers[LoaderMessageTypeCount];

/* Allocates the loader on the calling thread, which becomes its thread: event loop, queue and
 * channel. The caller runs loader->event_loop. */
Loader* loader_alloc(void);

/* Reserve and release the slot without an application. */
bool loader_lock(Loader* loader);
void loader_unlock(Loader* loader);

/* Puts the message into the queue and waits until the loader thread has handled it. */
void loader_send_message(Loader* loader, LoaderMessage* message);
