/* The simulated radio's console: the world of access points a person sets up, kept in the state
 * folder, with the pass-phrases never shown. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <coproc_console_testing.h>
#include <coproc_sim_wifi.h>
#include <tizo_test.h>

// Types lines at the simulated radio's console on a test rig and checks the replies, the log and
// the file left in the state folder. The first test sends malformed commands and ends by checking
// that none of them changed the world. The second starts two rigs one after the other on the same
// folder, so the second can know the access points only from disk.
TEST(CoprocSimWifi, BadAccessPointsAreRefusedWithTheirUsage) {
    const std::vector<CoprocRefusal> cases = {
        {"wifi ap home wpa2", "a secured network needs a pass-phrase of 8 to 63 characters"},
        {"wifi ap home wpa2 short", "a secured network needs a pass-phrase"},
        {"wifi ap home wpa9 secret-words", "usage: wifi ap SSID (at most 32 bytes)"},
        {"wifi ap 0123456789012345678901234567890123 open", "usage: wifi ap SSID (at most 32 bytes)"},
        {"wifi ap home open rssi 20", "usage: wifi"},
        {"wifi ap home open channel x", "usage: wifi"},
        {"wifi down attic", "no access point attic"},
        {"wifi dhcp attic on", "no access point attic"},
        {"wifi mute maybe", "usage: wifi"},
        {"wifi fly", "usage: wifi"},
    };
    coproc_console_run([&](CoprocRig* rig) {
        coproc_console_expect_refused(rig, cases);
        EXPECT_NE(coproc_rig_control(rig, "help").find("wifi ap SSID SECURITY [PASSPHRASE]"), std::string::npos);
        // All the refused lines went to this same rig, so an empty world here shows that a refusal
        // adds nothing.
        EXPECT_NE(coproc_rig_control(rig, "wifi").find("no access points"), std::string::npos);
    });
}

TEST(CoprocSimWifi, TheWorldOutlivesARestartAndNeverShowsAPassPhrase) {
    std::string dir = ::testing::TempDir() + "coproc_sim_wifi_state";
    // A folder left by an earlier run would hold access points already and let the second start
    // pass for the wrong reason.
    std::filesystem::remove_all(dir);
    for(int run = 0; run < 2; run++) {
        CoprocRig rig;
        CoprocRigOptions options;
        options.state_dir = dir;
        std::string status;
        TizoTestResult r = tizo_test_run([&] {
            coproc_rig_start(&rig, options);
            // Only the first run types commands; the second must find the same world in the
            // folder.
            if(run == 0) {
                EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "wifi ap home wpa2 hunter2-hunter2 rssi -61 channel 1")));
                EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "wifi ap cafe open")));
                EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "wifi down cafe")));
                EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "wifi dhcp home off")));
                // Added and removed again, so that a removal is also seen to last over the
                // restart.
                EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "wifi ap gone open")));
                EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "wifi remove gone")));
            }
            status = coproc_rig_control(&rig, "wifi status");
        });
        ASSERT_TRUE(r.finished) << r.log;
        coproc_rig_free(&rig);
        EXPECT_NE(status.find("ap home wpa2 rssi -61 channel 1 up dhcp off (pass-phrase set)"), std::string::npos) << status;
        // Cafe was given neither rssi nor channel, so -50 and 6 are the defaults.
        EXPECT_NE(status.find("ap cafe open rssi -50 channel 6 down dhcp on"), std::string::npos) << status;
        EXPECT_EQ(status.find("gone"), std::string::npos) << status;
        EXPECT_EQ(status.find("hunter2"), std::string::npos) << status;
        EXPECT_EQ(r.log.find("hunter2"), std::string::npos);
    }
    struct stat st = {};
    ASSERT_EQ(stat((dir + "/wifi_aps.txt").c_str(), &st), 0);
    // The mask keeps the group and other bits: mode 0600 gives 0 and passes, 0644 gives 044 and
    // fails.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the world's pass-phrases are for the owner only";
    // The file does hold the pass-phrase in clear, which is why its mode is checked above.
    EXPECT_NE(coproc_console_read_file(dir + "/wifi_aps.txt").find("home\twpa2\t-61\t1\t1\t0\thunter2-hunter2"), std::string::npos);
}
