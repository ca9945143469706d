/* The Mivo timer's state machine. It owns no kernel object: time comes from a clock and every
 * effect on the outside (the poll and coalescing timers, events, saving, sending, the
 * application) leaves through hooks, so the service can run it on its thread and tests can drive
 * it with a fake clock. Not thread-safe: one thread calls everything, including the hooks'
 * callbacks back into it. */
#pragma once

#include "mivo_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_TIMER_POLL_PERIOD_MS 33
#define MIVO_TIMER_SEND_COALESCE_MS 250

typedef struct {
    /* UTC milliseconds. */
    int64_t (*now_ms)(void* context);
    void* context;
} MivoTimerClock;

typedef struct {
    /* Required. The poll timer calls mivo_timer_engine_poll every period while started; the
     * one-shot timers call mivo_timer_engine_snapshot_timer_expired and
     * mivo_timer_engine_profile_timer_expired. Starting a running timer starts it afresh. */
    void (*poll_start)(void* context, uint32_t period_ms);
    void (*poll_stop)(void* context);
    void (*snapshot_timer_start)(void* context, uint32_t timeout_ms);
    void (*profile_timer_start)(void* context, uint32_t timeout_ms);
    /* Required: the event goes to every subscriber before this returns. */
    void (*publish)(void* context, MivoTimerEvent* event);

    /* Optional (NULL: nothing attached): store a profile's settings, hand a snapshot or a profile
     * to the cloud transport, bring the Mivo application up with a configuration, ask it to exit. */
    void (*save_settings)(void* context, MivoTimerProfileId profile_id, const MivoTimerSettings* settings);
    void (*send_snapshot)(void* context, const MivoTimerSnapshot* snapshot);
    void (*send_profile)(void* context, MivoTimerProfileId profile_id, const MivoTimerProfile* profile);
    void (*start_app)(void* context, const MivoAppConfig* app_config);
    void (*exit_app)(void* context);
    /* Optional (NULL: no Matter service): turn the Matter switch; false when it failed. */
    bool (*set_matter_switch_state)(void* context, MatterSwitchState switch_state);

    void* context;
} MivoTimerEngineHooks;

/* Zeroed, the engine is Idle, Infinite, not running, with a NotStarted last snapshot of
 * timestamp 0. */
typedef struct {
    MivoTimerClock clock;
    MivoTimerEngineHooks hooks;

    MivoTimerSnapshot last_known_snapshot;
    MivoTimerSettings settings[MivoTimerProfileIdMax];
    MivoTimerState state;
    MivoAppConfig app_config;
    MivoTimerConfig timer_config;
    int64_t prev_tick_timestamp_ms;
    uint32_t current_interval_index;
    uint32_t time_elapsed_s;
    uint32_t time_remaining_s;
    char card_id[MIVO_TIMER_CARD_ID_SIZE];
    uint32_t snapshot_update_count;
    uint32_t profile_update_count[MivoTimerProfileIdMax];
    bool is_timer_running; /* false: paused or idle */
    bool is_demo_mode_enabled; /* of the current run */
    MatterSwitchState matter_switch_state; /* what this engine last knew the switch to be */
} MivoTimerEngine;

/* Attaches the clock and the hooks (both copied); the rest of the engine is left as it is. */
void mivo_timer_engine_init(MivoTimerEngine* engine, const MivoTimerClock* clock, const MivoTimerEngineHooks* hooks);

/* The built-in settings of a profile id: what a device without stored profiles uses. */
void mivo_timer_settings_get_default(MivoTimerProfileId profile_id, MivoTimerSettings* settings);

/* Validity of records from outside. */
bool mivo_timer_card_id_is_valid(const char* card_id);
bool mivo_timer_simple_config_is_valid(const MivoTimerSimpleConfig* config);
bool mivo_timer_interval_config_is_valid(const MivoTimerIntervalConfig* config);
bool mivo_timer_profile_is_valid(const MivoTimerProfile* profile);
bool mivo_timer_snapshot_is_valid(const MivoTimerSnapshot* snapshot);

void mivo_timer_engine_start(MivoTimerEngine* engine, MivoTimerProfileId profile_id);
void mivo_timer_engine_stop(MivoTimerEngine* engine);
void mivo_timer_engine_toggle(MivoTimerEngine* engine);
void mivo_timer_engine_skip(MivoTimerEngine* engine);
void mivo_timer_engine_finalize(MivoTimerEngine* engine);
void mivo_timer_engine_add_time(MivoTimerEngine* engine, int32_t time_minutes);

void mivo_timer_engine_get_run_info(const MivoTimerEngine* engine, MivoTimerRunInfo* run_info);
void mivo_timer_engine_get_snapshot(const MivoTimerEngine* engine, MivoTimerSnapshot* snapshot);
/* Applies a snapshot from elsewhere when it is valid and newer than the last known one; true
 * when it was taken. A NotStarted one ends the run as a stop does and becomes the last known. */
bool mivo_timer_engine_set_snapshot(MivoTimerEngine* engine, const MivoTimerSnapshot* snapshot);
/* A stored stamp later than the clock is left from a time the clock ran ahead: it counts as now
 * (a profile so changed is saved), so that nothing stamped after the clock was set back is
 * taken for stale. The setters call it; call it before serving the stamps. */
void mivo_timer_engine_settle_clock(MivoTimerEngine* engine);
void mivo_timer_engine_get_profile(const MivoTimerEngine* engine, MivoTimerProfileId profile_id, MivoTimerProfile* profile);
/* Stores a profile from elsewhere when it is valid and newer; never changes the current run. */
MivoTimerSetProfileResult mivo_timer_engine_set_profile(
    MivoTimerEngine* engine, MivoTimerProfileId profile_id, const MivoTimerProfile* profile);
void mivo_timer_engine_get_preset(const MivoTimerEngine* engine, MivoTimerProfileId profile_id, MivoTimerPreset* preset);
void mivo_timer_engine_set_preset(MivoTimerEngine* engine, MivoTimerProfileId profile_id, const MivoTimerPreset* preset);

/* The Matter switch turned (the incoming switch rule); a state above On is ignored. */
void mivo_timer_engine_handle_matter(MivoTimerEngine* engine, MatterSwitchState switch_state);

/* Publishes the run as it stands (mode, state, time, pause) for a subscriber that came after the
 * run began: the application brought up for a run already under way. */
void mivo_timer_engine_notify_state(MivoTimerEngine* engine);

/* Timer callbacks. */
void mivo_timer_engine_poll(MivoTimerEngine* engine);
void mivo_timer_engine_snapshot_timer_expired(MivoTimerEngine* engine);
void mivo_timer_engine_profile_timer_expired(MivoTimerEngine* engine);

#ifdef __cplusplus
}
#endif
