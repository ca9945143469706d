// Scene flows of the Mivo application on virtual time, with the timer's clock moved by the test.
#include "mivo_app_test_support.h"

#include <algorithm>

#include <timer_indicator.h>
#include <timer_label.h>
#include <updater_stand_in.h>

using namespace mivo_test;

namespace {

// Sounds are matched by the exact path handed to the player. The last seconds of a phase give
// three ticks and one finish sound, so an interval run of three phases gives nine ticks.
constexpr const char* kTick = "/ext/apps_assets/mivo/sounds/countdown_tick.snd";
constexpr const char* kFinish = "/ext/apps_assets/mivo/sounds/countdown_finish.snd";
constexpr const char* kCompleted = "/ext/apps_assets/mivo/sounds/session_completed.snd";

// Called after run_mivo returns, so it also runs when an ASSERT inside a scenario has cut that
// scenario short. The message and the log are printed with either failure.
void expect_clean(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message << "\n" << r.log;
}

// Writes to the Mivo profile, the one the tests start and read back; a preset stored under another
// profile would not affect them.
void set_preset(Rig& rig, const MivoTimerPreset& preset) {
    mivo_timer_set_preset(rig.timer, MivoTimerProfileIdMivo, &preset);
}

// Returns a copy taken at the moment of the call. Later changes of the run don't show in it, so a
// test calls this again after each step it wants to check.
MivoTimerRunInfo run_info(Rig& rig) {
    MivoTimerRunInfo info;
    mivo_timer_get_run_info(rig.timer, &info);
    return info;
}

/* Lets the phase run out: the clock jumps to 5 s before its end, then the last seconds pass. */
void finish_phase(uint32_t minutes) {
    // The cast makes the product and the subtraction signed 64-bit; in uint32_t, 0 minutes minus
    // 5000 would wrap to a huge jump. For 5 minutes the jump is 300000 - 5000 = 295000 ms. It
    // counts from the present moment, so call this soon after the phase has begun.
    jump_clock((int64_t)minutes * 60000 - 5000);
    // The phase ends within the first 5 s and leaves about 1.5 s over. The summary between phases
    // leaves by itself at 2 s, so a much longer settle would miss it and the callers' wait for it
    // would fail.
    gui_test::settle(6500);
}

using updater_test::pauses;

size_t count(const std::vector<std::string>& sounds, const char* path) {
    return (size_t)std::count(sounds.begin(), sounds.end(), std::string(path));
}

} // namespace

// Two intervals make three phases: work (index 0), rest (1), work (2). No rest follows the last
// work, so the third phase leads to the ending and not to another summary.
TEST(MivoApp, IntervalRunGoesThroughEveryScreenToTheSummaryAndBack) {
    TizoTestResult r = run_mivo(
        nullptr, [](Rig& rig) { set_preset(rig, interval_preset(5, 5, 2, false)); },
        [](Rig& rig) {
            // A failed ASSERT returns from this lambda only; run_mivo then still returns and
            // expect_clean reports the log.
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            // Pairs with the check after run_mivo: one holder of the audio while the application
            // is up, none once it has gone.
            EXPECT_EQ(calls().audio_holders, 1);
            press(InputKeyOk); /* the front menu's option 0: Start */
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdOverview));
            /* The overview leaves by itself after 2.25 s. */
            gui_test::settle(1500);
            // At 1.5 s the overview must still stand. The wait below allows another 1.5 s, 3 s in
            // all, which covers its own 2.25 s.
            EXPECT_EQ(current_scene(rig), (uint32_t)MivoAppSceneIdOverview);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer, 1500));
            gui_test::settle(200);
            EXPECT_EQ(run_info(rig).state, MivoTimerStateWork);
            // The list keeps the requests in order, so back() is the one in force: 90 while work
            // runs, 10 while it is paused, between phases and in a rest.
            EXPECT_EQ(calls().priorities.back(), 90u) << "running work holds the display";

            finish_phase(5);
            // The sound list is not cleared between phases. These are the counts after the first
            // phase; the nine ticks checked near the end include these three.
            EXPECT_EQ(count(calls().sounds, kTick), 3u);
            EXPECT_EQ(count(calls().sounds, kFinish), 1u);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdProgress, 1000));
            EXPECT_EQ(calls().priorities.back(), 10u);
            MivoTimerRunInfo waiting = run_info(rig);
            // The run has already moved on to the rest while the summary of the work is still on
            // show. The index counts work and rest alike.
            EXPECT_EQ(waiting.state, MivoTimerStateRest);
            EXPECT_EQ(waiting.current_interval_idx, 1u);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdNext, 2500));
            press(InputKeyStart);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            gui_test::settle(200);
            EXPECT_EQ(calls().priorities.back(), 10u) << "a rest does not hold the display";

            finish_phase(5);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdProgress, 1000));
            press(InputKeyStart); /* skips to the prompt at once */
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdNext, 500));
            press(InputKeyStart);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            EXPECT_EQ(run_info(rig).current_interval_idx, 2u);

            finish_phase(5);
            // The timer is idle as soon as the last phase ends, while the ending is still shown;
            // the scenes after it run without a live phase.
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdEnding, 1000));
            EXPECT_EQ(run_info(rig).state, MivoTimerStateIdle);
            press(InputKeyStart);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdFinish));
            // The completed sound belongs to the whole run, so it is counted once here, unlike the
            // finish sound.
            EXPECT_EQ(count(calls().sounds, kCompleted), 1u);
            EXPECT_EQ(count(calls().sounds, kTick), 9u);

            press(InputKeyStart); /* leaving the summary finalizes the run */
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            gui_test::settle(100);
            // An idle state alone doesn't show that the run was closed, since it was idle during
            // the ending too. The snapshot type has to fall back to "not started" as well.
            MivoTimerSnapshot snapshot;
            mivo_timer_get_snapshot(rig.timer, &snapshot);
            EXPECT_EQ(snapshot.type, MivoTimerSnapshotTypeNotStarted);
        });
    expect_clean(r);
    // The recorded calls outlive the application, so the release of the audio can be checked after
    // its exit.
    EXPECT_EQ(calls().audio_holders, 0);
}

