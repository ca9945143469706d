/*
 * Runs the timer engine on a clock the tests move by hand and checks what it tells the outside.
 * The Device fixture owns the engine and supplies its hooks, which note events, sent snapshots,
 * saves and timer requests in plain lists. Time passes through run_for or jump, which poll the
 * engine while it wants to be polled, and the two send timers go off when a test calls
 * expire_send_timers. Several tests join two devices by handing the snapshot of one to the other,
 * as peers would. Most bodies run through ENGINE_TEST in a fresh runtime; the tests that provoke
 * crashes do without it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tizo_test.h>

#include "mivo_timer_engine.h"

namespace {

constexpr int64_t start_time_ms = 1750000000000; /* June 2025 */

MivoTimerConfig simple_config(uint32_t total_ms) {
    MivoTimerConfig config;
    // Clears padding and unused fields too, because presets and snapshots built from these
    // configurations are later compared with memcmp.
    memset(&config, 0, sizeof(config));
    config.mode = MivoTimerModeSimple;
    config.simple.total_time_ms = total_ms;
    return config;
}

// cycles counts work phases. With a rest between two of them a run has 2 * cycles - 1 phases,
// numbered from 0, the even ones work and the odd ones rest. Nothing is checked here, so tests can
// also build values out of bounds.
MivoTimerConfig interval_config(uint32_t work_ms, uint32_t rest_ms, uint32_t cycles, bool autostart) {
    MivoTimerConfig config;
    memset(&config, 0, sizeof(config));
    config.mode = MivoTimerModeInterval;
    config.interval.work_time_ms = work_ms;
    config.interval.rest_time_ms = rest_ms;
    config.interval.cycles_count = cycles;
    config.interval.is_autostart_enabled = autostart;
    return config;
}

MivoTimerConfig infinite_config() {
    MivoTimerConfig config;
    memset(&config, 0, sizeof(config));
    config.mode = MivoTimerModeInfinite;
    return config;
}

/* An engine on a fake clock, recording everything it does to the outside. */
struct Device {
    // The wall clock in milliseconds that the engine reads through its clock callback. It stands
    // still unless a test moves it, so two calls in a row happen in the same millisecond.
    int64_t now = start_time_ms;
    // Follows the engine's start and stop requests; run_for and jump do not poll while it is
    // false.
    bool poll_running = false;
    uint32_t poll_period = 0;
    // Notes that the engine asked for the timer. It does not go off by itself, whatever time
    // passes, until expire_send_timers is called.
    bool snapshot_timer_running = false;
    bool profile_timer_running = false;
    // Copies of the published events in their order, which many tests check exactly.
    std::vector<MivoTimerEvent> events;
    // What would go out to peers. This can be less than what the engine captured, as quick changes
    // are merged.
    std::vector<MivoTimerSnapshot> sent_snapshots;
    std::vector<MivoTimerProfileId> sent_profiles;
    std::vector<MivoTimerProfileId> saved;
    std::vector<MivoAppConfig> app_starts;
    int app_exits = 0;
    // The states the engine itself asked the switch to take, as opposed to those a test reports to
    // it.
    std::vector<MatterSwitchState> switch_sets;
    MivoTimerEngine engine;

    Device() {
        // Gives the engine known bytes, padding included, before init, since tests compare its
        // snapshots and profiles with memcmp.
        memset(&engine, 0, sizeof(engine));
        // The callbacks are lambdas without captures, as they must convert to plain C function
        // pointers. The Device reaches them through the context pointer instead.
        MivoTimerClock clock = {[](void* c) { return static_cast<Device*>(c)->now; }, this};
        MivoTimerEngineHooks hooks = {};
        hooks.poll_start = [](void* c, uint32_t period) {
            static_cast<Device*>(c)->poll_running = true;
            static_cast<Device*>(c)->poll_period = period;
        };
        hooks.poll_stop = [](void* c) { static_cast<Device*>(c)->poll_running = false; };
        hooks.snapshot_timer_start = [](void* c, uint32_t timeout) {
            // Both send timers are expected to ask for 250 ms. The fake checks the figure and then
            // leaves it to the test when that time is over.
            EXPECT_EQ(timeout, 250u);
            static_cast<Device*>(c)->snapshot_timer_running = true;
        };
        hooks.profile_timer_start = [](void* c, uint32_t timeout) {
            EXPECT_EQ(timeout, 250u);
            static_cast<Device*>(c)->profile_timer_running = true;
        };
        hooks.publish = [](void* c, MivoTimerEvent* event) { static_cast<Device*>(c)->events.push_back(*event); };
        hooks.save_settings = [](void* c, MivoTimerProfileId id, const MivoTimerSettings*) {
            static_cast<Device*>(c)->saved.push_back(id);
        };
        hooks.send_snapshot = [](void* c, const MivoTimerSnapshot* snapshot) {
            static_cast<Device*>(c)->sent_snapshots.push_back(*snapshot);
        };
        hooks.send_profile = [](void* c, MivoTimerProfileId id, const MivoTimerProfile*) {
            static_cast<Device*>(c)->sent_profiles.push_back(id);
        };
        hooks.start_app = [](void* c, const MivoAppConfig* config) {
            static_cast<Device*>(c)->app_starts.push_back(*config);
        };
        hooks.exit_app = [](void* c) { static_cast<Device*>(c)->app_exits++; };
        // Accepts the request but does not report the new state back through
        // mivo_timer_engine_handle_matter; a test has to do that itself.
        hooks.set_matter_switch_state = [](void* c, MatterSwitchState state) {
            static_cast<Device*>(c)->switch_sets.push_back(state);
            return true;
        };
        hooks.context = this;
        mivo_timer_engine_init(&engine, &clock, &hooks);
        for(int id = 0; id < MivoTimerProfileIdMax; id++) {
            // The defaults are written straight into the engine and not through set_preset, so
            // nothing is saved, sent or published before a test begins.
            mivo_timer_settings_get_default((MivoTimerProfileId)id, &engine.settings[id]);
        }
    }
    // The clock and the hooks hold this object's address, so a copy would carry an engine that
    // goes on writing to the original Device.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    /* Lets time pass as the poll timer sees it. */
    void run_for(int64_t ms) {
        const int64_t end = now + ms;
        while(now < end) {
            // Moves by the 33 ms poll period and shortens the last step to land on end: 1000 ms
            // become 30 steps of 33 and one of 10.
            now = std::min<int64_t>(end, now + 33);
            // Asked again at each step, because a poll may end the run or leave the next phase
            // waiting. The clock goes on to the end all the same.
            if(poll_running) mivo_timer_engine_poll(&engine);
        }
    }

    /* The clock steps at once; the poll sees it on its next period. */
    void jump(int64_t ms) {
        // Unlike run_for this gives the engine the whole difference in a single poll, and ms may
        // be negative.
        now += ms;
        if(poll_running) mivo_timer_engine_poll(&engine);
    }

    void expire_send_timers() {
        if(snapshot_timer_running) {
            // Cleared before the callback, so that a restart requested from inside it would be
            // kept and not wiped out.
            snapshot_timer_running = false;
            mivo_timer_engine_snapshot_timer_expired(&engine);
        }
        if(profile_timer_running) {
            profile_timer_running = false;
            mivo_timer_engine_profile_timer_expired(&engine);
        }
    }

    // Puts the configuration straight into the stored profile, starts it and empties the records,
    // so a test begins with a run at its first second and no events. Expects no paused run, since
    // a start would resume that one instead. The clock is not moved.
    void start_custom(const MivoTimerConfig& config, bool demo = false) {
        engine.settings[MivoTimerProfileIdCustom].profile.timer_config = config;
        engine.settings[MivoTimerProfileIdCustom].is_demo_mode_enabled = demo;
        mivo_timer_engine_start(&engine, MivoTimerProfileIdCustom);
        // Ends the waiting time opened by the start's own snapshot, so the next change is sent at
        // once and not held back.
        expire_send_timers();
        clear();
    }

    // Empties the records alone. The clock, the timer flags and the engine's state stay as they
    // are, so a pending send is still pending afterwards.
    void clear() {
        events.clear();
        sent_snapshots.clear();
        sent_profiles.clear();
        saved.clear();
        app_starts.clear();
        app_exits = 0;
        switch_sets.clear();
    }

    std::vector<MivoTimerEventType> types() const {
        std::vector<MivoTimerEventType> result;
        for(const MivoTimerEvent& event : events) result.push_back(event.type);
        return result;
    }

    std::vector<MivoTimerState> states_changed() const {
        std::vector<MivoTimerState> result;
        for(const MivoTimerEvent& event : events) {
            if(event.type == MivoTimerEventTypeStateChanged) result.push_back(event.state_changed.state);
        }
        return result;
    }

    // The seconds shown by the tick events in order, which makes skipped or repeated seconds
    // visible.
    std::vector<uint32_t> remaining_ticks() const {
        std::vector<uint32_t> result;
        for(const MivoTimerEvent& event : events) {
            if(event.type == MivoTimerEventTypeTick) result.push_back(event.tick.time_remaining_s);
        }
        return result;
    }

    MivoTimerRunInfo run_info() const {
        MivoTimerRunInfo info;
        mivo_timer_engine_get_run_info(&engine, &info);
        return info;
    }

    MivoTimerSnapshot snapshot() const {
        MivoTimerSnapshot snapshot;
        mivo_timer_engine_get_snapshot(&engine, &snapshot);
        return snapshot;
    }
};

using Types = std::vector<MivoTimerEventType>;
using States = std::vector<MivoTimerState>;

/* What a peer can learn of a run from its snapshot: the state, the mode, the phase and, for an
 * interval run, its configuration (a simple run's configured total does not travel). */
void expect_same_run(const MivoTimerRunInfo& a, const MivoTimerRunInfo& b, const std::string& context) {
    EXPECT_EQ(a.state, b.state) << context;
    // An idle device may still hold the configuration of its last run, which a peer has no way to
    // know, so nothing further is compared.
    if(a.state == MivoTimerStateIdle) return;
    EXPECT_EQ(a.config.mode, b.config.mode) << context;
    EXPECT_EQ(a.current_interval_idx, b.current_interval_idx) << context;
    if(a.config.mode == MivoTimerModeInterval) {
        EXPECT_EQ(a.config.interval.work_time_ms, b.config.interval.work_time_ms) << context;
        EXPECT_EQ(a.config.interval.rest_time_ms, b.config.interval.rest_time_ms) << context;
        EXPECT_EQ(a.config.interval.cycles_count, b.config.interval.cycles_count) << context;
        EXPECT_EQ(a.config.interval.is_autostart_enabled, b.config.interval.is_autostart_enabled) << context;
    }
}

