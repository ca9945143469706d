// The status bar's indicators and column on the back display, with the build's images; the
// service itself following the real Wi-Fi service over the simulated co-processor.
#include "gui_test_support.h"

#include <audio.h>
#include <coproc_testing.h>
#include <power.h>
#include <status_bar.h>
#include <status_bar_view.h>

#include <atomic>
#include <cstring>
#include <string>

using namespace gui_test;

namespace {

// Checks the indicators by themselves, then in their column, then as the running service draws
// them. The first tests build indicators under the system layer's root on the back display and
// look at the LVGL objects beneath; two table tests cover the mapping from service states to
// indicator states. The service tests run through run_status_bar, which creates the records and
// channels and starts the services, while the C functions near the end stand in for power, audio
// and Bluetooth LE. Widgets are touched only between gui_lock and gui_unlock, and golden pictures
// are compared with the lock released.
lv_obj_t* obj(Widget* widget) {
    return &widget->obj;
}

// Reads the object's own flag: a child of a hidden parent still counts as shown here.
bool hidden(lv_obj_t* o) {
    return lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN);
}

/* The file the image shows, without the folder ("" for none). */
std::string image_of(lv_obj_t* image) {
    const void* src = lv_image_get_src(image);
    if(!src) return "";
    // An LVGL image source can also be a descriptor in memory, so the cast holds only for images
    // set from a file path.
    std::string path = static_cast<const char*>(src);
    // The folder is cut off by its length and not compared, so the path must begin with
    // STATUS_BAR_IMAGES; substr throws for a path shorter than that.
    return path.substr(strlen(STATUS_BAR_IMAGES));
}

// The service builds its column under this same root, which is how the service tests find it as
// child 0.
Widget* system_root(Gui* gui) {
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdBack);
}

} // namespace

TEST(StatusIndicators, ConnectionStatesPickImagesAndHideWhenUnknown) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        BleStatusIndicator* ble = ble_status_indicator_alloc(system_root(gui));
        WifiStatusIndicator* wifi = wifi_status_indicator_alloc(system_root(gui));
        lv_obj_t* ble_obj = obj(ble_status_indicator_get_base(ble));
        lv_obj_t* wifi_obj = obj(wifi_status_indicator_get_base(wifi));
        // A new indicator stays hidden until it is given a known state.
        EXPECT_TRUE(hidden(ble_obj));
        EXPECT_TRUE(hidden(wifi_obj));
        // One number drives both enums, which relies on their values 0 to 3 running in parallel.
        // State 0 comes last on purpose: it follows 3, so the image left behind is the connected
        // one and the check can tell that Unknown only hides.
        struct Case {
            int state;
            const char* ble;
            const char* wifi;
        } cases[] = {{1, "ble_disconnected_8x8.image", "wifi_disconnected_8x8.image"},
            {2, "ble_connecting_8x8.image", "wifi_connecting_8x8.image"}, {3, "ble_8x8.image", "wifi_8x8.image"},
            {0, "ble_8x8.image", "wifi_8x8.image"}};
        for(const Case& c : cases) {
            ble_status_indicator_set_state(ble, (BleStatusIndicatorState)c.state);
            wifi_status_indicator_set_state(wifi, (WifiStatusIndicatorState)c.state);
            EXPECT_EQ(hidden(ble_obj), c.state == 0) << c.state;
            EXPECT_EQ(hidden(wifi_obj), c.state == 0) << c.state;
            // Child 0 is the image inside the indicator; the hidden flag checked above sits on the
            // indicator's base.
            EXPECT_EQ(image_of(lv_obj_get_child(ble_obj, 0)), c.ble) << "Unknown leaves the image";
            EXPECT_EQ(image_of(lv_obj_get_child(wifi_obj, 0)), c.wifi);
        }
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(StatusIndicators, StateOutOfRangeIsACrash) {
    // A failed check ends the run, so each value out of range gets a run of its own.
    EXPECT_LVGL_CRASH(run_gui([](Gui* gui) {
        gui_lock(gui);
        // 4 is the first value past the states 0 to 3.
        ble_status_indicator_set_state(ble_status_indicator_alloc(system_root(gui)), (BleStatusIndicatorState)4);
        gui_unlock(gui);
    }),
        "tizo_check failed");
    EXPECT_LVGL_CRASH(run_gui([](Gui* gui) {
        gui_lock(gui);
        // The charge is a percentage: 100 is the last value taken, 101 the first refused.
        battery_status_indicator_set_charge_amount(battery_status_indicator_alloc(system_root(gui)), 101);
        gui_unlock(gui);
    }),
        "tizo_check failed");
}

