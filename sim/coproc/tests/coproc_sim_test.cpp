/* The simulator's console and the state it keeps in its folder. */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <coproc_console_testing.h>
#include <host_board_gpio.h>
#include <host_kernel.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_test.h>

// The table covers extra words, missing arguments, unknown names and numbers out of range, such as
// a delay of 600001. A refusal alone is not enough: the reply must also contain the given piece of
// its reason.
TEST(CoprocSimConsole, BadCommandsAreRefusedWithTheirUsage) {
    const std::vector<CoprocRefusal> cases = {
        {"key ok twice", "usage: key ok|back|start press|release|short|long [MS]"},
        {"key left short", "usage: key"},
        {"key ok short 0", "usage: key"},
        {"switch middle", "usage: switch mivo|status|off|apps|settings (now at mivo)"},
        {"switch 5", "usage: switch"},
        {"encoder 40000", "usage: encoder DELTA"},
        {"encoder up", "usage: encoder DELTA"},
        {"fault stall 0", "usage: fault stall MS"},
        {"fault melt", "usage: fault crc|stray|stall MS|reset"},
        {"fault delay Radio 10", "usage: fault delay CHANNEL MS"},
        {"fault delay Wifi soon", "usage: fault delay CHANNEL MS"},
        {"fault delay Wifi 600001", "usage: fault delay CHANNEL MS"},
        {"fault dup Wifi twice", "usage: fault dup CHANNEL on|off"},
        {"fault dup Wifi", "usage: fault dup CHANNEL on|off"},
        {"dance", "unknown command 'dance' (try help)"},
        {"lights on", "usage: lights"},
        {"help me", "usage: help"},
        {"status now", "usage: status"},
    };
    coproc_console_run([&](CoprocRig* rig) {
        // All the lines go to one rig, so a refused command must also leave the console able to
        // take the next one.
        coproc_console_expect_refused(rig, cases);
        std::string help = coproc_rig_control(rig, "help");
        EXPECT_NE(help.find("fault stall MS"), std::string::npos);
        EXPECT_NE(help.find("fault delay CHANNEL MS"), std::string::npos);
        EXPECT_NE(help.find("fault dup CHANNEL on|off"), std::string::npos);
        EXPECT_NE(help.find("switch mivo|status|off|apps|settings"), std::string::npos);
        EXPECT_NE(help.find("lights"), std::string::npos);
    });
}

// Starting the rig brings up the link but opens no Input channel, so key and encoder are refused.
// The status check at the end shows that the link itself is up and is not the cause.
TEST(CoprocSimConsole, KeysNeedTheFirmwareToHaveOpenedTheInputChannel) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig, {});
        std::string reply = coproc_rig_control(&rig, "key ok short");
        EXPECT_EQ(reply, "error: the firmware has not opened its Input channel yet");
        EXPECT_TRUE(coproc_console_failed(coproc_rig_control(&rig, "encoder 1")));
        EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "switch off"))) << "the switch moves whoever listens";
        std::string status = coproc_rig_control(&rig, "status");
        EXPECT_NE(status.find("link: linked"), std::string::npos) << status;
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