// Builds a valid snapshot of the given type, which tests then alter in one place. The card id
// mixes upper and lower case, and the theme remote lets a test tell these settings from local
// ones.
MivoTimerSnapshot running_snapshot(MivoTimerSnapshotType type, int64_t timestamp_ms) {
    MivoTimerSnapshot snapshot;
    // Zeroed whole so that a snapshot passed on by the engine can be compared byte for byte.
    memset(&snapshot, 0, sizeof(snapshot));
    snapshot.type = type;
    strcpy(snapshot.common.card_id, "0123abcd-4567-89ef-ABCD-0123456789ab");
    strcpy(snapshot.app_config.theme_name, "remote");
    snapshot.app_config.is_smart_home_enabled = true;
    snapshot.timestamp_ms = timestamp_ms;
    if(type == MivoTimerSnapshotTypeSimple) snapshot.simple.time_left_ms = 600000;
    if(type == MivoTimerSnapshotTypeInterval) {
        snapshot.interval.config = interval_config(600000, 300000, 3, true).interval;
        // Index 3 is odd and so a rest phase, the second of three cycles.
        snapshot.interval.state.index = 3;
        snapshot.interval.state.time_total_ms = 300000;
        // Leaves a half second on both sides: 300000 - 120500 = 179500 ms elapsed, so the engine
        // is expected to show 179 s gone and 120 s left.
        snapshot.interval.state.time_left_ms = 120500;
    }
    return snapshot;
}

