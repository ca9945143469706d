// The Bluetooth settings over stand-in services: pairing mode with blue lights at full
// brightness and its 300 s limit, a rename and a pairing while it shows, forgetting a paired
// device, a service that cannot pair, and the menu row. Golden pictures in tests/golden/.
#include "settings_testing.h"

#include <ble.h>
#include <ble_settings.h>
#include <brightness_control.h>
#include <device_name.h>
#include <status_lights.h>

#include "../ble_settings_i.h"

using namespace settings_test;

// Defines the four services the application uses as plain structs, with the functions it calls on
// them, so a test can set what they answer and read what they were asked. with_ble resets them and
// publishes them as records; a test then starts the real application, feeds it keys, published
// changes or time, and checks displays, lights, brightness and menu requests. The flags choose the
// answers of the Bluetooth service, and the counters record its calls.
struct Ble {
    TizoPubSub* pubsub;
    BleState state;
    bool reports = true;
    bool accepts = true;
    bool saves = true;
    int starts, stops, forgets;
};
struct DeviceName {
    TizoPubSub* pubsub;
    std::string name;
};
struct StatusLights {
    std::vector<std::pair<StatusLightsPreset, Color>> presets;
};
struct BrightnessControl {
    int override_level = -1; /* -1: none */
};

namespace {

// Global because the C functions, the records and the test bodies all reach the same objects;
// with_ble must therefore reset them for each world.
Ble g_ble;
DeviceName g_name;
StatusLights g_lights;
BrightnessControl g_brightness;

// Changes the state before publishing it, so that a subscriber and a later ble_get_state see the
// same status. The settling time lets the application act on the news before the test goes on.
void publish_ble(BleServiceStatus status) {
    g_ble.state.status = status;
    tizo_pubsub_publish(g_ble.pubsub, &g_ble.state);
    gui_test::settle(100);
}

// Sets up a fresh world with the given status and runs the body in it. The records exist before
// the body, since the application looks for them when it starts.
void with_ble(BleServiceStatus status, const std::function<void(Gui*)>& body) {
    with_settings_world([&](Gui* gui) {
        // Zeroes the counters and sets the three flags back to true. It also clears the pubsub
        // pointer, so the allocation has to come after it.
        g_ble = Ble{};
        g_ble.pubsub = tizo_pubsub_alloc();
        g_ble.state.status = status;
        g_name.pubsub = tizo_pubsub_alloc();
        g_name.name = "MIVO Bar";
        g_lights = StatusLights{};
        g_brightness = BrightnessControl{};
        tizo_record_create(RECORD_BLE, &g_ble);
        tizo_record_create("device_name", &g_name);
        tizo_record_create("status_lights", &g_lights);
        tizo_record_create(RECORD_BRIGHTNESS_CONTROL, &g_brightness);
        body(gui);
    });
}

TizoThread* start() {
    return start_app("Ble settings", "ble_settings", ble_settings_entry);
}

// Checks the number of requests so far and the content of the latest. The assertion leaves the
// helper on a wrong count, so back() is not reached on an empty list when a request was expected.
void expect_menu_request(size_t count) {
    ASSERT_EQ(desktop_requests().size(), count);
    EXPECT_EQ(desktop_requests().back().name, "settings_menu");
    EXPECT_EQ(desktop_requests().back().args, "ble_settings");
}

// Judges the latest preset only, and wants pure, opaque blue: one wrong channel or alpha fails it.
bool lights_blink_blue() {
    if(g_lights.presets.empty()) return false;
    auto [preset, color] = g_lights.presets.back();
    return preset == StatusLightsPresetBlink && color.b == 0xFF && color.g == 0 && color.r == 0 && color.a == 0xFF;
}

// An empty list is not "off": the application must have switched the lights off itself.
bool lights_off() {
    return !g_lights.presets.empty() && g_lights.presets.back().first == StatusLightsPresetOff;
}

} // namespace

extern "C" {
// Counts the call even when it is refused. An accepted start publishes Advertising before it
// returns, so the application gets a state change in the middle of its own start.
bool ble_start(Ble* ble) {
    ble->starts++;
    if(!ble->accepts) return false;
    ble->state.status = BleServiceStatusAdvertising;
    tizo_pubsub_publish(ble->pubsub, &ble->state);
    return true;
}
// Unlike the start it publishes nothing; the new status shows only when the state is read.
bool ble_stop(Ble* ble) {
    ble->stops++;
    ble->state.status = BleServiceStatusReady;
    return ble->accepts;
}
bool ble_is_setting_saved(Ble* ble) {
    return ble->saves;
}
bool ble_forget(Ble* ble) {
    ble->forgets++;
    return ble->accepts;
}
// With reports off the caller's state is left as it was, and false tells that nothing was ever
// reported.
bool ble_get_state(Ble* ble, BleState* state) {
    if(!ble->reports) return false;
    *state = ble->state;
    return true;
}
TizoPubSub* ble_get_pubsub(Ble* ble) {
    return ble->pubsub;
}
void device_name_get(DeviceName* name, TizoString* out) {
    tizo_string_set_str(out, name->name.c_str());
}
TizoPubSub* device_name_get_pubsub(DeviceName* name) {
    return name->pubsub;
}
// Keeps each call in order, so a test can look at the latest one or see that there was none.
void status_lights_run_preset(StatusLights* lights, StatusLightsPreset preset, Color color) {
    lights->presets.push_back({preset, color});
}
// Only the status lights' module is expected; an override of another module fails the test that is
// running.
void brightness_control_set_brightness_override(BrightnessControl* control, BrightnessControlModule module, int level) {
    EXPECT_EQ(module, BrightnessControlModuleStatusLights);
    control->override_level = level;
}
void brightness_control_reset_brightness_override(BrightnessControl* control, BrightnessControlModule module) {
    EXPECT_EQ(module, BrightnessControlModuleStatusLights);
    control->override_level = -1;
}
}

