// The power test driven by keys, on the power and brightness services recorded by the test: its
// scenes, the readings it shows and what it asks of the services.
#include "debug_apps_support.h"

#include <brightness_control.h>
#include <power.h>

// C linkage makes the linker look for the plain name power_test_app, without C++ name mangling.
extern "C" int32_t power_test_app(void* context);

using namespace debug_apps;

namespace {
// What power_get_info hands to the application. The tests change it while the application runs,
// and the new values appear once it asks again.
PowerInfo g_info;
// Every recorded request in order of arrival. It is cleared only by run(), so within one test the
// expected lists grow from step to step.
std::vector<std::string> g_calls;
int g_records;
}

extern "C" {
void power_get_info(Power* power, PowerInfo* info) {
    *info = g_info;
}
bool power_off(Power* power) {
    g_calls.push_back("off");
    return false; /* as with USB connected */
}
// The mode is kept as its number, so an expected entry has to be built from the enum with the same
// cast.
void power_reboot(Power* power, PowerRebootMode mode) {
    g_calls.push_back("reboot " + std::to_string((int)mode));
}
float power_get_temperature_battery_celsius(float temperature_battery) {
    return temperature_battery - 20;
}
// Written as module, then brightness: "override 0 100" is module 0 at 100. The matching reset
// carries the module alone.
void brightness_control_set_brightness_override(BrightnessControl* control, BrightnessControlModule module, int brightness) {
    g_calls.push_back("override " + std::to_string((int)module) + " " + std::to_string(brightness));
}
void brightness_control_reset_brightness_override(BrightnessControl* control, BrightnessControlModule module) {
    g_calls.push_back("reset " + std::to_string((int)module));
}
}

namespace {

// The base reading of all the tests. The expected texts follow from it by dividing by 1000 and
// rounding to two places: 3987 shows as 3.99V, 5012 as 5.01V and 1250 as 1.25A.
PowerInfo charging(uint8_t chg_stat) {
    PowerInfo info = {};
    info.is_charging = true;
    info.charge = 81;
    info.current_battery = 1250;
    info.current_usb = 1500;
    info.voltage_battery = 3987;
    info.voltage_usb = 5012;
    info.temperature_battery = 45.5f;
    // The mask keeps the low three bits, so chg_stat runs from 0 to 7.
    info.debug.charger_status.chg_stat = chg_stat & 7;
    return info;
}

void run(const std::function<void(Gui*)>& body) {
    // The globals outlive a test, so both are set again before the application can read them or
    // add to them.
    g_calls.clear();
    g_info = charging(3);
    TizoTestResult r = run_gui([&](Gui* gui) {
        /* The fixture's "power" record stands for the service; its calls are the ones above. */
        tizo_record_create(RECORD_BRIGHTNESS_CONTROL, &g_records);
        body(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

/* From the menu (focus on "Off") down to "Info" and into it. */
void open_info() {
    // Up moves the focus down this list, from "Off" past "Reboot" to "Info". The helper relies on
    // a freshly opened menu; from another row the same keys would end elsewhere.
    key(InputKeyUp);
    key(InputKeyUp);
    key(InputKeyOk);
}

} // namespace

TEST(PowerTestApp, MenuInfoAndTheWhiteCanvasStepBackOneSceneAtATime) {
    run([](Gui* gui) {
        TizoThread* app = start("Power", power_test_app, nullptr);
        for(const char* item : {"Off", "Reboot", "Info"}) {
            EXPECT_TRUE(shows(gui, GuiDisplayIdFront, item)) << item;
            EXPECT_TRUE(shows(gui, GuiDisplayIdBack, item)) << item;
        }
        open_info();
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Fast chrg 81% \nB3.99V U5.01V 25.50C")) << ::testing::PrintToString(texts(gui, GuiDisplayIdFront));
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Fast chrg 81% \n\nBAT: 3.99V 1.25A 25.50C\n\nUSB: 5.01V 1.50A"))
            << ::testing::PrintToString(texts(gui, GuiDisplayIdBack));
        gui_test::expect_texts_fit(gui);
        EXPECT_FALSE(shows(gui, GuiDisplayIdFront, "Info")) << "the menu is gone";

        key(InputKeyOk);
        EXPECT_EQ(g_calls, std::vector<std::string>{"override 0 100"});
        const std::vector<uint8_t> frame = display_frame(gui, GuiDisplayIdFront);
        // std::count returns a signed number and size() an unsigned one; the cast avoids comparing
        // the two kinds. Every byte being 0xFF means every channel of every pixel is full.
        EXPECT_EQ(std::count(frame.begin(), frame.end(), 0xFF), (long)frame.size()) << "a white front display";
        /* The readings keep coming under the canvas. */
        g_info = charging(1);
        // Gives the application time to take a new reading by itself, since no key is pressed
        // after g_info changes.
        settle(600);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Tr chrg 81% \n\nBAT: 3.99V 1.25A 25.50C\n\nUSB: 5.01V 1.50A"));

        key(InputKeyBack);
        // Leaving the canvas has to undo its override, exactly once and for the same module. Each
        // Back then drops one scene: canvas, readings, menu, end.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"override 0 100", "reset 0"}));
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Tr chrg 81% \nB3.99V U5.01V 25.50C"));
        key(InputKeyBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Info"));
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));
    });
}

TEST(PowerTestApp, OffIsRefusedWithUsbAndRebootAsksForANormalReboot) {
    run([](Gui* gui) {
        TizoThread* app = start("Power", power_test_app, nullptr);
        key(InputKeyOk);
        EXPECT_EQ(g_calls, std::vector<std::string>{"off"});
        // The fake power_off returns false, so the application has to carry on with its menu; the
        // same session then goes on to try the reboot.
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Off")) << "the menu stays";
        gui_test::expect_texts_fit(gui);
        key(InputKeyUp);
        key(InputKeyOk);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"off", "reboot " + std::to_string((int)PowerRebootNormal)}));
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));
    });
}

