/* Status light commands reach the co-processor simulator as sent. */
#include <gtest/gtest.h>

#include <coproc_sim_status_lights.h>
#include <coproc_testing.h>
#include <tizo.h>
#include <tizo_hal_power.h>
#include <tizo_test.h>

#include "status_lights_i.h"

namespace {

// Runs the service against the simulated co-processor and compares what the simulator's lights
// were told with what was asked. start_service brings up the link first, then the service, and
// returns its record; lights_seen takes a snapshot of the simulator. Commands arrive some time
// after the call returns, so the tests poll the number of commands before they look at values. The
// test of a link that never synchronises sets up its own rig and reads the service's stored state
// directly.
StatusLights* start_service(CoprocRig* rig) {
    coproc_rig_start(rig, {});
    TizoThread* thread = tizo_thread_alloc_service("StatusLightsSrv", 1024, status_lights_srv, nullptr);
    tizo_thread_set_appid(thread, "status_lights");
    tizo_thread_start(thread);
    StatusLights* opened = static_cast<StatusLights*>(tizo_record_open("status_lights"));
    tizo_test_heap_mark();
    return opened;
}

CoprocSimStatusLights lights_seen(CoprocRig* rig) {
    CoprocSimStatusLights seen{};
    // The state is copied inside the callback, so the caller compares a snapshot and not values
    // that may still change.
    coproc_rig_with_sim(rig, [&](CoprocSim* sim) { coproc_sim_status_lights_get(sim, &seen); });
    return seen;
}

} // namespace

TEST(StatusLights, WireCommandsHaveTheirLayout) {
    StatusLightsCommand command;
    // Color lists blue, green, red, alpha, so 0x10 is the blue that lands in byte 1. Byte 0 is the
    // preset, 4 for blink, and byte 8 is the command id, 0 for a preset.
    status_lights_build_run_preset(command, StatusLightsPresetBlink, Color{0x10, 0x20, 0x30, 0x40});
    EXPECT_EQ(std::vector<uint8_t>(command, command + 12),
        (std::vector<uint8_t>{4, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0, 0, 0, 0}));
    // 50 percent is 0.5, or 0x3F000000 as a float, which is 00 00 00 3F in little-endian order.
    // Byte 8 now holds 1, the id for brightness.
    status_lights_build_set_brightness(command, StatusLightsBrightness{50});
    EXPECT_EQ(std::vector<uint8_t>(command, command + 12), (std::vector<uint8_t>{0, 0, 0, 0x3F, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(StatusLights, CommandsArriveAsSentAndNothingIsSentAtStart) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        StatusLights* lights = start_service(&rig);
        // A full second gives a stray command time to arrive; the service's default brightness
        // must stay unsent.
        tizo_delay_ms(1000);
        EXPECT_EQ(lights_seen(&rig).commands, 0u);

        status_lights_run_preset(lights, StatusLightsPresetStaticColor, Color{0x00, 0x80, 0xFF, 0xFF});
        ASSERT_TRUE(coproc_rig_wait_until([&] { return lights_seen(&rig).commands == 1; }, 100));
        CoprocSimStatusLights seen = lights_seen(&rig);
        EXPECT_EQ(seen.preset, StatusLightsPresetStaticColor);
        EXPECT_EQ(seen.red, 0xFF);
        EXPECT_EQ(seen.green, 0x80);
        EXPECT_EQ(seen.blue, 0x00);
        EXPECT_EQ(seen.alpha, 0xFF);

        const struct {
            uint8_t percent;
            float sent;
        } cases[] = {{0, 0.0f}, {100, 1.0f}, {37, 0.37f}};
        // Starts at 1 for the preset already sent. Waiting for the exact count shows that each
        // call makes one command.
        uint32_t count = 1;
        for(auto c : cases) {
            status_lights_set_brightness(lights, StatusLightsBrightness{c.percent});
            count++;
            ASSERT_TRUE(coproc_rig_wait_until([&] { return lights_seen(&rig).commands == count; }, 100));
            // Compared with a float's tolerance, because 37 times 0.01 need not be exactly 0.37.
            EXPECT_FLOAT_EQ(lights_seen(&rig).brightness, c.sent) << (int)c.percent;
        }
        EXPECT_EQ(lights_seen(&rig).preset, StatusLightsPresetStaticColor) << "brightness keeps the preset";
    });
    EXPECT_TRUE(r.finished) << r.log;
    // The simulator's log writes red first, so blue 0x00, green 0x80 and red 0xFF read as ff8000.
    EXPECT_NE(rig.sim_log.find("status lights: preset StaticColor colour #ff8000 alpha 255"), std::string::npos) << rig.sim_log;
    coproc_rig_free(&rig);
}

TEST(StatusLights, OnALinkThatNeverSynchronisesTheRecordStandsAndNoCommandWaitsBeyondItsBound) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        CoprocRigOptions options;
        // With this hash the link ends in a synchronisation error, as the assertion below
        // confirms, and so never takes a command.
        options.git_hash = "zzzzzzzz";
        coproc_rig_start(&rig, options);
        ASSERT_EQ(coproc_rig_status(&rig), IntercomStatusErrorSync);
        TizoThread* thread = tizo_thread_alloc_service("StatusLightsSrv", 1024, status_lights_srv, nullptr);
        tizo_thread_set_appid(thread, "status_lights");
        tizo_thread_start(thread);
        ASSERT_TRUE(coproc_rig_wait_until([] { return tizo_record_exists("status_lights"); }, 100))
            << "the record does not wait for the link";
        StatusLights* lights = static_cast<StatusLights*>(tizo_record_open("status_lights"));
        /* The channel's open returns once the link's next take-up has failed; what the service
         * sets up after it (its restart subscription) stays for as long as it runs. */
        ASSERT_TRUE(coproc_rig_wait_until([&] { return lights->intercom_ch != nullptr; }, 10000));
        // Leaves the service a moment for the subscription that follows the open, so that it is
        // allocated before the heap is marked.
        tizo_delay_ms(10);
        tizo_test_heap_mark();
        /* More than the queue holds, as the Mivo timer's reactions and a settings screen send them. */
        for(uint8_t i = 0; i < 3 * STATUS_LIGHTS_QUEUE_DEPTH; i++) {
            // Times both calls together: each may wait 2 seconds for room, so a round may take 4
            // seconds at most. The 24 rounds queue 48 commands for 8 places.
            const uint32_t start = tizo_get_tick();
            status_lights_run_preset(lights, StatusLightsPresetStaticColor, Color{i, 0, 0, 0xFF});
            status_lights_set_brightness(lights, StatusLightsBrightness{i});
            EXPECT_LE(tizo_get_tick() - start, 2u * STATUS_LIGHTS_QUEUE_WAIT_MS) << "command " << (int)i;
        }
        // The queue must be empty before the stored state is read. With the link down each command
        // is only stored, so 100 ms is enough.
        EXPECT_TRUE(coproc_rig_wait_until([&] { return tizo_message_queue_get_count(lights->message_queue) == 0; }, 100));
        EXPECT_EQ(lights->preset, StatusLightsPresetStaticColor);
        // The rounds count from 0 to 23 and put their number in the blue part, so 23 shows that
        // the last command won.
        EXPECT_EQ(lights->color.b, 3 * STATUS_LIGHTS_QUEUE_DEPTH - 1) << "the last state is kept for the link's return";
        EXPECT_EQ(lights_seen(&rig).commands, 0u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

TEST(StatusLights, ABadPresetStopsTheCallerBeforeAnythingIsQueued) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        StatusLights* lights = start_service(&rig);
        // StatusLightsPresetsCount is 5, the first value past the presets. The check fails in the
        // calling thread, ahead of the queue.
        status_lights_run_preset(lights, StatusLightsPresetsCount, Color{});
    });
    EXPECT_TRUE(r.crashed);
    EXPECT_EQ(r.crash_message, "tizo_check failed");
    coproc_rig_free(&rig);
}

