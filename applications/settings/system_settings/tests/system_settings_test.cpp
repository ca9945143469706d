// The system settings over a stand-in power service: shutting down with and without USB power
// (the breadcrumbs in step, also when USB comes back before Yes), restarting after the message,
// the power figures refreshed, and the developer mode flag. Golden pictures in tests/golden/.
#include "settings_testing.h"

#include <power.h>
#include <system_settings.h>
#include <tizo_hal_nvm.h>
#include <updater.h>

#include "../system_settings_i.h"

using namespace settings_test;

namespace {

// Test state behind the power functions below. A test writes usb and info, the fakes read them
// back whenever the app asks, and the counters record what the app tried. Nothing here ends the
// app or the device, so a test can go on after a shutdown or a restart.
struct FakePower {
    TizoPubSub* pubsub;
    bool usb;
    int offs, refused_offs, reboots;
    PowerInfo info;
} g_power;

/* The updater's answers to the factory reset: the session statuses in turn (the last one
 * repeats), whether the reset says it asked for the restart, and what it was asked. */
struct FakeUpdater {
    std::vector<UpdaterStatus> sessions;
    bool restart_asked;
    // One tick for each session start. Its size is also the count of starts, which picks the next
    // answer from sessions.
    std::vector<uint32_t> session_ticks;
    int resets, stops;
    bool shipping;
} g_updater;
// Only the address matters, as something to publish under RECORD_UPDATER. The updater fakes ignore
// the pointer they are given and work on g_updater.
int g_updater_record;

void set_usb(bool usb) {
    // Set before publishing: the event carries no USB state, so a subscriber that reacts by
    // calling power_is_usb_connected must already find the new value.
    g_power.usb = usb;
    PowerEvent event = {PowerEventUsbConnectionStateUpdate};
    tizo_pubsub_publish(g_power.pubsub, &event);
    gui_test::settle(100);
}

// Runs body in a fresh settings world with both fakes cleared, so counters start at zero even when
// one test calls this several times. The updater record exists only while body runs, so body has
// to stop the app before it returns.
void with_power(const std::function<void(Gui*)>& body) {
    with_settings_world([&](Gui* gui) {
        g_power = FakePower{};
        // Comes after the assignment above, which would otherwise wipe the pointer.
        g_power.pubsub = tizo_pubsub_alloc();
        g_power.info.charge = 57;
        // Voltages are in millivolts and currents in milliamps: 3912 is shown as 3.91V and -250 as
        // -0.25A, where the minus goes with discharging.
        g_power.info.voltage_battery = 3912.0f;
        g_power.info.current_battery = -250;
        g_power.info.temperature_battery = 25.0f;
        g_power.info.voltage_usb = 5010.0f;
        g_power.info.current_usb = 1234;
        // The flag lives outside the fakes, so it is cleared by itself. Without this, a run that
        // left it set would change where the developer mode test starts.
        tizo_hal_nvm_reset_flag(TizoHalNvmFlagDebug);
        g_updater = FakeUpdater{};
        tizo_record_create(RECORD_UPDATER, &g_updater_record);
        body(gui);
        tizo_record_destroy(RECORD_UPDATER);
    });
}

TizoThread* start() {
    return start_app("System Settings", "system_settings", system_settings_entry);
}

/* The breadcrumbs on the navigation bar. */
std::string crumbs(Gui* gui) {
    for(const std::string& t : texts(gui, GuiDisplayIdBack)) {
        // With position 0, rfind can match only at the very start, so this is a prefix test and a
        // "> " further inside a text does not count.
        if(t.rfind("> ", 0) == 0) return t;
    }
    // No breadcrumbs gives an empty string, which fails the caller's comparison with a readable
    // difference.
    return "";
}

} // namespace