/* The name line of the pairing screen: title and text side by side in the colour asked (its
 * alpha as opacity); its free takes the line and both labels, and nothing beside it. */
TEST(BleSettings, TheNamedLabelShowsTitleAndTextAndFreesOnlyItself) {
    TizoTestResult r = gui_test::run_gui([](Gui* gui) {
        // The view is used directly, without the application, so the test has to take the lock the
        // view's functions need.
        gui_lock(gui);
        Widget* parent = widget_alloc(gui_test::main_root(gui, GuiDisplayIdBack));
        // Comes first and so is child 0, which makes the view child 1. It also shows later that
        // the free leaves its neighbours alone.
        Widget* sibling = widget_alloc(parent);
        // Read after the parent and the sibling are allocated, so the comparison below covers the
        // view alone.
        const size_t free_before = memmgr_get_free_heap();
        NamedLabelView* view = named_label_view_back_alloc(parent);
        named_label_set_title(view, "Device name: ");
        named_label_set_text(view, "Desk");
        Color colour = {};
        // Four different values, so that a swapped channel or an alpha taken for a colour would be
        // noticed.
        colour.r = 0x44;
        colour.g = 0x55;
        colour.b = 0x66;
        colour.a = 0x80;
        named_label_set_text_color(view, colour);
        lv_obj_t* line = lv_obj_get_child(&parent->obj, 1);
        ASSERT_EQ(lv_obj_get_child_count(line), 2u);
        EXPECT_STREQ(lv_label_get_text(lv_obj_get_child(line, 0)), "Device name: ");
        EXPECT_STREQ(lv_label_get_text(lv_obj_get_child(line, 1)), "Desk");
        // Read from the line, where the view sets the style, and not from the labels.
        EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(line, LV_PART_MAIN)),
            lv_color_to_u32(lv_color_make(0x44, 0x55, 0x66)));
        EXPECT_EQ(lv_obj_get_style_text_opa(line, LV_PART_MAIN), 0x80);
        named_label_view_back_free(view);
        // The heap is back at its earlier level only if the line, both labels and their texts are
        // gone.
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
        ASSERT_EQ(lv_obj_get_child_count(&parent->obj), 1u);
        EXPECT_EQ(lv_obj_get_child(&parent->obj, 0), &sibling->obj);
        widget_free(parent);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(BleSettings, PairingModeBlinksBlueAndEndsAfterFiveMinutesWithoutAPairing) {
    with_ble(BleServiceStatusReady, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_EQ(g_ble.starts, 1);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Pairing mode...")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Device name: ")) << joined(gui, GuiDisplayIdBack);
        // The name set by with_ble, fetched through the model when the scene was entered.
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "MIVO Bar"));
        EXPECT_TRUE(lights_blink_blue());
        EXPECT_EQ(g_brightness.override_level, 100);
        expect_screens(gui, "ble_settings_pairing");
        /* A rename shows at once. */
        g_name.name = "Desk #2";
        DeviceNameEvent renamed = {DeviceNameEventTypeNameChanged, {}};
        // The event's payload is left empty: the scene fetches the new name from the service.
        tizo_pubsub_publish(g_name.pubsub, &renamed);
        gui_test::settle(100);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Desk #2")) << joined(gui, GuiDisplayIdBack);
        /* News that is no pairing (starting announced Advertising) keeps the limit running. */
        publish_ble(BleServiceStatusAdvertising);
        // With the two settling times of 100 ms before it this makes about 299.2 s, just under the
        // limit; the next 2 s carry it past 300 s.
        gui_test::settle(299 * 1000);
        EXPECT_TRUE(desktop_requests().empty());
        gui_test::settle(2000);
        expect_menu_request(1);
        EXPECT_TRUE(stop_app(app));
        // Checked once the application has stopped, when the pairing scene's exit has run: nothing
        // was paired, so it stopped the service, put the lights out and lifted the override.
        EXPECT_EQ(g_ble.stops, 1);
        EXPECT_TRUE(lights_off());
        EXPECT_EQ(g_brightness.override_level, -1);
    });
}

