/*
 * Runs a countdown of work and rest phases, or an open-ended run, and shares it with peers through
 * timestamped snapshots and profiles. The caller drives it: commands and the poll callback change
 * one engine struct, and results leave through its hooks as events, sends and saves. A start
 * copies a stored profile into the run, next_state moves between phases, and capture freezes the
 * run as the snapshot that is sent. Incoming snapshots and profiles win only by a newer timestamp.
 * mivo_timer_engine_init must come before the other engine calls, which use its clock and hooks.
 */
#include "mivo_timer_engine.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#define TAG "MivoTimer"

namespace {

// Twenty-four hours in milliseconds. It bounds a simple configuration, the time left in a simple
// snapshot and, divided by 1000, the result of add_time, so a change here moves all three.
constexpr uint32_t max_simple_time_ms = 86400000;
// Five minutes. Work and rest phases share this floor and the eight-hour ceiling on the next line.
constexpr uint32_t min_phase_time_ms = 300000;
constexpr uint32_t max_phase_time_ms = 28800000;
constexpr uint32_t min_cycles = 2;
constexpr uint32_t max_cycles = 35;
// 35 cycles have 35 work and 34 rest phases, numbered from 0, so the last index is 2 * 35 - 2 =
// 68.
constexpr uint32_t max_interval_index = 2 * max_cycles - 2;

/* add_time never goes below five minutes, and never beyond what a peer accepts in a snapshot of
 * the run: a day for a simple run, eight hours for an interval phase. */
constexpr int64_t min_added_time_s = 300;
// Derived from the validation limits so that the two cannot drift apart: 86400 s here and 28800 s
// for a phase.
constexpr int64_t max_simple_added_time_s = max_simple_time_ms / 1000;
constexpr int64_t max_interval_added_time_s = max_phase_time_ms / 1000;

// Indexed by MivoTimerMode, so the order must follow the enum. mivo_timer_get_mode_names hands out
// this same table, without a length.
const char* const mode_names[] = {"Off", "Simple", "Interval"};
// Indexed by profile id; a new profile id needs an entry here, or the log lines read past the end.
const char* const profile_names[] = {"mivo", "custom"};

const char* state_name(MivoTimerState state) {
    switch(state) {
    case MivoTimerStateIdle:
        return "Idle";
    case MivoTimerStateWork:
        return "Work";
    case MivoTimerStateRest:
        return "Rest";
    default:
        tizo_crash("Invalid MivoTimerState value");
    }
}

const char* mode_name(MivoTimerMode mode) {
    // The table is indexed straight after this, so a mode out of range has to stop here.
    if(mode >= MivoTimerModeMax) tizo_crash("Invalid MivoTimerMode value");
    return mode_names[mode];
}

// Copies at most size - 1 bytes and always terminates: with size 5, "abcdefg" is stored as "abcd".
// The size must be at least 1, since size - 1 would wrap at 0. Bytes after the terminator keep
// their old content.
void copy_text(char* destination, const char* source, size_t size) {
    const size_t length = strnlen(source, size - 1);
    memmove(destination, source, length);
    destination[length] = '\0';
}

/* Outside records may arrive without terminators; everything stored is terminated. */
void terminate_app_config(MivoAppConfig* config) {
    config->theme_name[sizeof(config->theme_name) - 1] = '\0';
}

/* Every event starts as an all-zero record, union bytes included. */
MivoTimerEvent make_event(MivoTimerEventType type) {
    MivoTimerEvent event;
    memset(&event, 0, sizeof(event));
    event.type = type;
    return event;
}

int64_t now_ms(const MivoTimerEngine* engine) {
    return engine->clock.now_ms(engine->clock.context);
}

const MivoTimerEngineHooks& hooks(const MivoTimerEngine* engine) {
    return engine->hooks;
}

// The notify functions build the event on their own stack, so the pointer is good only during this
// call and a subscriber must copy what it wants to keep.
void publish(MivoTimerEngine* engine, MivoTimerEvent* event) {
    hooks(engine).publish(hooks(engine).context, event);
}

void notify_tick(MivoTimerEngine* engine) {
    MivoTimerEvent event = make_event(MivoTimerEventTypeTick);
    event.tick.time_elapsed_s = engine->time_elapsed_s;
    event.tick.time_remaining_s = engine->time_remaining_s;
    publish(engine, &event);
}

void notify_state_changed(MivoTimerEngine* engine) {
    TIZO_LOG_D(TAG, "New state: %s", state_name(engine->state));
    MivoTimerEvent event = make_event(MivoTimerEventTypeStateChanged);
    event.state_changed.state = engine->state;
    publish(engine, &event);
}

// next_state calls this after it has moved on, so the state logged here is the one entered, not
// the one that ended.
void notify_interval_ended(MivoTimerEngine* engine, bool is_forced) {
    TIZO_LOG_D(TAG, "Interval ended: %s", state_name(engine->state));
    MivoTimerEvent event = make_event(MivoTimerEventTypeIntervalEnded);
    event.interval_ended.is_forced = is_forced;
    publish(engine, &event);
}

void notify_mode_changed(MivoTimerEngine* engine) {
    TIZO_LOG_D(TAG, "New mode: %s", mode_name(engine->timer_config.mode));
    MivoTimerEvent event = make_event(MivoTimerEventTypeModeChanged);
    event.mode_changed.mode = engine->timer_config.mode;
    publish(engine, &event);
}

void notify_paused(MivoTimerEngine* engine) {
    TIZO_LOG_D(TAG, "Paused: %s", state_name(engine->state));
    MivoTimerEvent event = make_event(MivoTimerEventTypePaused);
    // The one event type covers both directions: pausing sends true, resuming sends false.
    event.paused.is_paused = !engine->is_timer_running;
    publish(engine, &event);
}

// Describes the whole run to a subscriber that may know nothing of it: mode first, then state,
// times and the pause flag.
void notify_initial_state(MivoTimerEngine* engine) {
    notify_mode_changed(engine);
    notify_state_changed(engine);
    notify_tick(engine);
    notify_paused(engine);
}

void notify_snapshot_created(MivoTimerEngine* engine) {
    TIZO_LOG_D(
        TAG, "Snapshot created with timestamp: %llu", (unsigned long long)engine->last_known_snapshot.timestamp_ms);
    MivoTimerEvent event = make_event(MivoTimerEventTypeSnapshotCreated);
    event.snapshot_created.snapshot = engine->last_known_snapshot;
    publish(engine, &event);
}

void notify_profile_changed(MivoTimerEngine* engine, MivoTimerProfileId id) {
    const MivoTimerProfile* profile = &engine->settings[id].profile;
    TIZO_LOG_D(
        TAG,
        "Profile changed: \"%s\"\r\n\ttitle:     %s\r\n\tcard id:   %s\r\n\ttimestamp: %llu",
        profile_names[id],
        profile->metadata.title,
        profile->metadata.card_id,
        (unsigned long long)profile->timestamp_ms);
    MivoTimerEvent event = make_event(MivoTimerEventTypeProfileChanged);
    event.profile_changed.profile_id = id;
    event.profile_changed.profile = *profile;
    publish(engine, &event);
}

// Starts or restarts counting. An infinite run has nothing to count down, so it is marked running
// without any polling; the mode must therefore be set before this call.
void count_start(MivoTimerEngine* engine) {
    if(engine->timer_config.mode != MivoTimerModeInfinite) {
        hooks(engine).poll_start(hooks(engine).context, MIVO_TIMER_POLL_PERIOD_MS);
    }
    // Counting begins from this moment, so time spent paused is never taken off the phase. On a
    // timer already running, the part of a second not yet counted is dropped.
    engine->prev_tick_timestamp_ms = now_ms(engine);
    engine->is_timer_running = true;
}

// Leaves the elapsed and remaining times as they are, which is what lets a paused phase go on
// later.
void count_stop(MivoTimerEngine* engine) {
    hooks(engine).poll_stop(hooks(engine).context);
    engine->is_timer_running = false;
}

// Gives the configured length of the phase the engine is in, so next_state must set the new state
// before calling it. Milliseconds are cut to whole seconds: 300000 gives 300. An infinite run
// reports 0.
uint32_t phase_length_s(const MivoTimerEngine* engine) {
    switch(engine->timer_config.mode) {
    case MivoTimerModeInfinite:
        return 0;
    case MivoTimerModeSimple:
        if(engine->state != MivoTimerStateWork) tizo_crash("Invalid timer state in simple mode");
        return engine->timer_config.simple.total_time_ms / 1000;
    case MivoTimerModeInterval:
        if(engine->state == MivoTimerStateWork) return engine->timer_config.interval.work_time_ms / 1000;
        if(engine->state == MivoTimerStateRest) return engine->timer_config.interval.rest_time_ms / 1000;
        tizo_crash("Invalid timer state in interval mode");
    default:
        tizo_crash("Invalid MivoTimerMode value");
    }
}

bool is_interval_autostart(const MivoTimerEngine* engine) {
    return engine->timer_config.mode == MivoTimerModeInterval && engine->timer_config.interval.is_autostart_enabled;
}

// Moves the run one phase on. is_forced is true for a start or a skip and false when poll finds
// the phase used up; it decides whether the next phase counts at once. No snapshot is captured
// here; that is left to the callers.
void next_state(MivoTimerEngine* engine, bool is_forced) {
    const bool is_interval = engine->timer_config.mode == MivoTimerModeInterval;
    // A run leaving Idle begins at index 0, whatever index the last run ended on. Within an
    // interval run the index rises by one per phase, so even indexes are work and odd ones rest.
    const uint32_t index =
        (engine->state != MivoTimerStateIdle && is_interval) ? engine->current_interval_index + 1 : 0;
    engine->current_interval_index = index;

    MivoTimerState state;
    switch(engine->state) {
    case MivoTimerStateIdle:
        state = MivoTimerStateWork;
        break;
    case MivoTimerStateWork: {
        // A run ends on work, without a rest after it. With 3 cycles there are 5 phases: after
        // work at index 2 the new index 3 is below 5 and gives rest, after work at index 4 the new
        // index 5 gives Idle.
        const int64_t phases = 2 * (int64_t)engine->timer_config.interval.cycles_count - 1;
        state = (is_interval && index < phases) ? MivoTimerStateRest : MivoTimerStateIdle;
        break;
    }
    case MivoTimerStateRest:
        if(!is_interval) tizo_crash("Invalid timer mode in rest state");
        state = MivoTimerStateWork;
        break;
    default:
        tizo_crash("Invalid MivoTimerState value");
    }
    TIZO_LOG_I(TAG, "State change: %s -> %s", state_name(engine->state), state_name(state));
    engine->state = state;

    if(state == MivoTimerStateIdle) {
        // The remaining and elapsed times of the finished run are not cleared, so code that reads
        // them must look at the state first.
        count_stop(engine);
        notify_state_changed(engine);
        notify_interval_ended(engine, is_forced);
        return;
    }

    engine->time_elapsed_s = 0;
    engine->time_remaining_s = phase_length_s(engine);
    // A start or skip is the user's own wish to go on, so it overrides a disabled autostart.
    if(is_interval_autostart(engine) || is_forced) {
        count_start(engine);
        notify_state_changed(engine);
        notify_tick(engine);
    } else {
        /* The next phase stands, paused, until the user resumes it. */
        count_stop(engine);
        notify_interval_ended(engine, is_forced);
    }
}

// Returns how many seconds of the phase one real second uses up. In demo mode the steps shrink
// towards the end: 1200 s goes down by 60 to 60, then to 30, 15, 10 and 5, and from there by 1. A
// step above 1 is always smaller than the time remaining, so the count cannot jump past zero.
uint32_t demo_step_s(const MivoTimerEngine* engine) {
    if(!engine->is_demo_mode_enabled) return 1;
    const uint32_t remaining = engine->time_remaining_s;
    if(remaining > 60) return 60;
    if(remaining > 30) return 30;
    if(remaining > 15) return 15;
    if(remaining > 5) return 5;
    return 1;
}

/* A stamp for a change made now: after the one in force even within its millisecond, since a peer
 * takes only a snapshot newer than its own. */
int64_t next_stamp(const MivoTimerEngine* engine, int64_t now) {
    const int64_t last = engine->last_known_snapshot.timestamp_ms;
    // With a last stamp of 5000, a change at 5003 gets 5003, and a change at 5000 gets 5001.
    return now > last ? now : last + 1;
}

// Replaces last_known_snapshot with the present state of the run. It sends nothing, so a caller
// that wants peers to hear of it schedules a send afterwards.
void capture(MivoTimerEngine* engine) {
    MivoTimerSnapshot snapshot;
    // The type-specific members share space, so the whole record is cleared first and an idle
    // snapshot carries no leftovers of another type.
    memset(&snapshot, 0, sizeof(snapshot));
    snapshot.timestamp_ms = next_stamp(engine, now_ms(engine));
    if(engine->state == MivoTimerStateIdle) {
        snapshot.type = MivoTimerSnapshotTypeNotStarted;
    } else {
        copy_text(snapshot.common.card_id, engine->card_id, sizeof(snapshot.common.card_id));
        snapshot.common.is_paused = !engine->is_timer_running;
        switch(engine->timer_config.mode) {
        case MivoTimerModeInfinite:
            snapshot.type = MivoTimerSnapshotTypeInfinite;
            break;
        case MivoTimerModeSimple:
            snapshot.type = MivoTimerSnapshotTypeSimple;
            snapshot.simple.time_left_ms = engine->time_remaining_s * 1000;
            break;
        case MivoTimerModeInterval: {
            // The total is what has passed plus what is left, not the configured length, because
            // add_time can change the remaining time. With 300 s elapsed and 900 s left it is
            // 1200000 ms. The sum is made in 64 bits and capped to fit the field.
            const uint64_t total_ms = ((uint64_t)engine->time_remaining_s + engine->time_elapsed_s) * 1000;
            snapshot.type = MivoTimerSnapshotTypeInterval;
            snapshot.interval.state.index = engine->current_interval_index;
            snapshot.interval.state.time_total_ms = (uint32_t)std::min<uint64_t>(total_ms, UINT32_MAX);
            snapshot.interval.state.time_left_ms = engine->time_remaining_s * 1000;
            snapshot.interval.config = engine->timer_config.interval;
            break;
        }
        default:
            tizo_crash("Invalid MivoTimerMode value");
        }
    }
    snapshot.app_config = engine->app_config;
    engine->last_known_snapshot = snapshot;
}

void send_snapshot(MivoTimerEngine* engine) {
    notify_snapshot_created(engine);
    // The event above goes to local subscribers in any case; the peer hook is optional.
    if(hooks(engine).send_snapshot) hooks(engine).send_snapshot(hooks(engine).context, &engine->last_known_snapshot);
}

void send_profile(MivoTimerEngine* engine, MivoTimerProfileId id) {
    notify_profile_changed(engine, id);
    if(hooks(engine).send_profile) {
        hooks(engine).send_profile(hooks(engine).context, id, &engine->settings[id].profile);
    }
}

/* A burst of changes sends the first at once and the latest once more when the burst is over. */
void schedule_snapshot_send(MivoTimerEngine* engine) {
    // For three quick changes the first is sent here, the count reaches 3, and the timer's expiry
    // sends the latest state once. A lone change leaves the count at 1, so the expiry sends
    // nothing more.
    if(engine->snapshot_update_count == 0) send_snapshot(engine);
    engine->snapshot_update_count++;
    hooks(engine).snapshot_timer_start(hooks(engine).context, MIVO_TIMER_SEND_COALESCE_MS);
}

// Works as the snapshot path does, but with a count for each profile and one timer for all, so a
// change to one profile also starts the timer the other is waiting on.
void schedule_profile_send(MivoTimerEngine* engine, MivoTimerProfileId id) {
    if(engine->profile_update_count[id] == 0) send_profile(engine, id);
    engine->profile_update_count[id]++;
    hooks(engine).profile_timer_start(hooks(engine).context, MIVO_TIMER_SEND_COALESCE_MS);
}

// The order matters: the send reads last_known_snapshot. Capturing happens on every change, even
// when the send is put off, so the delayed send carries the newest state.
void capture_and_publish(MivoTimerEngine* engine) {
    capture(engine);
    schedule_snapshot_send(engine);
}

void save_settings(MivoTimerEngine* engine, MivoTimerProfileId id) {
    if(hooks(engine).save_settings) hooks(engine).save_settings(hooks(engine).context, id, &engine->settings[id]);
}

void check_profile_id(MivoTimerProfileId id) {
    tizo_check(id < MivoTimerProfileIdMax);
}

void check_engine(const MivoTimerEngine* engine) {
    tizo_check(engine);
    tizo_check(engine->clock.now_ms);
}

/* The run takes its configuration, identity and demo flag from a profile; only from Idle. */
void load_run(MivoTimerEngine* engine, MivoTimerProfileId profile_id) {
    const MivoTimerSettings* settings = &engine->settings[profile_id];
    // These are copies, so a profile edited or received during a run does not touch the run; it
    // takes effect at the next start from Idle.
    engine->app_config = settings->profile.app_config;
    engine->timer_config = settings->profile.timer_config;
    copy_text(engine->card_id, settings->profile.metadata.card_id, sizeof(engine->card_id));
    engine->is_demo_mode_enabled = settings->is_demo_mode_enabled;
}

/* The start command after the run is loaded: a new run from Idle, else the paused phase goes on. */
void begin_or_resume(MivoTimerEngine* engine) {
    if(engine->state == MivoTimerStateIdle) {
        /* The mode goes out first, so that a subscriber knows it when the new state arrives. */
        notify_mode_changed(engine);
        // Forced, so that the first work phase counts at once even when autostart is off.
        next_state(engine, true);
        TIZO_LOG_I(TAG, "Started");
    } else {
        // Also reached when the timer is already running; then the count goes on from now and the
        // run is described again to subscribers.
        count_start(engine);
        notify_initial_state(engine);
        TIZO_LOG_I(TAG, "Resumed");
    }
    capture_and_publish(engine);
}

/* The switch asked for work: a run of the Mivo profile with the smart home marked on for this run
 * (the stored profile is left as it is), or the waiting phase of the current run. */
void start_by_switch(MivoTimerEngine* engine) {
    if(engine->state == MivoTimerStateIdle) {
        load_run(engine, MivoTimerProfileIdMivo);
        engine->app_config.is_smart_home_enabled = true;
    }
    // The app is told before the run begins, with the settings just loaded or, for a waiting
    // phase, those the run already has.
    if(hooks(engine).start_app) hooks(engine).start_app(hooks(engine).context, &engine->app_config);
    begin_or_resume(engine);
}

} // namespace

