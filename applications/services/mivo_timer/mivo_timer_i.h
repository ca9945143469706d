/* The Mivo timer service's instance and its request messages. */
#pragma once

#include <matter.h>
#include <saver.h>

#include "mivo_timer.h"
#include "mivo_timer_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Requests come a few at a time (a key press, a remote change); four slots take such a burst,
 * and callers beyond it wait for room, so nothing is dropped. */
#define MIVO_TIMER_API_QUEUE_SIZE 4

typedef enum : uint8_t {
    MivoTimerApiMessageTypeStart = 0,
    MivoTimerApiMessageTypeStop = 1,
    MivoTimerApiMessageTypeAddTime = 2,
    MivoTimerApiMessageTypeToggle = 3,
    MivoTimerApiMessageTypeSkip = 4,
    MivoTimerApiMessageTypeFinalize = 5,
    MivoTimerApiMessageTypeGetRunInfo = 6,
    MivoTimerApiMessageTypeGetSnapshot = 7,
    MivoTimerApiMessageTypeSetSnapshot = 8,
    MivoTimerApiMessageTypeGetProfile = 9,
    MivoTimerApiMessageTypeSetProfile = 10,
    MivoTimerApiMessageTypeGetPreset = 11,
    MivoTimerApiMessageTypeSetPreset = 12,
    MivoTimerApiMessageTypeHandleMatter = 13,
    MivoTimerApiMessageTypeMax = 14,
} MivoTimerApiMessageType;

/* Setters carry copies; getters carry where to copy to, valid because their callers wait. */
typedef union {
    struct {
        MivoTimerProfileId profile_id;
    } start;
    struct {
        int32_t time_minutes;
    } add_time;
    struct {
        MivoTimerSnapshot* snapshot;
    } get_snapshot;
    struct {
        MivoTimerSnapshot snapshot;
        bool* is_taken; /* NULL: nobody waits */
    } set_snapshot;
    struct {
        MivoTimerRunInfo* run_info;
    } get_run_info;
    struct {
        MivoTimerProfileId profile_id;
        MivoTimerProfile* profile;
    } get_profile;
    struct {
        MivoTimerProfileId profile_id;
        MivoTimerProfile profile;
        MivoTimerSetProfileResult* result; /* NULL: nobody waits */
    } set_profile;
    struct {
        MivoTimerProfileId profile_id;
        MivoTimerPreset* preset;
    } get_preset;
    struct {
        MivoTimerProfileId profile_id;
        MivoTimerPreset preset;
    } set_preset;
    struct {
        MatterSwitchState switch_state;
    } handle_matter;
} MivoTimerApiMessageData;

typedef struct {
    MivoTimerApiMessageType type;
    MivoTimerApiMessageData data;
    TizoApiLock lock; /* NULL for asynchronous requests */
} MivoTimerApiMessage;

/* Where the profiles' settings live: load on the service thread at start (false: the file could
 * not be read, and is read again over the settings with load_over until it is), save on change. */
typedef struct {
    bool (*load)(MivoTimerProfileId profile_id, MivoTimerSettings* settings);
    bool (*load_over)(MivoTimerProfileId profile_id, MivoTimerSettings* settings, const MivoTimerSettings* base);
    void (*save)(void* context, MivoTimerProfileId profile_id, const MivoTimerSettings* settings);
} MivoTimerSettingsStore;

struct MivoTimer {
    TizoEventLoop* event_loop;
    TizoEventLoopTimer* poll_timer; /* periodic */
    TizoEventLoopTimer* snapshot_timer; /* one-shot */
    TizoEventLoopTimer* profile_timer; /* one-shot */
    TizoMessageQueue* api_queue;
    TizoPubSub* event_pubsub;
    MivoTimerEngine engine;
    /* Saves: the profiles whose save failed (a bit per id), which the saver writes again until
     * storage takes them, and a count of its writes. */
    Saver* saver;
    uint32_t unsaved;
    uint32_t profile_writes;
    /* Profiles whose file could not be read at start (a bit per id), what their load gave, and
     * the store that reads them again. */
    uint32_t unread;
    MivoTimerSettings loaded[MivoTimerProfileIdMax];
    MivoTimerSettingsStore store;
    /* The Matter switch (NULL: none attached), and the state its cell last reported that the
     * service has yet to handle (Unknown: none; __atomic, written on "MatterSrv"). */
    Matter* matter;
    MatterSwitchState matter_incoming;
    /* The Mivo application asked of the desktop and not up yet (NULL: none attached). */
    struct MivoTimerAppFollow* app_follow;
};

typedef void (*MivoTimerApiMessageHandler)(MivoTimer* timer, MivoTimerApiMessageData* data);

/* Indexed by MivoTimerApiMessageType. */
extern const MivoTimerApiMessageHandler mivo_timer_api_message_handlers[MivoTimerApiMessageTypeMax];


/* Allocates the service on the calling thread, which becomes its thread: event loop, timers,
 * queue, channel and profiles, then creates the record MIVO_TIMER_RECORD. The clock is copied.
 * Without a store the built-in profiles are used and nothing is saved. */
MivoTimer* mivo_timer_alloc(const MivoTimerClock* clock, const MivoTimerSettingsStore* store);
/* The settings files' save for the store (context: the timer; service thread): a profile whose
 * save fails is saved again every MIVO_TIMER_SAVE_RETRY_MS until storage takes it. */
void mivo_timer_save_settings(void* context, MivoTimerProfileId profile_id, const MivoTimerSettings* settings);

#ifdef __cplusplus
}
#endif