TEST(BleSettings, PairingModeThatCouldNotBeSavedSaysSoAndStillPairs) {
    with_ble(BleServiceStatusReady, [](Gui* gui) {
        // The start is still accepted; only the question whether it was saved is answered with no.
        g_ble.saves = false;
        TizoThread* app = start();
        EXPECT_EQ(g_ble.starts, 1);
        // The notice is looked for on the top layer and the pairing text on the default one, since
        // both show at the same time.
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Not saved", GuiLayerIdTop)) << joined(gui, GuiDisplayIdFront, GuiLayerIdTop);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Pairing mode...")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(lights_blink_blue());
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(BleSettings, APairingShowsConnectedForThreeSecondsAndKeepsBluetoothOn) {
    with_ble(BleServiceStatusReady, [](Gui* gui) {
        TizoThread* app = start();
        // Connected counts as paired, so this one change moves the application from pairing mode
        // to the connected scene.
        publish_ble(BleServiceStatusConnected);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Connected")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Connected"));
        // The lights belong to the pairing scene and go off as it is left, not when the
        // application ends.
        EXPECT_TRUE(lights_off());
        expect_screens(gui, "ble_settings_connected");
        // About 2.6 s after the pairing, still within the 3 s; another 600 ms makes 3.2 s and the
        // request must be there.
        gui_test::settle(2500);
        EXPECT_TRUE(desktop_requests().empty());
        gui_test::settle(600);
        expect_menu_request(1);
        EXPECT_TRUE(stop_app(app));
        // The pairing scene was left with a paired device, so its exit did not stop the service.
        EXPECT_EQ(g_ble.stops, 0);
        /* The pairing limit had ended with the pairing: no second request comes. */
        EXPECT_EQ(desktop_requests().size(), 1u);
    });
}

TEST(BleSettings, APairedDeviceIsForgottenAfterACancel) {
    // Connectable counts as paired too: the application opens with the forget menu and never
    // starts pairing.
    with_ble(BleServiceStatusConnectable, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_EQ(g_ble.starts, 0);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Forget device")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Forget device?")) << joined(gui, GuiDisplayIdBack);
        gui_test::expect_texts_fit(gui, GuiDisplayIdFront);
        expect_screens(gui, "ble_settings_forget");
        // Up moves from "Forget", which is selected at first, to "Cancel"; OK then returns to the
        // forget menu with nothing forgotten.
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Forget device"));
        EXPECT_EQ(g_ble.forgets, 0);
        // The first press opens the question again and the second takes "Forget", which is
        // selected anew.
        press(InputKeyOk);
        press(InputKeyOk);
        EXPECT_EQ(g_ble.forgets, 1);
        // This stop comes from the question's own handler, since pairing mode was not entered in
        // this test.
        EXPECT_EQ(g_ble.stops, 1);
        expect_menu_request(1);
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(BleSettings, AServiceThatCannotPairSaysSoAndBackReturnsToTheMenu) {
    // Two ways to be unavailable: the service has never reported a state, or it has reported
    // Error. Both must lead to the same screen.
    for(bool reports : {false, true}) {
        with_ble(BleServiceStatusError, [&](Gui* gui) {
            g_ble.reports = reports;
            g_ble.accepts = false;
            TizoThread* app = start();
            EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Bluetooth\nunavailable")) << joined(gui, GuiDisplayIdFront);
            EXPECT_FALSE(lights_blink_blue());
            press(InputKeyBack);
            expect_menu_request(1);
            EXPECT_TRUE(stop_app(app));
            // Nothing was started, so the exit of the unavailable layout must not stop the
            // service.
            EXPECT_EQ(g_ble.stops, 0);
        });
    }
}

TEST(BleSettings, TheRowIconsFollowTheStatus) {
    struct Case {
        BleServiceStatus status;
        const char* front;
        const char* back;
    } cases[] = {
        {BleServiceStatusReady, "ble_front_gray_8x8.image", "ble_back_11x11.image"},
        {BleServiceStatusAdvertising, "ble_front_8x8.image", "ble_back_11x11.image"},
        {BleServiceStatusConnectable, "ble_front_paired_8x8.image", "ble_back_pairing_11x11.image"},
        {BleServiceStatusConnected, "ble_front_checkmark_8x8.image", "ble_back_paired_11x11.image"},
        {BleServiceStatusError, "ble_front_gray_8x8.image", "ble_back_11x11.image"},
    };
    // One world serves all the cases: the row is described anew for each status, without starting
    // the application.
    with_ble(BleServiceStatusReady, [&](Gui*) {
        for(const Case& c : cases) {
            // Set without publishing, because each description reads the state at the moment it is
            // asked for.
            g_ble.state.status = c.status;
            Described d = describe(ble_settings_entry);
            EXPECT_EQ(d.front_title, "Bluetooth");
            EXPECT_EQ(d.front_icon, std::string("/ext/apps_assets/ble_settings/images/") + c.front);
            EXPECT_EQ(d.back_icon, std::string("/ext/apps_assets/ble_settings/images/") + c.back);
        }
    });
}
