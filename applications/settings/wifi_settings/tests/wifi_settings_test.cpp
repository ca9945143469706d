// The Wi-Fi settings over a stand-in Wi-Fi service: the connect hint without a saved network,
// the state, the address and forgetting, the scene following the state cell, and the menu row.
// Golden pictures in tests/golden/wifi_settings_*.png.
#include "settings_testing.h"

#include <settings_frame.h>
#include <wifi.h>
#include <wifi_settings.h>

#include <cstring>

using namespace settings_test;

// Defined outside the unnamed namespace so that it is the very type the service's header declares
// and the fake functions below take.
struct Wifi {
    TizoState* state;
    bool saved;
    bool unsaved; /* the forgetting does not reach storage */
    int disconnects;
};

namespace {

Wifi g_wifi;

// The structure starts zeroed and the copy leaves out the last byte, so the name stays terminated
// even if it is too long. The address is filled in for each state and type, so a test that sees
// "none" or "IP v6" knows it comes from the state or the type and not from an empty address.
WifiInfo info_with(WifiState state, const char* ssid, WifiIpType type = WifiIpTypeV4) {
    WifiInfo info = {};
    info.state = state;
    strncpy(info.ssid, ssid, sizeof(info.ssid) - 1);
    info.ip_config.type = type;
    const uint8_t address[4] = {192, 168, 1, 23};
    memcpy(info.ip_config.ip4.address.addr, address, 4);
    return info;
}

// The saved flag is set before the cell, because setting the cell tells the application, which
// then asks whether a network is saved. The wait lets the scenes follow before the test looks at
// the displays.
void set_wifi(WifiState state, const char* ssid, bool saved, WifiIpType type = WifiIpTypeV4) {
    g_wifi.saved = saved;
    WifiInfo info = info_with(state, ssid, type);
    tizo_state_set(g_wifi.state, &info);
    gui_test::settle(100);
}

// Clears what an earlier test left in the shared g_wifi, and gives the cell its first value before
// the record exists, so the application cannot find the service without a state.
void with_wifi(WifiState state, const char* ssid, bool saved, const std::function<void(Gui*)>& body,
    WifiIpType type = WifiIpTypeV4) {
    with_settings_world([&](Gui* gui) {
        g_wifi.state = tizo_state_alloc(sizeof(WifiInfo));
        g_wifi.disconnects = 0;
        g_wifi.unsaved = false;
        set_wifi(state, ssid, saved, type);
        tizo_record_create(RECORD_WIFI, &g_wifi);
        body(gui);
        tizo_record_destroy(RECORD_WIFI);
    });
}

TizoThread* start() {
    return start_app("Wifi settings", "wifi_settings", wifi_settings_entry);
}

// Expects the total number of requests so far and looks at the last one, so the count must be at
// least 1. A wrong count ends the helper before it reads an element that may not be there.
void expect_menu_request(size_t count) {
    ASSERT_EQ(desktop_requests().size(), count);
    EXPECT_EQ(desktop_requests().back().name, "settings_menu");
    EXPECT_EQ(desktop_requests().back().args, "wifi_settings");
}

} // namespace

extern "C" {
TizoState* wifi_get_state(Wifi* instance) {
    return instance->state;
}
WifiStatus wifi_get_info(Wifi* instance, WifiInfo* info) {
    tizo_state_get(instance->state, info);
    return WifiStatusOk;
}
bool wifi_has_saved_network(Wifi* instance) {
    return instance->saved;
}
// Only this answer depends on the unsaved flag: the network is gone from the fake either way.
bool wifi_is_setting_saved(Wifi* instance) {
    return !instance->unsaved;
}
// Clears the saved flag before it sets the cell, so whoever reacts to the change already finds no
// saved network.
WifiStatus wifi_disconnect(Wifi* instance) {
    instance->disconnects++;
    instance->saved = false;
    WifiInfo info = info_with(WifiStateDisconnected, "");
    tizo_state_set(instance->state, &info);
    return WifiStatusOk;
}
}

// The hint's back text is on the system layer, so that layer must be empty again once a connection
// comes. The state scene then replaces the hint without a key press, driven by the cell alone.
TEST(WifiSettings, WithoutASavedNetworkTheHintShowsUntilAConnectionComes) {
    with_wifi(WifiStateDisconnected, "", false, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Connect Wi-Fi via\nPC or MIVO App")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Connect to  Wi-Fi via PC or MIVO App", GuiLayerIdSystem));
        gui_test::expect_texts_fit(gui, GuiDisplayIdBack);
        expect_screens(gui, "wifi_settings_not_connected");
        set_wifi(WifiStateConnected, "HomeNet", true);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Connected")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "HomeNet"));
        EXPECT_TRUE(texts(gui, GuiDisplayIdBack, GuiLayerIdSystem).empty());
        expect_screens(gui, "wifi_settings_state");
        press(InputKeyBack);
        expect_menu_request(1);
        EXPECT_TRUE(stop_app(app));
    });
}