TEST(MivoApp, BackWhilePausedOnlyResumesAndBackWhileRunningStops) {
    // Static so that the setup lambda can fill it and the scenario lambda can read it without
    // either capturing anything.
    static updater_test::StandIn* updater;
    TizoTestResult r = run_mivo(
        nullptr,
        [](Rig& rig) {
            set_preset(rig, simple_preset(25 * 60000));
            updater = updater_test::stand_in_alloc();
        },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            EXPECT_EQ(pauses(updater), 0u) << "automatic updates go on outside a run";
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            gui_test::settle(200);
            EXPECT_EQ(pauses(updater), 1u) << "a run on show pauses automatic updates";
            press(InputKeyStart); /* pause */
            gui_test::settle(100);
            EXPECT_EQ(calls().priorities.back(), 10u);
            press(InputKeyBack);
            // Long enough for a scene change to show, so the check below proves that Back did not
            // leave the timer.
            gui_test::settle(1500);
            EXPECT_EQ(current_scene(rig), (uint32_t)MivoAppSceneIdTimer);
            EXPECT_EQ(calls().priorities.back(), 90u) << "Back resumed the paused run";
            MivoTimerSnapshot snapshot;
            mivo_timer_get_snapshot(rig.timer, &snapshot);
            // Asserted before the fields below are read: common and simple only tell something
            // about this run if the snapshot is of a simple run.
            ASSERT_EQ(snapshot.type, MivoTimerSnapshotTypeSimple);
            EXPECT_FALSE(snapshot.common.is_paused);

            /* A few seconds into 25 minutes, Up rounds up to the next 5 minutes: 25 again. */
            press(InputKeyUp);
            gui_test::settle(100);
            mivo_timer_get_snapshot(rig.timer, &snapshot);
            EXPECT_EQ(snapshot.simple.time_left_ms, 25u * 60000);
            // From an exact multiple of 5 minutes, Up takes a whole step, 25 to 30, and does not
            // stay where it is. Together with the press before it this covers both cases of the
            // rounding.
            press(InputKeyUp);
            gui_test::settle(100);
            mivo_timer_get_snapshot(rig.timer, &snapshot);
            EXPECT_EQ(snapshot.simple.time_left_ms, 30u * 60000);

            press(InputKeyBack);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            EXPECT_EQ(run_info(rig).state, MivoTimerStateIdle);
            EXPECT_EQ(pauses(updater), 0u) << "leaving the run resumes them";
        });
    expect_clean(r);
}

