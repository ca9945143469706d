/* The Mivo timer service: the focus timer's run of work and rest phases, its two stored profiles
 * and the snapshot that describes a run to other devices. Every call builds a message for the
 * service thread "MivoTimer"; changes come back as MivoTimerEvents on its pubsub channel. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <tizo.h>

#include <matter_switch_state.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_TIMER_RECORD "mivo_timer"

#define MIVO_TIMER_THEME_NAME_SIZE 65
#define MIVO_TIMER_TITLE_SIZE 129
#define MIVO_TIMER_CARD_ID_SIZE 37

typedef enum : uint8_t {
    MivoTimerStateIdle = 0,
    MivoTimerStateWork = 1,
    MivoTimerStateRest = 2,
    MivoTimerStateMax = 3,
} MivoTimerState;

typedef enum : uint8_t {
    MivoTimerModeInfinite = 0,
    MivoTimerModeSimple = 1,
    MivoTimerModeInterval = 2,
    /* In a settings file: no configuration stored. */
    MivoTimerModeMax = 3,
} MivoTimerMode;

typedef enum : uint8_t {
    MivoTimerProfileIdMivo = 0,
    MivoTimerProfileIdCustom = 1,
    MivoTimerProfileIdMax = 2,
} MivoTimerProfileId;

typedef enum : uint8_t {
    MivoTimerSnapshotTypeNotStarted = 0,
    MivoTimerSnapshotTypeInfinite = 1,
    MivoTimerSnapshotTypeSimple = 2,
    MivoTimerSnapshotTypeInterval = 3,
    MivoTimerSnapshotTypeMax = 4,
} MivoTimerSnapshotType;

typedef enum : uint8_t {
    MivoTimerEventTypeTick = 0,
    MivoTimerEventTypeModeChanged = 1,
    MivoTimerEventTypeStateChanged = 2,
    MivoTimerEventTypeIntervalEnded = 3,
    MivoTimerEventTypePaused = 4,
    MivoTimerEventTypeProfileChanged = 5,
    MivoTimerEventTypeSnapshotCreated = 6,
    MivoTimerEventTypeMax = 7,
} MivoTimerEventType;

typedef enum : uint8_t {
    MivoTimerSetProfileResultRejectedInvalid = 0,
    MivoTimerSetProfileResultRejectedOutdated = 1,
    MivoTimerSetProfileResultRejectedOwn = 2,
    MivoTimerSetProfileResultAccepted = 3,
} MivoTimerSetProfileResult;

typedef struct {
    uint32_t total_time_ms;
} MivoTimerSimpleConfig;

typedef struct {
    uint32_t work_time_ms;
    uint32_t rest_time_ms;
    uint32_t cycles_count; /* number of work phases */
    bool is_autostart_enabled;
} MivoTimerIntervalConfig;

typedef struct {
    MivoTimerMode mode;
    /* Infinite uses neither; simple.total_time_ms and interval.work_time_ms share storage. */
    union {
        MivoTimerSimpleConfig simple;
        MivoTimerIntervalConfig interval;
    };
} MivoTimerConfig;

/* Shared with the Mivo application. */
typedef struct {
    char theme_name[MIVO_TIMER_THEME_NAME_SIZE];
    bool is_smart_home_enabled;
    bool is_show_work_only_enabled;
} MivoAppConfig;

typedef struct {
    int32_t sort_order;
    char title[MIVO_TIMER_TITLE_SIZE];
    char card_id[MIVO_TIMER_CARD_ID_SIZE]; /* a UUID, 8-4-4-4-12 */
} MivoTimerMetadata;

typedef struct {
    MivoAppConfig app_config;
    MivoTimerConfig timer_config;
    MivoTimerMetadata metadata;
    int64_t timestamp_ms; /* UTC milliseconds of the last change */
} MivoTimerProfile;

/* What the application's setup screens edit. */
typedef struct {
    MivoAppConfig app_config;
    MivoTimerConfig timer_config;
    bool is_demo_mode_enabled;
} MivoTimerPreset;

/* One per profile id: the unit that is stored. */
typedef struct {
    MivoTimerProfile profile;
    bool is_demo_mode_enabled;
} MivoTimerSettings;

typedef struct {
    char card_id[MIVO_TIMER_CARD_ID_SIZE];
    bool is_paused;
} MivoTimerSnapshotCommon;

typedef struct {
    MivoTimerSnapshotCommon common;
} MivoTimerSnapshotInfinite;

typedef struct {
    MivoTimerSnapshotCommon common;
    uint32_t time_left_ms;
} MivoTimerSnapshotSimple;

typedef struct {
    uint32_t index; /* 0-based phase number: work phases even, rest phases odd */
    uint32_t time_total_ms; /* length of the current phase */
    uint32_t time_left_ms;
} MivoTimerIntervalState;