// The state is the same as in the hint's test; only the saved flag differs, and it alone decides
// between "Offline" and the hint.
TEST(WifiSettings, OfflineWithASavedNetworkShowsItsStateNotTheHint) {
    with_wifi(WifiStateDisconnected, "", true, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Offline")) << joined(gui, GuiDisplayIdFront);
        EXPECT_FALSE(shows(gui, GuiDisplayIdFront, "Connect Wi-Fi via\nPC or MIVO App"));
        /* Forgotten from elsewhere: the hint comes back from any scene that follows the state. */
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "View IP address")) << joined(gui, GuiDisplayIdFront);
        // The state stays disconnected; dropping the saved flag is enough to bring the hint back,
        // here from the menu scene.
        set_wifi(WifiStateDisconnected, "", false);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Connect Wi-Fi via\nPC or MIVO App")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(stop_app(app));
    });
}

// Walks through each scene in one run: state, menu, address, menu, question, menu and question
// again. Up moves to the other item here, and the question opens with the forgetting focused.
TEST(WifiSettings, TheAddressThenForgettingAfterACancel) {
    with_wifi(WifiStateConnected, "HomeNet", true, [](Gui* gui) {
        TizoThread* app = start();
        press(InputKeyOk);
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            EXPECT_TRUE(shows(gui, display, "View IP address")) << joined(gui, display);
            EXPECT_TRUE(shows(gui, display, "Forget network"));
        }
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "192.168.1.23")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "192.168.1.23")) << joined(gui, GuiDisplayIdBack);
        expect_screens(gui, "wifi_settings_info");
        /* The link goes while the address shows: "none". */
        set_wifi(WifiStateReconnecting, "HomeNet", true);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "none")) << joined(gui, GuiDisplayIdFront);
        set_wifi(WifiStateConnected, "HomeNet", true);
        // Ok also leaves the address and returns to the menu, with "View IP address" focused.
        press(InputKeyOk);
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Forget network?")) << joined(gui, GuiDisplayIdFront);
        /* Cancel: back to the menu, nothing forgotten. */
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Forget network")) << joined(gui, GuiDisplayIdFront);
        EXPECT_EQ(g_wifi.disconnects, 0);
        // After the cancel the focus is on the first item again, so Up is needed once more before
        // Ok opens the question.
        press(InputKeyUp);
        press(InputKeyOk);
        // This Ok confirms at once, as the question has its focus on forgetting; the application
        // then leaves for the settings menu.
        press(InputKeyOk);
        EXPECT_EQ(g_wifi.disconnects, 1);
        expect_menu_request(1);
        EXPECT_TRUE(stop_app(app));
    });
}

// The forgetting itself happens, but the service says it did not reach storage. The notice must
// then hold back the return to the settings menu, which otherwise follows at once.
TEST(WifiSettings, AForgettingThatCouldNotBeSavedSaysSoBeforeTheMenuComesBack) {
    with_wifi(WifiStateConnected, "HomeNet", true, [](Gui* gui) {
        g_wifi.unsaved = true;
        TizoThread* app = start();
        press(InputKeyOk);
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Forget network?")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyOk);
        EXPECT_EQ(g_wifi.disconnects, 1);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Not saved", GuiLayerIdTop)) << joined(gui, GuiDisplayIdFront, GuiLayerIdTop);
        EXPECT_TRUE(desktop_requests().empty()) << "the notice is read before the menu comes back";
        // Waits out the notice with 100 ms to spare; only then is the request expected.
        tizo_delay_ms(SETTINGS_FRAME_NOTICE_MS + 100);
        expect_menu_request(1);
        EXPECT_TRUE(stop_app(app));
    });
}

// The information still holds four address bytes, so the text shows that the type decides and not
// the contents. Back goes up one scene at a time, from the address to the menu and from there to
// the state, and asks nothing of the desktop until the state scene is left.
TEST(WifiSettings, AnIpv6ConfigurationIsNamedAndBackFromTheAddressReturnsToTheMenu) {
    with_wifi(WifiStateConnected, "HomeNet", true, [](Gui* gui) {
        TizoThread* app = start();
        press(InputKeyOk);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "IP v6")) << joined(gui, GuiDisplayIdBack);
        press(InputKeyBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "View IP address")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "HomeNet"));
        EXPECT_TRUE(desktop_requests().empty());
        EXPECT_TRUE(stop_app(app));
    }, WifiIpTypeV6);
}

// Describes the row without starting the application. The third case is the subtle one: connecting
// with no saved network gives the error icon and not the grey one, because only the disconnected
// and unknown states count as not configured.
TEST(WifiSettings, TheRowIconsFollowTheState) {
    struct Case {
        WifiState state;
        bool saved;
        const char* front;
    } cases[] = {
        {WifiStateConnected, true, "wifi_front_ok_8x8.image"},
        {WifiStateDisconnected, true, "wifi_front_error_8x8.image"},
        {WifiStateConnecting, false, "wifi_front_error_8x8.image"},
        {WifiStateDisconnected, false, "wifi_front_gray_8x8.image"},
    };
    with_wifi(WifiStateDisconnected, "", false, [&](Gui*) {
        for(const Case& c : cases) {
            // The model state is not cached between descriptions, so each case only has to change
            // the service before asking again.
            set_wifi(c.state, "Net", c.saved);
            Described d = describe(wifi_settings_entry);
            EXPECT_EQ(d.front_title, "Wi-Fi");
            EXPECT_EQ(d.front_icon, std::string("/ext/apps_assets/wifi_settings/images/") + c.front);
            EXPECT_TRUE(d.display_in_menu);
        }
    });
}