extern "C" {
// Decides by the USB state at the moment of the call, not by the last event. Refusals are counted
// apart, so a test can tell a refused attempt from one that was never made.
bool power_off(Power*) {
    if(g_power.usb) {
        g_power.refused_offs++;
        return false;
    }
    g_power.offs++;
    return true;
}
void power_reboot(Power*, PowerRebootMode mode) {
    EXPECT_EQ(mode, PowerRebootNormal);
    g_power.reboots++;
}
void power_get_info(Power*, PowerInfo* info) {
    *info = g_power.info;
}
bool power_is_usb_connected(Power*) {
    return g_power.usb;
}
TizoPubSub* power_get_pubsub(Power*) {
    return g_power.pubsub;
}
// The fixed offset shows that the app passes the reading through this conversion: 25.0 has to
// appear as 23.5C.
float power_get_temperature_battery_celsius(float reading) {
    return reading - 1.5f;
}
UpdaterStatus updater_session_start(Updater*) {
    // Taken before the push, so the first call reads index 0. With three statuses, calls one to
    // three read 0, 1 and 2, and a fourth stays at 2. The list must hold at least one status by
    // then.
    size_t asked = g_updater.session_ticks.size();
    g_updater.session_ticks.push_back(tizo_get_tick());
    return g_updater.sessions[std::min(asked, g_updater.sessions.size() - 1)];
}
void updater_session_stop(Updater*) {
    g_updater.stops++;
}
bool factory_reset_perform(Updater*, bool shipping_mode) {
    /* Either way the device is not restarted. */
    g_updater.resets++;
    g_updater.shipping = shipping_mode;
    return g_updater.restart_asked;
}
const char* updater_get_status_string(UpdaterStatus) {
    return "busy";
}
}

