// The key screens of the Mivo application on both displays, compared with tests/golden/mivo_*.png.
// GUI_GOLDEN_UPDATE=<picture> (or all) writes a picture instead; look at it before checking it in.
#include "mivo_app_test_support.h"

using namespace mivo_test;

namespace {

void expect_screens(Gui* gui, const std::string& name) {
    EXPECT_TRUE(gui_test::matches_golden(gui_test::display_frame(gui, GuiDisplayIdFront), 72, 16, false,
        "mivo_" + name + "_front"));
    EXPECT_TRUE(gui_test::matches_golden(gui_test::display_frame(gui, GuiDisplayIdBack), 160, 80, true,
        "mivo_" + name + "_back"));
}

void expect_clean(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

} // namespace

TEST(MivoGolden, StartMenuAndSetup) {
    TizoTestResult r = run_mivo(
        nullptr, nullptr,
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            gui_test::settle(1500);
            expect_screens(rig.gui, "start");
            mivo_send_custom_event(rig.app, 1);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdSetup));
            gui_test::settle(1500);
            expect_screens(rig.gui, "setup");
        });
    expect_clean(r);
}

TEST(MivoGolden, IntervalRunScreens) {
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
            gui_test::settle(1000);
            expect_screens(rig.gui, "overview");
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer, 2000));
            gui_test::settle(3000);
            expect_screens(rig.gui, "timer_work");
            press(InputKeyStart);
            gui_test::settle(1500);
            expect_screens(rig.gui, "timer_paused");
            press(InputKeyStart);
            jump_clock(25 * 60000 - 3000);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdProgress, 6000));
            gui_test::settle(1500);
            expect_screens(rig.gui, "progress");
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdNext, 1000));
            gui_test::settle(1500);
            expect_screens(rig.gui, "next");
        });
    expect_clean(r);
}

TEST(MivoGolden, FinishOfASimpleRun) {
    TizoTestResult r = run_mivo(
        nullptr,
        [](Rig& rig) {
            MivoTimerPreset preset = simple_preset(5 * 60000);
            mivo_timer_set_preset(rig.timer, MivoTimerProfileIdMivo, &preset);
        },
        [](Rig& rig) {
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdStart));
            press(InputKeyOk);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdTimer));
            jump_clock(5 * 60000 - 2000);
            ASSERT_TRUE(wait_for_scene(rig, MivoAppSceneIdFinish, 5000));
            gui_test::settle(1500);
            expect_screens(rig.gui, "finish");
        });
    expect_clean(r);
}