TEST(CoprocSimPins, TheResetLineRestartsItAndTheBootStrapChoosesItsBootLoader) {
    // The defaults are the opposite of what the test expects, so both checks after the pulse fail
    // if the timed event never runs.
    struct Seen {
        bool rts_high_while_held = false;
        CoprocSimLinkState state_while_held = CoprocSimLinkStateBooting;
        CoprocRig* rig = nullptr;
    };
    // Static because the event's callback captures nothing and gets a null context, so this is its
    // only way to the results and the rig.
    static Seen seen;
    // A static keeps its values when the test is repeated in one process, so it is cleared here.
    seen = Seen();
    CoprocRig rig;
    seen.rig = &rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig, {});
        // Copies the statistics under the guard, so each check works on a snapshot and not on a
        // moving simulator.
        auto stats = [&] {
            CoprocSimStats s{};
            coproc_rig_with_sim(&rig, [&](CoprocSim* sim) { s = coproc_sim_get_stats(sim); });
            return s;
        };
        ASSERT_EQ(stats().state, CoprocSimLinkStateLinked);
        // The start of the link has already restarted it once; the counts below go on from 1.
        ASSERT_EQ(stats().resets, 1u);
        ASSERT_FALSE(host_gpio_level(GPIOB, 1u << 4));

        /* Halfway through the 20 ms pulse: held, it drives nothing and has not restarted yet. */
        host_kernel_event_at(host_kernel_time_ns() + 10000000, 0, [](void*) {
            seen.rts_high_while_held = host_gpio_level(GPIOB, 1u << 4);
            seen.state_while_held = coproc_sim_get_stats(seen.rig->sim).state;
        }, nullptr);
        tizo_hal_power_reset_917(true);
        EXPECT_TRUE(seen.rts_high_while_held);
        EXPECT_EQ(seen.state_while_held, CoprocSimLinkStateLinked);
        EXPECT_EQ(stats().resets, 2u);
        tizo_delay_ms(500);
        EXPECT_EQ(stats().state, CoprocSimLinkStateBootLoader) << "the strap was low at the release";
        // In its boot loader it does not pull this line low, unlike when linked at the start, so
        // the level tells the two apart.
        EXPECT_TRUE(host_gpio_level(GPIOB, 1u << 4));

        tizo_hal_power_reset_917(false);
        /* Booted into its firmware, it is taken up by the link with a reset of its own. */
        EXPECT_TRUE(coproc_rig_wait_until([&] { return stats().state == CoprocSimLinkStateLinked; }, 1000));
        // Two restarts since the count of 2: the third from this reset call, the fourth from the
        // link taking it up.
        EXPECT_EQ(stats().resets, 4u);
        EXPECT_FALSE(host_gpio_level(GPIOB, 1u << 4));
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

TEST(CoprocSimState, TheSwitchAndTheIdentityOutliveARestart) {
    std::string dir = ::testing::TempDir() + "coproc_sim_state";
    // Leftovers of an earlier test run would otherwise decide the first run's identity and switch
    // position.
    std::filesystem::remove_all(dir);
    std::string first_mac;
    // Run 0 creates the state and moves the switch; run 1 is a new rig on the same folder and must
    // find both.
    for(int run = 0; run < 2; run++) {
        CoprocRig rig;
        CoprocRigOptions options;
        options.state_dir = dir;
        std::string mac, firmware, position;
        TizoTestResult r = tizo_test_run([&] {
            coproc_rig_start(&rig, options);
            if(run == 0) {
                coproc_rig_control(&rig, "switch apps");
                tizo_delay_ms(500);
            }
            // Copied into strings that outlive the rig, since the comparisons come after it is
            // freed.
            coproc_rig_with_sim(&rig, [&](CoprocSim* sim) {
                mac = coproc_sim_property(sim, "sl_wifi_mac");
                firmware = coproc_sim_property(sim, "sl_nwp_firmware");
            });
            position = coproc_rig_control(&rig, "switch");
        });
        ASSERT_TRUE(r.finished) << r.log;
        coproc_rig_free(&rig);
        if(run == 0) {
            first_mac = mac;
            // Written between the runs, when no simulator is using the folder. Opening it replaces
            // the whole file with these two lines: the MAC is kept and only the firmware version
            // differs, so run 1 shows that the file is read.
            std::ofstream edit(dir + "/properties.txt");
            edit << "sl_nwp_firmware=9.9.9\nsl_wifi_mac=" << mac << "\n";
        } else {
            EXPECT_EQ(mac, first_mac);
            EXPECT_EQ(firmware, "9.9.9") << "an edited identity is what it reports";
            EXPECT_NE(position.find("now at apps"), std::string::npos) << position;
        }
    }
}