TEST(SystemSettings, ShuttingDownWithUsbWaitsForTheUnplugAndTheBreadcrumbsStayInStep) {
    with_power([](Gui* gui) {
        // Set directly, with no event, because the app is not running yet and reads the state by
        // itself.
        g_power.usb = true;
        TizoThread* app = start();
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Power")) << joined(gui, GuiDisplayIdFront);
        expect_screens(gui, "system_settings_main");
        press(InputKeyOk);
        EXPECT_EQ(crumbs(gui), "> SYSTEM > #FFFFFF POWER #");
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Unplug USB cable\nto continue")) << joined(gui, GuiDisplayIdFront);
        EXPECT_EQ(crumbs(gui), "> SYSTEM > POWER > #FFFFFF SHUT DOWN #");
        expect_screens(gui, "system_settings_unplug");
        // The event alone moves the app from the unplug screen to the question; no key is pressed.
        set_usb(false);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Shut down device?")) << joined(gui, GuiDisplayIdBack);
        /* One question mark on the front too. */
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Shut down\ndevice?")) << joined(gui, GuiDisplayIdFront);
        expect_screens(gui, "system_settings_shut_down");
        /* USB back before Yes: refused, back on the unplug screen, SHUT DOWN still shown. */
        set_usb(true);
        press(InputKeyOk);
        EXPECT_EQ(g_power.refused_offs, 1);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Unplug USB cable\nto continue")) << joined(gui, GuiDisplayIdFront);
        EXPECT_EQ(crumbs(gui), "> SYSTEM > POWER > #FFFFFF SHUT DOWN #");
        press(InputKeyBack);
        EXPECT_EQ(crumbs(gui), "> SYSTEM > #FFFFFF POWER #");
        press(InputKeyBack);
        EXPECT_EQ(crumbs(gui), "> #FFFFFF SYSTEM #");
        /* Unplugged, then Cancel: straight to the power menu past the unplug screen. */
        press(InputKeyOk);
        press(InputKeyOk);
        set_usb(false);
        // The question opens on Yes, so Up is needed to reach Cancel.
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Restart device")) << joined(gui, GuiDisplayIdFront);
        EXPECT_EQ(crumbs(gui), "> SYSTEM > #FFFFFF POWER #");
        /* Yes without USB shuts down. */
        press(InputKeyOk);
        // Shut down is still selected in the power menu, so the first Ok opens the question,
        // directly this time as USB is out, and the second answers Yes.
        press(InputKeyOk);
        EXPECT_EQ(g_power.offs, 1);
        EXPECT_TRUE(desktop_requests().empty());
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(SystemSettings, RestartShowsTheMessageForTwoAndAHalfSecondsFirst) {
    with_power([](Gui* gui) {
        TizoThread* app = start();
        press(InputKeyOk);
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Restart device?")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Restarting device...")) << joined(gui, GuiDisplayIdFront);
        gui_test::settle(2200);
        EXPECT_EQ(g_power.reboots, 0);
        // The 2200 before stops short of the two and a half seconds, and this press with its 300
        // goes past them. It also shows that Back does not call off the restart.
        press(InputKeyBack, 300);
        EXPECT_EQ(g_power.reboots, 1);
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(SystemSettings, ThePowerFiguresRefreshTwiceASecond) {
    with_power([](Gui* gui) {
        TizoThread* app = start();
        press(InputKeyOk);
        press(InputKeyUp);
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_EQ(crumbs(gui), "> SYSTEM > POWER > #FFFFFF INFO #");
        std::string text = joined(gui, GuiDisplayIdBack);
        EXPECT_NE(text.find("#888888 Battery level:# 57%\n"), std::string::npos) << text;
        EXPECT_NE(text.find("#888888 State:# Discharging\n"), std::string::npos);
        EXPECT_NE(text.find("#888888 Battery volt:# 3.91V\n"), std::string::npos);
        EXPECT_NE(text.find("#888888 Battery curr:# -0.25A\n"), std::string::npos) << text;
        EXPECT_NE(text.find("#888888 Battery temp:# 23.5C\n"), std::string::npos);
        EXPECT_NE(text.find("#888888 USB volt:# 5.01V\n"), std::string::npos);
        EXPECT_NE(text.find("#888888 USB current:# 1.23A\n"), std::string::npos) << text;
        // Changed without publishing an event, so only the app's own periodic refresh can bring
        // the new figures to the screen. The 600 covers one half-second period with some margin.
        g_power.info.is_charging = true;
        g_power.info.current_battery = 1500;
        gui_test::settle(600);
        text = joined(gui, GuiDisplayIdFront);
        EXPECT_NE(text.find("#888888 State:# Charging\n"), std::string::npos) << text;
        EXPECT_NE(text.find("#888888 Battery curr:# 1.50A\n"), std::string::npos) << text;
        /* Back and in again: the power menu selects Shut down once it was left by Back. */
        press(InputKeyBack);
        press(InputKeyBack);
        press(InputKeyOk);
        EXPECT_EQ(crumbs(gui), "> SYSTEM > #FFFFFF POWER #");
        // Info was the last entry used, so getting the shutdown question here proves the selection
        // went back to the top.
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Shut down device?")) << joined(gui, GuiDisplayIdBack);
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(SystemSettings, DevModeSetsTheDebugFlagAndDebugStaysSelected) {
    with_power([](Gui* gui) {
        TizoThread* app = start();
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_EQ(crumbs(gui), "> SYSTEM > #FFFFFF DEBUG #");
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Dev mode")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyOk);
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug));
        press(InputKeyBack);
        EXPECT_EQ(crumbs(gui), "> #FFFFFF SYSTEM #");
        /* Debug is still selected: Ok opens it again, showing On. */
        press(InputKeyOk);
        EXPECT_EQ(crumbs(gui), "> SYSTEM > #FFFFFF DEBUG #");
        press(InputKeyOk);
        press(InputKeyDown);
        press(InputKeyOk);
        EXPECT_FALSE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug));
        press(InputKeyBack);
        press(InputKeyBack);
        // ASSERT rather than EXPECT, since the next lines read element 0 and must not run on an
        // empty list.
        ASSERT_EQ(desktop_requests().size(), 1u);
        EXPECT_EQ(desktop_requests()[0].name, "settings_menu");
        EXPECT_EQ(desktop_requests()[0].args, "system_settings");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(SystemSettings, TheFactoryResetAsksFirstAndStopsWhereItCannotGoOn) {
    struct Case {
        const char* what;
        std::vector<UpdaterStatus> sessions;
        bool restart_asked;
        size_t asked; /* session starts in all */
        int resets;
        // Null where the reset is never reached, which skips that check.
        const char* just_after; /* shown just after the reset returned */
        const char* why; /* where it stops */
    } cases[] = {
        {"busy twice, then a reset that fails", {UpdaterStatusMivo, UpdaterStatusMivo, UpdaterStatusOk}, false, 3, 1,
            "Reset failed\ntry again later", "Reset failed\ntry again later"},
        /* The restart it asked for never comes. */
        {"busy twice, then a reset that restarts", {UpdaterStatusMivo, UpdaterStatusMivo, UpdaterStatusOk}, true, 3,
            1, "Restarting device...", "Reset failed\ntry again later"},
        {"battery low", {UpdaterStatusBatteryLow}, false, 1, 0, nullptr, "Charge to 40%\nto reset"},
        {"busy for ever", {UpdaterStatusMivo}, false, SYSTEM_SETTINGS_RESET_TRIES, 0, nullptr,
            "Updater busy\ntry again later"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        with_power([&](Gui* gui) {
            g_updater.sessions = c.sessions;
            g_updater.restart_asked = c.restart_asked;
            TizoThread* app = start();
            press(InputKeyUp);
            press(InputKeyUp);
            press(InputKeyOk);
            EXPECT_EQ(crumbs(gui), "> SYSTEM > #FFFFFF FACTORY RESET #");
            EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Reset\ndevice?")) << joined(gui, GuiDisplayIdFront);
            EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Reset the device? All user\ndata will be erased"));
            expect_screens(gui, "system_settings_reset_question");
            /* Cancel, then in again and Reset. */
            press(InputKeyUp);
            // Up has moved from Reset to Cancel, so this Ok only closes the question.
            press(InputKeyOk);
            EXPECT_EQ(crumbs(gui), "> #FFFFFF SYSTEM #");
            press(InputKeyOk);
            // The question opens on Reset again, not on the Cancel chosen last time, so this Ok
            // confirms.
            press(InputKeyOk);
            EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Restarting device...")) << joined(gui, GuiDisplayIdFront);
            gui_test::settle(2000);
            // The message is on screen for a while before the updater is asked for the first time.
            EXPECT_TRUE(g_updater.session_ticks.empty());
            /* Back does not leave while it goes on. */
            press(InputKeyBack);
            // Waits in steps of 250 so that the check below comes soon after the reset. In the
            // cases without a reset it runs to the limit.
            for(uint32_t waited = 0; g_updater.resets == 0 && waited < 5000 * SYSTEM_SETTINGS_RESET_TRIES; waited += 250) {
                gui_test::settle(250);
            }
            if(c.just_after) {
                // Short enough to catch the restart message before the app gives up waiting and
                // replaces it with the failure text.
                gui_test::settle(500);
                EXPECT_TRUE(shows(gui, GuiDisplayIdFront, c.just_after)) << joined(gui, GuiDisplayIdFront);
            }
            // Covers all the retries and the wait for a restart, so the counts below are final and
            // a try too many would show.
            gui_test::settle(5000 * SYSTEM_SETTINGS_RESET_TRIES + SYSTEM_SETTINGS_RESET_RESTART_MS);
            EXPECT_EQ(g_updater.session_ticks.size(), c.asked);
            for(size_t i = 1; i < g_updater.session_ticks.size(); i++) {
                // Starts from the second session, as the first has no earlier one to measure from.
                // Only the shortest gap is checked, since settling may add to it.
                EXPECT_GE(g_updater.session_ticks[i] - g_updater.session_ticks[i - 1], SYSTEM_SETTINGS_RESET_RETRY_MS) << i;
            }
            EXPECT_EQ(g_updater.resets, c.resets);
            // A session is stopped once after the reset it was opened for, even when a restart was
            // asked for. A start that was refused has no session to stop: battery low gives one
            // start and no stops.
            EXPECT_EQ(g_updater.stops, c.resets);
            EXPECT_FALSE(g_updater.shipping);
            EXPECT_TRUE(shows(gui, GuiDisplayIdFront, c.why)) << joined(gui, GuiDisplayIdFront);
            EXPECT_TRUE(shows(gui, GuiDisplayIdBack, c.why)) << joined(gui, GuiDisplayIdBack);
            if(c.sessions[0] == UpdaterStatusBatteryLow) expect_screens(gui, "system_settings_reset_battery_low");
            press(InputKeyBack);
            EXPECT_EQ(crumbs(gui), "> #FFFFFF SYSTEM #");
            EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Factory reset")) << joined(gui, GuiDisplayIdFront);
            // Also shows that the Back pressed during the reset did not leave the app.
            EXPECT_TRUE(desktop_requests().empty());
            EXPECT_TRUE(stop_app(app));
        });
    }
}