TEST(StatusLights, AFlashOfTheCoprocessorGivesTheLightsBackAsTheyWere) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        StatusLights* lights = start_service(&rig);
        status_lights_set_brightness(lights, StatusLightsBrightness{30});
        status_lights_run_preset(lights, StatusLightsPresetFade, Color{0x11, 0x22, 0x33, 0x44});
        // Both commands must have arrived before the reset, so that the lights have a state to
        // lose.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return lights_seen(&rig).commands == 2; }, 100));
        /* As the flasher does: the co-processor into its boot loader until the link fails, then
         * its firmware again, which starts with its lights off. */
        tizo_hal_power_reset_917(true);
        // Waits until the link is seen to fail; releasing the reset earlier could let the restart
        // go unnoticed, and then nothing would be sent again.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return coproc_rig_status(&rig) != IntercomStatusOk; }, 15000));
        tizo_hal_power_reset_917(false);
        ASSERT_TRUE(coproc_rig_wait_status(&rig, IntercomStatusOk, 5000));
        ASSERT_TRUE(coproc_rig_wait_until([&] { return lights_seen(&rig).commands == 2; }, 2000)) << "told again";
        const CoprocSimStatusLights seen = lights_seen(&rig);
        // Nobody has called the service since the reset, so these values can come only from the
        // state it stored.
        EXPECT_EQ(seen.preset, StatusLightsPresetFade);
        EXPECT_EQ(seen.red, 0x33);
        EXPECT_EQ(seen.green, 0x22);
        EXPECT_EQ(seen.blue, 0x11);
        EXPECT_EQ(seen.alpha, 0x44);
        EXPECT_FLOAT_EQ(seen.brightness, 0.30f);
    });
    EXPECT_TRUE(r.finished) << r.log << "\n--- simulator ---\n" << rig.sim_log;
    coproc_rig_free(&rig);
}