// The service may replace the run while a scene of the old one is on show. The summary was entered
// for an interval run, and what follows it has to be chosen from the run as it is when the summary
// leaves.
TEST(MivoApp, SceneSurvivesASnapshotThatTurnsTheIntervalRunIntoASimpleOne) {
    TizoTestResult r = run_mivo(
        nullptr, [](Rig& rig) { set_preset(rig, interval_preset(5, 5, 3, false)); },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdOverview));
            press(InputKeyOk); /* skip the overview */
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            finish_phase(5);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdProgress, 1000));

            /* A peer's run arrives while the summary is shown: a simple run of 10 minutes. */
            MivoTimerSnapshot snapshot = {};
            snapshot.type = MivoTimerSnapshotTypeSimple;
            snprintf(snapshot.common.card_id, sizeof(snapshot.common.card_id), "00000000-0000-0000-0000-000000000000");
            snapshot.simple.time_left_ms = 10 * 60000;
            snprintf(snapshot.app_config.theme_name, sizeof(snapshot.app_config.theme_name), "mivo");
            snapshot.timestamp_ms = clock_now_ms();
            mivo_timer_set_snapshot(rig.timer, &snapshot);
            gui_test::settle(50);
            // Makes sure the new run is in the service while the summary still has time to go;
            // otherwise the steps below would test the old interval run.
            ASSERT_EQ(run_info(rig).config.mode, MivoTimerModeSimple);

            /* The prompt would show the next interval phase; it shows the run as it is. */
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer, 3000));
            gui_test::settle(1500);
            // The scene is reached with the run going: the arriving run was not paused, and
            // showing it must not pause or stop it.
            EXPECT_EQ(run_info(rig).state, MivoTimerStateWork);
            press(InputKeyBack);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
        });
    expect_clean(r);
}

// Time left over total time is 0 / 0 for such a run, which is NaN in floating point. The test
// reads the text of the indicator's slots to see that no NaN gets into the animation.
TEST(MivoApp, ASimpleRunOfNoLengthEndsWithoutNanProgress) {
    TizoTestResult r = run_mivo(
        nullptr,
        [](Rig& rig) {
            // The tests that read the indicator's slots put this animation in place first.
            put_progress_lottie();
            set_preset(rig, simple_preset(0));
        },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            // Kept short because the run is over at once and the scene soon gives way to Finish;
            // the indicator has to be read while the timer scene exists.
            gui_test::settle(30);
            // The GUI must not change or delete the indicator while it is read. The text is copied
            // into a std::string under the lock, so it can be checked after the unlock.
            gui_lock(rig.gui);
            std::string slots = timer_indicator_get_slot_store(
                mivo_scene_timer_get_indicator(rig.app));
            gui_unlock(rig.gui);
            EXPECT_EQ(slots.find("nan"), std::string::npos) << slots;
            // The absence of "nan" is not enough: a guard that put the indicator at its start
            // would pass that check too. A run with nothing left has to stand at the end of the
            // scale.
            EXPECT_NE(slots.find("38.00"), std::string::npos) << "0 of 0 s left is the end: " << slots;
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdFinish, 3000));
        });
    expect_clean(r);
}

// Started with these arguments the application shows no scene of its own until it is asked to, and
// an exit request closes it. The next test has the same request in normal mode, where it only
// returns to Start.
TEST(MivoApp, TimerModeWaitsForTheServiceAndEndsOnItsRequest) {
    TizoTestResult r = run_mivo(
        "timer custom", [](Rig& rig) { set_preset(rig, simple_preset(25 * 60000)); },
        [](Rig& rig) {
            EXPECT_EQ(current_scene(rig), SCENE_MANAGER_NO_SCENE);
            EXPECT_EQ(rig.app->preset_id, MivoAppPresetIdCustom);
            /* What the service does when a run starts elsewhere. */
            mivo_timer_start(rig.timer, MivoTimerProfileIdMivo);
            MivoAppConfig config = {};
            // A theme that can't be found must leave the application with the default one. The log
            // line checked after the run shows that the fallback was taken.
            snprintf(config.theme_name, sizeof(config.theme_name), "no_such_theme");
            mivo_set_config(rig.app, &config);
            EXPECT_TRUE(mivo_theme_is_default(rig.app->theme));
            mivo_show_timer(rig.app);
            // No wait here: when mivo_show_timer returns, the scene has already changed. The
            // second call below finds the timer on show and must change nothing.
            EXPECT_EQ(current_scene(rig), (uint32_t)MivoAppSceneIdTimer);
            mivo_show_timer(rig.app);
            EXPECT_EQ(current_scene(rig), (uint32_t)MivoAppSceneIdTimer);
            EXPECT_EQ(run_info(rig).state, MivoTimerStateWork) << "the scene did not start a run of its own";
            mivo_request_exit(rig.app);
            ASSERT_TRUE(wait_for_exit(rig));
            EXPECT_EQ(run_info(rig).state, MivoTimerStateIdle) << "the run ends with the application";
        });
    expect_clean(r);
    EXPECT_NE(r.log.find("Setting default theme"), std::string::npos);
}

