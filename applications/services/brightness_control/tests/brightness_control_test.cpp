/* Brightness control over the real light sensor, both displays and the status lights (through
 * the co-processor simulator), with its settings file on the eMMC. */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <coproc_sim_status_lights.h>
#include <coproc_testing.h>
#include <host_board.h>
#include <host_board_chips.h>
#include <host_displays.h>
#include <host_emmc.h>
#include <power.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_hal_rtc.h>

#include "brightness_control_i.h"

namespace {

// One reading of all three outputs in table units, compared as a whole.
struct Outputs {
    int front, back, status;
    bool operator==(const Outputs&) const = default;
};

// Lets a failed comparison print the three values. It sits in the namespace of Outputs so that
// gtest finds it.
std::ostream& operator<<(std::ostream& out, const Outputs& o) {
    return out << "front " << o.front << " back " << o.back << " status " << o.status;
}

// The pointers stay null until run_control has opened the records; a test body runs after that and
// may use them.
struct Rig {
    CoprocRig coproc;
    Storage* storage = nullptr;
    FrontDisplaySrv* front = nullptr;
    BrightnessControl* control = nullptr;
};

// Reads the simulated world, changes the light and writes it back, so the other conditions are
// kept.
void set_lux(float lux) {
    HostBoardWorld w = host_board_world();
    w.lux = lux;
    host_board_set_world(&w);
}

void no_storage_shutdown() {
}

void start(const char* name, uint32_t stack, TizoThreadCallback entry, const char* appid) {
    TizoThread* thread = tizo_thread_alloc_service(name, stack, entry, nullptr);
    tizo_thread_set_appid(thread, appid);
    tizo_thread_start(thread);
}

/* The services in the service table's order, then the body. */
TizoTestResult run_control(const std::string& image, float lux, const std::function<void(Rig&)>& body) {
    // Clears a fault that an earlier test may have left on the eMMC, which would otherwise spoil
    // this run.
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    // Recorded as a failure without leaving the function, since it has to return a result.
    if(!host_emmc_open(image.c_str(), storage_test::kSectors)) ADD_FAILURE() << "cannot open " << image;
    Rig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig.coproc, {});
        tizo_hal_rtc_init();
        tizo_hal_interrupt_init();
        host_displays_power_on();
        // Set before the light sensor service starts, so that it does not first measure the light
        // of an earlier run.
        set_lux(lux);
        power_set_storage_shutdown(no_storage_shutdown);
        start(STORAGE_THREAD_NAME, 8192, storage_srv, "storage");
        start("PowerSrv", 2048, power_srv_app, "power_srv");
        start("BackDisplaySrv", 4096, back_display_srv, "back_display");
        start("FrontDisplaySrv", 4096, front_display_srv, "front_display");
        start("LightSensorSrv", 1024, light_sensor_srv, "light_sensor");
        start("BrightnessControl", 1024, brightness_control_srv, "brightness_control");
        start("StatusLightsSrv", 1024, status_lights_srv, "status_lights");
        rig.storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        rig.front = static_cast<FrontDisplaySrv*>(tizo_record_open(FRONT_DISPLAY_RECORD));
        // This record appears only after the settings are loaded and applied, so the body starts
        // with them in force.
        rig.control = static_cast<BrightnessControl*>(tizo_record_open(RECORD_BRIGHTNESS_CONTROL));
        // Marked once the services are up and the records open, so what they allocated until then
        // lies before the mark.
        tizo_test_heap_mark();
        body(rig);
    });
    coproc_rig_free(&rig.coproc);
    return r;
}

// Each output is read where it arrives: the front from its service, the back as the contrast in
// the simulated chip, the status lights from the co-processor simulator.
Outputs outputs(Rig& rig) {
    CoprocSimStatusLights lights{};
    coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* sim) { coproc_sim_status_lights_get(sim, &lights); });
    // The simulator holds the status brightness as a fraction, so 0.7 becomes 70; rounding absorbs
    // the float error that a plain cast would cut down to 69. It is -1 until a brightness has been
    // set, which matches no table value.
    return Outputs{front_display_get_brightness(rig.front), host_ssd1320_state().contrast,
        lights.brightness_set ? (int)std::lround(lights.brightness * 100.0f) : -1};
}

// Polls, because the calls only queue a message. It returns at the first match, so a test that
// needs the outputs to stay put must wait and read them again.
bool wait_outputs(Rig& rig, const Outputs& expected, uint32_t timeout_ms) {
    return coproc_rig_wait_until([&] { return outputs(rig) == expected; }, timeout_ms);
}