/* A muted channel's service hangs: what it would say never reaches the firmware, until it is
 * unmuted; the mute is kept in the state folder, so that it holds from the next start on. */
TEST(CoprocSimState, AMutedChannelSaysNothingUntilUnmutedAndStaysMutedAcrossAStart) {
    std::string dir = ::testing::TempDir() + "coproc_sim_mute";
    std::filesystem::remove_all(dir);
    // Static because the channel's callback captures nothing, and atomic because it is counted up
    // there while the test's body reads it.
    static std::atomic<int> received;
    for(int run = 0; run < 2; run++) {
        CoprocRig rig;
        CoprocRigOptions options;
        options.state_dir = dir;
        std::string status;
        TizoTestResult r = tizo_test_run([&] {
            Intercom* intercom = coproc_rig_start(&rig, options);
            // Zeroed before the channel opens, so the report sent on opening is counted and
            // nothing is left from run 0.
            received = 0;
            intercom_channel_open(intercom, IntercomChannelIdInput, [](const uint8_t*, size_t, void*) { received++; }, nullptr);
            ASSERT_TRUE(coproc_rig_wait_peer_ready(&rig, IntercomChannelIdInput, 1000));
            /* The switch's position, reported as the channel opens. */
            tizo_delay_ms(200);
            const int at_open = received;
            if(run == 0) {
                EXPECT_EQ(at_open, 1);
                EXPECT_TRUE(coproc_console_failed(coproc_rig_control(&rig, "fault mute Radio on")));
                // The channel's name is matched whatever its case: "input" is answered as "Input".
                EXPECT_EQ(coproc_rig_control(&rig, "fault mute input on"), "Input takes nothing and says nothing (kept)");
            } else {
                EXPECT_EQ(at_open, 0) << "muted from the start";
            }
            // The console accepts the key even though the channel is muted; only the unchanged
            // count below shows that nothing got through.
            EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "key ok short")));
            tizo_delay_ms(500);
            EXPECT_EQ(received, at_open);
            // Read before run 1 unmutes the channel, so the check after the run finds the mute in
            // both runs.
            status = coproc_rig_control(&rig, "status");
            if(run == 1) {
                EXPECT_EQ(coproc_rig_control(&rig, "fault mute Input off"), "Input answers again");
                EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "key ok short")));
                // The count was still 0, so 2 is this key alone; the key pressed while muted is
                // not made up for.
                EXPECT_TRUE(coproc_rig_wait_until([] { return received == 2; }, 1000)) << "a press and a release";
            }
        });
        ASSERT_TRUE(r.finished) << r.log;
        coproc_rig_free(&rig);
        EXPECT_NE(status.find("muted: Input"), std::string::npos) << status;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/muted_channels.txt")) << "nothing muted, nothing kept";
}

/* A channel's service whose answers come late or twice: each message reaches the firmware that
 * much later (in order, even when the delay is lowered while some are held), or twice in a row; a
 * restart loses what was still held back. */
