// The brightness settings over a stand-in brightness service that keeps its state cell as the
// real one does (the manual level kept in automatic mode too) and stand-in status lights: the
// mode and level applied at each change, the stored level kept when opened in Auto, the level
// row only in Manual, the lights white while open, and the menu row. Golden pictures in
// tests/golden/.
#include "settings_testing.h"

#include <brightness_control.h>
#include <brightness_settings.h>
#include <status_lights.h>

using namespace settings_test;

namespace {

// Stands for the service: the cell is what the model reads, and calls logs each setter in order,
// so a test can check both the resulting state and how many requests led to it.
struct FakeBrightness {
    TizoState* cell;
    std::vector<std::string> calls;
} g_brightness;

struct FakeLights {
    std::vector<std::pair<StatusLightsPreset, uint32_t>> presets; /* with 0xAARRGGBB */
} g_lights;
int g_lights_record;
int g_control_record;

BrightnessControlState state() {
    BrightnessControlState s;
    tizo_state_get(g_brightness.cell, &s);
    return s;
}

// Runs body in a fresh world. The globals are reset first, so no call or preset leaks in from an
// earlier case, and the cell and both records exist before body starts the application, which
// opens them.
void with_brightness(BrightnessControlBrightnessMode mode, uint8_t level, const std::function<void(Gui*)>& body) {
    with_settings_world([&](Gui* gui) {
        g_brightness = FakeBrightness{};
        g_lights = FakeLights{};
        g_brightness.cell = tizo_state_alloc(sizeof(BrightnessControlState));
        // The middle 50 differs from each level the tests pass in, so a screen showing that field
        // in place of the manual level would fail.
        BrightnessControlState s = {mode, 50, level};
        tizo_state_set(g_brightness.cell, &s);
        tizo_record_create(RECORD_BRIGHTNESS_CONTROL, &g_control_record);
        tizo_record_create("status_lights", &g_lights_record);
        body(gui);
    });
}

// The returned thread has to go to stop_app before the test body ends.
TizoThread* start() {
    return start_app("Brightness settings", "brightness_settings", brightness_settings_entry);
}

std::string front(Gui* gui) {
    return joined(gui, GuiDisplayIdFront);
}

} // namespace

extern "C" {
// Changes the mode alone: brightness_setting stays in the cell, which is what lets the tests see
// the manual level survive automatic mode.
bool brightness_control_set_auto_brightness_saved(BrightnessControl*, uint32_t) {
    BrightnessControlState s = state();
    s.mode = BrightnessControlBrightnessModeAuto;
    tizo_state_set(g_brightness.cell, &s);
    g_brightness.calls.push_back("auto");
    return true;
}
// The log takes the number as it was passed, before the narrowing to uint8_t for the cell.
bool brightness_control_set_manual_brightness_saved(BrightnessControl*, int brightness, uint32_t) {
    BrightnessControlState s = state();
    s.mode = BrightnessControlBrightnessModeManual;
    s.brightness_setting = static_cast<uint8_t>(brightness);
    tizo_state_set(g_brightness.cell, &s);
    g_brightness.calls.push_back("manual " + std::to_string(brightness));
    return true;
}
TizoState* brightness_control_get_state(BrightnessControl*) {
    return g_brightness.cell;
}
void status_lights_run_preset(StatusLights*, StatusLightsPreset preset, Color color) {
    // Each channel is widened before its shift, so alpha can reach the top bit without overflowing
    // an int. Opaque white packs to 0xFFFFFFFF.
    uint32_t argb = (uint32_t)color.a << 24 | (uint32_t)color.r << 16 | (uint32_t)color.g << 8 | color.b;
    g_lights.presets.push_back({preset, argb});
}
}

// Starts with Auto over a stored 70. The scene must load that 70 on entry, because switching to
// Manual sends the level the scene holds.
TEST(BrightnessSettings, OpenedInAutoKeepsTheStoredLevelAndManualAppliesIt) {
    with_brightness(BrightnessControlBrightnessModeAuto, 70, [](Gui* gui) {
        TizoThread* app = start();
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            EXPECT_TRUE(shows(gui, display, "Auto")) << joined(gui, display);
            EXPECT_FALSE(shows(gui, display, "Level")) << "the level row shows only in Manual";
        }
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "> #FFFFFF BRIGHTNESS #")) << joined(gui, GuiDisplayIdBack);
        EXPECT_TRUE(g_brightness.calls.empty()) << "opening changes nothing";
        /* Into the mode's editor, one choice down: Manual, at the level stored, not a default. */
        press(InputKeyOk);
        press(InputKeyDown);
        // Exactly one entry also shows that the back list, built without callbacks, does not send
        // the change a second time.
        ASSERT_EQ(g_brightness.calls, std::vector<std::string>{"manual 70"});
        EXPECT_EQ(state().brightness_setting, 70);
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            EXPECT_TRUE(shows(gui, display, "Level")) << joined(gui, display);
            EXPECT_TRUE(shows(gui, display, "70 %")) << joined(gui, display);
        }
        // Leaves the mode's editor before the application is stopped.
        press(InputKeyOk);
        EXPECT_TRUE(stop_app(app));
    });
}

