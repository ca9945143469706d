// The apps menu on recording displays with storage: the start card, the list, the remembered
// application started with "-s" at once, and Back from an application forgetting it. Golden
// pictures in tests/golden/apps_menu_*.png (GUI_GOLDEN_UPDATE=<picture> or all writes them; look
// at them before checking them in).
#include "gui_test_support.h"

#include <apps_menu.h>
#include <desktop.h>
#include <host_board.h>
#include <saver.h>
#include <storage.h>

#include <string>
#include <vector>

using namespace gui_test;

namespace {

struct DesktopRequest {
    std::string name;
    std::string args;
};
std::vector<DesktopRequest> g_requests;
int g_desktop_record;
int g_refusals; /* how many requests the desktop refuses before it takes one */

TizoThread* start_menu(const char* args) {
    TizoThread* thread = tizo_thread_alloc_ex("AppsMenu", 2048, apps_menu_app, (void*)args);
    tizo_thread_set_appid(thread, "apps_menu");
    tizo_thread_start(thread);
    settle(300);
    return thread;
}

void end_menu(TizoThread* thread, bool signal) {
    if(signal) tizo_thread_signal(thread, 0, nullptr);
    tizo_thread_join(thread);
    tizo_thread_free(thread);
}

void press(InputKey key) {
    publish(key, InputTypeShort);
    settle(300);
}

std::string remembered() {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    char saved[256];
    storage_simply_read_entire_file(storage, "/ext/apps_data/apps_menu/settings.json", saved, sizeof(saved));
    tizo_record_close(RECORD_STORAGE);
    std::string json = saved;
    size_t key = json.find("\"active_application\":");
    if(key == std::string::npos) return "(no key)";
    size_t open = json.find('"', key + 21);
    return json.substr(open + 1, json.find('"', open + 1) - open - 1);
}

void with_menu_world(const std::function<void(Gui*)>& body) {
    g_requests.clear();
    g_refusals = 0;
    TizoTestResult r = run_gui_with_storage([&](Gui* gui) {
        tizo_record_create(RECORD_DESKTOP, &g_desktop_record);
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        storage_simply_remove_recursive(storage, "/ext/apps_data/apps_menu");
        tizo_record_close(RECORD_STORAGE);
        body(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

} // namespace

extern "C" bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    tizo_check(desktop && name);
    if(g_refusals > 0) {
        g_refusals--;
        return false;
    }
    g_requests.push_back({name, args ? args : ""});
    return true;
}

TEST(AppsMenu, ChoosingTheClockRemembersItAndTheNextOpeningStartsItAtOnce) {
    with_menu_world([](Gui* gui) {
        TizoThread* menu = start_menu(nullptr);
        expect_screens(gui, "apps_menu_start");
        press(InputKeyBack); /* the start card keeps Back */
        press(InputKeyOk);
        expect_screens(gui, "apps_menu_list");
        press(InputKeyOk);
        ASSERT_EQ(g_requests.size(), 1u);
        EXPECT_EQ(g_requests[0].name, "clock");
        EXPECT_EQ(g_requests[0].args, "");
        EXPECT_EQ(remembered(), "clock");
        /* The desktop would stop the menu now. */
        end_menu(menu, true);

        /* Back to the Apps position: the clock comes at once, full screen, and the menu ends by
         * itself without showing anything. */
        TizoThread* again = start_menu(nullptr);
        EXPECT_EQ(tizo_thread_get_state(again), TizoThreadStateStopped);
        ASSERT_EQ(g_requests.size(), 2u);
        EXPECT_EQ(g_requests[1].name, "clock");
        EXPECT_EQ(g_requests[1].args, "-s");
        end_menu(again, false);
    });
}

/* The choice of the clock on a failing card: the saver says so, the next opening still starts
 * the clock at once (the choice is in force), and that opening saves it once the card works. */
TEST(AppsMenu, AChoiceTheCardRefusesIsInForceAndSavedAtTheNextOpening) {
    with_menu_world([](Gui*) {
        TizoThread* menu = start_menu(nullptr);
        press(InputKeyOk);
        host_board_fault_set("emmc_transfer_error", true);
        press(InputKeyOk);
        settle(SAVER_WAIT_MS);
        ASSERT_EQ(g_requests.size(), 1u);
        end_menu(menu, true);
        EXPECT_NE(tizo_test_log_so_far().find("Failed to save the apps menu settings, trying again until storage takes it"),
            std::string::npos);
        host_board_fault_set("emmc_transfer_error", false);
        EXPECT_EQ(remembered(), "") << "the card still holds what the first opening wrote";

        TizoThread* again = start_menu(nullptr);
        ASSERT_EQ(g_requests.size(), 2u);
        EXPECT_EQ(g_requests[1].name, "clock");
        EXPECT_EQ(g_requests[1].args, "-s");
        end_menu(again, false);
        EXPECT_EQ(remembered(), "clock");
    });
    host_board_fault_set("emmc_transfer_error", false);
}

TEST(AppsMenu, OpenedFromAnApplicationForgetsItAndShowsTheList) {
    with_menu_world([](Gui* gui) {
        TizoThread* menu = start_menu(nullptr);
        press(InputKeyOk);
        press(InputKeyOk);
        end_menu(menu, true);
        ASSERT_EQ(remembered(), "clock");

        TizoThread* from_clock = start_menu("clock");
        EXPECT_EQ(remembered(), "");
        expect_screens(gui, "apps_menu_list");
        /* Back leaves the list for the start card, whose navigation bar is hidden. */
        press(InputKeyBack);
        expect_screens(gui, "apps_menu_start_again");
        end_menu(from_clock, true);
        EXPECT_EQ(g_requests.size(), 1u);
    });
}

TEST(AppsMenu, ABusyDesktopIsAskedAgainAndThenTheMenuShows) {
    with_menu_world([](Gui* gui) {
        TizoThread* menu = start_menu(nullptr);
        press(InputKeyOk);
        press(InputKeyOk);
        end_menu(menu, true);
        /* Refused a few times: asked again until it takes the request. */
        g_refusals = 3;
        TizoThread* again = start_menu(nullptr);
        settle(1000);
        EXPECT_EQ(tizo_thread_get_state(again), TizoThreadStateStopped);
        ASSERT_EQ(g_requests.size(), 2u);
        end_menu(again, false);
        /* Refused for good: the menu shows its start card rather than nothing. */
        g_refusals = 1000;
        TizoThread* shown = start_menu(nullptr);
        settle(2000);
        EXPECT_NE(tizo_thread_get_state(shown), TizoThreadStateStopped);
        expect_screens(gui, "apps_menu_start_refused");
        g_refusals = 0;
        end_menu(shown, true);
    });
}