TEST(MivoApp, NormalModeTurnsAnExitRequestIntoReturningToStart) {
    TizoTestResult r = run_mivo(
        nullptr, [](Rig& rig) { set_preset(rig, simple_preset(25 * 60000)); },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            mivo_request_exit(rig.app);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            // The application's thread is still there: the request ended the run's scene and not
            // the application.
            EXPECT_NE(rig.app_thread, nullptr);
        });
    expect_clean(r);
}

/* The service brings the timer up just as the application waits for it (entering Setup reads the
 * preset): neither waits for ever, and the timer shows once both are free, read from the service. */
TEST(MivoApp, AServiceRequestMeetingAGetterEndsInTheTimer) {
    // The hook given to set_start_app captures nothing, so the application and the flag it uses
    // are static.
    static MivoApp* app;
    static TizoEventFlag* go;
    TizoTestOptions options;
    TizoTestResult r = run_mivo(
        nullptr,
        [](Rig& rig) {
            put_progress_lottie();
            set_preset(rig, simple_preset(20 * 60000));
        },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            app = rig.app;
            go = tizo_event_flag_alloc();
            // Stands in for the service's way of bringing the application up. It holds the service
            // until the flag is set, then does the same two calls in the same order as the
            // service: the configuration first, so the timer comes up with the right theme.
            mivo_timer_test::set_start_app(rig.timer, [](void* context, const MivoAppConfig* config) {
                UNUSED(context);
                tizo_event_flag_wait(go, 1, TizoFlagWaitAny, TizoWaitForever);
                mivo_set_config(app, config);
                mivo_show_timer(app);
            });
            // This returns while the hook still waits, or the test could never reach the line that
            // sets the flag.
            mivo_timer_handle_matter(rig.timer, MatterSwitchStateOn); /* the service waits in the hook */
            mivo_send_custom_event(rig.app, 1); /* Setup: the application waits for the service */
            // Gives both sides time to get stuck: the service in the hook, the application in
            // Setup's read of the preset. Setting the flag sooner could let one finish before the
            // other began, and the requests would not meet.
            gui_test::settle(100);
            tizo_event_flag_set(go, 1);
            // The limit is a multiple of the request's own wait, because the timer can come only
            // after a request has run into that wait and been given up.
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer, 3 * MIVO_APP_REQUEST_WAIT_MS));
            // 5 of the 20 minutes, so an indicator still at its start can only come from a scene
            // that doesn't follow the run.
            jump_clock(5 * 60000);
            gui_test::settle(1500);
            EXPECT_EQ(run_info(rig).state, MivoTimerStateWork);
            gui_lock(rig.gui);
            std::string slots = timer_indicator_get_slot_store(mivo_scene_timer_get_indicator(rig.app));
            // An empty text would pass the search below without showing anything, so it is ruled
            // out first.
            gui_unlock(rig.gui);
            /* A quarter of the run has passed: the scene follows the run it read. */
            EXPECT_FALSE(slots.empty());
            EXPECT_EQ(slots.find("[     0.00,"), std::string::npos) << slots;
            // The hook goes before the flag it waits on; in the other order a late call could use
            // a freed flag.
            mivo_timer_test::set_start_app(rig.timer, nullptr);
            tizo_event_flag_free(go);
        },
        options);
    expect_clean(r);
    // Proves that the two requests did meet and one wait ran out. Without this line in the log the
    // test would have passed without its case ever happening.
    EXPECT_NE(r.log.find("not answered within"), std::string::npos) << r.log;
}

