// The smart-home settings over stand-in Matter, Wi-Fi and power services: pairing straight away
// without pairings, the Wi-Fi settings without a link, the commissioning's progress, forgetting
// all pairings only after the question, and commissioning news that are none. Golden pictures
// in tests/golden/.
#include "settings_testing.h"

#include <matter.h>
#include <matter_settings.h>
#include <power.h>
#include <wifi.h>

#include <cstring>

using namespace settings_test;

// Runs the real application entry against substitutes linked in under the services' own function
// names. with_matter prepares the globals and records, start launches the application on a thread,
// and the tests then press keys or publish commissioning news and look at the displays, the
// desktop requests and the counters. Matter and Wifi are given bodies here, so the handles the
// application gets from the records are simply g_matter and g_wifi.
struct Matter {
    TizoPubSub* pubsub;
    uint32_t fabrics;
    int windows, resets;
};
struct Wifi {
    WifiState state;
};

namespace {

Matter g_matter;
Wifi g_wifi;
int g_reboots;

// The globals are set afresh, with counters at zero, so one test's windows, resets and restarts do
// not leak into the next. The records must exist before body runs, since the application opens
// them as it starts.
void with_matter(uint32_t fabrics, WifiState link, const std::function<void(Gui*)>& body) {
    with_settings_world([&](Gui* gui) {
        g_matter = Matter{tizo_pubsub_alloc(), fabrics, 0, 0};
        g_wifi.state = link;
        g_reboots = 0;
        tizo_record_create(RECORD_MATTER, &g_matter);
        tizo_record_create(RECORD_WIFI, &g_wifi);
        body(gui);
    });
}

TizoThread* start() {
    return start_app("Matter settings", "matter_settings", matter_settings_entry);
}

// Publishing calls on_matter, which only sends an event; the 100 ms let the application's loop
// take it and redraw before the caller checks the screens.
void commissioning(MatterCommissioningStatus status) {
    MatterEvent event = {};
    event.type = MatterEventTypeCommissioning;
    event.commissioning.status = status;
    tizo_pubsub_publish(g_matter.pubsub, &event);
    gui_test::settle(100);
}

void expect_request(size_t count, const char* name, const char* args) {
    // A fatal assertion, so a wrong count returns before back() can be called on an empty list.
    // count therefore has to be at least 1.
    ASSERT_EQ(desktop_requests().size(), count);
    EXPECT_EQ(desktop_requests().back().name, name);
    EXPECT_EQ(desktop_requests().back().args, args);
}

} // namespace

extern "C" {
MatterStatus matter_get_commissioned_fabrics(Matter* matter, MatterCommissionedFabrics* fabrics) {
    *fabrics = {};
    fabrics->count = matter->fabrics;
    return MatterStatusOk;
}
MatterStatus matter_enable_commissioning(Matter* matter, MatterCommissioningInfo* info) {
    // Counted so that tests can tell whether the pairing scene got as far as asking for a window.
    matter->windows++;
    *info = {};
    strcpy(info->qr_code, "MT:Y.K9042C00KA0648G00");
    strcpy(info->manual_code, "3497-011-2332");
    info->window_duration_s = 300;
    return MatterStatusOk;
}
MatterStatus matter_factory_reset(Matter* matter) {
    matter->resets++;
    return MatterStatusOk;
}
TizoPubSub* matter_get_pubsub(Matter* matter) {
    return matter->pubsub;
}
WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info) {
    *info = {};
    info->state = wifi->state;
    return WifiStatusOk;
}
void power_reboot(Power*, PowerRebootMode mode) {
    // Checked inside the substitute, because the mode is not kept for the test to look at later.
    EXPECT_EQ(mode, PowerRebootNormal);
    g_reboots++;
}
}

TEST(MatterSettings, WithoutPairingsTheCodesShowAtOnceAndBackReturnsToTheMenu) {
    with_matter(0, WifiStateConnected, [](Gui* gui) {
        TizoThread* app = start();
        // One window without a key press: the main scene found 0 pairings and gave way to pairing.
        EXPECT_EQ(g_matter.windows, 1);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Look at back\nscreen")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "3497-011-2332")) << joined(gui, GuiDisplayIdBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Manual code"));
        expect_screens(gui, "matter_settings_pairing");
        press(InputKeyBack);
        // One Back is enough, as pairing replaced the main scene and nothing lies below it.
        expect_request(1, "settings_menu", "matter_settings");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(MatterSettings, PairingWithoutAWifiLinkOpensTheWifiSettings) {
    // One pairing keeps the main menu on screen, so the missing link matters only once pairing is
    // chosen.
    with_matter(1, WifiStateDisconnected, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Pair new controller")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Forget all pairings"));
        expect_screens(gui, "matter_settings_main");
        press(InputKeyOk);
        expect_request(1, "wifi_settings", "");
        // The link is checked before the window is requested, so the counter stays at 0.
        EXPECT_EQ(g_matter.windows, 0);
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(MatterSettings, TheCommissioningsProgressAndBackToTheMainMenuAfterAFailure) {
    with_matter(1, WifiStateConnected, [](Gui* gui) {
        TizoThread* app = start();
        /* News that is none changes nothing. */
        commissioning(MatterCommissioningStatusNeverStarted);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Pair new controller")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "3497-011-2332")) << joined(gui, GuiDisplayIdBack);
        commissioning(MatterCommissioningStatusStarted);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Connecting...")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Might take a few minutes"));
        expect_screens(gui, "matter_settings_connecting");
        press(InputKeyBack);
        // The connecting scene consumes Back, so the spinner is still there.
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Connecting..."));
        commissioning(MatterCommissioningStatusFailed);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Cannot connect")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Pair new controller")) << joined(gui, GuiDisplayIdFront);
        // Back after the failure popped to the main scene within the application, without asking
        // the desktop for another one.
        EXPECT_TRUE(desktop_requests().empty());
        press(InputKeyOk);
        // Complete arrives without Started before it, and the success scene replaces the codes
        // directly.
        commissioning(MatterCommissioningStatusComplete);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Connected")) << joined(gui, GuiDisplayIdFront);
        // The first Back returns to the main scene, the second leaves for the settings menu.
        press(InputKeyBack);
        press(InputKeyBack);
        expect_request(1, "settings_menu", "matter_settings");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(MatterSettings, ForgettingAllPairingsAsksFirstThenResetsAndRestarts) {
    with_matter(2, WifiStateConnected, [](Gui* gui) {
        TizoThread* app = start();
        // From the first row, Up reaches "Forget all pairings", the other of the two rows.
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Forget all pairings?")) << joined(gui, GuiDisplayIdBack);
        EXPECT_EQ(g_matter.resets, 0);
        // In the question Up moves from "Forget" to "Cancel", so this round must end with no
        // reset.
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Pair new controller")) << joined(gui, GuiDisplayIdFront);
        EXPECT_EQ(g_matter.resets, 0);
        press(InputKeyUp);
        press(InputKeyOk);
        // The second OK answers the reopened question with "Forget", the button selected at first.
        press(InputKeyOk);
        EXPECT_EQ(g_matter.resets, 1);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Restarting device...")) << joined(gui, GuiDisplayIdFront);
        // 2200 ms is short of the 2500 ms wait, so no restart yet; the next 400 ms bring it to
        // 2600 and past the timer.
        gui_test::settle(2200);
        EXPECT_EQ(g_reboots, 0);
        gui_test::settle(400);
        EXPECT_EQ(g_reboots, 1);
        EXPECT_TRUE(stop_app(app));
    });
}