// A valid profile whose title, theme, card id and timing differ from the built-in ones, so that a
// test can see which of the two is stored.
MivoTimerProfile remote_profile(int64_t timestamp_ms) {
    MivoTimerProfile profile;
    memset(&profile, 0, sizeof(profile));
    strcpy(profile.app_config.theme_name, "forest");
    profile.timer_config = interval_config(1500000, 300000, 4, true);
    profile.metadata.sort_order = 3;
    strcpy(profile.metadata.title, "DEEP WORK");
    strcpy(profile.metadata.card_id, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    profile.timestamp_ms = timestamp_ms;
    return profile;
}

/* The engine logs through the core runtime, so every case runs in a fresh one. */
void in_runtime(void (*body)()) {
    // Takes a plain function pointer, so a body cannot capture and has to create its Device
    // itself, inside the runtime.
    TizoTestResult result = tizo_test_run(body);
    EXPECT_TRUE(result.finished) << result.crash_message << "\n" << result.log;
    EXPECT_FALSE(result.crashed) << result.crash_message;
}

// Declares the body, defines the test that runs it and ends with the head of the body's
// definition, which the braces after the macro complete. An ASSERT leaves just the body, so
// in_runtime still makes its own checks afterwards.
#define ENGINE_TEST(suite, name) \
    void suite##_##name##_body(); \
    TEST(suite, name) { \
        in_runtime(suite##_##name##_body); \
    } \
    void suite##_##name##_body()

} // namespace

ENGINE_TEST(MivoTimerValidity, CardIds) {
    EXPECT_TRUE(mivo_timer_card_id_is_valid("00000000-0000-0000-0000-000000000000"));
    EXPECT_TRUE(mivo_timer_card_id_is_valid("0123abcd-4567-89ef-ABCD-0123456789ab"));
    EXPECT_FALSE(mivo_timer_card_id_is_valid(""));
    // Each of the last four breaks one rule: one character short, an underscore where a hyphen
    // belongs, the right length but the first hyphen one place early, and a letter that is no hex
    // digit.
    EXPECT_FALSE(mivo_timer_card_id_is_valid("00000000-0000-0000-0000-00000000000"));
    EXPECT_FALSE(mivo_timer_card_id_is_valid("00000000-0000-0000-0000_000000000000"));
    EXPECT_FALSE(mivo_timer_card_id_is_valid("0000000-00000-0000-0000-000000000000"));
    EXPECT_FALSE(mivo_timer_card_id_is_valid("g0000000-0000-0000-0000-000000000000"));
}

// Pairs of values on and just past the limits. A simple timer may have 0 ms up to 24 hours; work
// and rest last 5 minutes to 8 hours each; the cycles go from 2 to 35.
ENGINE_TEST(MivoTimerValidity, ConfigurationBounds) {
    struct Case {
        MivoTimerConfig config;
        bool valid;
    } cases[] = {
        {simple_config(0), true},
        {simple_config(86400000), true},
        {simple_config(86400001), false},
        {interval_config(300000, 300000, 2, false), true},
        {interval_config(28800000, 28800000, 35, true), true},
        {interval_config(299999, 300000, 3, false), false},
        {interval_config(300000, 28800001, 3, false), false},
        {interval_config(300000, 300000, 1, false), false},
        {interval_config(300000, 300000, 36, false), false},
        {infinite_config(), true},
    };
    for(const Case& c : cases) {
        // The profile is valid in all other respects, so the configuration alone decides the
        // outcome.
        MivoTimerProfile profile = remote_profile(1);
        profile.timer_config = c.config;
        EXPECT_EQ(mivo_timer_profile_is_valid(&profile), c.valid)
            << "mode " << (int)c.config.mode << " " << c.config.simple.total_time_ms;
    }
    MivoTimerProfile no_mode = remote_profile(1);
    no_mode.timer_config.mode = MivoTimerModeMax;
    EXPECT_FALSE(mivo_timer_profile_is_valid(&no_mode));
    MivoTimerProfile bad_card = remote_profile(1);
    // Position 35 is the last of the 36 characters. The length and the hyphens stay right and just
    // the digit is wrong.
    bad_card.metadata.card_id[35] = 'x';
    EXPECT_FALSE(mivo_timer_profile_is_valid(&bad_card));

    // The built-in settings must pass the same check, or a device could not share its own defaults
    // with a peer that applies it.
    for(int id = 0; id < MivoTimerProfileIdMax; id++) {
        MivoTimerSettings settings;
        mivo_timer_settings_get_default((MivoTimerProfileId)id, &settings);
        EXPECT_TRUE(mivo_timer_profile_is_valid(&settings.profile)) << id;
    }
}

ENGINE_TEST(MivoTimerValidity, Snapshots) {
    struct Case {
        const char* what;
        // Alters one rule's worth of a good snapshot. It has to be a lambda without captures to
        // fit the function pointer.
        void (*change)(MivoTimerSnapshot*);
        MivoTimerSnapshotType type;
        bool valid;
    } cases[] = {
        {"interval as built", [](MivoTimerSnapshot*) {}, MivoTimerSnapshotTypeInterval, true},
        {"last phase", [](MivoTimerSnapshot* s) { s->interval.state.index = 4; }, MivoTimerSnapshotTypeInterval, true},
        {"phase beyond its cycles", [](MivoTimerSnapshot* s) { s->interval.state.index = 5; },
         MivoTimerSnapshotTypeInterval, false},
        {"index 69", [](MivoTimerSnapshot* s) {
             s->interval.config.cycles_count = 35;
             // With 35 cycles the last phase is 2 * 35 - 2 = 68, so 69 is just past the end. For
             // the 3 cycles of the unaltered snapshot the same sum gives 4.
             s->interval.state.index = 69;
         },
         MivoTimerSnapshotTypeInterval, false},
        {"index 68", [](MivoTimerSnapshot* s) {
             s->interval.config.cycles_count = 35;
             s->interval.state.index = 68;
         },
         MivoTimerSnapshotTypeInterval, true},
        {"total below left", [](MivoTimerSnapshot* s) { s->interval.state.time_total_ms = 120499; },
         MivoTimerSnapshotTypeInterval, false},
        {"more than 8 h left", [](MivoTimerSnapshot* s) {
             // Total and time left are raised together, so the rule that the total is not below
             // the time left still holds and the 8 hour limit alone can refuse it.
             s->interval.state.time_left_ms = 28800001;
             s->interval.state.time_total_ms = 28800001;
         },
         MivoTimerSnapshotTypeInterval, false},
        {"bad configuration", [](MivoTimerSnapshot* s) { s->interval.config.cycles_count = 1; },
         MivoTimerSnapshotTypeInterval, false},
        {"simple a day", [](MivoTimerSnapshot* s) { s->simple.time_left_ms = 86400000; }, MivoTimerSnapshotTypeSimple,
         true},
        {"simple over a day", [](MivoTimerSnapshot* s) { s->simple.time_left_ms = 86400001; },
         MivoTimerSnapshotTypeSimple, false},
        {"infinite bad card", [](MivoTimerSnapshot* s) { s->common.card_id[0] = 'z'; },
         MivoTimerSnapshotTypeInfinite, false},
        {"not started bad card", [](MivoTimerSnapshot* s) { s->common.card_id[0] = 'z'; },
         MivoTimerSnapshotTypeNotStarted, true},
        {"unknown type", [](MivoTimerSnapshot* s) { s->type = MivoTimerSnapshotTypeMax; },
         MivoTimerSnapshotTypeInfinite, false},
    };
    for(const Case& c : cases) {
        // Built anew for each case, so one change does not leak into the next. A NotStarted
        // snapshot passes even with a bad card id, as it refers to no run.
        MivoTimerSnapshot snapshot = running_snapshot(c.type, 1);
        c.change(&snapshot);
        EXPECT_EQ(mivo_timer_snapshot_is_valid(&snapshot), c.valid) << c.what;
    }
}

ENGINE_TEST(MivoTimerEngine, StartsIdleInfiniteWithAnEmptySnapshot) {
    Device device;
    MivoTimerRunInfo info = device.run_info();
    EXPECT_EQ(info.state, MivoTimerStateIdle);
    EXPECT_EQ(info.config.mode, MivoTimerModeInfinite);
    EXPECT_EQ(device.snapshot().type, MivoTimerSnapshotTypeNotStarted);
    // Stamp 0 lies before any present-day time, so a device that has just started takes the first
    // valid snapshot a peer offers.
    EXPECT_EQ(device.snapshot().timestamp_ms, 0);
    EXPECT_STREQ(mivo_timer_get_mode_names()[0], "Off");
    EXPECT_STREQ(mivo_timer_get_mode_names()[1], "Simple");
    EXPECT_STREQ(mivo_timer_get_mode_names()[2], "Interval");
}

ENGINE_TEST(MivoTimerEngine, StartAnnouncesTheModeBeforeTheState) {
    Device device;
    mivo_timer_engine_start(&device.engine, MivoTimerProfileIdMivo);
    // The order is part of the contract: a listener that hears of the new state has already been
    // told the mode, and the tick with the first figure follows.
    EXPECT_EQ(device.types(),
              (Types{MivoTimerEventTypeModeChanged, MivoTimerEventTypeStateChanged, MivoTimerEventTypeTick,
                     MivoTimerEventTypeSnapshotCreated}));
    EXPECT_EQ(device.events[0].mode_changed.mode, MivoTimerModeInterval);
    EXPECT_EQ(device.events[1].state_changed.state, MivoTimerStateWork);
    EXPECT_EQ(device.events[2].tick.time_remaining_s, 1200u);
    EXPECT_TRUE(device.poll_running);
    // The same period that run_for steps by; a different one here would make the fake clock unlike
    // the requested poll.
    EXPECT_EQ(device.poll_period, 33u);

    // The first change after a quiet time is sent by the call itself, without the send timer going
    // off.
    ASSERT_EQ(device.sent_snapshots.size(), 1u);
    const MivoTimerSnapshot& sent = device.sent_snapshots[0];
    EXPECT_EQ(sent.type, MivoTimerSnapshotTypeInterval);
    EXPECT_STREQ(sent.common.card_id, "00000000-0000-0000-0000-000000000000");
    EXPECT_FALSE(sent.common.is_paused);
    EXPECT_EQ(sent.interval.state.time_left_ms, 1200000u);
    EXPECT_EQ(sent.interval.state.time_total_ms, 1200000u);
    EXPECT_STREQ(sent.app_config.theme_name, "mivo");
    EXPECT_EQ(sent.timestamp_ms, start_time_ms);
}

ENGINE_TEST(MivoTimerEngine, IntervalWithAutostartRunsEveryPhaseThenStops) {
    Device device;
    device.start_custom(interval_config(300000, 300000, 3, true));

    /* A phase of N seconds shows N down to 0 and ends at the next whole second. */
    device.run_for(300000);
    // The figure 0 is shown for a full second, so a phase of 300 s takes 301 s. At exactly 300 s
    // the work phase is still current.
    EXPECT_EQ(device.run_info().state, MivoTimerStateWork);
    EXPECT_EQ(device.engine.time_remaining_s, 0u);
    device.run_for(1000);
    EXPECT_EQ(device.run_info().state, MivoTimerStateRest);

    // Three cycles make five phases. The first is over, and the four left take 301 s each, which
    // brings the run to its end and not beyond.
    device.run_for(4 * 301000);
    EXPECT_EQ(device.states_changed(),
              (States{MivoTimerStateRest, MivoTimerStateWork, MivoTimerStateRest, MivoTimerStateWork,
                      MivoTimerStateIdle}));
    ASSERT_FALSE(device.events.empty());
    EXPECT_EQ(device.events.back().type, MivoTimerEventTypeIntervalEnded);
    // Not forced, because the time ran out by itself; ending the run with a skip reports true.
    EXPECT_FALSE(device.events.back().interval_ended.is_forced);
    // The change to idle is published before the end of the interval, so a listener to the latter
    // already finds the run over.
    EXPECT_EQ(device.events[device.events.size() - 2].type, MivoTimerEventTypeStateChanged);
    // The index is moved past the last phase, number 4, and stays at 5 after the run.
    EXPECT_EQ(device.run_info().current_interval_idx, 5u);
    EXPECT_FALSE(device.poll_running);
    EXPECT_TRUE(device.sent_snapshots.empty()) << "phase changes of the poll capture nothing";
}

ENGINE_TEST(MivoTimerEngine, WithoutAutostartTheNextPhaseWaitsPaused) {
    Device device;
    device.start_custom(interval_config(300000, 600000, 3, false));
    device.run_for(300000);
    // Round brackets make a vector of 300 equal entries. The ticks show 299 down to 0, one for
    // each second.
    EXPECT_EQ(device.types(), (Types(300, MivoTimerEventTypeTick))) << "ticks, then nothing but the end";
    device.clear();
    device.run_for(1000);
    // The engine is in the rest phase from here on, yet no state change is published; it merely
    // reports that the work phase ended.
    ASSERT_EQ(device.types(), (Types{MivoTimerEventTypeIntervalEnded}));
    EXPECT_FALSE(device.events[0].interval_ended.is_forced);
    EXPECT_EQ(device.run_info().state, MivoTimerStateRest);
    EXPECT_EQ(device.run_info().current_interval_idx, 1u);
    EXPECT_FALSE(device.engine.is_timer_running);
    EXPECT_FALSE(device.poll_running);
    // The waiting phase is already loaded with its full 600 s and nothing elapsed, so a resume
    // needs no further setup.
    EXPECT_EQ(device.engine.time_remaining_s, 600u);
    EXPECT_EQ(device.engine.time_elapsed_s, 0u);

    device.clear();
    // A toggle is what releases the waiting phase. It is reported as the end of a pause, and the
    // count goes on from 600 s.
    mivo_timer_engine_toggle(&device.engine);
    ASSERT_EQ(device.events.size(), 2u);
    EXPECT_EQ(device.events[0].type, MivoTimerEventTypePaused);
    EXPECT_FALSE(device.events[0].paused.is_paused);
    device.run_for(5000);
    EXPECT_EQ(device.engine.time_remaining_s, 595u);
}

ENGINE_TEST(MivoTimerEngine, SkipInTheLastWorkPhaseEndsTheRun) {
    Device device;
    device.start_custom(interval_config(300000, 300000, 2, true));
    mivo_timer_engine_skip(&device.engine);
    mivo_timer_engine_skip(&device.engine);
    // Two cycles have the phases work, rest and work. Two skips lead from index 0 to the last work
    // phase at index 2, and the third has nowhere to go but the end.
    EXPECT_EQ(device.run_info().current_interval_idx, 2u);
    // Snapshot events come with the sending, and quick changes are held back. Ending the wait here
    // lets the third skip's snapshot appear at once in the list checked below.
    device.expire_send_timers();
    device.clear();
    mivo_timer_engine_skip(&device.engine);
    EXPECT_EQ(device.types(),
              (Types{MivoTimerEventTypeStateChanged, MivoTimerEventTypeIntervalEnded, MivoTimerEventTypeSnapshotCreated}));
    EXPECT_EQ(device.events[0].state_changed.state, MivoTimerStateIdle);
    EXPECT_TRUE(device.events[1].interval_ended.is_forced);
    // A run ended by skip captures a new snapshot. One that runs out during a poll keeps its last
    // snapshot until finalize is called.
    EXPECT_EQ(device.snapshot().type, MivoTimerSnapshotTypeNotStarted);
}

ENGINE_TEST(MivoTimerEngine, SkipWhilePausedDoesNothing) {
    Device device;
    device.start_custom(interval_config(300000, 300000, 2, true));
    mivo_timer_engine_toggle(&device.engine);
    device.clear();
    mivo_timer_engine_skip(&device.engine);
    EXPECT_TRUE(device.events.empty());
    // Still in the first phase: a skip needs a running count, so it neither changes the phase nor
    // ends the pause.
    EXPECT_EQ(device.run_info().current_interval_idx, 0u);
}

ENGINE_TEST(MivoTimerEngine, DemoModeCountsInShrinkingSteps) {
    Device device;
    device.start_custom(simple_config(125000), true);
    device.run_for(7000);
    // Demo mode takes 60 s off at each real second while more than a minute is left, then single
    // seconds: 125, 65, 5, 4 and so on. The whole timer needs 8 real seconds, the last one showing
    // 0.
    EXPECT_EQ(device.remaining_ticks(), (std::vector<uint32_t>{65, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(device.run_info().state, MivoTimerStateWork);
    device.run_for(1000);
    EXPECT_EQ(device.run_info().state, MivoTimerStateIdle);
}

ENGINE_TEST(MivoTimerEngine, AddTimeRoundsToTheStepAndKeepsSnapshotsValid) {
    // The amount is also the step, and the result lands on a multiple of it. From 430 s, plus 5
    // minutes gives 600 and not 730, minus 5 gives 300 and not 130. Going down stops at 300 s and
    // leaves a shorter time such as 240 s alone; going up stops at 24 hours, or at 8 hours in an
    // interval phase.
    struct Case {
        MivoTimerConfig config;
        int32_t minutes;
        uint32_t expected_s;
    } cases[] = {
        {simple_config(430000), 5, 600},
        {simple_config(430000), -5, 300},
        {simple_config(240000), -5, 240},
        {simple_config(86280000), 5, 86400},
        {simple_config(600000), 5, 900},
        {simple_config(600000), -5, 300},
        {simple_config(300000), 1, 360},
        {simple_config(430000), 0, 430},
        {simple_config(430000), INT32_MAX, 86400},
        {simple_config(86400000), INT32_MIN, 300},
        {interval_config(1500000, 300000, 3, true), 5, 1800},
        {interval_config(28700000, 300000, 3, true), 5, 28800},
        {interval_config(28700000, 300000, 3, true), 600, 28800},
    };
    for(const Case& c : cases) {
        Device device;
        device.start_custom(c.config);
        mivo_timer_engine_add_time(&device.engine, c.minutes);
        const std::string context = std::to_string(c.config.simple.total_time_ms) + " ms " + std::to_string(c.minutes);
        EXPECT_EQ(device.engine.time_remaining_s, c.expected_s) << context;
        // A time that ends up where it was must cause no event at all, be it from an amount of 0
        // or from the lower limit.
        const bool changed = c.expected_s * 1000 != c.config.simple.total_time_ms;
        if(changed) {
            EXPECT_EQ(device.types(), (Types{MivoTimerEventTypeTick, MivoTimerEventTypeSnapshotCreated})) << context;
            MivoTimerSnapshot snapshot = device.snapshot();
            // The time left may now exceed what was configured. At 1500 s raised to 1800 s the
            // snapshot's total has to rise too, as a total below the time left is invalid.
            EXPECT_TRUE(mivo_timer_snapshot_is_valid(&snapshot)) << context;
        } else {
            EXPECT_TRUE(device.events.empty()) << context;
        }
    }
}

ENGINE_TEST(MivoTimerEngine, AddTimeOnlyWhileCounting) {
    Device device;
    device.start_custom(simple_config(600000));
    // Paused at the full 600 s, where adding would be easy to see. The request is dropped and not
    // kept for the resume.
    mivo_timer_engine_toggle(&device.engine);
    device.clear();
    mivo_timer_engine_add_time(&device.engine, 5);
    EXPECT_EQ(device.engine.time_remaining_s, 600u);
    EXPECT_TRUE(device.events.empty());
}

ENGINE_TEST(MivoTimerEngine, AddTimeTurnsAnInfiniteRunIntoFiveMinutes) {
    Device device;
    device.start_custom(infinite_config());
    // An infinite run has nothing to count down, so it counts as running without being polled. The
    // poll starts once time is added.
    EXPECT_FALSE(device.poll_running);
    const MivoTimerSnapshot infinite = device.snapshot();
    ASSERT_EQ(infinite.type, MivoTimerSnapshotTypeInfinite);

    // Moves the clock so that a snapshot captured by the next call would get a later stamp; the
    // equal stamps below show that none was captured.
    device.now += 1000;
    // One minute is asked for, but the new simple run starts at 300 s whatever the amount is.
    mivo_timer_engine_add_time(&device.engine, 1);
    EXPECT_EQ(device.types(),
              (Types{MivoTimerEventTypeModeChanged, MivoTimerEventTypeStateChanged, MivoTimerEventTypeTick,
                     MivoTimerEventTypePaused}));
    EXPECT_EQ(device.events[0].mode_changed.mode, MivoTimerModeSimple);
    EXPECT_EQ(device.events[2].tick.time_remaining_s, 300u);
    EXPECT_TRUE(device.poll_running);
    EXPECT_EQ(device.snapshot().type, MivoTimerSnapshotTypeInfinite);
    EXPECT_EQ(device.snapshot().timestamp_ms, infinite.timestamp_ms);
    EXPECT_TRUE(device.sent_snapshots.empty());

    device.clear();
    Device negative;
    negative.start_custom(infinite_config());
    // Taking time away from an endless run, or adding none, leaves it endless and publishes
    // nothing.
    mivo_timer_engine_add_time(&negative.engine, -5);
    mivo_timer_engine_add_time(&negative.engine, 0);
    EXPECT_TRUE(negative.events.empty());
    EXPECT_EQ(negative.run_info().config.mode, MivoTimerModeInfinite);
}

ENGINE_TEST(MivoTimerEngine, StopReturnsToIdleWithoutIntervalEnded) {
    Device device;
    device.start_custom(simple_config(600000));
    // Sets the stop apart from the start in time, so the stamp of the new snapshot can be seen to
    // be that of the stop.
    device.now += 2000;
    mivo_timer_engine_stop(&device.engine);
    EXPECT_EQ(device.types(), (Types{MivoTimerEventTypeStateChanged, MivoTimerEventTypeSnapshotCreated}));
    EXPECT_EQ(device.events[0].state_changed.state, MivoTimerStateIdle);
    EXPECT_FALSE(device.poll_running);
    EXPECT_EQ(device.snapshot().type, MivoTimerSnapshotTypeNotStarted);
    EXPECT_EQ(device.snapshot().timestamp_ms, start_time_ms + 2000);

    device.clear();
    // A stop while idle is no change: no event, and so no newer stamp that peers would have to
    // take in.
    mivo_timer_engine_stop(&device.engine);
    EXPECT_TRUE(device.events.empty());
}

ENGINE_TEST(MivoTimerEngine, ToggleWhileIdleStartsNothing) {
    Device device;
    device.start_custom(simple_config(600000));
    // Leaves 590 s on the stopped run, so that a toggle which wrongly picked it up again would
    // have something to count.
    device.run_for(10000);
    mivo_timer_engine_stop(&device.engine);
    device.clear();
    mivo_timer_engine_toggle(&device.engine);
    EXPECT_TRUE(device.events.empty());
    EXPECT_FALSE(device.poll_running);
    // An hour is more than the old run had left. Had the toggle started anything, this would
    // produce ticks or an end.
    device.jump(3600 * 1000);
    device.run_for(1000);
    EXPECT_EQ(device.run_info().state, MivoTimerStateIdle);
    EXPECT_TRUE(device.events.empty());
}

ENGINE_TEST(MivoTimerEngine, ToggleAndStartResumeTheSamePhase) {
    Device device;
    device.start_custom(interval_config(300000, 300000, 3, true));
    device.run_for(10000);
    mivo_timer_engine_toggle(&device.engine);
    EXPECT_EQ(device.types().back(), MivoTimerEventTypeSnapshotCreated);
    EXPECT_TRUE(device.snapshot().common.is_paused);
    device.expire_send_timers();
    device.clear();
    // A minute passes while paused. Nothing may be published, and the 290 s checked after the
    // resume show that it was not counted either.
    device.run_for(60000);
    EXPECT_TRUE(device.events.empty());

    // Another profile is named on purpose. Because a run is paused, start resumes it and announces
    // mode, state, time and the end of the pause again; 300 s less the 10 s already counted leaves
    // 290.
    mivo_timer_engine_start(&device.engine, MivoTimerProfileIdMivo);
    EXPECT_EQ(device.types(),
              (Types{MivoTimerEventTypeModeChanged, MivoTimerEventTypeStateChanged, MivoTimerEventTypeTick,
                     MivoTimerEventTypePaused, MivoTimerEventTypeSnapshotCreated}));
    EXPECT_EQ(device.events[2].tick.time_remaining_s, 290u);
    EXPECT_EQ(device.run_info().config.interval.work_time_ms, 300000u) << "a paused run keeps its profile";
}

ENGINE_TEST(MivoTimerEngine, FinalizeOnlyWhenIdle) {
    Device device;
    device.start_custom(simple_config(600000));
    // Does nothing while a run is on, so a caller cannot wipe the snapshot of a live run with it.
    mivo_timer_engine_finalize(&device.engine);
    EXPECT_TRUE(device.events.empty());

    // One second more than the configured 600, as the figure 0 is shown for a second too.
    device.run_for(601000);
    EXPECT_EQ(device.run_info().state, MivoTimerStateIdle);
    EXPECT_EQ(device.snapshot().type, MivoTimerSnapshotTypeSimple) << "the run's last snapshot stands";
    device.clear();
    // Replaces the finished run's snapshot with NotStarted, stamped with the present time, which
    // is what makes peers accept it as newer.
    mivo_timer_engine_finalize(&device.engine);
    EXPECT_EQ(device.types(), (Types{MivoTimerEventTypeSnapshotCreated}));
    EXPECT_EQ(device.snapshot().type, MivoTimerSnapshotTypeNotStarted);
    EXPECT_EQ(device.snapshot().timestamp_ms, device.now);
}

ENGINE_TEST(MivoTimerEngine, ClockSteppingBackOnlyResynchronises) {
    Device device;
    device.start_custom(simple_config(600000));
    // Stops half a second into a tick, so the step back happens between two seconds with 590 s
    // left.
    device.run_for(10500);
    device.clear();
    const uint32_t remaining = device.engine.time_remaining_s;
    // With the clock an hour back, the time since the last tick is negative. The engine takes the
    // new time as its reference and shows the same figure again; if it kept the old one, the count
    // would stand still for an hour.
    device.jump(-3600 * 1000);
    EXPECT_EQ(device.types(), (Types{MivoTimerEventTypeTick}));
    EXPECT_EQ(device.events[0].tick.time_remaining_s, remaining);
    EXPECT_EQ(device.engine.time_remaining_s, remaining);
    // One second later one second is gone, so the count goes on from the new reference.
    device.run_for(1000);
    EXPECT_EQ(device.engine.time_remaining_s, remaining - 1);
}

ENGINE_TEST(MivoTimerEngine, ClockSteppingForwardIsCaughtUp) {
    // Autostart over 700 s: two phases of 301 s use up 602, and the third has run 98 of its 300 s,
    // leaving 202. Without autostart the rest waits at 300 s, however long the jump. In the last
    // case the jump is 2^32 + 5000 ms, which arithmetic in 32 bits would take for 5 s.
    struct Case {
        const char* what;
        MivoTimerConfig config;
        int64_t jump_ms;
        MivoTimerState state;
        uint32_t index;
        uint32_t remaining_s;
    } cases[] = {
        {"within a phase", simple_config(600000), 100500, MivoTimerStateWork, 0, 500},
        {"across phases with autostart", interval_config(300000, 300000, 3, true), 700000, MivoTimerStateWork, 2, 202},
        {"to the first phase end without autostart", interval_config(300000, 300000, 3, false), 700000,
         MivoTimerStateRest, 1, 300},
        {"beyond the whole run", interval_config(300000, 300000, 3, true), 3600000, MivoTimerStateIdle, 5, 0},
        {"beyond 49.7 days", simple_config(600000), (1LL << 32) + 5000, MivoTimerStateIdle, 0, 0},
    };
    for(const Case& c : cases) {
        Device device;
        device.start_custom(c.config);
        // A single poll has to work through the whole gap, including the phase changes that fall
        // into it.
        device.jump(c.jump_ms);
        EXPECT_EQ(device.run_info().state, c.state) << c.what;
        EXPECT_EQ(device.run_info().current_interval_idx, c.index) << c.what;
        if(c.state != MivoTimerStateIdle) {
            EXPECT_EQ(device.engine.time_remaining_s, c.remaining_s) << c.what;
        }
    }
}

ENGINE_TEST(MivoTimerEngine, FractionsOfASecondCarryOver) {
    Device device;
    device.start_custom(simple_config(600000));
    device.jump(1500);
    // 1500 ms are one whole second and 500 ms that are kept. Together with the next 600 that makes
    // 1100, enough for another second; if the rest were dropped, 599 would still be shown.
    EXPECT_EQ(device.engine.time_remaining_s, 599u);
    device.jump(600);
    EXPECT_EQ(device.engine.time_remaining_s, 598u);
}

ENGINE_TEST(MivoTimerSnapshotApply, IgnoresStaleOwnAndInvalidSnapshots) {
    Device device;
    device.start_custom(simple_config(600000));
    const MivoTimerSnapshot own = device.snapshot();
    const MivoTimerRunInfo before = device.run_info();

    MivoTimerSnapshot older = running_snapshot(MivoTimerSnapshotTypeInfinite, own.timestamp_ms - 1);
    MivoTimerSnapshot same = running_snapshot(MivoTimerSnapshotTypeInfinite, own.timestamp_ms);
    MivoTimerSnapshot invalid = running_snapshot(MivoTimerSnapshotTypeSimple, own.timestamp_ms + 1);
    // One millisecond over a day. Its stamp is newer than the device's own, so the content alone
    // has to get it refused.
    invalid.simple.time_left_ms = 86400001;
    // An older stamp, an equal stamp on a different run, the device's own snapshot coming back and
    // an invalid one. None may touch the run, start the application or be sent on, or peers would
    // pass snapshots round without end.
    const MivoTimerSnapshot* ignored[] = {&older, &same, &own, &invalid};
    for(const MivoTimerSnapshot* snapshot : ignored) {
        mivo_timer_engine_set_snapshot(&device.engine, snapshot);
    }
    EXPECT_TRUE(device.events.empty());
    EXPECT_TRUE(device.app_starts.empty());
    EXPECT_EQ(device.run_info().config.mode, before.config.mode);
    EXPECT_EQ(device.snapshot().timestamp_ms, own.timestamp_ms);
    EXPECT_TRUE(device.poll_running);
}

ENGINE_TEST(MivoTimerSnapshotApply, IntervalSnapshotResumesItsPhase) {
    Device device;
    device.now += 60000;
    const MivoTimerSnapshot remote = running_snapshot(MivoTimerSnapshotTypeInterval, device.now);
    mivo_timer_engine_set_snapshot(&device.engine, &remote);

    MivoTimerRunInfo info = device.run_info();
    EXPECT_EQ(info.state, MivoTimerStateRest);
    // The run is entered in the middle: index 3 is odd, which makes the state rest, and the work
    // phases before it are not replayed.
    EXPECT_EQ(info.current_interval_idx, 3u);
    EXPECT_EQ(info.config.mode, MivoTimerModeInterval);
    EXPECT_EQ(info.config.interval.work_time_ms, 600000u);
    EXPECT_EQ(device.engine.time_elapsed_s, 179u);
    EXPECT_EQ(device.engine.time_remaining_s, 120u);
    EXPECT_STREQ(device.engine.card_id, remote.common.card_id);
    // Taking over a running snapshot also opens the application, with the settings from the
    // snapshot and not those of a local profile.
    ASSERT_EQ(device.app_starts.size(), 1u);
    EXPECT_STREQ(device.app_starts[0].theme_name, "remote");
    EXPECT_EQ(device.types(),
              (Types{MivoTimerEventTypeModeChanged, MivoTimerEventTypeStateChanged, MivoTimerEventTypeTick,
                     MivoTimerEventTypePaused, MivoTimerEventTypeSnapshotCreated}));
    EXPECT_FALSE(device.events[3].paused.is_paused);
    ASSERT_EQ(device.sent_snapshots.size(), 1u);
    // The snapshot is passed on unchanged, stamp included, so a device that already has it can
    // recognise it.
    EXPECT_EQ(memcmp(&device.sent_snapshots[0], &remote, sizeof(remote)), 0);
    EXPECT_TRUE(device.poll_running);
}

ENGINE_TEST(MivoTimerSnapshotApply, CatchesUpTheTimeSinceTheSnapshotWasTaken) {
    Device device;
    // Taken 10 s ago with 60 s left. The engine counts from the snapshot's stamp, so the first
    // poll makes up the 10 s and shows 50.
    MivoTimerSnapshot remote = running_snapshot(MivoTimerSnapshotTypeSimple, device.now - 10000);
    remote.simple.time_left_ms = 60000;
    mivo_timer_engine_set_snapshot(&device.engine, &remote);
    // Exactly one poll; the 33 ms on top are not enough for another second.
    device.run_for(33);
    EXPECT_EQ(device.engine.time_remaining_s, 50u);
}

ENGINE_TEST(MivoTimerSnapshotApply, PausedSnapshotDoesNotCount) {
    Device device;
    MivoTimerSnapshot remote = running_snapshot(MivoTimerSnapshotTypeSimple, device.now);
    remote.common.is_paused = true;
    mivo_timer_engine_set_snapshot(&device.engine, &remote);
    EXPECT_FALSE(device.poll_running);
    EXPECT_FALSE(device.engine.is_timer_running);
    // A pause is not a state of its own. The phase remains work and the pause lives in
    // is_timer_running.
    EXPECT_EQ(device.run_info().state, MivoTimerStateWork);
    // The fourth event, after mode, state and tick. It is sent for paused and running snapshots
    // alike, with the flag telling which.
    EXPECT_TRUE(device.events[3].paused.is_paused);
}

ENGINE_TEST(MivoTimerSnapshotApply, NotStartedEndsTheRunEverywhere) {
    /* A stop from afar leaves nothing saying the run goes on: the snapshot served and sent is
     * NotStarted, the state change reaches the lights and the switch, the application leaves. */
    Device device;
    device.start_custom(simple_config(600000));
    const int64_t own_timestamp = device.snapshot().timestamp_ms;
    // Puts the present behind all the stamps used below, which lie 1, 5 and 6 s after the start,
    // so none of them counts as coming from the future.
    device.now += 10000;

    const MivoTimerSnapshot stop = running_snapshot(MivoTimerSnapshotTypeNotStarted, own_timestamp + 5000);
    EXPECT_TRUE(mivo_timer_engine_set_snapshot(&device.engine, &stop));
    EXPECT_EQ(device.run_info().state, MivoTimerStateIdle);
    EXPECT_FALSE(device.poll_running);
    EXPECT_FALSE(device.engine.is_timer_running);
    EXPECT_EQ(device.app_exits, 1);
    EXPECT_EQ(device.types(), (Types{MivoTimerEventTypeStateChanged, MivoTimerEventTypeSnapshotCreated}));
    EXPECT_EQ(device.events[0].state_changed.state, MivoTimerStateIdle);
    EXPECT_EQ(device.snapshot().type, MivoTimerSnapshotTypeNotStarted);
    // The peer's stamp is kept and not replaced by the time of arrival; the order of later
    // snapshots depends on it.
    EXPECT_EQ(device.snapshot().timestamp_ms, own_timestamp + 5000);
    ASSERT_EQ(device.sent_snapshots.size(), 1u);
    EXPECT_EQ(device.sent_snapshots[0].type, MivoTimerSnapshotTypeNotStarted);

    /* What the run did before the stop no longer applies; what came after does. */
    const MivoTimerSnapshot before = running_snapshot(MivoTimerSnapshotTypeInfinite, own_timestamp + 1000);
    // Stamped after the run's start but before the stop, so it arrived late. Accepting it would
    // bring a stopped run back.
    EXPECT_FALSE(mivo_timer_engine_set_snapshot(&device.engine, &before));
    EXPECT_EQ(device.run_info().state, MivoTimerStateIdle);
    const MivoTimerSnapshot after = running_snapshot(MivoTimerSnapshotTypeInfinite, own_timestamp + 6000);
    EXPECT_TRUE(mivo_timer_engine_set_snapshot(&device.engine, &after));
    EXPECT_EQ(device.run_info().state, MivoTimerStateWork);

    /* A stop while idle is kept too, but there is no state change to tell. */
    mivo_timer_engine_stop(&device.engine);
    device.expire_send_timers();
    device.clear();
    device.now += 1000;
    // Stamped later than the local stop just made, so it is newer and replaces the NotStarted
    // snapshot already held.
    const MivoTimerSnapshot again = running_snapshot(MivoTimerSnapshotTypeNotStarted, device.now);
    EXPECT_TRUE(mivo_timer_engine_set_snapshot(&device.engine, &again));
    EXPECT_EQ(device.types(), (Types{MivoTimerEventTypeSnapshotCreated}));
    EXPECT_EQ(device.snapshot().timestamp_ms, device.now);
}

ENGINE_TEST(MivoTimerSnapshotApply, ClockSetBackDoesNotLockOutWhatComesAfter) {
    /* Stamps taken while the clock ran ahead count as the time the clock was set back to. */
    const int64_t aheads[] = {86400000LL, 366LL * 86400000, 5LL * 366 * 86400000};
    for(const int64_t ahead : aheads) {
        Device device;
        const int64_t right = device.now;
        device.now += ahead;
        device.start_custom(simple_config(600000));
        MivoTimerPreset preset;
        mivo_timer_engine_get_preset(&device.engine, MivoTimerProfileIdMivo, &preset);
        // Writes the preset back unchanged, because setting it is what stamps the profile with the
        // clock that runs ahead.
        mivo_timer_engine_set_preset(&device.engine, MivoTimerProfileIdMivo, &preset);
        ASSERT_EQ(device.snapshot().timestamp_ms, right + ahead);

        // Assigned directly and without a poll, so settle_clock is the first to meet the corrected
        // time.
        device.now = right;
        device.clear();
        mivo_timer_engine_settle_clock(&device.engine);
        EXPECT_EQ(device.snapshot().timestamp_ms, right) << ahead;
        EXPECT_EQ(device.engine.settings[MivoTimerProfileIdMivo].profile.timestamp_ms, right) << ahead;
        // Lowering the stamp changes the stored profile, so it is saved again. The custom profile
        // has stamp 0, which is not ahead of the clock, and is neither touched nor saved.
        EXPECT_EQ(device.saved, (std::vector<MivoTimerProfileId>{MivoTimerProfileIdMivo})) << ahead;
        EXPECT_EQ(device.engine.settings[MivoTimerProfileIdCustom].profile.timestamp_ms, 0) << ahead;

        device.now += 1000;
        // Had the stamps stayed ahead, this stop and the profile below would count as outdated
        // until the clock caught up, up to years later.
        const MivoTimerSnapshot stop = running_snapshot(MivoTimerSnapshotTypeNotStarted, device.now);
        EXPECT_TRUE(mivo_timer_engine_set_snapshot(&device.engine, &stop)) << ahead;
        EXPECT_EQ(device.run_info().state, MivoTimerStateIdle) << ahead;
        MivoTimerProfile profile = remote_profile(device.now);
        EXPECT_EQ(mivo_timer_engine_set_profile(&device.engine, MivoTimerProfileIdMivo, &profile),
                  MivoTimerSetProfileResultAccepted) << ahead;

        /* The setters settle by themselves. */
        Device late;
        late.now += ahead;
        late.start_custom(simple_config(600000));
        late.now = right + 1000;
        const MivoTimerSnapshot stop_late = running_snapshot(MivoTimerSnapshotTypeNotStarted, right + 500);
        // The call lowers the device's stamp to its present time, right + 1000, before comparing.
        // A stop from right + 500 is older than that and refused; the one from right + 1001 is
        // newer by a millisecond and taken.
        EXPECT_FALSE(mivo_timer_engine_set_snapshot(&late.engine, &stop_late)) << "older than the settled stamp";
        const MivoTimerSnapshot stop_now = running_snapshot(MivoTimerSnapshotTypeNotStarted, right + 1001);
        EXPECT_TRUE(mivo_timer_engine_set_snapshot(&late.engine, &stop_now)) << ahead;
    }
}

ENGINE_TEST(MivoTimerSnapshotApply, PeerRunCountsInRealSecondsAfterALocalDemoRun) {
    /* The local run counts in demo steps; the peer's run that replaces it does not. */
    Device device;
    device.start_custom(simple_config(600000), true);
    device.run_for(2000);
    // Two demo steps take the count from 600 to 480; in real seconds it would still be at 598.
    ASSERT_LT(device.engine.time_remaining_s, 500u) << "the local run counts in demo steps";

    MivoTimerSnapshot remote = running_snapshot(MivoTimerSnapshotTypeSimple, device.now);
    remote.simple.time_left_ms = 600000;
    mivo_timer_engine_set_snapshot(&device.engine, &remote);
    device.clear();
    device.run_for(3000);
    // Single seconds show that the demo flag of the replaced run was dropped. Were it kept, the
    // first tick would read 540.
    EXPECT_EQ(device.remaining_ticks(), (std::vector<uint32_t>{599, 598, 597}));

    /* The next local start takes the profile's demo flag again. */
    mivo_timer_engine_stop(&device.engine);
    device.start_custom(simple_config(600000), true);
    device.run_for(1000);
    EXPECT_EQ(device.engine.time_remaining_s, 540u);
}

ENGINE_TEST(MivoTimerSnapshotApply, SnapshotFromTheFutureIsStampedNowAndBlocksNothing) {
    Device device;
    const MivoTimerSnapshot future = running_snapshot(MivoTimerSnapshotTypeSimple, device.now + 3600 * 1000);
    mivo_timer_engine_set_snapshot(&device.engine, &future);
    EXPECT_EQ(device.snapshot().timestamp_ms, device.now);
    // The counting reference is brought back to the present along with the stamp. With the stamp
    // left an hour ahead, the run would have no time to count for an hour.
    EXPECT_EQ(device.engine.prev_tick_timestamp_ms, device.now);
    ASSERT_EQ(device.sent_snapshots.size(), 1u);
    EXPECT_EQ(device.sent_snapshots[0].timestamp_ms, device.now);

    device.run_for(2000);
    MivoTimerSnapshot newer = running_snapshot(MivoTimerSnapshotTypeSimple, device.now);
    // A different time left, so that the 120 s checked below prove this snapshot was applied. With
    // the future stamp kept, it would have been refused as older.
    newer.simple.time_left_ms = 120000;
    mivo_timer_engine_set_snapshot(&device.engine, &newer);
    EXPECT_EQ(device.engine.time_remaining_s, 120u);
}

ENGINE_TEST(MivoTimerSnapshotApply, ChangesWithinOneMillisecondReachAPeerInTheirOrder) {
    /* A peer takes only a snapshot newer than its own: each change the device makes or takes in
     * the millisecond of the one before is stamped after it, or the peer keeps the older run. */
    constexpr int64_t kKey = -1; /* a local toggle; any other step: a peer's pause or resume stamped that far ahead */
    const struct Case {
        const char* what;
        std::vector<int64_t> steps;
    } cases[] = {
        {"a key, then a peer's change a millisecond ahead", {kKey, 1}},
        {"a peer's change from the future, then a key", {3600000, kKey}},
        {"a peer's change a millisecond ahead, twice", {1, 1}},
        {"two keys", {kKey, kKey}},
    };
    for(const Case& c : cases) {
        Device device;
        // The start's snapshot has been sent and its wait ended, so the first step below is sent
        // at once and the second one is held back.
        device.start_custom(simple_config(600000));
        device.run_for(5000);
        Device peer;
        peer.now = device.now;
        const MivoTimerSnapshot start = device.snapshot();
        // The peer joins on the start's snapshot, which gives it the stamp that the following
        // changes have to exceed.
        ASSERT_TRUE(mivo_timer_engine_set_snapshot(&peer.engine, &start)) << c.what;
        device.clear();
        // The clock does not move between the steps. Two changes stamped with the bare present
        // time would be equal, and the peer would ignore the second.
        for(int64_t step : c.steps) {
            if(step == kKey) {
                mivo_timer_engine_toggle(&device.engine);
                continue;
            }
            MivoTimerSnapshot remote = running_snapshot(MivoTimerSnapshotTypeSimple, device.now + step);
            // The opposite of what the device is doing, so a remote step is a real pause or resume
            // and not a repetition.
            remote.common.is_paused = device.engine.is_timer_running;
            EXPECT_TRUE(mivo_timer_engine_set_snapshot(&device.engine, &remote)) << c.what;
        }
        // Releases the second change, which was waiting for the send timer.
        device.expire_send_timers();
        ASSERT_EQ(device.sent_snapshots.size(), 2u) << c.what;
        EXPECT_LT(start.timestamp_ms, device.sent_snapshots[0].timestamp_ms) << c.what;
        // Strictly greater, as a peer ignores an equal stamp. Two keys at the same moment thus
        // need stamps at least a millisecond apart.
        EXPECT_LT(device.sent_snapshots[0].timestamp_ms, device.sent_snapshots[1].timestamp_ms) << c.what;
        // Handed over in the order sent, so the peer must end up where the device is after the
        // second change.
        for(const MivoTimerSnapshot& sent : device.sent_snapshots) mivo_timer_engine_set_snapshot(&peer.engine, &sent);
        EXPECT_EQ(peer.engine.is_timer_running, device.engine.is_timer_running) << c.what;
        expect_same_run(device.run_info(), peer.run_info(), c.what);
    }
}

ENGINE_TEST(MivoTimerSnapshotApply, OwnSnapshotsDescribeTheRunToAPeer) {
    struct Case {
        const char* what;
        MivoTimerConfig config;
        int64_t run_ms;
        bool pause;
    } cases[] = {
        {"infinite", infinite_config(), 5000, false},
        {"simple", simple_config(600000), 5000, false},
        {"simple paused", simple_config(600000), 5000, true},
        {"interval rest", interval_config(300000, 600000, 3, true), 400000, false},
        {"interval waiting", interval_config(300000, 600000, 3, false), 400000, false},
    };
    for(const Case& c : cases) {
        Device device;
        device.start_custom(c.config);
        device.run_for(c.run_ms);
        // Phase changes during a poll capture no snapshot, so the one held may describe an earlier
        // phase. Toggling captures the present one, and a second toggle restores the running or
        // waiting condition unless the case asks for the other.
        mivo_timer_engine_toggle(&device.engine);
        if(!c.pause) mivo_timer_engine_toggle(&device.engine);
        const MivoTimerSnapshot snapshot = device.snapshot();
        ASSERT_TRUE(mivo_timer_snapshot_is_valid(&snapshot)) << c.what;

        Device peer;
        // With both clocks equal the peer has no elapsed time to make up, so the seconds left can
        // be compared exactly.
        peer.now = device.now;
        mivo_timer_engine_set_snapshot(&peer.engine, &snapshot);
        expect_same_run(device.run_info(), peer.run_info(), c.what);
        EXPECT_EQ(peer.engine.time_remaining_s, device.engine.time_remaining_s) << c.what;
        EXPECT_EQ(peer.engine.is_timer_running, device.engine.is_timer_running) << c.what;
    }
}

ENGINE_TEST(MivoTimerProfiles, AcceptOnlyValidNewerProfiles) {
    struct Case {
        const char* what;
        // Relative to the stamp of the stored profile, not to the clock.
        int64_t timestamp_offset_ms;
        bool valid;
        MivoTimerSetProfileResult result;
        size_t saves;
        // An outdated profile is answered by sending the stored one, so that the peer can catch
        // up. The device's own profile coming back is answered with nothing, which ends the
        // exchange.
        size_t sends;
    } cases[] = {
        {"invalid", 1000, false, MivoTimerSetProfileResultRejectedInvalid, 0, 0},
        {"older", -1, true, MivoTimerSetProfileResultRejectedOutdated, 0, 1},
        {"same", 0, true, MivoTimerSetProfileResultRejectedOwn, 0, 0},
        {"newer", 1, true, MivoTimerSetProfileResultAccepted, 1, 1},
    };
    for(const Case& c : cases) {
        Device device;
        // A minute in the past, so that the offsets of up to a second stay behind the present and
        // no stamp is pulled back to it.
        const int64_t stored_timestamp = device.now - 60000;
        device.engine.settings[MivoTimerProfileIdCustom].profile.timestamp_ms = stored_timestamp;
        const MivoTimerProfile local = device.engine.settings[MivoTimerProfileIdCustom].profile;
        MivoTimerProfile profile = remote_profile(stored_timestamp + c.timestamp_offset_ms);
        // Far above the 35 cycles allowed. The case has the newest stamp of the table, which shows
        // that validity counts before age.
        if(!c.valid) profile.timer_config.interval.cycles_count = 99;

        EXPECT_EQ(mivo_timer_engine_set_profile(&device.engine, MivoTimerProfileIdCustom, &profile), c.result) << c.what;
        EXPECT_EQ(device.saved.size(), c.saves) << c.what;
        EXPECT_EQ(device.sent_profiles.size(), c.sends) << c.what;
        MivoTimerProfile stored;
        mivo_timer_engine_get_profile(&device.engine, MivoTimerProfileIdCustom, &stored);
        const MivoTimerProfile& expected = c.result == MivoTimerSetProfileResultAccepted ? profile : local;
        EXPECT_EQ(memcmp(&stored, &expected, sizeof(stored)), 0) << c.what;
        // The event goes with the sending and carries the profile that is stored afterwards: the
        // new one if it was taken, the old one if it was outdated.
        if(c.sends) {
            ASSERT_EQ(device.types(), (Types{MivoTimerEventTypeProfileChanged})) << c.what;
            EXPECT_EQ(device.events[0].profile_changed.profile_id, MivoTimerProfileIdCustom);
            EXPECT_EQ(memcmp(&device.events[0].profile_changed.profile, &expected, sizeof(expected)), 0) << c.what;
        } else {
            EXPECT_TRUE(device.events.empty()) << c.what;
        }
    }
}

ENGINE_TEST(MivoTimerProfiles, ProfileFromTheFutureIsStampedNowAndLeavesTheRunAlone) {
    Device device;
    device.start_custom(simple_config(600000));
    MivoTimerProfile future = remote_profile(device.now + 86400000);
    EXPECT_EQ(mivo_timer_engine_set_profile(&device.engine, MivoTimerProfileIdCustom, &future),
              MivoTimerSetProfileResultAccepted);
    MivoTimerProfile stored;
    mivo_timer_engine_get_profile(&device.engine, MivoTimerProfileIdCustom, &stored);
    EXPECT_EQ(stored.timestamp_ms, device.now);
    EXPECT_STREQ(stored.metadata.title, "DEEP WORK");
    // The stored profile is an interval one by now, but the run works on its own copy of the
    // configuration, so the new timing waits for the next start.
    EXPECT_EQ(device.run_info().config.mode, MivoTimerModeSimple);
    EXPECT_EQ(device.engine.time_remaining_s, 600u);
}

ENGINE_TEST(MivoTimerProfiles, PresetsChangeTheConfigurationButNotTheIdentity) {
    Device device;
    device.now += 5000;
    MivoTimerPreset preset;
    // Padding has to be zero as well, since the preset read back at the end is compared as raw
    // bytes.
    memset(&preset, 0, sizeof(preset));
    strcpy(preset.app_config.theme_name, "ocean");
    preset.timer_config = simple_config(900000);
    preset.is_demo_mode_enabled = true;
    // A preset carries the application settings, the timing and the demo flag. Title, card id and
    // sort order are not part of it and must survive.
    mivo_timer_engine_set_preset(&device.engine, MivoTimerProfileIdMivo, &preset);

    MivoTimerProfile profile;
    mivo_timer_engine_get_profile(&device.engine, MivoTimerProfileIdMivo, &profile);
    EXPECT_STREQ(profile.app_config.theme_name, "ocean");
    EXPECT_EQ(profile.timer_config.mode, MivoTimerModeSimple);
    EXPECT_STREQ(profile.metadata.title, "MIVO");
    EXPECT_STREQ(profile.metadata.card_id, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(profile.metadata.sort_order, -1);
    // The change gets the present time as its stamp, which lets it win over the older copy that a
    // peer holds.
    EXPECT_EQ(profile.timestamp_ms, device.now);
    EXPECT_EQ(device.saved, (std::vector<MivoTimerProfileId>{MivoTimerProfileIdMivo}));
    EXPECT_EQ(device.sent_profiles, (std::vector<MivoTimerProfileId>{MivoTimerProfileIdMivo}));

    MivoTimerPreset read;
    mivo_timer_engine_get_preset(&device.engine, MivoTimerProfileIdMivo, &read);
    EXPECT_EQ(memcmp(&read, &preset, sizeof(read)), 0);
    EXPECT_EQ(device.run_info().state, MivoTimerStateIdle);
}

ENGINE_TEST(MivoTimerCoalescing, BurstsSendTheFirstAtOnceAndTheLatestAfterwards) {
    Device device;
    device.start_custom(simple_config(600000));
    // Three toggles 100 ms apart: pause, resume, pause. The first is sent by the call and opens
    // the waiting time, and the other two fall into it.
    mivo_timer_engine_toggle(&device.engine);
    device.now += 100;
    mivo_timer_engine_toggle(&device.engine);
    device.now += 100;
    mivo_timer_engine_toggle(&device.engine);
    ASSERT_EQ(device.sent_snapshots.size(), 1u);
    EXPECT_TRUE(device.sent_snapshots[0].common.is_paused);

    device.expire_send_timers();
    // Two and not three: the resume in the middle was overtaken by the later pause and is not
    // sent.
    ASSERT_EQ(device.sent_snapshots.size(), 2u);
    EXPECT_EQ(memcmp(&device.sent_snapshots[1], &device.engine.last_known_snapshot, sizeof(MivoTimerSnapshot)), 0);
    EXPECT_EQ(device.sent_snapshots[1].timestamp_ms, device.now);
    std::vector<MivoTimerEventType> created;
    for(MivoTimerEventType type : device.types()) {
        if(type == MivoTimerEventTypeSnapshotCreated) created.push_back(type);
    }
    // Peers and listeners are told together, so the merged change does not appear among the events
    // either.
    EXPECT_EQ(created.size(), 2u);

    device.clear();
    mivo_timer_engine_toggle(&device.engine);
    // Goes off with nothing new to send if the toggle was sent at once, and must not repeat that
    // snapshot.
    device.expire_send_timers();
    EXPECT_EQ(device.sent_snapshots.size(), 1u) << "a single change goes out once";
}

ENGINE_TEST(MivoTimerCoalescing, ProfilesCoalescePerIdOnASharedTimer) {
    Device device;
    MivoTimerPreset preset;
    mivo_timer_engine_get_preset(&device.engine, MivoTimerProfileIdMivo, &preset);
    mivo_timer_engine_set_preset(&device.engine, MivoTimerProfileIdMivo, &preset);
    mivo_timer_engine_set_preset(&device.engine, MivoTimerProfileIdCustom, &preset);
    mivo_timer_engine_set_preset(&device.engine, MivoTimerProfileIdMivo, &preset);
    // The custom profile is sent at once although the shared timer is already running for the
    // other one. The second change of the Mivo profile is held back.
    EXPECT_EQ(device.sent_profiles, (std::vector<MivoTimerProfileId>{MivoTimerProfileIdMivo, MivoTimerProfileIdCustom}));
    device.expire_send_timers();
    // The timer sends what is still waiting, which is the Mivo profile; the custom one had no
    // further change.
    EXPECT_EQ(device.sent_profiles, (std::vector<MivoTimerProfileId>{MivoTimerProfileIdMivo, MivoTimerProfileIdCustom,
                                                                     MivoTimerProfileIdMivo}));
    mivo_timer_engine_set_preset(&device.engine, MivoTimerProfileIdCustom, &preset);
    EXPECT_EQ(device.sent_profiles.size(), 4u) << "after the timer the next change goes at once again";
}

/* Brings a device's run to a phase for the switch rule, with the switch last known On. */
struct SwitchCase {
    const char* what;
    // Leaves the device in the situation to test. The test clears the records afterwards, so what
    // happens in here does not count.
    void (*arrange)(Device& device);
    MatterSwitchState received;
    MivoTimerState state_after;
    bool running_after;
    uint32_t index_after;
    MatterSwitchState known_after; /* the switch state the engine keeps */
    // Empty where the engine must not touch the switch, which holds for all but one case of the
    // table.
    std::vector<MatterSwitchState> switch_sets; /* what the engine turned the switch to */
    size_t app_starts;
    int app_exits;
    bool quiet; /* no event at all */
};

/* Interval of two cycles without autostart: phases wait paused at their start. */
void arrange_work_running(Device& device) {
    device.start_custom(interval_config(300000, 300000, 2, false));
}
// Stops 10 s into the phase. Time already elapsed is what sets a paused phase apart from one
// waiting at its start, and the switch treats the two differently.
void arrange_work_paused(Device& device) {
    arrange_work_running(device);
    device.run_for(10000);
    mivo_timer_engine_toggle(&device.engine);
}
void arrange_rest_waiting(Device& device) {
    arrange_work_running(device);
    // 301 s finish the work phase of 300 s, whose last second shows 0. Without autostart the rest
    // then waits with its full time.
    device.run_for(301000);
}
void arrange_rest_running(Device& device) {
    arrange_rest_waiting(device);
    // Releases the waiting rest, so the 10 s that follow really count.
    mivo_timer_engine_toggle(&device.engine);
    device.run_for(10000);
}
void arrange_rest_paused(Device& device) {
    arrange_rest_running(device);
    mivo_timer_engine_toggle(&device.engine);
}
void arrange_work_waiting(Device& device) {
    arrange_rest_running(device);
    // The rest has already run 10 s, so it ends within this time. The poll then stops, and the
    // last work phase at index 2 waits at its start.
    device.run_for(300000);
}
void arrange_idle(Device& device) {
    // A fresh device is idle already; the function exists to fill the table's pointer.
    UNUSED(device);
}

ENGINE_TEST(MivoTimerMatter, TheSwitchStartsResumesSkipsAndStops) {
    // On aims at work: it resumes a paused work phase, releases a waiting one and skips a rest
    // that has begun. A rest still waiting is started instead, and the engine turns the switch off
    // for it. The application is opened for waiting phases, not for paused ones. Off ends a run
    // and closes the application, and does nothing while idle.
    const SwitchCase cases[] = {
        {"work running, on", arrange_work_running, MatterSwitchStateOn, MivoTimerStateWork, true, 0,
         MatterSwitchStateUnknown, {}, 0, 0, true},
        {"work paused, on", arrange_work_paused, MatterSwitchStateOn, MivoTimerStateWork, true, 0,
         MatterSwitchStateUnknown, {}, 0, 0, false},
        {"work waiting, on", arrange_work_waiting, MatterSwitchStateOn, MivoTimerStateWork, true, 2,
         MatterSwitchStateUnknown, {}, 1, 0, false},
        {"rest running, on", arrange_rest_running, MatterSwitchStateOn, MivoTimerStateWork, true, 2,
         MatterSwitchStateUnknown, {}, 0, 0, false},
        {"rest waiting, on", arrange_rest_waiting, MatterSwitchStateOn, MivoTimerStateRest, true, 1,
         MatterSwitchStateOff, {MatterSwitchStateOff}, 1, 0, false},
        {"rest paused, on", arrange_rest_paused, MatterSwitchStateOn, MivoTimerStateWork, true, 2,
         MatterSwitchStateUnknown, {}, 0, 0, false},
        {"work running, off", arrange_work_running, MatterSwitchStateOff, MivoTimerStateIdle, false, 0,
         MatterSwitchStateOff, {}, 0, 1, false},
        {"idle, off", arrange_idle, MatterSwitchStateOff, MivoTimerStateIdle, false, 0, MatterSwitchStateOff, {}, 0,
         0, true},
        {"work running, unknown", arrange_work_running, MatterSwitchStateUnknown, MivoTimerStateWork, true, 0,
         MatterSwitchStateUnknown, {}, 0, 0, true},
        {"idle, unknown", arrange_idle, MatterSwitchStateUnknown, MivoTimerStateIdle, false, 0,
         MatterSwitchStateUnknown, {}, 0, 0, true},
    };
    for(const SwitchCase& c : cases) {
        Device device;
        c.arrange(device);
        // An unknown state lets both On and Off count as news. Repeats of the known state are
        // ignored, which would hide the behaviour under test.
        device.engine.matter_switch_state = MatterSwitchStateUnknown;
        // For a report of Unknown the kept state starts as On, so it would show if the report
        // overwrote it.
        if(c.received == MatterSwitchStateUnknown) device.engine.matter_switch_state = MatterSwitchStateOn;
        device.clear();
        mivo_timer_engine_handle_matter(&device.engine, c.received);
        EXPECT_EQ(device.engine.state, c.state_after) << c.what;
        EXPECT_EQ(device.engine.is_timer_running, c.running_after) << c.what;
        EXPECT_EQ(device.engine.current_interval_index, c.index_after) << c.what;
        // Those cases expect the On set just above and not the table's entry.
        const MatterSwitchState known =
            c.received == MatterSwitchStateUnknown ? MatterSwitchStateOn : c.known_after;
        EXPECT_EQ(device.engine.matter_switch_state, known) << c.what;
        EXPECT_EQ(device.switch_sets, c.switch_sets) << c.what;
        EXPECT_EQ(device.app_starts.size(), c.app_starts) << c.what;
        EXPECT_EQ(device.app_exits, c.app_exits) << c.what;
        // Compares in both directions: quiet cases must publish nothing, and the others must
        // publish something.
        EXPECT_EQ(device.events.empty(), c.quiet) << c.what;
    }
}

ENGINE_TEST(MivoTimerMatter, SwitchOnWhileIdleRunsTheMivoProfileWithTheSmartHomeForThisRunOnly) {
    Device device;
    device.engine.settings[MivoTimerProfileIdMivo].profile.app_config.is_smart_home_enabled = false;
    // Demo on and smart home off are both unlike what the checks would see by chance: the run must
    // take the demo flag from the profile but force the smart home on.
    device.engine.settings[MivoTimerProfileIdMivo].is_demo_mode_enabled = true;
    mivo_timer_engine_handle_matter(&device.engine, MatterSwitchStateOn);

    EXPECT_EQ(device.engine.state, MivoTimerStateWork);
    EXPECT_TRUE(device.engine.is_timer_running);
    EXPECT_EQ(device.engine.timer_config.mode, MivoTimerModeInterval);
    EXPECT_STREQ(device.engine.card_id, "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(device.engine.is_demo_mode_enabled);
    // The setting is forced in the run's own copy, which also goes to the application. Writing it
    // into the stored profile would change later starts too.
    EXPECT_TRUE(device.engine.app_config.is_smart_home_enabled);
    EXPECT_FALSE(device.engine.settings[MivoTimerProfileIdMivo].profile.app_config.is_smart_home_enabled)
        << "the stored profile keeps its own choice";
    EXPECT_TRUE(device.saved.empty());
    ASSERT_EQ(device.app_starts.size(), 1u);
    EXPECT_TRUE(device.app_starts[0].is_smart_home_enabled);
    EXPECT_STREQ(device.app_starts[0].theme_name, "mivo");
    ASSERT_EQ(device.sent_snapshots.size(), 1u) << "the start goes to the peers like any other";
    EXPECT_EQ(device.sent_snapshots[0].type, MivoTimerSnapshotTypeInterval);
    // The switch is already on, so turning it on from here would just echo its own report.
    EXPECT_TRUE(device.switch_sets.empty());

    /* The same state again, once known, changes nothing. */
    device.engine.matter_switch_state = MatterSwitchStateOn;
    device.clear();
    mivo_timer_engine_handle_matter(&device.engine, MatterSwitchStateOn);
    EXPECT_TRUE(device.events.empty());
    // With Off already known, a further Off is no change, so the run goes on. The same report
    // after an On would have stopped it.
    device.engine.matter_switch_state = MatterSwitchStateOff;
    mivo_timer_engine_handle_matter(&device.engine, MatterSwitchStateOff);
    EXPECT_EQ(device.engine.state, MivoTimerStateWork);

    /* A state no switch reports is dropped with a warning. */
    mivo_timer_engine_handle_matter(&device.engine, (MatterSwitchState)7);
    EXPECT_EQ(device.engine.state, MivoTimerStateWork);
    EXPECT_EQ(device.engine.matter_switch_state, MatterSwitchStateOff);
    EXPECT_TRUE(device.events.empty());
}

// A plain TEST, because in_runtime treats a crash as a failure while here the crash with its
// message is the expected result.
TEST(MivoTimerEngine, ImpossibleStatesAndBadIdsCrash) {
    EXPECT_TIZO_CRASH(
        {
            Device device;
            mivo_timer_engine_start(&device.engine, MivoTimerProfileIdMax);
        },
        "tizo_check failed");
    // Rest exists in interval runs alone. The state is forced on a simple run, so skip meets a
    // pair of mode and state that no command leads to.
    EXPECT_TIZO_CRASH(
        {
            Device device;
            device.start_custom(simple_config(600000));
            device.engine.state = MivoTimerStateRest;
            mivo_timer_engine_skip(&device.engine);
        },
        "Invalid timer mode in rest state");
    // The mode is spoiled after the start, so it is the toggle that has to notice it and not the
    // validity check on profiles.
    EXPECT_TIZO_CRASH(
        {
            Device device;
            device.start_custom(simple_config(600000));
            device.engine.timer_config.mode = MivoTimerModeMax;
            mivo_timer_engine_toggle(&device.engine);
        },
        "Invalid MivoTimerMode value");
    EXPECT_TIZO_CRASH(
        {
            Device device;
            device.engine.state = MivoTimerStateMax;
            mivo_timer_engine_toggle(&device.engine);
        },
        "Invalid MivoTimerState value");
}

ENGINE_TEST(MivoTimerInvariants, RandomCommandsAndClockJumpsKeepTheRunConsistent) {
    // A seed fixes the whole sequence of commands, and the context string names seed, step and
    // kind, so a failure can be run again.
    for(uint32_t seed = 1; seed <= 40; seed++) {
        std::mt19937 random(seed);
        // Yields 0 to n - 1, which is why the ranges below are given as one more than their
        // largest value.
        auto pick = [&](uint32_t n) { return (uint32_t)(random() % n); };
        auto valid_config = [&]() -> MivoTimerConfig {
            switch(pick(3)) {
            case 0:
                return infinite_config();
            case 1:
                return simple_config(pick(86400001));
            default:
                // Covers the full allowed ranges, ends included: 300000 + 28500000 is the 8 hour
                // limit, and 2 + 33 gives the 35 cycles.
                return interval_config(300000 + pick(28500001), 300000 + pick(28500001), 2 + pick(34), pick(2));
            }
        };

        Device device;
        for(int op = 0; op < 300; op++) {
            // Kept to see later whether the command captured a new snapshot.
            const MivoTimerSnapshot before = device.snapshot();
            const uint32_t what = pick(13);
            std::string context = "seed " + std::to_string(seed) + " op " + std::to_string(op) + " kind " +
                                  std::to_string(what);
            switch(what) {
            case 0:
                mivo_timer_engine_start(&device.engine, (MivoTimerProfileId)pick(2));
                break;
            case 1:
                mivo_timer_engine_stop(&device.engine);
                break;
            case 2:
                mivo_timer_engine_toggle(&device.engine);
                break;
            case 3:
                mivo_timer_engine_skip(&device.engine);
                break;
            case 4:
                mivo_timer_engine_finalize(&device.engine);
                break;
            case 5: {
                // Besides usual amounts this has 0 and both ends of the 32-bit range, where
                // turning minutes into seconds would overflow without care.
                const int32_t amounts[] = {-60, -5, -1, 0, 1, 5, 30, 600, INT32_MAX, INT32_MIN};
                mivo_timer_engine_add_time(&device.engine, amounts[pick(COUNT_OF(amounts))]);
                break;
            }
            case 6: {
                MivoTimerPreset preset;
                mivo_timer_engine_get_preset(&device.engine, (MivoTimerProfileId)pick(2), &preset);
                preset.timer_config = valid_config();
                preset.is_demo_mode_enabled = pick(2);
                // The id is drawn again, so settings read from one profile may be written to the
                // other.
                mivo_timer_engine_set_preset(&device.engine, (MivoTimerProfileId)pick(2), &preset);
                break;
            }
            case 7:
                device.run_for(pick(5000));
                break;
            case 8:
                // Less than three hours forward in one poll, enough to cross several phases.
                device.jump((int64_t)pick(3) * 3600000 + pick(3600000));
                break;
            case 9:
                device.jump(-(int64_t)pick(7200000));
                break;
            case 10:
                // Up to 99 days, which also passes the 49.7 days that fit into 32 bits of
                // milliseconds.
                device.jump((int64_t)pick(100) * 86400000);
                break;
            case 11:
                device.expire_send_timers();
                break;
            default:
                // One to eleven minutes of ordinary polling, long enough to reach the end of the
                // shorter phases.
                device.run_for(60000 + pick(600000));
                break;
            }

            const MivoTimerRunInfo info = device.run_info();
            ASSERT_LT(info.state, MivoTimerStateMax) << context;
            // The index and the mode of a finished run may be left over, so they are checked while
            // a run exists.
            if(info.state != MivoTimerStateIdle) {
                if(info.config.mode == MivoTimerModeInterval) {
                    // The last phase of c cycles has the index 2c - 2, and even phases are work.
                    // For 2 cycles the indices are 0, 1 and 2.
                    ASSERT_LE(info.current_interval_idx, 2 * info.config.interval.cycles_count - 2) << context;
                    ASSERT_EQ(info.state, info.current_interval_idx % 2 ? MivoTimerStateRest : MivoTimerStateWork)
                        << context;
                } else {
                    ASSERT_EQ(info.state, MivoTimerStateWork) << context;
                    ASSERT_EQ(info.current_interval_idx, 0u) << context;
                }
            }
            // Checked in both directions: a missing poll would freeze a run, and a needless one
            // would go on after its end or during a pause.
            ASSERT_EQ(device.poll_running,
                      device.engine.is_timer_running && info.config.mode != MivoTimerModeInfinite &&
                          info.state != MivoTimerStateIdle)
                << context;

            const MivoTimerSnapshot after = device.snapshot();
            // Without a new snapshot there is nothing to compare. Phase changes during a poll
            // capture none, so the old one may rightly describe an earlier phase.
            if(memcmp(&before, &after, sizeof(after)) == 0) continue;
            ASSERT_TRUE(mivo_timer_snapshot_is_valid(&after)) << context;
            // A new peer holds stamp 0 and so accepts the snapshot whatever came before. Its clock
            // is set equal, so no time has to be made up.
            Device peer;
            peer.now = device.now;
            mivo_timer_engine_set_snapshot(&peer.engine, &after);
            expect_same_run(info, peer.run_info(), context);
            // The running flag is combined with the state, because the peer of an idle device must
            // not be counting.
            ASSERT_EQ(peer.engine.is_timer_running, device.engine.is_timer_running && info.state != MivoTimerStateIdle)
                << context;
            // expect_same_run records failures without stopping, so the test ends here at the
            // first one and does not repeat it for the thousands of steps that remain.
            if(::testing::Test::HasFailure()) return;
        }
    }
}