TEST(StatusIndicators, SoundUsbAndBattery) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        AudioStatusIndicator* audio = audio_status_indicator_alloc(system_root(gui));
        // Both sound images exist from the start, on as child 0 and off as child 1; a change of
        // volume only swaps which one is hidden.
        lv_obj_t* on = lv_obj_get_child(obj(audio_status_indicator_get_base(audio)), 0);
        lv_obj_t* off = lv_obj_get_child(obj(audio_status_indicator_get_base(audio)), 1);
        EXPECT_EQ(image_of(on), "sound_on_8x8.image");
        // 0.01 must already show sound on, so there is no rounding to silence. The second 0.0
        // checks the way back from full volume, and -0.5 counts as silent.
        for(float volume : {0.0f, 0.01f, 1.0f, 0.0f, -0.5f}) {
            audio_status_indicator_set_volume(audio, volume);
            EXPECT_EQ(hidden(on), !(volume > 0)) << volume;
            EXPECT_EQ(hidden(off), volume > 0) << volume;
        }

        UsbStatusIndicator* usb = usb_status_indicator_alloc(system_root(gui));
        lv_obj_t* usb_obj = obj(usb_status_indicator_get_base(usb));
        // USB has no image for a missing connection: the whole indicator is hidden instead.
        EXPECT_TRUE(hidden(usb_obj));
        usb_status_indicator_set_connection_state(usb, true);
        EXPECT_FALSE(hidden(usb_obj));
        usb_status_indicator_set_connection_state(usb, false);
        EXPECT_TRUE(hidden(usb_obj));

        BatteryStatusIndicator* battery = battery_status_indicator_alloc(system_root(gui));
        lv_obj_t* base = obj(battery_status_indicator_get_base(battery));
        // The base holds the outline and the label; the outline holds the bar and the error mark;
        // the bar holds the charging mark. Hiding the bar therefore takes the charging mark off
        // the display too, though its own flag does not change.
        lv_obj_t* outline = lv_obj_get_child(base, 0);
        lv_obj_t* label = lv_obj_get_child(base, 1);
        lv_obj_t* bar = lv_obj_get_child(outline, 0);
        lv_obj_t* charging = lv_obj_get_child(bar, 0);
        lv_obj_t* error = lv_obj_get_child(outline, 1);
        battery_status_indicator_set_charge_amount(battery, 57);
        EXPECT_EQ(lv_bar_get_value(bar), 57);
        EXPECT_STREQ(lv_label_get_text(label), "57");
        // Setting a charge does not touch the charging mark, which has its own setter.
        EXPECT_TRUE(hidden(charging));
        battery_status_indicator_set_charging_state(battery, true);
        EXPECT_FALSE(hidden(charging));
        // The error mark takes the bar's place within the outline, and clearing the error must
        // bring the bar back.
        battery_status_indicator_set_error_state(battery, true);
        EXPECT_TRUE(hidden(bar));
        EXPECT_FALSE(hidden(error));
        battery_status_indicator_set_error_state(battery, false);
        EXPECT_FALSE(hidden(bar));
        EXPECT_TRUE(hidden(error));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(StatusIndicators, FreeTakesOnlyTheIndicatorOffItsParent) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        // Each case makes an indicator on the parent it is handed and frees it at once, so the
        // parent should end up with the children it had before.
        expect_free_takes_only_its_object(system_root(gui), {
            {"ble", [](Widget* p) { ble_status_indicator_free(ble_status_indicator_alloc(p)); }},
            {"wifi", [](Widget* p) { wifi_status_indicator_free(wifi_status_indicator_alloc(p)); }},
            {"audio", [](Widget* p) { audio_status_indicator_free(audio_status_indicator_alloc(p)); }},
            {"usb", [](Widget* p) { usb_status_indicator_free(usb_status_indicator_alloc(p)); }},
            {"battery", [](Widget* p) { battery_status_indicator_free(battery_status_indicator_alloc(p)); }},
        });
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(StatusBar, AFullBatteryShowsHundred) {
    // The first argument overrides the reading: with true a reading of 93 shows as 100, with false
    // 93 and 0 pass through unchanged.
    EXPECT_EQ(status_bar_displayed_charge(true, 93), 100);
    EXPECT_EQ(status_bar_displayed_charge(false, 93), 93);
    EXPECT_EQ(status_bar_displayed_charge(false, 0), 0);
}

