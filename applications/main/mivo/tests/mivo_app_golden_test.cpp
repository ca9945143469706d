// The Mivo application's screens compared with tests/golden/mivo_*.png where they stand still:
// the back display's menus, both displays of the summary between two phases once its bars and
// counter have settled, and the timer's front in each phase at a set time after it came (the
// test drive's clock is the test's, so its looping animations stand at the same frame each run). GUI_GOLDEN_UPDATE=<picture> (or all) writes a picture instead;
// look at it before checking it in.
#include "mivo_app_test_support.h"

using namespace mivo_test;

namespace {

void expect_front(Gui* gui, const std::string& name) {
    EXPECT_TRUE(gui_test::matches_golden(gui, GuiDisplayIdFront, "mivo_" + name + "_front"));
}

void expect_back(Gui* gui, const std::string& name) {
    EXPECT_TRUE(gui_test::matches_golden(gui, GuiDisplayIdBack, "mivo_" + name + "_back"));
}

void expect_clean(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

} // namespace

TEST(MivoGolden, StartMenuAndSetupOnTheBackDisplay) {
    TizoTestResult r = run_mivo(
        nullptr, nullptr,
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            gui_test::settle(1500);
            expect_back(rig.gui, "start");
            mivo_send_custom_event(rig.app, 1);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdSetup));
            gui_test::settle(1500);
            expect_back(rig.gui, "setup");
        });
    expect_clean(r);
}

TEST(MivoGolden, SummaryBetweenTwoPhases) {
    TizoTestResult r = run_mivo(
        nullptr,
        [](Rig& rig) {
            MivoTimerPreset preset = interval_preset(25, 5, 3, false);
            mivo_timer_set_preset(rig.timer, MivoTimerProfileIdMivo, &preset);
        },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdOverview));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            jump_clock(25 * 60000 - 3000);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdProgress, 6000));
            /* The counter has rolled and the bar has filled by 1.4 s; the scene leaves at 2 s. */
            gui_test::settle(1600);
            ASSERT_EQ(current_scene(rig), (uint32_t)MivoAppSceneIdProgress);
            expect_front(rig.gui, "progress");
            expect_back(rig.gui, "progress");
        });
    expect_clean(r);
}

/* The timer's front in each phase it shows: work, paused, rest. The whole front is compared, so
 * a picture one row off (an empty top row, a cut bottom row) fails. */
TEST(MivoGolden, TimerFrontInEachPhase) {
    TizoTestResult r = run_mivo(
        nullptr,
        [](Rig& rig) {
            MivoTimerPreset preset = interval_preset(25, 5, 3, true);
            mivo_timer_set_preset(rig.timer, MivoTimerProfileIdMivo, &preset);
        },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdOverview));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            gui_test::settle(3000);
            expect_front(rig.gui, "timer_work");
            press(InputKeyStart);
            gui_test::settle(3000);
            expect_front(rig.gui, "timer_paused");
            press(InputKeyStart);
            mivo_timer_skip(rig.timer);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            gui_test::settle(3000);
            MivoTimerRunInfo info;
            mivo_timer_get_run_info(rig.timer, &info);
            ASSERT_EQ(info.state, MivoTimerStateRest);
            expect_front(rig.gui, "timer_rest");
        });
    expect_clean(r);
}
