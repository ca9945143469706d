// The firmware settings over stand-in updater and power services: the check with its result, a
// result already in the cell not taken for the answer, failed checks tried again with a growing
// wait until the deadline, the install question with the low-battery screen, automatic updates,
// and the menu row. Golden pictures in tests/golden/.
#include "settings_testing.h"

#include <firmware_settings.h>
#include <power.h>
#include <updater.h>

using namespace settings_test;

namespace {

// What the updater and power functions below answer with, and what they were asked to do. The
// tests change it while the application runs, and with_updater sets it up afresh for each world.
struct FakeUpdater {
    TizoState* check_state;
    TizoPubSub* power_pubsub;
    int checks;
    bool fail_every_check; /* each check ends at once with a failure */
    // The tick of each call to updater_check_for_update, from which the waits between retries are
    // worked out.
    std::vector<uint32_t> check_ticks;
    // The answer to a session request, unless allowance says the battery is low, which comes
    // first.
    UpdaterStatus session;
    int installs;
    std::string installed_url, installed_sha;
    bool usb;
    UpdaterStatus allowance;
    UpdaterSettings settings;
    int settings_saves;
} g;

// Its address is all that is used, as something to put in the updater's record: the functions
// below ignore the Updater they are given.
int g_record;

// Setting the cell also tells its subscribers, so this is how a test ends a check that the
// application is waiting for.
void set_check(UpdaterCheckResult result, UpdaterCheckEvent event) {
    UpdaterCheckState state = {result, event};
    tizo_state_set(g.check_state, &state);
}

// The last argument before the body is what the cell holds when the application starts: a finished
// check with that result, or no check at all for None. The body must stop the application before
// it returns, since the record is destroyed right after.
void with_updater(UpdaterCheckResult last, const std::function<void(Gui*)>& body) {
    with_settings_world([&](Gui* gui) {
        // Clears the counts and answers of the world before, so that a test can expect exact
        // numbers such as one check or one save.
        g = FakeUpdater{};
        g.check_state = tizo_state_alloc(sizeof(UpdaterCheckState));
        g.power_pubsub = tizo_pubsub_alloc();
        g.session = UpdaterStatusOk;
        g.allowance = UpdaterStatusOk;
        set_check(last, last == UpdaterCheckResultNone ? UpdaterCheckEventNone : UpdaterCheckEventStop);
        // Created once the cell, the pubsub and the answers are in place, because an application
        // that opens the record may ask for them at once.
        tizo_record_create(RECORD_UPDATER, &g_record);
        body(gui);
        tizo_record_destroy(RECORD_UPDATER);
    });
}

TizoThread* start() {
    return start_app("Firmware Settings", "firmware_settings", firmware_settings_entry);
}

void power_event(PowerEventType type) {
    PowerEvent event = {static_cast<uint8_t>(type)};
    tizo_pubsub_publish(g.power_pubsub, &event);
    // The event is handled on the application's thread, so the screens are looked at only after it
    // has had time to run.
    gui_test::settle(100);
}

bool both_show(Gui* gui, const std::string& text) {
    return shows(gui, GuiDisplayIdFront, text) && shows(gui, GuiDisplayIdBack, text);
}

std::string crumbs(Gui* gui) {
    for(const std::string& t : texts(gui, GuiDisplayIdBack)) {
        // The location is the first text on the back that starts with "> ". The current place is
        // marked in white with LVGL's recolour signs, so the settings scene reads "> FIRMWARE >
        // #FFFFFF SETTINGS #". Without such a text the result is empty.
        if(t.rfind("> ", 0) == 0) return t;
    }
    return "";
}

} // namespace

extern "C" {
// From here on come the updater and power functions the application is linked with in this test; C
// linkage makes their names match the declarations in the headers.
TizoState* updater_get_check_state(Updater*) {
    return g.check_state;
}
UpdaterStatus updater_check_for_update(Updater*) {
    g.checks++;
    g.check_ticks.push_back(tizo_get_tick());
    // The start overwrites whatever result the cell held. With fail_every_check the failure
    // follows inside the same call, before the caller has its status back; otherwise the check
    // stays open until the test calls set_check.
    set_check(UpdaterCheckResultNone, UpdaterCheckEventStart);
    if(g.fail_every_check) set_check(UpdaterCheckResultFailure, UpdaterCheckEventStop);
    return UpdaterStatusOk;
}
void updater_get_check_info(Updater*, UpdateCheckInfo* info) {
    // A string left null is skipped, so a caller can ask for just the parts it wants.
    if(info->version) tizo_string_set_str(info->version, "2.4.0");
    if(info->url) tizo_string_set_str(info->url, "https://updates.example/2.4.0.tar");
    if(info->sha256) tizo_string_set_str(info->sha256, "ab12");
}
UpdaterStatus updater_session_start(Updater*) {
    // A low battery wins over session, so one change to allowance steers both the session request
    // and the status asked for on a charge event.
    return g.allowance == UpdaterStatusBatteryLow ? UpdaterStatusBatteryLow : g.session;
}
void updater_install_from_url(Updater*, const char* url, const char* sha256) {
    g.installs++;
    g.installed_url = url;
    g.installed_sha = sha256;
}
UpdaterStatus updater_get_allowance_status(Updater*) {
    return g.allowance;
}
const char* updater_get_active_version(void) {
    return "2.3.1";
}
const char* updater_get_status_string(UpdaterStatus) {
    return "busy";
}
void updater_get_settings(Updater*, UpdaterSettings* settings) {
    *settings = g.settings;
}
bool updater_set_settings(Updater*, const UpdaterSettings* settings) {
    g.settings = *settings;
    g.settings_saves++;
    return true;
}
bool power_is_usb_connected(Power*) {
    return g.usb;
}
TizoPubSub* power_get_pubsub(Power*) {
    return g.power_pubsub;
}
}