TEST(StatusBar, ColumnStandsRightOfTheApplications) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        /* An application filling its whole layer. */
        Widget* app = widget_alloc(main_root(gui, GuiDisplayIdBack));
        widget_set_background_color(app, color_hex_to_rgb(0x808080));
        StatusBarView view;
        status_bar_view_build(&view, system_root(gui), 0.5f, true, true, 76);
        // The build takes no Bluetooth or Wi-Fi state and both indicators start hidden, so they
        // need a state here to be in the picture.
        ble_status_indicator_set_state(view.ble_status_indicator, BleStatusIndicatorStateConnected);
        wifi_status_indicator_set_state(view.wifi_status_indicator, WifiStatusIndicatorStateConnecting);
        lv_obj_t* column = obj(flex_layout_get_base(view.column));
        // LVGL computes layouts lazily; without this the coordinates read next could be those from
        // before the column was placed.
        lv_obj_update_layout(column);
        lv_area_t area;
        lv_obj_get_coords(column, &area);
        // The display is 160 pixels wide and LVGL areas include their last pixel, so the column
        // ends at 159 and starts at 160 less its width.
        EXPECT_EQ(area.x1, 160 - STATUS_BAR_WIDTH);
        EXPECT_EQ(area.x2, 159);
        lv_obj_update_layout(&app->obj);
        // The application asked for its whole layer and still gets only what the column leaves, so
        // the two cannot overlap.
        EXPECT_EQ(lv_obj_get_width(&app->obj), 160 - STATUS_BAR_WIDTH);
        // The lock has to go before the wait, as the displays are held while it is taken.
        gui_unlock(gui);
        settle(100);
        EXPECT_TRUE(matches_golden(gui, GuiDisplayIdBack, "status_bar_back"));

        gui_lock(gui);
        // Turns each of these indicators to its other side for the second picture; Bluetooth stays
        // connected and the charge stays 76, though the error mark now stands where the bar was.
        wifi_status_indicator_set_state(view.wifi_status_indicator, WifiStatusIndicatorStateUnknown);
        usb_status_indicator_set_connection_state(view.usb_status_indicator, false);
        audio_status_indicator_set_volume(view.audio_status_indicator, 0.0f);
        battery_status_indicator_set_charging_state(view.battery_status_indicator, false);
        battery_status_indicator_set_error_state(view.battery_status_indicator, true);
        gui_unlock(gui);
        settle(100);
        EXPECT_TRUE(matches_golden(gui, GuiDisplayIdBack, "status_bar_error_back"));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(StatusBar, BleStatusesShowAsTheirIndicatorStates) {
    // The three statuses before advertising fall on Unknown, which hides the indicator.
    // Advertising and Connectable share one state, and an error shows as disconnected.
    const struct {
        BleServiceStatus status;
        BleStatusIndicatorState shown;
    } cases[] = {
        {BleServiceStatusReset, BleStatusIndicatorStateUnknown},
        {BleServiceStatusInitialization, BleStatusIndicatorStateUnknown},
        {BleServiceStatusReady, BleStatusIndicatorStateUnknown},
        {BleServiceStatusAdvertising, BleStatusIndicatorStateConnectable},
        {BleServiceStatusConnectable, BleStatusIndicatorStateConnectable},
        {BleServiceStatusConnected, BleStatusIndicatorStateConnected},
        {BleServiceStatusError, BleStatusIndicatorStateDisconnected},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(status_bar_ble_indicator_state(c.status), c.shown) << (int)c.status;
    }
}