// Goes through the front list with the keys alone and then reads the preset back from the service,
// so it covers the editing as well as the storing.
TEST(MivoApp, SetupTimerStoresTheFrontListsValues) {
    TizoTestResult r = run_mivo(
        nullptr, [](Rig& rig) { set_preset(rig, interval_preset(20, 5, 3, false)); },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            /* Both start menus move with the keys; one Ok on Setup is one choice, not a second
             * one landing on the Setup menu's "Theme" row. */
            press(InputKeyUp); /* the wheel's next item */
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdSetup));
            gui_test::settle(200);
            EXPECT_EQ(current_scene(rig), (uint32_t)MivoAppSceneIdSetup);
            /* An event that is no menu item changes nothing. */
            mivo_send_custom_event(rig.app, MivoCustomEventTimerTick);
            gui_test::settle(50);
            EXPECT_EQ(current_scene(rig), (uint32_t)MivoAppSceneIdSetup);
            press(InputKeyOk); /* Timer */
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdSetupTimer));
            gui_test::settle(200);
            EXPECT_EQ(current_scene(rig), (uint32_t)MivoAppSceneIdSetupTimer) << "one Ok, one Timer screen";
            /* Mode: Interval -> Simple (down), then Time: 20 -> 25 minutes. */
            press(InputKeyOk);
            // Ok opens a row for editing, Up and Down then change its value, and Ok closes it
            // again; with no row open, Up moves to the next one. Hence Down here picks Simple, the
            // Up after the next Ok moves on to Time, and the last Up adds one step of 5 minutes.
            press(InputKeyDown);
            press(InputKeyOk);
            press(InputKeyUp);
            press(InputKeyOk);
            press(InputKeyUp);
            press(InputKeyOk);
            // The values reach the service on Back and not with each Ok:
            // ShowTimerDuringSetupStoresNothing presses the same first three keys, leaves another
            // way and finds the old mode.
            press(InputKeyBack);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdSetup));
            MivoTimerPreset preset;
            mivo_timer_get_preset(rig.timer, MivoTimerProfileIdMivo, &preset);
            EXPECT_EQ(preset.timer_config.mode, MivoTimerModeSimple);
            // 25 minutes times 60000 ms.
            EXPECT_EQ(preset.timer_config.simple.total_time_ms, 1500000u);
            press(InputKeyBack);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
        });
    expect_clean(r);
}

// Setup can be left by a request of the service instead of Back. A half-made choice must then be
// dropped, so the preset is read back after the timer has taken over.
TEST(MivoApp, ShowTimerDuringSetupStoresNothing) {
    TizoTestResult r = run_mivo(
        nullptr, [](Rig& rig) { set_preset(rig, interval_preset(20, 5, 3, false)); },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            mivo_send_custom_event(rig.app, 1);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdSetup));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdSetupTimer));
            press(InputKeyOk);
            press(InputKeyDown); /* Simple, not stored */
            press(InputKeyOk);
            // Started before the timer is shown, in the order the service uses, so the scene has a
            // run to follow.
            mivo_timer_start(rig.timer, MivoTimerProfileIdMivo);
            mivo_show_timer(rig.app);
            EXPECT_EQ(current_scene(rig), (uint32_t)MivoAppSceneIdTimer);
            MivoTimerPreset preset;
            mivo_timer_get_preset(rig.timer, MivoTimerProfileIdMivo, &preset);
            EXPECT_EQ(preset.timer_config.mode, MivoTimerModeInterval);
            press(InputKeyBack); /* stops the run and returns to Start below */
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
        });
    expect_clean(r);
}

// The cycle is 20 s: hidden for the first 15, shown for the last 5. The checks fall at about 1 s,
// 16 s and 21 s of the run, each about a second past a change, so the transitions are over.
TEST(MivoApp, ACustomThemeShowsTheTimeForFiveSecondsEveryTwentyDuringWork) {
    TizoTestResult r = run_mivo(
        nullptr,
        [](Rig& rig) {
            MivoTimerPreset preset = simple_preset(25 * 60000);
            snprintf(preset.app_config.theme_name, sizeof(preset.app_config.theme_name), "ocean");
            set_preset(rig, preset);
        },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            // An unknown theme falls back to the default one, so this makes sure the custom theme
            // was really loaded before its behaviour is tested.
            EXPECT_FALSE(mivo_theme_is_default(rig.app->theme));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            auto hidden = [&rig] {
                gui_lock(rig.gui);
                /* As the screen shows it: the cover moved off and the text faded out. */
                lv_obj_t* base = &timer_label_get_base(mivo_scene_timer_get_label(rig.app))->obj;
                // LVGL puts off layout work, so without this lv_obj_get_x could give the position
                // from before the last change.
                lv_obj_update_layout(base);
                // Child 0 is the cover and child 1 the text, so this depends on the order in which
                // the label creates them. Both conditions must hold: a label halfway through its
                // transition counts as shown.
                const bool is_hidden = lv_obj_get_x(lv_obj_get_child(base, 0)) == TIMER_LABEL_WIDTH &&
                                       lv_obj_get_style_opa(lv_obj_get_child(base, 1), LV_PART_MAIN) == LV_OPA_TRANSP;
                gui_unlock(rig.gui);
                return is_hidden;
            };
            gui_test::settle(1000);
            EXPECT_TRUE(hidden()) << "hidden as work starts";
            gui_test::settle(15000);
            EXPECT_FALSE(hidden()) << "shown after 15 s";
            gui_test::settle(5000);
            EXPECT_TRUE(hidden()) << "for 5 s";
            press(InputKeyUp);
            gui_test::settle(200);
            EXPECT_FALSE(hidden()) << "shown when the time changes";
            // With the 200 ms before it this is 5.4 s after the key, just past the 5 s for which a
            // change keeps the time on show.
            gui_test::settle(5200);
            EXPECT_TRUE(hidden());
        });
    expect_clean(r);
}