TEST(CoprocSimFaults, AChannelSaysEverythingLateOrTwice) {
    struct Case {
        const char* name;
        std::vector<const char*> faults;
        bool reset; /* the co-processor restarts before the late messages are due */
        const char* after_key; /* a fault given between the press and the release */
        uint32_t quiet_ms; /* nothing has arrived this long after the key */
        size_t copies; /* of each of the key's two messages, by 1500 ms */
    } cases[] = {
        {"at once", {}, false, nullptr, 0, 1},
        {"500 ms late", {"fault delay Input 500"}, false, nullptr, 450, 1},
        {"twice", {"fault dup input on"}, false, nullptr, 0, 2},
        {"late and twice", {"fault delay Input 500", "fault dup Input on"}, false, nullptr, 450, 2},
        {"late, then a restart", {"fault delay Input 500"}, true, nullptr, 1500, 0},
        {"late, then at once again", {"fault delay Input 500", "fault delay Input 0"}, false, nullptr, 0, 1},
        {"at once again while the press is held back", {"fault delay Input 500"}, false, "fault delay Input 0", 450, 1},
    };
    // The callback that fills the list captures nothing, so list and mutex are static; the mutex
    // keeps it from adding a message while the test's body looks.
    static std::mutex mutex;
    static std::vector<std::vector<uint8_t>> received;
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoprocRig rig;
        std::string status;
        TizoTestResult r = tizo_test_run([&] {
            Intercom* intercom = coproc_rig_start(&rig, {});
            intercom_channel_open(
                intercom, IntercomChannelIdInput,
                [](const uint8_t* data, size_t size, void*) {
                    std::lock_guard<std::mutex> lock(mutex);
                    received.emplace_back(data, data + size);
                },
                nullptr);
            ASSERT_TRUE(coproc_rig_wait_peer_ready(&rig, IntercomChannelIdInput, 1000));
            // Gives the report sent on opening time to arrive, so that the clear below removes it
            // and it is not taken for a key message.
            tizo_delay_ms(200);
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.clear(); /* the switch's position, reported as the channel opens */
            }
            for(const char* fault : c.faults) EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, fault))) << fault;
            // Taken before the key, the later fault and the restart, so it shows just the faults
            // set up by the case.
            status = coproc_rig_control(&rig, "status");
            // Read before the key is sent, so the time the command takes counts towards the quiet
            // period.
            const uint32_t start = tizo_get_tick();
            EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "key ok short")));
            if(c.after_key) {
                // The press is already held back for 500 ms when the delay drops to 0. The release
                // must not overtake it, so the quiet period of 450 ms holds here too.
                EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, c.after_key)));
            }
            if(c.reset) {
                EXPECT_FALSE(coproc_console_failed(coproc_rig_control(&rig, "fault reset")));
            }
            if(c.quiet_ms) {
                // Looks every 10 ms up to 450 ms, which leaves 50 ms before the 500 ms delay ends.
                // The lock is taken after the wait and dropped at the end of each round, so the
                // callback can get in.
                while(tizo_get_tick() - start < c.quiet_ms) {
                    tizo_delay_ms(10);
                    std::lock_guard<std::mutex> lock(mutex);
                    ASSERT_TRUE(received.empty()) << "at " << tizo_get_tick() - start << " ms";
                }
            }
            while(tizo_get_tick() - start < 1500) tizo_delay_ms(10);
            std::lock_guard<std::mutex> lock(mutex);
            // Two messages a key: 2 in all when sent once, 4 when doubled, and 0 when the restart
            // lost them. It has to be an ASSERT, because the checks below rely on this size.
            ASSERT_EQ(received.size(), 2 * c.copies);
            if(c.copies) {
                EXPECT_EQ(received.front().at(3), 0) << "the press comes first";
            }
            // With i + 1 on the left an empty list ends the loop at once, so i % c.copies is not
            // reached when copies is 0.
            for(size_t i = 0; i + 1 < received.size(); i++) {
                /* A press and a release, each as often as the fault says, one after the other. */
                EXPECT_EQ(received[i] == received[i + 1], (i % c.copies) != c.copies - 1) << "message " << i;
            }
        });
        ASSERT_TRUE(r.finished) << r.log;
        coproc_rig_free(&rig);
        // Limited to cases with one fault, because a second one may set the delay back to 0, and
        // then there is no 500 ms to report.
        if(c.faults.size() == 1 && strstr(c.faults[0], "delay")) {
            EXPECT_NE(status.find("late: Input 500 ms"), std::string::npos) << status;
        }
        // Chosen by the case's name, so a new case with doubled messages needs "twice" in its name
        // to be checked here.
        if(strstr(c.name, "twice")) {
            EXPECT_NE(status.find("twice: Input"), std::string::npos) << status;
        }
    }
}
