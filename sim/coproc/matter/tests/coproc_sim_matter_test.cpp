/* The simulated Matter back end's console, as a person playing the controller uses it, and its
 * flash in the state folder across a restart of the simulator. */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <coproc_console_testing.h>
#include <coproc_sim_matter.h>

// Each case pairs a console line with text its refusal must contain. The reasons differ on
// purpose: "commission" fails because the back end is not initialised, while "on" and "read" fail
// for the lack of a fabric, although the back end is just as uninitialised then.
TEST(CoprocSimMatter, TheControllerNeedsAnInitialisedBackEndAnOpenWindowAndAFabric) {
    const std::vector<CoprocRefusal> cases = {
        {"matter commission", "the Matter back end is not initialised"},
        {"matter on", "no controller reaches the switch: the device is not commissioned"},
        {"matter read", "no controller reaches the switch"},
        {"matter remove 1", "no fabric 1"},
        {"matter remove x", "no fabric x"},
        {"matter mute maybe", "usage: matter"},
        {"matter lie maybe", "usage: matter"},
        {"matter lie", "usage: matter"},
        {"matter commission a b", "usage: matter"},
        {"matter fly", "usage: matter"},
    };
    coproc_console_run([&](CoprocRig* rig) {
        coproc_console_expect_refused(rig, cases);
        std::string status = coproc_rig_control(rig, "matter");
        EXPECT_NE(status.find("back end: not initialised"), std::string::npos) << status;
        EXPECT_NE(status.find("fabrics: none"), std::string::npos) << status;
        EXPECT_NE(coproc_rig_control(rig, "help").find("matter commission [CODE]"), std::string::npos);
    });
}

TEST(CoprocSimMatter, ItsFlashKeepsFabricsSwitchAndPowerOnModeAndDropsWhatItCannotRead) {
    std::string dir = testing::TempDir() + "coproc_sim_matter_flash";
    std::string remove = "rm -rf '" + dir + "'";
    // The folder name is fixed, so files left by an interrupted run would otherwise be loaded as
    // this test's flash.
    ASSERT_EQ(system(remove.c_str()), 0);
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    {
        std::ofstream out(dir + "/matter.txt");
        // Of the ids "1 3 3 x 0" just 1 and 3 count: the second 3 is a duplicate, x is no number
        // and 0 no real id. The unknown last line must not spoil the rest.
        out << "switch on\nstartup last\nnext_fabric 4\nfabrics 1 3 3 x 0\nbogus line\n";
    }
    CoprocRigOptions options;
    options.state_dir = dir;
    coproc_console_run(
        [&](CoprocRig* rig) {
            CoprocSimMatterInfo info{};
            // A failed ASSERT returns from this inner lambda alone, so info starts zeroed for the
            // checks that follow.
            coproc_rig_with_sim(rig, [&](CoprocSim* sim) { ASSERT_TRUE(coproc_sim_matter_get(sim, &info)); });
            EXPECT_EQ(info.fabric_count, 2u) << "a fabric once, and only real ids";
            EXPECT_EQ(info.switch_state, 2);
            EXPECT_EQ(info.startup_mode, 3);
            EXPECT_EQ(coproc_rig_control(rig, "matter remove 3"), "fabric 3 removed");
            EXPECT_NE(coproc_rig_control(rig, "matter").find("fabrics: 1\n"), std::string::npos);
        },
        options);
    // Read once the run has returned: removing fabric 3 must have reached the file, and the
    // power-on mode, which no command touched, must still be in it.
    std::string text = coproc_console_read_file(dir + "/matter.txt");
    EXPECT_NE(text.find("fabrics 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("startup last\n"), std::string::npos) << text;
    system(remove.c_str());
}