typedef struct {
    MivoTimerSnapshotCommon common;
    MivoTimerIntervalState state;
    MivoTimerIntervalConfig config;
} MivoTimerSnapshotInterval;

typedef struct {
    MivoTimerSnapshotType type;
    /* NotStarted uses none; common is the shared first part of the other three. */
    union {
        MivoTimerSnapshotCommon common;
        MivoTimerSnapshotInfinite infinite;
        MivoTimerSnapshotSimple simple;
        MivoTimerSnapshotInterval interval;
    };
    MivoAppConfig app_config;
    int64_t timestamp_ms; /* UTC milliseconds when it was captured */
} MivoTimerSnapshot;

typedef struct {
    MivoTimerState state;
    MivoTimerConfig config;
    uint32_t current_interval_idx;
} MivoTimerRunInfo;

/* Published by pointer from a zeroed record; subscribers copy what they need. */
typedef struct {
    MivoTimerEventType type;
    union {
        struct {
            uint32_t time_elapsed_s;
            uint32_t time_remaining_s;
        } tick;
        struct {
            MivoTimerMode mode;
        } mode_changed;
        struct {
            MivoTimerState state;
        } state_changed;
        struct {
            bool is_forced;
        } interval_ended;
        struct {
            bool is_paused;
        } paused;
        struct {
            MivoTimerProfileId profile_id;
            MivoTimerProfile profile;
        } profile_changed;
        struct {
            MivoTimerSnapshot snapshot;
        } snapshot_created;
    };
} MivoTimerEvent;

typedef struct MivoTimer MivoTimer;

/* The service thread's entry ("MivoTimer"): allocates the timer, loads its profiles, creates the
 * record MIVO_TIMER_RECORD and runs for ever. */
int32_t mivo_timer_srv(void* context);

/* The three mode names for display and logs: "Off", "Simple", "Interval". */
const char* const* mivo_timer_get_mode_names(void);

/* Commands, from any thread. Each queues its message (waiting while the 4-deep queue is full)
 * and returns; the outcome shows only in events. A NULL timer or a profile id above 1 crashes. */
void mivo_timer_start(MivoTimer* timer, MivoTimerProfileId profile_id);
void mivo_timer_stop(MivoTimer* timer);
void mivo_timer_toggle(MivoTimer* timer);
void mivo_timer_skip(MivoTimer* timer);
void mivo_timer_finalize(MivoTimer* timer);
void mivo_timer_add_time(MivoTimer* timer, int32_t time_minutes);
/* Copies are queued, so the caller's record may go away at once. Outside data is checked on the
 * service thread; a rejected record leaves nothing but a log line. */
void mivo_timer_set_snapshot(MivoTimer* timer, const MivoTimerSnapshot* snapshot);
void mivo_timer_set_profile(MivoTimer* timer, MivoTimerProfileId profile_id, const MivoTimerProfile* profile);
/* For callers that must say whether a record was taken, such as the REST API: these wait for
 * the service thread as the getters do. The snapshot's: true when it was applied (valid and
 * newer than the last known one). The profile's: *result is how the service took it; then,
 * up to timeout_ms for the save, false when the accepted profile's save failed (the service
 * keeps it and saves it again until storage takes it) or did not end in time. */
bool mivo_timer_set_snapshot_taken(MivoTimer* timer, const MivoTimerSnapshot* snapshot);
bool mivo_timer_set_profile_saved(MivoTimer* timer, MivoTimerProfileId profile_id, const MivoTimerProfile* profile,
    uint32_t timeout_ms, MivoTimerSetProfileResult* result);
void mivo_timer_set_preset(MivoTimer* timer, MivoTimerProfileId profile_id, const MivoTimerPreset* preset);
/* The Matter switch was turned to switch_state: On starts or resumes work, Off stops the run. A
 * state above On is logged and ignored on the service thread. */
void mivo_timer_handle_matter(MivoTimer* timer, MatterSwitchState switch_state);

/* Getters block until the service thread has filled the record in, after every message queued
 * before them. Never call them on the service thread itself (from an event subscriber) or from
 * code the service thread waits for: they would never return. */
void mivo_timer_get_run_info(MivoTimer* timer, MivoTimerRunInfo* run_info);
void mivo_timer_get_snapshot(MivoTimer* timer, MivoTimerSnapshot* snapshot);
void mivo_timer_get_profile(MivoTimer* timer, MivoTimerProfileId profile_id, MivoTimerProfile* profile);
void mivo_timer_get_preset(MivoTimer* timer, MivoTimerProfileId profile_id, MivoTimerPreset* preset);

/* The channel of MivoTimerEvents. Subscribers run on the service thread, newest first. */
TizoPubSub* mivo_timer_get_pubsub(MivoTimer* timer);

#ifdef __cplusplus
}
#endif