// The picker has no cancel: Back accepts the theme on show. The test checks both places that must
// agree, the preset in the service and the theme loaded in the application.
TEST(MivoApp, BackInThePickerTakesTheThemeOnShowAndReturnsToSetup) {
    TizoTestResult r = run_mivo(
        nullptr, [](Rig& rig) { set_preset(rig, simple_preset(25 * 60000)); },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            mivo_send_custom_event(rig.app, 1);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdSetup));
            // The same number opened Setup from Start: it stands for an item of the menu on show,
            // so it may be sent only once the scene before it has come.
            mivo_send_custom_event(rig.app, 1); /* Theme */
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdSetupTheme));
            press(InputKeyUp); /* the built-in theme first, then the folders */
            press(InputKeyBack);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdSetup));
            MivoTimerPreset preset;
            mivo_timer_get_preset(rig.timer, MivoTimerProfileIdMivo, &preset);
            EXPECT_STRNE(preset.app_config.theme_name, "mivo");
            // Compares with the loaded theme instead of a fixed name, so the test doesn't depend
            // on the order in which the folders are listed.
            EXPECT_STREQ(preset.app_config.theme_name, mivo_theme_get_name(rig.app->theme));
            EXPECT_FALSE(mivo_theme_is_default(rig.app->theme));
        });
    expect_clean(r);
}

// The summary was entered after a finished phase, but the run that arrives stands at index 0, with
// no phase before it. The prompt has to cope with that and still start the phase.
TEST(MivoApp, APeersRunBackAtItsFirstPhaseWaitsInThePromptWithoutBars) {
    TizoTestResult r = run_mivo(
        nullptr, [](Rig& rig) { set_preset(rig, interval_preset(5, 5, 3, false)); },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdOverview));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            finish_phase(5);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdProgress, 1000));

            /* The same run on another device, paused before its first work phase. */
            MivoTimerSnapshot snapshot = {};
            snapshot.type = MivoTimerSnapshotTypeInterval;
            snprintf(snapshot.common.card_id, sizeof(snapshot.common.card_id), "00000000-0000-0000-0000-000000000000");
            snapshot.common.is_paused = true;
            // Index 0, with both times a full 5 minutes: nothing of the phase has passed.
            snapshot.interval.state = {0, 5 * 60000, 5 * 60000};
            snapshot.interval.config = {5 * 60000, 5 * 60000, 3, false};
            snprintf(snapshot.app_config.theme_name, sizeof(snapshot.app_config.theme_name), "mivo");
            snapshot.timestamp_ms = clock_now_ms();
            mivo_timer_set_snapshot(rig.timer, &snapshot);
            gui_test::settle(50);
            MivoTimerRunInfo run = run_info(rig);
            // The index and the state must come from the arriving run; the old run stood at the
            // rest, index 1, at this point.
            ASSERT_EQ(run.current_interval_idx, 0u);
            ASSERT_EQ(run.state, MivoTimerStateWork);

            // An interval run waiting for its phase leads to the prompt, whereas the simple run in
            // the earlier test goes from the summary straight to the timer.
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdNext, 3000));
            gui_test::settle(500);
            press(InputKeyStart);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            gui_test::settle(1500);
            MivoTimerSnapshot now;
            mivo_timer_get_snapshot(rig.timer, &now);
            // Checked before the pause flag, so that the flag is known to belong to the interval
            // run and not to one that has ended.
            ASSERT_EQ(now.type, MivoTimerSnapshotTypeInterval);
            EXPECT_FALSE(now.common.is_paused) << "Start in the prompt resumed the first phase";
        });
    expect_clean(r);
}
