/* The simulated Matter back end's console, as a person playing the controller uses it, and its
 * flash in the state folder across a restart of the simulator. */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <coproc_sim_matter.h>
#include <coproc_testing.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

bool failed(const std::string& reply) {
    return reply.rfind("error: ", 0) == 0;
}

} // namespace

TEST(CoprocSimMatter, TheControllerNeedsAnInitialisedBackEndAnOpenWindowAndAFabric) {
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"matter commission", "the Matter back end is not initialised"},
        {"matter on", "no controller reaches the switch: the device is not commissioned"},
        {"matter read", "no controller reaches the switch"},
        {"matter remove 1", "no fabric 1"},
        {"matter remove x", "no fabric x"},
        {"matter mute maybe", "usage: matter"},
        {"matter commission a b", "usage: matter"},
        {"matter fly", "usage: matter"},
    };
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig, {});
        for(const auto& c : cases) {
            std::string reply = coproc_rig_control(&rig, c.line);
            EXPECT_TRUE(failed(reply)) << c.line << ": " << reply;
            EXPECT_NE(reply.find(c.reply), std::string::npos) << c.line << ": " << reply;
        }
        std::string status = coproc_rig_control(&rig, "matter");
        EXPECT_NE(status.find("back end: not initialised"), std::string::npos) << status;
        EXPECT_NE(status.find("fabrics: none"), std::string::npos) << status;
        EXPECT_NE(coproc_rig_control(&rig, "help").find("matter commission [CODE]"), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

TEST(CoprocSimMatter, ItsFlashKeepsFabricsSwitchAndPowerOnModeAndDropsWhatItCannotRead) {
    std::string dir = testing::TempDir() + "coproc_sim_matter_flash";
    std::string remove = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(remove.c_str()), 0);
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    {
        std::ofstream out(dir + "/matter.txt");
        out << "switch on\nstartup last\nnext_fabric 4\nfabrics 1 3 3 x 0\nbogus line\n";
    }
    CoprocRig rig;
    CoprocRigOptions options;
    options.state_dir = dir;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig, options);
        CoprocSimMatterInfo info{};
        coproc_rig_with_sim(&rig, [&](CoprocSim* sim) { ASSERT_TRUE(coproc_sim_matter_get(sim, &info)); });
        EXPECT_EQ(info.fabric_count, 2u) << "a fabric once, and only real ids";
        EXPECT_EQ(info.switch_state, 2);
        EXPECT_EQ(info.startup_mode, 3);
        EXPECT_EQ(coproc_rig_control(&rig, "matter remove 3"), "fabric 3 removed");
        EXPECT_NE(coproc_rig_control(&rig, "matter").find("fabrics: 1\n"), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
    std::ifstream in(dir + "/matter.txt");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("fabrics 1\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("startup last\n"), std::string::npos) << text.str();
    system(remove.c_str());
}