BrightnessControlState state(Rig& rig) {
    BrightnessControlState s;
    tizo_state_get(brightness_control_get_state(rig.control), &s);
    return s;
}

// The effective value is the level times 10, so a setting of 75 in manual mode is expected as 70.
void expect_state(Rig& rig, BrightnessControlBrightnessMode mode, int effective, int setting) {
    BrightnessControlState s = state(rig);
    EXPECT_EQ(s.mode, mode);
    EXPECT_EQ(s.effective_brightness, effective);
    EXPECT_EQ(s.brightness_setting, setting);
}

// The entries of the three output tables at index 0, 7 and 10.
const Outputs kLevel0 = {25, 4, 5};
const Outputs kLevel7 = {61, 30, 70};
const Outputs kLevel10 = {100, 71, 90};

} // namespace

// The first run sets values and checks the outputs, the state and the file. The second starts from
// the same image and must come up with the last value, 30.
TEST(BrightnessControl, ManualValuesAreClampedMappedThroughTheTablesSavedAndKeptOverARestart) {
    std::string image = storage_test::make_image("brightness.img");
    TizoTestResult r = run_control(image, 0.0f, [](Rig& rig) {
        const struct {
            int set;
            int stored;
            Outputs out;
        } cases[] = {
            {5, 5, kLevel0}, {100, 100, kLevel10}, {-20, 0, kLevel0}, {250, 100, kLevel10}, {47, 47, {37, 13, 40}},
            {30, 30, {31, 9, 30}},
        };
        // Neighbouring cases have different outputs, so from the second case on a match shows that
        // the new call took effect.
        for(const auto& c : cases) {
            SCOPED_TRACE(c.set);
            brightness_control_set_manual_brightness(rig.control, c.set);
            EXPECT_TRUE(wait_outputs(rig, c.out, 500)) << outputs(rig);
            // Dividing and multiplying by 10 drops the units, as the service does: 47 is expected
            // as effective 40 with setting 47.
            expect_state(rig, BrightnessControlBrightnessModeManual, c.stored / 10 * 10, c.stored);
        }
        // The service names its file "/data/config.json"; with the app id given to its thread,
        // that is this path on the card. The text holds the last case only, as each save replaces
        // the one before.
        EXPECT_EQ(storage_test::read_text(rig.storage, "/ext/apps_data/brightness_control/config.json"),
            "{\n\t\"version\":\t1,\n\t\"values\":\t{\n\t\t\"mode\":\t\"manual\",\n\t\t\"brightness\":\t30\n\t}\n}");
    });
    EXPECT_TRUE(r.finished) << r.log;

    // The same image keeps the saved file. In automatic mode this much light would drive the
    // outputs to level 10.
    r = run_control(image, 100000.0f, [](Rig& rig) {
        /* Applied before the record exists; the bright room does not matter in manual mode. */
        EXPECT_EQ(outputs(rig).front, 31);
        EXPECT_TRUE(wait_outputs(rig, Outputs{31, 9, 30}, 500)) << outputs(rig);
        // Gives the light sensor time to report the bright room, then reads again to show that the
        // outputs did not move.
        tizo_delay_ms(4000);
        EXPECT_EQ(outputs(rig), (Outputs{31, 9, 30}));
        expect_state(rig, BrightnessControlBrightnessModeManual, 30, 30);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(BrightnessControl, AutomaticModeFollowsTheLightAndOverridesPinOneOutput) {
    TizoTestResult r = run_control(storage_test::make_image("brightness.img"), 0.0f, [](Rig& rig) {
        // Static because the subscriber is a lambda without captures and could not reach a local
        // vector. It is cleared since a static keeps its contents if the test is repeated in one
        // process.
        static std::vector<BrightnessControlState> seen;
        seen.clear();
        TizoStateSub* sub = tizo_state_subscribe(
            brightness_control_get_state(rig.control),
            [](const void* item, void*) { seen.push_back(*static_cast<const BrightnessControlState*>(item)); }, nullptr);
        EXPECT_TRUE(wait_outputs(rig, kLevel0, 500)) << outputs(rig);
        // A new image has no settings file, so these are the defaults: automatic mode and a manual
        // value of 50.
        expect_state(rig, BrightnessControlBrightnessModeAuto, 0, 50);

        // This light leads to level 7, which the tables turn into 61, 30 and 70.
        set_lux(1000.0f);
        EXPECT_TRUE(wait_outputs(rig, kLevel7, 8000)) << outputs(rig);
        expect_state(rig, BrightnessControlBrightnessModeAuto, 70, 50);
        // At least three updates show that the level climbs in steps instead of jumping to 7, and
        // the loop below checks that it does not drop on the way.
        ASSERT_GE(seen.size(), 3u);
        for(size_t i = 1; i < seen.size(); i++) EXPECT_GE(seen[i].effective_brightness, seen[i - 1].effective_brightness);

        /* 47 pins internal 4 on the front only; the light keeps driving the others. */
        brightness_control_set_brightness_override(rig.control, BrightnessControlModuleFrontDisplay, 47);
        EXPECT_TRUE(wait_outputs(rig, Outputs{37, 30, 70}, 500)) << outputs(rig);
        set_lux(100000.0f);
        EXPECT_TRUE(wait_outputs(rig, Outputs{37, 71, 90}, 8000)) << outputs(rig);
        // The state reports 100 although the front is still pinned at 37, since it leaves
        // overrides out.
        expect_state(rig, BrightnessControlBrightnessModeAuto, 100, 50);
        // 150 is clamped to 100, which is internal 10 and gives 90, the value the light already
        // drives.
        brightness_control_set_brightness_override(rig.control, BrightnessControlModuleStatusLights, 150);
        EXPECT_TRUE(wait_outputs(rig, Outputs{37, 71, 90}, 500)) << outputs(rig);
        // Without its override the front takes the current light level at once, going from 37 to
        // 100 with no new light event.
        brightness_control_reset_brightness_override(rig.control, BrightnessControlModuleFrontDisplay);
        EXPECT_TRUE(wait_outputs(rig, kLevel10, 500)) << outputs(rig);

        /* Manual: light changes are kept but change nothing, until automatic mode again. */
        brightness_control_reset_brightness_override(rig.control, BrightnessControlModuleStatusLights);
        // 75 is internal 7, so the outputs match those of light level 7 while the state keeps 75
        // as the setting.
        brightness_control_set_manual_brightness(rig.control, 75);
        EXPECT_TRUE(wait_outputs(rig, Outputs{61, 30, 70}, 500)) << outputs(rig);
        set_lux(0.0f);
        // Long enough for the sensor to come down to level 0, which the service stores without
        // applying it.
        tizo_delay_ms(8000);
        EXPECT_EQ(outputs(rig), (Outputs{61, 30, 70}));
        expect_state(rig, BrightnessControlBrightnessModeManual, 70, 75);
        brightness_control_set_auto_brightness(rig.control);
        // The short limit fits a switch that uses the stored level and does not wait for another
        // measurement.
        EXPECT_TRUE(wait_outputs(rig, kLevel0, 100)) << outputs(rig);
        expect_state(rig, BrightnessControlBrightnessModeAuto, 0, 75);
        tizo_state_unsubscribe(sub);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Light sensor brightness: 7"), std::string::npos) << r.log;
}

// Each value falls back on its own: 150 becomes 50 while manual mode is kept, and the unknown mode
// "dim" becomes automatic while 80 is kept. -5 is not replaced by the default but clamped to 0.
TEST(BrightnessControl, BadSettingsFallBackToTheirDefaults) {
    const struct {
        const char* file;
        BrightnessControlBrightnessMode mode;
        int setting;
    } cases[] = {
        {"{\"version\": 1, \"values\": {\"mode\": \"manual\", \"brightness\": 150}}", BrightnessControlBrightnessModeManual, 50},
        {"{\"version\": 1, \"values\": {\"mode\": \"dim\", \"brightness\": 80}}", BrightnessControlBrightnessModeAuto, 80},
        {"{\"version\": 1, \"values\": {\"mode\": \"manual\", \"brightness\": -5}}", BrightnessControlBrightnessModeManual, 0},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string image = storage_test::make_image("brightness.img");
        std::string text = c.file;
        // Writes the file in a run with storage alone, so that it is in place before brightness
        // control starts on the same image.
        TizoTestResult r = storage_test::run_storage(image, [&](Storage* storage) {
            storage_simply_mkdir(storage, "/ext/apps_data");
            storage_simply_mkdir(storage, "/ext/apps_data/brightness_control");
            EXPECT_TRUE(storage_test::write_text(storage, "/ext/apps_data/brightness_control/config.json", text));
        });
        // Stops here if the file could not be prepared, as the next run would then test the plain
        // defaults.
        ASSERT_TRUE(r.finished) << r.log;
        r = run_control(image, 0.0f, [&](Rig& rig) {
            BrightnessControlState s = state(rig);
            EXPECT_EQ(s.mode, c.mode);
            EXPECT_EQ(s.brightness_setting, c.setting);
        });
        EXPECT_TRUE(r.finished) << r.log;
    }
}