TEST(StatusBar, WifiStatesShowAsTheirIndicatorStates) {
    // Leaving and reconnecting have no image of their own and share the one for connecting, so a
    // leave passes through it before it shows as disconnected.
    const struct {
        WifiState state;
        WifiStatusIndicatorState shown;
    } cases[] = {
        {WifiStateUnknown, WifiStatusIndicatorStateUnknown},
        {WifiStateDisconnected, WifiStatusIndicatorStateDisconnected},
        {WifiStateConnected, WifiStatusIndicatorStateConnected},
        {WifiStateConnecting, WifiStatusIndicatorStateConnecting},
        {WifiStateDisconnecting, WifiStatusIndicatorStateConnecting},
        {WifiStateReconnecting, WifiStatusIndicatorStateConnecting},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(status_bar_wifi_indicator_state(c.state), c.shown) << (int)c.state;
    }
}

namespace {

/* The power and audio services as the status bar sees them: readings the test sets and the
 * channels it publishes on. The Gui fixture's "power" record stands for the instance. */
TizoPubSub* g_power_pubsub;
TizoPubSub* g_audio_pubsub;
int g_audio_record;
/* The Bluetooth LE service's state channel, published by the test in its place. */
TizoPubSub* g_ble_pubsub;
int g_ble_record;
// Atomic because the service's thread reads it through audio_get_volume, apart from the test's
// thread. At 0.5 the sound shows as on.
std::atomic<float> g_volume{0.5f};

// Must equal the passphrase run_status_bar gives to the access point, or join cannot succeed.
const char* const kSecret = "correct-horse-battery";

// The application id is set before the thread starts, so the service has it from its first step.
void start_service(const char* name, uint32_t stack, TizoThreadCallback entry, const char* appid) {
    TizoThread* thread = tizo_thread_alloc_service(name, stack, entry, nullptr);
    tizo_thread_set_appid(thread, appid);
    tizo_thread_start(thread);
}

// The co-processor rig is freed by run_status_bar after the run; wifi is the service's record and
// is null until "WifiSrv" has been started.
struct ServiceRig {
    CoprocRig coproc;
    Wifi* wifi = nullptr;
};

/* Storage, Gui, the co-processor with the access point "home" in range, "WifiSrv" (no network
 * saved: it starts Disconnected) and "StatusBarSrv". */
void run_status_bar(const std::function<void(Gui*, ServiceRig&)>& body) {
    // Kept outside the run, so that the co-processor can be freed after the run has ended, whether
    // it finished or crashed.
    ServiceRig rig;
    TizoTestResult r = run_gui_with_storage([&](Gui* gui) {
        g_power_pubsub = tizo_pubsub_alloc();
        g_audio_pubsub = tizo_pubsub_alloc();
        tizo_record_create(RECORD_AUDIO, &g_audio_record);
        g_ble_pubsub = tizo_pubsub_alloc();
        tizo_record_create(RECORD_BLE, &g_ble_record);
        coproc_rig_start(&rig.coproc, {});
        // The search is pinned to position 0: npos means that the reply does not begin with
        // "error".
        EXPECT_EQ(coproc_rig_control(&rig.coproc, "wifi ap home wpa2 correct-horse-battery").rfind("error", 0),
            std::string::npos);
        // These two records carry null: they exist by name, with no instance to call.
        tizo_record_create("network", nullptr);
        tizo_record_create("usb_network", nullptr);
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        // Must come before "WifiSrv" starts, since a network saved by an earlier join would let it
        // begin in another state than Disconnected.
        storage_simply_remove_recursive(storage, "/ext/apps_data/wifi");
        tizo_record_close(RECORD_STORAGE);
        start_service("WifiSrv", 4096, wifi_srv, "wifi");
        rig.wifi = static_cast<Wifi*>(tizo_record_open("wifi"));
        start_service("StatusBarSrv", 2048, status_bar_srv, "status_bar");
        // The result is not needed: the open is there to wait until the service has published its
        // record.
        tizo_record_open(RECORD_STATUS_BAR);
        // Marked after the set-up, so that what the services allocate for good lies before the
        // mark and only the body is measured.
        tizo_test_heap_mark();
        body(gui, rig);
    });
    coproc_rig_free(&rig.coproc);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

/* The Wi-Fi indicator in the service's column: its image ("" while hidden). */
std::string wifi_shown(Gui* gui) {
    gui_lock(gui);
    // The service keeps its view to itself, so the indicator is found by position: the column is
    // the root's first child and, from the top, Bluetooth LE is 0 and Wi-Fi 1. A change of order
    // in the column must be followed here and in ble_shown.
    lv_obj_t* column = lv_obj_get_child(&system_root(gui)->obj, 0);
    lv_obj_t* indicator = lv_obj_get_child(column, 1);
    std::string shown = hidden(indicator) ? "" : image_of(lv_obj_get_child(indicator, 0));
    gui_unlock(gui);
    return shown;
}

// Works like wifi_shown, with the column's first child.
std::string ble_shown(Gui* gui) {
    gui_lock(gui);
    lv_obj_t* column = lv_obj_get_child(&system_root(gui)->obj, 0);
    lv_obj_t* indicator = lv_obj_get_child(column, 0);
    std::string shown = hidden(indicator) ? "" : image_of(lv_obj_get_child(indicator, 0));
    gui_unlock(gui);
    return shown;
}

// The state lives on this stack, so a subscriber has to copy what it needs before the publish
// returns. Fields other than the status are zero.
void publish_ble(BleServiceStatus status) {
    BleState state = {};
    state.status = status;
    tizo_pubsub_publish(g_ble_pubsub, &state);
}

// Takes the Gui lock anew at each poll. It must not be called with the lock held, for then the
// status bar could not draw the change being waited for.
bool wifi_shows(Gui* gui, const std::string& image) {
    return coproc_rig_wait_until([&] { return wifi_shown(gui) == image; }, 5000);
}

// Asks the service itself, not the display, so that a test can tell a late indicator from a late
// connection.
WifiState wifi_state(ServiceRig& rig) {
    WifiInfo info;
    wifi_get_info(rig.wifi, &info);
    return info.state;
}

// The name and security mode match the access point set up in run_status_bar. The address is
// assigned dynamically, so the rest of the IP settings stay zero.
WifiStatus join(ServiceRig& rig) {
    WifiCredentials c = {};
    snprintf(c.ssid, sizeof(c.ssid), "home");
    snprintf(c.passphrase, sizeof(c.passphrase), "%s", kSecret);
    c.security_mode = WifiSecurityModeWpa2;
    WifiIpConfig ip = {};
    ip.mgmt = WifiIpManagementDynamic;
    return wifi_connect(rig.wifi, &c, &ip);
}

} // namespace

extern "C" {

// Everything but the charge is zero, so the battery pictures of the service show 64 without the
// charging mark.
void power_get_info(Power* power, PowerInfo* info) {
    tizo_check(power && info);
    *info = {};
    info->charge = 64;
}

// Keeps the USB indicator out of the service's golden pictures.
bool power_is_usb_connected(Power* power) {
    tizo_check(power);
    return false;
}

TizoPubSub* power_get_pubsub(Power* power) {
    tizo_check(power);
    return g_power_pubsub;
}

float audio_get_volume(Audio* audio) {
    tizo_check(audio);
    return g_volume;
}

// Hands the service the channel on which publish_ble sends.
TizoPubSub* ble_get_pubsub(Ble* ble) {
    tizo_check(ble);
    return g_ble_pubsub;
}

TizoPubSub* audio_get_pubsub(Audio* audio) {
    tizo_check(audio);
    return g_audio_pubsub;
}

} // extern "C"

TEST(StatusBarService, BleIndicatorFollowsThePublishedState) {
    run_status_bar([](Gui* gui, ServiceRig&) {
        // Nothing has been published yet, so the indicator must still be hidden.
        EXPECT_EQ(ble_shown(gui), "");
        // Advertising appears on both sides of Connected, so the way back after a lost connection
        // is covered. Ready then hides the indicator, and Error has to bring it out again.
        const struct {
            BleServiceStatus status;
            const char* image;
        } steps[] = {
            {BleServiceStatusAdvertising, "ble_connecting_8x8.image"},
            {BleServiceStatusConnected, "ble_8x8.image"},
            {BleServiceStatusAdvertising, "ble_connecting_8x8.image"},
            {BleServiceStatusReady, ""},
            {BleServiceStatusError, "ble_disconnected_8x8.image"},
        };
        for(const auto& s : steps) {
            publish_ble(s.status);
            // The service draws on its own thread some time after the publish, hence the polling
            // for up to 2 seconds.
            EXPECT_TRUE(coproc_rig_wait_until([&] { return ble_shown(gui) == s.image; }, 2000)) << (int)s.status << ": " << ble_shown(gui);
        }
    });
}

TEST(StatusBarService, WifiIndicatorFollowsTheWifiService) {
    run_status_bar([](Gui* gui, ServiceRig& rig) {
        EXPECT_TRUE(wifi_shows(gui, "wifi_disconnected_8x8.image")) << wifi_shown(gui);
        settle(100);
        EXPECT_TRUE(
            matches_golden(gui, GuiDisplayIdBack, "status_bar_wifi_disconnected_back"));
        // Asserted, because every later step needs the connection.
        ASSERT_EQ(join(rig), WifiStatusOk);
        EXPECT_TRUE(wifi_shows(gui, "wifi_8x8.image")) << wifi_shown(gui);
        settle(100);
        EXPECT_TRUE(matches_golden(gui, GuiDisplayIdBack, "status_bar_wifi_back"));

        /* The radio's own reconnection after the access point went away. */
        coproc_rig_control(&rig.coproc, "wifi down home");
        // Waits for the service's own state first; if the next check then fails, the fault lies in
        // the display and not in the radio.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return wifi_state(rig) == WifiStateReconnecting; }, 5000));
        EXPECT_TRUE(wifi_shows(gui, "wifi_connecting_8x8.image")) << wifi_shown(gui);
        settle(100);
        EXPECT_TRUE(
            matches_golden(gui, GuiDisplayIdBack, "status_bar_wifi_connecting_back"));
        coproc_rig_control(&rig.coproc, "wifi up home");
        ASSERT_TRUE(coproc_rig_wait_until([&] { return wifi_state(rig) == WifiStateConnected; }, 5000));
        EXPECT_TRUE(wifi_shows(gui, "wifi_8x8.image")) << wifi_shown(gui);

        // A leave that was asked for ends in Disconnected, where the lost access point above led
        // to Reconnecting.
        ASSERT_EQ(wifi_disconnect(rig.wifi), WifiStatusOk);
        EXPECT_TRUE(wifi_shows(gui, "wifi_disconnected_8x8.image")) << wifi_shown(gui);
    });
}

TEST(StatusBarService, AStuckStatusBarNeverHoldsTheWifiServiceUpAndShowsTheLastState) {
    run_status_bar([](Gui* gui, ServiceRig& rig) {
        ASSERT_TRUE(wifi_shows(gui, "wifi_disconnected_8x8.image")) << wifi_shown(gui);
        /* While the displays are held, the status bar cannot take its events: each join and leave
         * is four changes of state, more than its queue holds. */
        gui_lock(gui);
        // Five rounds of four changes make 20 events with nobody taking them. Each call must still
        // return Ok, which shows that the Wi-Fi service does not wait for the status bar.
        for(int i = 0; i < 5; i++) {
            EXPECT_EQ(join(rig), WifiStatusOk) << i;
            EXPECT_EQ(wifi_disconnect(rig.wifi), WifiStatusOk) << i;
        }
        // Ends on Connected, unlike the image shown before the lock was taken, so a display that
        // was never updated cannot pass.
        EXPECT_EQ(join(rig), WifiStatusOk);
        gui_unlock(gui);
        // Proves that the queue really overflowed; with a deeper queue the last check would pass
        // without testing the dropped events.
        EXPECT_NE(tizo_test_log_so_far().find("Event queue full, Wi-Fi state"), std::string::npos);
        EXPECT_TRUE(wifi_shows(gui, "wifi_8x8.image")) << wifi_shown(gui);
    });
}
