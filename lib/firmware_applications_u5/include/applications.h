/* The firmware's constant tables: services, applications and start-up hooks. Nothing is found
 * at run time; the loader, the menus and the start-up read these. */
#pragma once

#include <cli.h>
#include <core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TavrikInternalApplicationFlagDefault = 0,
    TavrikInternalApplicationFlagInsomniaSafe = (1 << 0),
} TavrikInternalApplicationFlag;

typedef struct {
    TizoThreadCallback app;
    const char* name; /* also the thread name */
    const char* appid; /* the thread's application id and the name of its data folders */
    size_t stack_size;
    uint8_t flags; /* TavrikInternalApplicationFlag */
} TavrikInternalApplication;

typedef struct {
    void (*callback)(void);
    size_t stack_size;
} TavrikInternalOnStartHook;

typedef struct {
    const TavrikInternalApplication* list;
    size_t count;
} TavrikInternalApplicationList;

/* A built-in command: registered into the main registry by the device command set. */
typedef struct {
    CliCommandExecuteCallback callback;
    const char* name; /* the command word */
    size_t stack_size; /* bytes of the thread that runs the command */
    CliCommandFlag flags;
} TavrikInternalCommandApplication;

extern const TavrikInternalApplication TAVRIK_SERVICES[];
extern const size_t TAVRIK_SERVICES_COUNT;
extern const TavrikInternalApplication TAVRIK_SYSTEM_APPS[];
extern const size_t TAVRIK_SYSTEM_APPS_COUNT;
extern const TavrikInternalApplication TAVRIK_APPS[];
extern const size_t TAVRIK_APPS_COUNT;
extern const TavrikInternalApplication TAVRIK_SETTINGS_APPS[];
extern const size_t TAVRIK_SETTINGS_APPS_COUNT;
extern const TavrikInternalApplication TAVRIK_DEBUG_APPS[];
extern const size_t TAVRIK_DEBUG_APPS_COUNT;
extern const TavrikInternalOnStartHook TAVRIK_ON_SYSTEM_START[];
extern const size_t TAVRIK_ON_SYSTEM_START_COUNT;
extern const TavrikInternalCommandApplication TAVRIK_CLI_COMMANDS[];
extern const size_t TAVRIK_CLI_COMMANDS_COUNT;
/* The application started automatically; empty: none. */
extern const char* const TAVRIK_AUTORUN_APP_NAME;

/* One thread per service in table order without waiting; one thread per hook. The start-up
 * runs the firmware's own tables, tests tables of their own. */
void run_all_services(const TavrikInternalApplication* services, size_t count);
void run_service(const TavrikInternalApplication* service);
void run_all_startup_hooks(const TavrikInternalOnStartHook* hooks, size_t count);
void run_startup_hook(const TavrikInternalOnStartHook* hook);

#ifdef __cplusplus
}
#endif