TEST(FirmwareSettings, AnOldResultIsNotTheAnswerAndUpToDateReturnsToTheMenu) {
    /* The cell still holds the end of an earlier check that found nothing new. */
    with_updater(UpdaterCheckResultNotAvailable, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_TRUE(both_show(gui, "Check for update")) << joined(gui, GuiDisplayIdFront);
        expect_screens(gui, "firmware_settings_main");
        press(InputKeyOk);
        EXPECT_EQ(g.checks, 1);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Checking...")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Checking for update..."));
        // A second is ample for a wrong answer to show: had the earlier result been taken, the
        // front would say "Up to date" by now.
        gui_test::settle(1000);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Checking...")) << joined(gui, GuiDisplayIdFront);
        set_check(UpdaterCheckResultNotAvailable, UpdaterCheckEventStop);
        gui_test::settle(100);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Up to date")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Firmware is up to date"));
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Current version 2.3.1"));
        expect_screens(gui, "firmware_settings_up_to_date");
        // Time enough for the result to go away by itself, without a key.
        gui_test::settle(3000);
        EXPECT_TRUE(both_show(gui, "Check for update")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyBack);
        // Back in the menu asks the desktop for the settings menu exactly once and names this
        // application as the argument.
        ASSERT_EQ(desktop_requests().size(), 1u);
        EXPECT_EQ(desktop_requests()[0].name, "settings_menu");
        EXPECT_EQ(desktop_requests()[0].args, "firmware_settings");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(FirmwareSettings, FailedChecksAreTriedAgainEverLessOftenUntilTheDeadline) {
    with_updater(UpdaterCheckResultNone, [](Gui* gui) {
        g.fail_every_check = true;
        TizoThread* app = start();
        // No settling after the key, so that entered is read close to the start of the deadline.
        press(InputKeyOk, 0);
        uint32_t entered = tizo_get_tick();
        // Looks every 50 ms and gives up at 12 s, so a result that never comes fails the test
        // instead of hanging it.
        while(!shows(gui, GuiDisplayIdFront, "Unable to check") && tizo_get_tick() - entered < 12000) {
            gui_test::settle(50);
        }
        uint32_t shown_after = tizo_get_tick() - entered;
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Unable to check\nfor update")) << joined(gui, GuiDisplayIdBack);
        // The deadline is about 10 s. The lower bound allows 100 ms because entered is read after
        // the key; the upper one leaves room for the polling and the drawing.
        EXPECT_GE(shown_after, 9900u);
        EXPECT_LE(shown_after, 10500u);
        /* Tried again, but with waits that grow to 2 s, not at once. */
        ASSERT_GE(g.checks, 4);
        EXPECT_LE(g.checks, 10);
        // Compares each wait with the one before it, which is why it starts at 1. With ticks 0,
        // 500 and 1500, i = 1 gives a wait of 1000 against 500. The last bound is the longest wait
        // of 2 s and 100 ms of slack.
        for(size_t i = 1; i + 1 < g.check_ticks.size(); i++) {
            uint32_t wait = g.check_ticks[i + 1] - g.check_ticks[i];
            EXPECT_GE(wait, g.check_ticks[i] - g.check_ticks[i - 1]) << i;
            EXPECT_LE(wait, 2100u) << i;
        }
        expect_screens(gui, "firmware_settings_unable");
        gui_test::settle(3100);
        EXPECT_TRUE(both_show(gui, "Check for update")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(FirmwareSettings, AFoundUpdateOpensTheQuestionAndALowBatteryWaitsForCharge) {
    with_updater(UpdaterCheckResultAvailable, [](Gui* gui) {
        TizoThread* app = start();
        // The cell already holds a found update, so the start opens the question without the menu
        // and without a check.
        EXPECT_TRUE(both_show(gui, "Update available")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "2.4.0")) << joined(gui, GuiDisplayIdBack);
        expect_screens(gui, "firmware_settings_available");
        // Set after the question is up: the battery is looked at when Install is pressed, not
        // before.
        g.allowance = UpdaterStatusBatteryLow;
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Charge device up\nto 40% to update")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Charge your MIVO Bar")) << joined(gui, GuiDisplayIdBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "40% needed to\nstart update"));
        expect_screens(gui, "firmware_settings_low_battery");
        // Changed before the event is published, because the scene takes the event as a hint and
        // asks for the USB state itself.
        g.usb = true;
        power_event(PowerEventUsbConnectionStateUpdate);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Charging to 40%\nto start update...")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Battery is charging..."));
        /* A charge step still below the bar changes nothing; the next one brings the question back. */
        power_event(PowerEventChargeAmountUpdate);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Battery is charging...")) << joined(gui, GuiDisplayIdBack);
        /* Charge enough, and a second charge step queued behind it: the question comes back and
         * the stale step is not taken for Install (nor a USB change for Cancel). */
        g.allowance = UpdaterStatusOk;
        PowerEvent charge = {static_cast<uint8_t>(PowerEventChargeAmountUpdate)};
        PowerEvent usb = {static_cast<uint8_t>(PowerEventUsbConnectionStateUpdate)};
        // Published in one go with no settling between, so the last two can still be queued when
        // the first has already closed the low-battery scene.
        for(PowerEvent* event : {&charge, &charge, &usb}) tizo_pubsub_publish(g.power_pubsub, event);
        gui_test::settle(100);
        EXPECT_EQ(g.installs, 0);
        EXPECT_TRUE(both_show(gui, "Update available")) << joined(gui, GuiDisplayIdFront);
        /* The updater busy: the question stays. Then Install goes. */
        g.session = UpdaterStatusMivo;
        press(InputKeyOk);
        EXPECT_EQ(g.installs, 0);
        EXPECT_TRUE(both_show(gui, "Update available")) << joined(gui, GuiDisplayIdFront);
        g.session = UpdaterStatusOk;
        press(InputKeyOk);
        EXPECT_EQ(g.installs, 1);
        EXPECT_EQ(g.installed_url, "https://updates.example/2.4.0.tar");
        EXPECT_EQ(g.installed_sha, "ab12");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(FirmwareSettings, CancelShowsTheMenuAndBackFromTheQuestionLeaves) {
    // Both rounds begin with the question as the bottom scene. Cancel puts the menu in its place
    // and asks the desktop for nothing until Back is pressed there; Back in the question leaves
    // directly.
    for(bool cancel : {true, false}) {
        with_updater(UpdaterCheckResultAvailable, [&](Gui* gui) {
            TizoThread* app = start();
            if(cancel) {
                // Moves the choice from Install to Cancel.
                press(InputKeyUp);
                press(InputKeyOk);
                EXPECT_TRUE(both_show(gui, "Check for update")) << joined(gui, GuiDisplayIdFront);
                EXPECT_TRUE(desktop_requests().empty());
                press(InputKeyBack);
            } else {
                press(InputKeyBack);
            }
            ASSERT_EQ(desktop_requests().size(), 1u);
            EXPECT_EQ(desktop_requests()[0].name, "settings_menu");
            EXPECT_EQ(desktop_requests()[0].args, "firmware_settings");
            EXPECT_TRUE(stop_app(app));
        });
    }
}

TEST(FirmwareSettings, AutoUpdateIsStoredAtOnceAndItsLocationGoesOnBack) {
    with_updater(UpdaterCheckResultNone, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_EQ(crumbs(gui), "> #FFFFFF FIRMWARE #");
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_EQ(crumbs(gui), "> FIRMWARE > #FFFFFF SETTINGS #");
        EXPECT_TRUE(both_show(gui, "Auto-update")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyOk);
        press(InputKeyUp);
        press(InputKeyOk);
        // The three keys change the switch once, so there must be exactly one save, made while the
        // scene is still open.
        EXPECT_EQ(g.settings_saves, 1);
        EXPECT_TRUE(g.settings.autoupdate_enabled);
        press(InputKeyBack);
        EXPECT_EQ(crumbs(gui), "> #FFFFFF FIRMWARE #");
        EXPECT_TRUE(both_show(gui, "Check for update"));
        // Back went one scene down, to the menu, and did not leave the application.
        EXPECT_TRUE(desktop_requests().empty());
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(FirmwareSettings, TheRowSaysNewOnlyAfterACheckFoundAnUpdate) {
    for(UpdaterCheckResult last : {UpdaterCheckResultAvailable, UpdaterCheckResultNotAvailable, UpdaterCheckResultNone}) {
        with_updater(last, [&](Gui*) {
            // Calls the entry with a descriptor, so it describes the row and returns; no
            // application is started here.
            Described d = describe(firmware_settings_entry);
            EXPECT_EQ(d.front_title, "Firmware");
            // Both a check that found nothing and no check at all leave the extra text empty.
            EXPECT_EQ(d.menu_extra, last == UpdaterCheckResultAvailable ? "New" : "");
            EXPECT_EQ(d.front_icon, "/ext/apps_assets/firmware/images/microchip_front_8x8.image");
            EXPECT_EQ(d.back_icon, "/ext/apps_assets/firmware/images/microchip_back_11x11.image");
        });
    }
}