extern "C" {

const char* const* mivo_timer_get_mode_names(void) {
    return mode_names;
}

// Checks the required hooks and copies both structs, so the caller's need not outlive this call.
// The hooks for sending, saving, the app and the Matter switch may be null and are tested at each
// use. State, settings and counters are not touched here; the caller must have set them up.
void mivo_timer_engine_init(MivoTimerEngine* engine, const MivoTimerClock* clock, const MivoTimerEngineHooks* hooks) {
    tizo_check(engine && clock && hooks);
    tizo_check(clock->now_ms);
    tizo_check(hooks->poll_start && hooks->poll_stop && hooks->snapshot_timer_start && hooks->profile_timer_start);
    tizo_check(hooks->publish);
    engine->clock = *clock;
    engine->hooks = *hooks;
}

void mivo_timer_settings_get_default(MivoTimerProfileId profile_id, MivoTimerSettings* settings) {
    check_profile_id(profile_id);
    tizo_check(settings);
    // The timestamp stays 0, so any profile received with a later stamp counts as newer than the
    // default.
    memset(settings, 0, sizeof(*settings));
    MivoTimerProfile* profile = &settings->profile;
    profile->app_config.is_smart_home_enabled = true;
    profile->metadata.sort_order = -1;
    if(profile_id == MivoTimerProfileIdMivo) {
        copy_text(profile->app_config.theme_name, "mivo", sizeof(profile->app_config.theme_name));
        profile->app_config.is_show_work_only_enabled = false;
        profile->timer_config.mode = MivoTimerModeInterval;
        // 20 minutes of work and 5 of rest over 3 cycles make 20 + 5 + 20 + 5 + 20 = 70 minutes.
        profile->timer_config.interval.work_time_ms = 1200000;
        profile->timer_config.interval.rest_time_ms = 300000;
        profile->timer_config.interval.cycles_count = 3;
        profile->timer_config.interval.is_autostart_enabled = false;
        copy_text(profile->metadata.title, "MIVO", sizeof(profile->metadata.title));
        copy_text(profile->metadata.card_id, "00000000-0000-0000-0000-000000000000", sizeof(profile->metadata.card_id));
    } else {
        copy_text(profile->app_config.theme_name, "keep_out", sizeof(profile->app_config.theme_name));
        profile->app_config.is_show_work_only_enabled = true;
        profile->timer_config.mode = MivoTimerModeInfinite;
        copy_text(profile->metadata.title, "ZEN", sizeof(profile->metadata.title));
        copy_text(profile->metadata.card_id, "00000000-0000-0000-0000-000000000001", sizeof(profile->metadata.card_id));
    }
}

// Accepts hex digits of either case in groups of 8, 4, 4, 4 and the rest, with dashes between
// them. Only the first MIVO_TIMER_CARD_ID_SIZE - 1 characters are looked at; what follows them is
// not checked.
bool mivo_timer_card_id_is_valid(const char* card_id) {
    tizo_check(card_id);
    for(int i = 0; i < MIVO_TIMER_CARD_ID_SIZE - 1; i++) {
        const char c = card_id[i];
        // Ends the scan at the terminator of a short string, before anything beyond it is read.
        if(c == '\0') return false;
        if(i == 8 || i == 13 || i == 18 || i == 23) {
            if(c != '-') return false;
        } else if(!isxdigit((unsigned char)c)) {
            return false;
        }
    }
    return true;
}

// Only the upper limit is tested, so a total of 0 passes.
bool mivo_timer_simple_config_is_valid(const MivoTimerSimpleConfig* config) {
    tizo_check(config);
    return config->total_time_ms <= max_simple_time_ms;
}

// Both ends of each range are allowed: 2 and 35 cycles pass, and so do phases of exactly 5 minutes
// or 8 hours.
bool mivo_timer_interval_config_is_valid(const MivoTimerIntervalConfig* config) {
    tizo_check(config);
    return config->cycles_count >= min_cycles && config->cycles_count <= max_cycles &&
           config->work_time_ms >= min_phase_time_ms && config->work_time_ms <= max_phase_time_ms &&
           config->rest_time_ms >= min_phase_time_ms && config->rest_time_ms <= max_phase_time_ms;
}

// Judges the card id and the settings of the active mode only. The title, the app settings and the
// timestamp are not looked at.
bool mivo_timer_profile_is_valid(const MivoTimerProfile* profile) {
    tizo_check(profile);
    if(!mivo_timer_card_id_is_valid(profile->metadata.card_id)) return false;
    switch(profile->timer_config.mode) {
    case MivoTimerModeInfinite:
        return true;
    case MivoTimerModeSimple:
        return mivo_timer_simple_config_is_valid(&profile->timer_config.simple);
    case MivoTimerModeInterval:
        return mivo_timer_interval_config_is_valid(&profile->timer_config.interval);
    default:
        return false;
    }
}

bool mivo_timer_snapshot_is_valid(const MivoTimerSnapshot* snapshot) {
    tizo_check(snapshot);
    switch(snapshot->type) {
    // No run is described, so there is no card id to check.
    case MivoTimerSnapshotTypeNotStarted:
        return true;
    case MivoTimerSnapshotTypeInfinite:
        return mivo_timer_card_id_is_valid(snapshot->common.card_id);
    case MivoTimerSnapshotTypeSimple:
        return mivo_timer_card_id_is_valid(snapshot->common.card_id) &&
               snapshot->simple.time_left_ms <= max_simple_time_ms;
    case MivoTimerSnapshotTypeInterval: {
        const MivoTimerSnapshotInterval* interval = &snapshot->interval;
        /* The phase must exist in the snapshot's own configuration: c cycles have phases
         * 0 to 2c - 2. */
        return mivo_timer_card_id_is_valid(interval->common.card_id) &&
               mivo_timer_interval_config_is_valid(&interval->config) &&
               interval->state.index <= max_interval_index &&
               interval->state.index < 2 * interval->config.cycles_count - 1 &&
               interval->state.time_total_ms >= interval->state.time_left_ms &&
               interval->state.time_left_ms <= max_phase_time_ms;
    }
    default:
        return false;
    }
}

// The profile matters only from Idle. During a run the call resumes or restarts the count of the
// current phase and profile_id has no effect beyond its range check.
void mivo_timer_engine_start(MivoTimerEngine* engine, MivoTimerProfileId profile_id) {
    check_engine(engine);
    check_profile_id(profile_id);
    if(engine->state == MivoTimerStateIdle) load_run(engine, profile_id);
    begin_or_resume(engine);
}

void mivo_timer_engine_stop(MivoTimerEngine* engine) {
    check_engine(engine);
    if(engine->state == MivoTimerStateIdle) return;
    // Set directly rather than through next_state, so a stop sends no interval-ended event. The
    // state must be Idle before the capture below, which then records a run not started.
    engine->state = MivoTimerStateIdle;
    count_stop(engine);
    notify_state_changed(engine);
    TIZO_LOG_I(TAG, "Stopped");
    capture_and_publish(engine);
}

void mivo_timer_engine_toggle(MivoTimerEngine* engine) {
    check_engine(engine);
    /* Idle has nothing to pause or resume: counting down the last run's leftover time would
     * start a phase nobody asked for. */
    if(engine->state == MivoTimerStateIdle) return;
    if(engine->is_timer_running) {
        count_stop(engine);
        TIZO_LOG_I(TAG, "Paused");
    } else {
        count_start(engine);
        TIZO_LOG_I(TAG, "Resumed");
    }
    notify_paused(engine);
    capture_and_publish(engine);
}

// Works only while counting; a paused phase has to be resumed first, as the Matter handler does.
// Skipping the last work phase ends the run.
void mivo_timer_engine_skip(MivoTimerEngine* engine) {
    check_engine(engine);
    if(!engine->is_timer_running) return;
    next_state(engine, true);
    capture_and_publish(engine);
    TIZO_LOG_I(TAG, "Skipped");
}

// When poll brings a run to its end it captures no snapshot. This call does so afterwards and
// tells peers that nothing is running; during a run it does nothing.
void mivo_timer_engine_finalize(MivoTimerEngine* engine) {
    check_engine(engine);
    if(engine->state != MivoTimerStateIdle) return;
    capture_and_publish(engine);
    TIZO_LOG_I(TAG, "Finalized");
}

// Lengthens or shortens the current phase while it counts. The elapsed time is left alone, so the
// total in the next snapshot changes with the remaining time.
void mivo_timer_engine_add_time(MivoTimerEngine* engine, int32_t time_minutes) {
    check_engine(engine);
    if(!engine->is_timer_running) return;

    if(engine->timer_config.mode == MivoTimerModeInfinite) {
        if(time_minutes <= 0) return;
        // The mode has to change before count_start, which begins polling only for a mode other
        // than infinite. Any positive number of minutes gives the same five-minute countdown.
        engine->timer_config.mode = MivoTimerModeSimple;
        engine->time_remaining_s = min_added_time_s;
        engine->time_elapsed_s = 0;
        count_start(engine);
        notify_initial_state(engine);
        return;
    }

    if(time_minutes == 0) return;
    // Widened first, since a large number of minutes times 60 would overflow 32 bits.
    const int64_t step = (int64_t)time_minutes * 60;
    const int64_t remaining = engine->time_remaining_s;
    // Below five minutes the clamp further down would raise the time, so a request to shorten
    // would lengthen it.
    if(step < 0 && remaining < min_added_time_s) return;

    /* Round to the next multiple of the step in its direction. */
    const int64_t rest = remaining % step;
    int64_t result;
    if(rest == 0) {
        result = remaining + step;
    } else if(step > 0) {
        result = remaining + step - rest;
    } else {
        result = remaining - rest;
    }
    const int64_t max_s = engine->timer_config.mode == MivoTimerModeInterval ? max_interval_added_time_s
                                                                               : max_simple_added_time_s;
    // At 300 s left, taking away 5 minutes gives 0 and is held at 300. In an interval phase at
    // 28800 s, adding 5 minutes gives 29100 and is held at 28800.
    engine->time_remaining_s = (uint32_t)std::clamp(result, min_added_time_s, max_s);

    count_start(engine);
    notify_tick(engine);
    capture_and_publish(engine);
    TIZO_LOG_I(TAG, "Interval override");
}

void mivo_timer_engine_get_run_info(const MivoTimerEngine* engine, MivoTimerRunInfo* run_info) {
    tizo_check(engine && run_info);
    run_info->state = engine->state;
    run_info->config = engine->timer_config;
    run_info->current_interval_idx = engine->current_interval_index;
}

// Returns the snapshot as last captured or accepted. Its time left belongs to its timestamp and
// does not move with each tick.
void mivo_timer_engine_get_snapshot(const MivoTimerEngine* engine, MivoTimerSnapshot* snapshot) {
    tizo_check(engine && snapshot);
    *snapshot = engine->last_known_snapshot;
}

// Pulls back stamps that lie ahead of the clock. With a profile stamped 9000 and the clock now at
// 4000, a later edit stamped 5000 would otherwise be refused as outdated.
void mivo_timer_engine_settle_clock(MivoTimerEngine* engine) {
    check_engine(engine);
    const int64_t now = now_ms(engine);
    if(engine->last_known_snapshot.timestamp_ms > now) {
        TIZO_LOG_W(TAG, "Clock set back: snapshot timestamp %llu now %llu",
            (unsigned long long)engine->last_known_snapshot.timestamp_ms, (unsigned long long)now);
        engine->last_known_snapshot.timestamp_ms = now;
    }
    for(int id = 0; id < MivoTimerProfileIdMax; id++) {
        MivoTimerProfile* profile = &engine->settings[id].profile;
        if(profile->timestamp_ms <= now) continue;
        TIZO_LOG_W(TAG, "Clock set back: %s profile timestamp %llu now %llu", profile_names[id],
            (unsigned long long)profile->timestamp_ms, (unsigned long long)now);
        profile->timestamp_ms = now;
        // Only corrected profiles are saved; the snapshot's new stamp stays in memory.
        save_settings(engine, (MivoTimerProfileId)id);
    }
}

// Takes over a peer's run. Returns true only when the snapshot was applied; a stale or invalid one
// is refused before the current run is touched.
bool mivo_timer_engine_set_snapshot(MivoTimerEngine* engine, const MivoTimerSnapshot* source) {
    check_engine(engine);
    tizo_check(source);
    // A local copy, so that terminators and a new stamp can be written without changing the
    // caller's record.
    MivoTimerSnapshot snapshot = *source;
    snapshot.common.card_id[sizeof(snapshot.common.card_id) - 1] = '\0';
    terminate_app_config(&snapshot.app_config);

    // Must come before the comparison, which would otherwise measure the snapshot against a stamp
    // from before the clock was set back.
    mivo_timer_engine_settle_clock(engine);
    // An equal stamp is refused too, which stops a snapshot that comes back to the device it came
    // from.
    if(snapshot.timestamp_ms <= engine->last_known_snapshot.timestamp_ms) {
        TIZO_LOG_D(TAG, "Ignoring stale/own snapshot with timestamp %llu", (unsigned long long)snapshot.timestamp_ms);
        return false;
    }
    if(!mivo_timer_snapshot_is_valid(&snapshot)) {
        TIZO_LOG_W(TAG, "Ignoring invalid snapshot with timestamp %llu", (unsigned long long)snapshot.timestamp_ms);
        return false;
    }

    /* A snapshot stamped ahead of this clock would make every newer one look stale: it is stamped
     * now, and still after the one it replaces, which it is newer than. */
    const int64_t now = now_ms(engine);
    if(snapshot.timestamp_ms > now) {
        TIZO_LOG_W(TAG, "Snapshot from the future with timestamp %llu", (unsigned long long)snapshot.timestamp_ms);
        snapshot.timestamp_ms = next_stamp(engine, now);
    }

    // Ends the old count first. A paused snapshot then stays paused, and an infinite one does not
    // inherit polling from a countdown, since count_start would not stop it.
    count_stop(engine);
    switch(snapshot.type) {
    case MivoTimerSnapshotTypeNotStarted: {
        /* A stop from afar ends the run here as a local stop would: the snapshot served and sent
         * says so, and the lights and the Matter switch hear the state change. */
        const bool was_running = engine->state != MivoTimerStateIdle;
        engine->state = MivoTimerStateIdle;
        engine->last_known_snapshot = snapshot;
        // The peer's app settings are not taken over on a stop; the snapshot passed on carries
        // those of this device.
        engine->last_known_snapshot.app_config = engine->app_config;
        if(hooks(engine).exit_app) hooks(engine).exit_app(hooks(engine).context);
        // A stop received while already idle still replaces and passes on the snapshot, but
        // subscribers see no state change.
        if(was_running) {
            notify_state_changed(engine);
            TIZO_LOG_I(TAG, "Stopped");
        }
        schedule_snapshot_send(engine);
        return true;
    }
    case MivoTimerSnapshotTypeInfinite:
        engine->timer_config.mode = MivoTimerModeInfinite;
        engine->state = MivoTimerStateWork;
        engine->current_interval_index = 0;
        break;
    case MivoTimerSnapshotTypeSimple:
        engine->timer_config.mode = MivoTimerModeSimple;
        engine->state = MivoTimerStateWork;
        engine->current_interval_index = 0;
        engine->time_elapsed_s = 0;
        engine->time_remaining_s = snapshot.simple.time_left_ms / 1000;
        break;
    case MivoTimerSnapshotTypeInterval: {
        const MivoTimerIntervalState* state = &snapshot.interval.state;
        engine->timer_config.mode = MivoTimerModeInterval;
        engine->timer_config.interval = snapshot.interval.config;
        engine->current_interval_index = state->index;
        // Phases alternate from work at index 0, so index 3 is a rest and index 4 is work.
        engine->state = (state->index % 2) ? MivoTimerStateRest : MivoTimerStateWork;
        // Validation has made sure that the total is not below the time left, so this cannot wrap.
        // A total of 1200000 and 900000 left give 300 s elapsed and 900 s remaining.
        engine->time_elapsed_s = (state->time_total_ms - state->time_left_ms) / 1000;
        engine->time_remaining_s = state->time_left_ms / 1000;
        break;
    }
    default:
        tizo_crash("Invalid MivoTimerSnapshotType value");
    }

    engine->last_known_snapshot = snapshot;
    copy_text(engine->card_id, snapshot.common.card_id, sizeof(engine->card_id));
    engine->app_config = snapshot.app_config;
    /* A snapshot carries no demo flag: a peer's run counts in real seconds, whatever this
     * device's last run did. */
    engine->is_demo_mode_enabled = false;
    // count_start sets the tick time to now, so it must run before the line that sets it to the
    // snapshot's stamp. For a snapshot stamped 10000 and polled at 13200, the first poll then
    // counts 3 s and keeps 200 ms.
    if(!snapshot.common.is_paused) count_start(engine);
    /* The first poll catches up the time since the snapshot was taken. */
    engine->prev_tick_timestamp_ms = snapshot.timestamp_ms;
    if(hooks(engine).start_app) hooks(engine).start_app(hooks(engine).context, &snapshot.app_config);
    notify_initial_state(engine);
    // The snapshot is passed on with the stamp it was stored under, so a device that already holds
    // it drops it as not newer.
    schedule_snapshot_send(engine);
    return true;
}

void mivo_timer_engine_get_profile(const MivoTimerEngine* engine, MivoTimerProfileId profile_id, MivoTimerProfile* profile) {
    tizo_check(engine && profile);
    check_profile_id(profile_id);
    *profile = engine->settings[profile_id].profile;
}

// Stores a received profile if it is valid and newer than the stored one. A run in progress keeps
// the settings it was started with.
MivoTimerSetProfileResult mivo_timer_engine_set_profile(
    MivoTimerEngine* engine, MivoTimerProfileId profile_id, const MivoTimerProfile* source) {
    check_engine(engine);
    check_profile_id(profile_id);
    tizo_check(source);
    MivoTimerProfile profile = *source;
    terminate_app_config(&profile.app_config);
    profile.metadata.title[sizeof(profile.metadata.title) - 1] = '\0';
    profile.metadata.card_id[sizeof(profile.metadata.card_id) - 1] = '\0';
    MivoTimerProfile* stored = &engine->settings[profile_id].profile;

    mivo_timer_engine_settle_clock(engine);
    MivoTimerSetProfileResult result;
    if(!mivo_timer_profile_is_valid(&profile)) {
        TIZO_LOG_E(TAG, "Ignoring invalid profile with timestamp %llu", (unsigned long long)profile.timestamp_ms);
        // An invalid profile is neither stored nor answered, whatever its stamp.
        result = MivoTimerSetProfileResultRejectedInvalid;
    } else if(profile.timestamp_ms < stored->timestamp_ms) {
        TIZO_LOG_D(TAG, "Ignoring stale profile with timestamp %llu", (unsigned long long)profile.timestamp_ms);
        result = MivoTimerSetProfileResultRejectedOutdated;
    } else if(profile.timestamp_ms == stored->timestamp_ms) {
        TIZO_LOG_D(TAG, "Ignoring own profile with timestamp %llu", (unsigned long long)profile.timestamp_ms);
        // An equal stamp means both sides hold the same profile. Nothing is sent back, or two
        // devices could go on answering each other.
        result = MivoTimerSetProfileResultRejectedOwn;
    } else {
        *stored = profile;
        const int64_t now = now_ms(engine);
        if(profile.timestamp_ms > now) {
            TIZO_LOG_W(TAG, "Profile from the future with timestamp %llu", (unsigned long long)profile.timestamp_ms);
            // Corrected before the save and the send below, so the future stamp is neither kept
            // nor passed on.
            stored->timestamp_ms = now;
        }
        result = MivoTimerSetProfileResultAccepted;
    }

    if(result == MivoTimerSetProfileResultAccepted) {
        save_settings(engine, profile_id);
        schedule_profile_send(engine, profile_id);
    } else if(result == MivoTimerSetProfileResultRejectedOutdated) {
        /* The sender has an older copy: ours goes back to it. */
        schedule_profile_send(engine, profile_id);
    }
    return result;
}

void mivo_timer_engine_get_preset(const MivoTimerEngine* engine, MivoTimerProfileId profile_id, MivoTimerPreset* preset) {
    tizo_check(engine && preset);
    check_profile_id(profile_id);
    const MivoTimerSettings* settings = &engine->settings[profile_id];
    memset(preset, 0, sizeof(*preset));
    preset->app_config = settings->profile.app_config;
    preset->timer_config = settings->profile.timer_config;
    preset->is_demo_mode_enabled = settings->is_demo_mode_enabled;
}

// Changes the app settings, timer settings and demo flag of a profile. Its title, card id and sort
// order stay as stored.
void mivo_timer_engine_set_preset(MivoTimerEngine* engine, MivoTimerProfileId profile_id, const MivoTimerPreset* preset) {
    check_engine(engine);
    check_profile_id(profile_id);
    tizo_check(preset);
    MivoTimerSettings* settings = &engine->settings[profile_id];
    settings->profile.app_config = preset->app_config;
    terminate_app_config(&settings->profile.app_config);
    settings->profile.timer_config = preset->timer_config;
    settings->is_demo_mode_enabled = preset->is_demo_mode_enabled;
    // Stamped before saving and sending, so that peers can tell this edit from the copy they hold.
    settings->profile.timestamp_ms = now_ms(engine);
    save_settings(engine, profile_id);
    schedule_profile_send(engine, profile_id);
}

// Changes nothing and captures nothing; it repeats the current state for a subscriber that has
// just joined.
void mivo_timer_engine_notify_state(MivoTimerEngine* engine) {
    tizo_check(engine);
    notify_initial_state(engine);
}

// Turns a change of the Matter switch into timer commands: On leads to work and Off ends the run.
// While work is already counting, On changes nothing.
void mivo_timer_engine_handle_matter(MivoTimerEngine* engine, MatterSwitchState switch_state) {
    check_engine(engine);
    if(switch_state > MatterSwitchStateOn) {
        TIZO_LOG_W(TAG, "Ignoring unknown matter switch state %u", (unsigned)switch_state);
        return;
    }
    // A repeat of the state already recorded is no new request, so it is dropped.
    if(switch_state == engine->matter_switch_state) return;

    bool answers = false;
    MatterSwitchState answer = MatterSwitchStateOff;
    /* A paused phase with nothing elapsed is one waiting to start. */
    const bool waiting = !engine->is_timer_running && engine->time_elapsed_s == 0;
    if(switch_state == MatterSwitchStateOn) {
        switch(engine->state) {
        case MivoTimerStateIdle:
            start_by_switch(engine);
            break;
        case MivoTimerStateWork:
            if(engine->is_timer_running) break;
            if(waiting) {
                start_by_switch(engine);
            } else {
                mivo_timer_engine_toggle(engine);
            }
            break;
        case MivoTimerStateRest:
            if(engine->is_timer_running) {
                mivo_timer_engine_skip(engine);
            } else if(waiting) {
                start_by_switch(engine);
                // The phase that has just started is a rest, so the switch that asked for On is
                // answered with Off.
                answers = true;
            } else {
                // Resumed first because skip ignores a paused timer; the skip then goes straight
                // on to work.
                mivo_timer_engine_toggle(engine);
                mivo_timer_engine_skip(engine);
            }
            break;
        default:
            tizo_crash("Invalid MivoTimerState value");
        }
    } else if(switch_state == MatterSwitchStateOff) {
        if(engine->state != MivoTimerStateIdle) {
            mivo_timer_engine_stop(engine);
            // Called only when a run was really ended here; Off in Idle leaves the app alone.
            if(hooks(engine).exit_app) hooks(engine).exit_app(hooks(engine).context);
        }
        answers = true;
    }

    if(!answers) return;
    engine->matter_switch_state = answer;
    // The hook is called only when the answer differs from what the switch reported, since
    // otherwise it already shows the right state.
    if(answer != switch_state && hooks(engine).set_matter_switch_state) {
        hooks(engine).set_matter_switch_state(hooks(engine).context, answer);
    }
}

// Counts whole seconds since the last counted one, so late or uneven polls lose no time. It does
// not test is_timer_running; count_stop ending the polling is what holds a paused phase still.
void mivo_timer_engine_poll(MivoTimerEngine* engine) {
    check_engine(engine);
    const int64_t now = now_ms(engine);
    if(now < engine->prev_tick_timestamp_ms) {
        /* The clock went back: count on from the new time, losing nothing already counted. */
        engine->prev_tick_timestamp_ms = now;
        notify_tick(engine);
        return;
    }

    const uint64_t elapsed_ms = (uint64_t)(now - engine->prev_tick_timestamp_ms);
    // Returns without moving the tick time, so short polls add up until a full second has passed.
    if(elapsed_ms < 1000) return;

    /* A forward jump is caught up second by second, across phases where autostart allows. */
    const uint64_t seconds = elapsed_ms / 1000;
    // With autostart on, 2 s of work left and a jump of 5 s: two seconds bring work to 0, the
    // third changes the phase, and the last two come off the rest, leaving 298 of 300.
    for(uint64_t second = 0; second < seconds;) {
        const uint32_t step = demo_step_s(engine);
        // True only at 0 s left. The zero is therefore shown for one second, and the change of
        // phase uses up the next.
        if(engine->time_remaining_s < step) {
            next_state(engine, false);
            second++;
            if(engine->state == MivoTimerStateIdle) break;
            // The next phase is waiting for the user, so the rest of the jump must not be taken
            // off it.
            if(engine->timer_config.mode == MivoTimerModeInterval && !engine->timer_config.interval.is_autostart_enabled) {
                break;
            }
            continue;
        }
        /* With one-second steps a whole stretch of a phase goes at once. */
        uint64_t steps = 1;
        // Limited by the time left in the phase, so the loop comes round to change the phase at
        // zero. Both limits are at least 1 here, so the loop always moves on.
        if(step == 1) steps = std::min<uint64_t>(seconds - second, engine->time_remaining_s);
        engine->time_remaining_s -= (uint32_t)(steps * step);
        engine->time_elapsed_s += (uint32_t)(steps * step);
        second += steps;
        // One tick is sent for the whole catch-up rather than one for each second.
        if(second == seconds) notify_tick(engine);
    }
    // Keeps the part of a second not yet counted: after 3700 ms, 3 s are counted and the tick time
    // is set 700 ms back. This also replaces the time count_start set during a phase change.
    engine->prev_tick_timestamp_ms = now - (int64_t)(elapsed_ms % 1000);
}

void mivo_timer_engine_snapshot_timer_expired(MivoTimerEngine* engine) {
    check_engine(engine);
    // The first change went out when it happened; only a count above 1 means there is something
    // newer to send. The reset lets the next change go out at once again.
    if(engine->snapshot_update_count > 1) send_snapshot(engine);
    engine->snapshot_update_count = 0;
}

void mivo_timer_engine_profile_timer_expired(MivoTimerEngine* engine) {
    check_engine(engine);
    // The timer does not say which profile it was started for, so each one is checked by its own
    // count.
    for(int id = 0; id < MivoTimerProfileIdMax; id++) {
        if(engine->profile_update_count[id] > 1) send_profile(engine, (MivoTimerProfileId)id);
        engine->profile_update_count[id] = 0;
    }
}

} // extern "C"