// Follows the level through its upper limit and then through a round trip to Auto.
TEST(BrightnessSettings, EachLevelStepIsAppliedAndAutoThenManualBringsTheLastLevelBack) {
    with_brightness(BrightnessControlBrightnessModeManual, 90, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Manual")) << front(gui);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "90 %")) << joined(gui, GuiDisplayIdBack);
        expect_screens(gui, "brightness_settings_main");
        /* To the level, into its editor: up to 100 and no further, then down a step. */
        press(InputKeyUp);
        press(InputKeyOk);
        press(InputKeyUp);
        press(InputKeyUp);
        press(InputKeyUp);
        press(InputKeyDown);
        // Four presses give three calls: 90 goes to 95, then 100, the third Up stays at the limit
        // and sends nothing, and Down returns to 95.
        EXPECT_EQ(g_brightness.calls, (std::vector<std::string>{"manual 95", "manual 100", "manual 95"}));
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "95 %")) << front(gui);
        /* Out of the editor, back to the mode: Auto, then Manual again at 95. */
        press(InputKeyOk);
        // Down goes back to the mode row, OK opens its editor, and Up picks Auto, which sits above
        // it as the choice list runs Manual, Auto.
        press(InputKeyDown);
        press(InputKeyOk);
        press(InputKeyUp);
        EXPECT_EQ(state().mode, BrightnessControlBrightnessModeAuto);
        EXPECT_FALSE(shows(gui, GuiDisplayIdBack, "Level")) << joined(gui, GuiDisplayIdBack);
        press(InputKeyDown);
        // The scene still holds 95 from the last step, so going back to Manual sends 95, not the
        // 90 it was opened with.
        EXPECT_EQ(g_brightness.calls.back(), "manual 95");
        EXPECT_EQ(state().mode, BrightnessControlBrightnessModeManual);
        // Changing values must not ask the desktop for another application.
        EXPECT_TRUE(desktop_requests().empty());
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(BrightnessSettings, TheLightsGlowWhiteWhileOpenAndBackReturnsToTheMenu) {
    with_brightness(BrightnessControlBrightnessModeManual, 40, [](Gui*) {
        TizoThread* app = start();
        // One preset, sent as the scene is entered; the size is asserted first because the next
        // lines index the vector.
        ASSERT_EQ(g_lights.presets.size(), 1u);
        EXPECT_EQ(g_lights.presets[0].first, StatusLightsPresetStaticColor);
        EXPECT_EQ(g_lights.presets[0].second, 0xFFFFFFFFu);
        press(InputKeyBack);
        ASSERT_EQ(desktop_requests().size(), 1u);
        EXPECT_EQ(desktop_requests()[0].name, "settings_menu");
        // The menu is given this application's id as its argument.
        EXPECT_EQ(desktop_requests()[0].args, "brightness_settings");
        ASSERT_EQ(g_lights.presets.size(), 2u);
        // The scene's exit turns the lights off, so leaving by Back adds this second preset.
        EXPECT_EQ(g_lights.presets[1].first, StatusLightsPresetOff);
        // Opening and leaving without a change must not write to the service.
        EXPECT_TRUE(g_brightness.calls.empty());
        EXPECT_TRUE(stop_app(app));
    });
}

// Covers the describe path of the entry, which formats the model's text without building a scene.
// The first case has a level of 30 under Auto, to show that the mode wins over the number.
TEST(BrightnessSettings, TheMenuRowShowsAutoOrTheLevel) {
    struct Case {
        BrightnessControlBrightnessMode mode;
        uint8_t level;
        const char* extra;
    } cases[] = {
        {BrightnessControlBrightnessModeAuto, 30, "Auto"},
        {BrightnessControlBrightnessModeManual, 30, "30%"},
        {BrightnessControlBrightnessModeManual, 100, "100%"},
    };
    for(const Case& c : cases) {
        // Each case gets its own world, so the cell and the records are set up anew for its mode
        // and level.
        with_brightness(c.mode, c.level, [&](Gui*) {
            Described d = describe(brightness_settings_entry);
            EXPECT_EQ(d.front_title, "Brightness");
            // The menu text has no space before the sign, "30%", while the level row on the screen
            // reads "70 %".
            EXPECT_EQ(d.menu_extra, c.extra);
            EXPECT_EQ(d.front_icon, "/ext/apps_assets/brightness_settings/images/sun_front_8x8.image");
            EXPECT_EQ(d.back_icon, "/ext/apps_assets/brightness_settings/images/sun_back_11x11.image");
        });
    }
}