TEST(PowerTestApp, TheStateTextTemperatureMarkAndStatusLetters) {
    struct Case {
        std::function<void(PowerInfo&)> set;
        // The part before the line break. The space after the percentage is always there and the
        // temperature mark, if there is one, follows it.
        const char* first_line;
    };
    const Case cases[] = {
        {[](PowerInfo& i) { i.is_charging = false; }, "Idle 81% "},
        {[](PowerInfo& i) { i.debug.charger_status.chg_stat = 2; }, "Prechrg 81% "},
        {[](PowerInfo& i) { i.debug.charger_status.chg_stat = 4; }, "Tap chrg 81% "},
        {[](PowerInfo& i) { i.debug.charger_status.chg_stat = 6; }, "TopOff chrg 81% "},
        {[](PowerInfo& i) { i.debug.charger_status.chg_stat = 7; }, "Chrg 81% "},
        {[](PowerInfo& i) {
             i.debug.charger_status.chg_stat = 7;
             i.is_full_charged = true;
         },
            "Chrgd 81% "},
        {[](PowerInfo& i) {
             // Two bits are set at once and a single "-" is expected for both, while cool and hot
             // each have a letter of their own.
             i.debug.charger_status.ts_warm_stat = 1;
             i.debug.charger_status.ts_cold_stat = 1;
         },
            "Fast chrg 81% -"},
        {[](PowerInfo& i) { i.debug.charger_status.ts_cool_stat = 1; }, "Fast chrg 81% C"},
        {[](PowerInfo& i) { i.debug.charger_status.ts_hot_stat = 1; }, "Fast chrg 81% H"},
    };
    run([&](Gui* gui) {
        TizoThread* app = start("Power", power_test_app, nullptr);
        open_info();
        for(const Case& c : cases) {
            // Every case starts again from the base reading, so a bit set by one cannot leak into
            // the next.
            g_info = charging(3);
            c.set(g_info);
            settle(600);
            EXPECT_TRUE(shows(gui, GuiDisplayIdFront, std::string(c.first_line) + "\nB3.99V U5.01V 25.50C"))
                << c.first_line << " / " << ::testing::PrintToString(texts(gui, GuiDisplayIdFront));
        }
        g_info = charging(3);
        g_info.debug.charger_status.treg_stat = 1;
        g_info.debug.charger_status.chg_timer_stat = 1;
        settle(600);
        // The escape sequence is the colour reset that stands between the log tag and the message.
        // With these two status bits set, lines starting with r and c have to appear, and none
        // starting with p.
        EXPECT_TRUE(logged("[PowerTest] \x1b[0mr")) << tizo_test_log_so_far();
        EXPECT_TRUE(logged("[PowerTest] \x1b[0mc"));
        EXPECT_FALSE(logged("[PowerTest] \x1b[0mp"));
        key(InputKeyBack);
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));
    });
}
