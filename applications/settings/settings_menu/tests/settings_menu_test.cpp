// The settings menu over stand-in settings applications: the title card, the rows as each entry
// describes itself, the row chosen and the row selected again on return, and a busy desktop.
// Golden pictures in tests/golden/settings_menu_*.png (GUI_GOLDEN_UPDATE=<picture> or all
// writes them; look at them before checking them in).
#include "settings_testing.h"

#include <applications.h>
#include <settings_menu.h>

using namespace settings_test;

namespace {

bool g_debug_row;
int g_describes;
Gui* g_gui;

int32_t describe_as(void* arg, const char* title, const char* extra, const char* front, const char* back) {
    if(!arg) return 0;
    SettingsAppDescriptor* d = static_cast<SettingsAppDescriptor*>(arg);
    /* The menu describes the rows without holding gui_lock: taking it here must not block. */
    gui_lock(g_gui);
    gui_unlock(g_gui);
    g_describes++;
    settings_app_descriptor_set(d, title, front, back);
    tizo_string_set_str(d->menu_extra, extra);
    return 0;
}

int32_t fake_ble(void* arg) {
    return describe_as(arg, "Bluetooth", "", "/ext/apps_assets/ble_settings/images/ble_front_8x8.image",
        "/ext/apps_assets/ble_settings/images/ble_back_11x11.image");
}
int32_t fake_sound(void* arg) {
    return describe_as(arg, "Sound", "40%", "/ext/apps_assets/system_settings/images/system_settings_front_8x8.image",
        "/ext/apps_assets/system_settings/images/system_settings_back_11x11.image");
}
int32_t fake_about(void* arg) {
    return describe_as(arg, "About", "", "/ext/apps_assets/about/images/info_front_8x8.image",
        "/ext/apps_assets/about/images/info_back_11x11.image");
}
int32_t fake_debug(void* arg) {
    int32_t r = describe_as(arg, "Debug apps", "", "/ext/apps_assets/about/images/info_front_8x8.image",
        "/ext/apps_assets/about/images/info_back_11x11.image");
    if(arg) static_cast<SettingsAppDescriptor*>(arg)->display_in_menu = g_debug_row;
    return r;
}

} // namespace

extern "C" {
const TavrikInternalApplication TAVRIK_SETTINGS_APPS[] = {
    {fake_ble, "Ble settings", "ble_settings", 4096, 0},
    {fake_sound, "Sound settings", "sound_settings", 4096, 0},
    {fake_about, "About", "about", 4096, 0},
    {fake_debug, "Debug app list", "debug_app_list", 4096, 0},
};
const size_t TAVRIK_SETTINGS_APPS_COUNT = COUNT_OF(TAVRIK_SETTINGS_APPS);
}

namespace {

void with_menu(const std::function<void(Gui*)>& body) {
    g_debug_row = false;
    g_describes = 0;
    with_settings_world([&](Gui* gui) {
        g_gui = gui;
        body(gui);
    });
}

TizoThread* start_menu(const char* arg) {
    return start_app("Settings menu", "settings_menu", settings_app, (void*)arg);
}

} // namespace

TEST(SettingsMenu, TheCardOpensOnOkOrStartAndTheChosenRowIsStartedByName) {
    with_menu([](Gui* gui) {
        TizoThread* menu = start_menu(nullptr);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "SETTINGS")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "SETTINGS")) << joined(gui, GuiDisplayIdBack);
        expect_screens(gui, "settings_menu_start");
        EXPECT_EQ(g_describes, 0);
        /* Back on the card does nothing; Start opens the list like Ok. */
        press(InputKeyBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "SETTINGS"));
        press(InputKeyStart);
        EXPECT_EQ(g_describes, 4);
        /* The hidden row is absent; the extra text stands beside its row on both displays. */
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            EXPECT_TRUE(shows(gui, display, "Bluetooth")) << joined(gui, display);
            EXPECT_TRUE(shows(gui, display, "40%")) << joined(gui, display);
            EXPECT_FALSE(shows(gui, display, "Debug apps")) << joined(gui, display);
        }
        expect_screens(gui, "settings_menu_list");
        press(InputKeyUp);
        press(InputKeyOk);
        ASSERT_EQ(desktop_requests().size(), 1u);
        EXPECT_EQ(desktop_requests()[0].name, "Sound settings");
        EXPECT_EQ(desktop_requests()[0].args, "");
        /* Back from the list returns to the card, not out of the menu. */
        press(InputKeyBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "SETTINGS")) << joined(gui, GuiDisplayIdFront);
        EXPECT_FALSE(shows(gui, GuiDisplayIdFront, "Bluetooth"));
        EXPECT_TRUE(stop_app(menu));
        EXPECT_EQ(desktop_requests().size(), 1u);
    });
}

TEST(SettingsMenu, ReturningFromAnApplicationSelectsItsRowOnceAndTheDebugRowFollowsItsDescription) {
    with_menu([](Gui* gui) {
        g_debug_row = true;
        TizoThread* menu = start_menu("about");
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Debug apps")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyOk);
        ASSERT_EQ(desktop_requests().size(), 1u);
        EXPECT_EQ(desktop_requests()[0].name, "About");
        /* Back to the card and in again: the argument is forgotten, the first row is selected. */
        press(InputKeyBack);
        press(InputKeyOk);
        press(InputKeyOk);
        ASSERT_EQ(desktop_requests().size(), 2u);
        EXPECT_EQ(desktop_requests()[1].name, "Ble settings");
        EXPECT_TRUE(stop_app(menu));

        /* An argument that names no row selects the first one. */
        TizoThread* again = start_menu("nonexistent");
        press(InputKeyOk);
        ASSERT_EQ(desktop_requests().size(), 3u);
        EXPECT_EQ(desktop_requests()[2].name, "Ble settings");
        EXPECT_TRUE(stop_app(again));
    });
}

TEST(SettingsMenu, ABusyDesktopIsAskedAgainAndSignalOneIsHandled) {
    with_menu([](Gui* gui) {
        TizoThread* menu = start_menu(nullptr);
        EXPECT_TRUE(tizo_thread_signal(menu, 1, nullptr));
        gui_test::settle(100);
        EXPECT_FALSE(tizo_thread_signal(menu, 7, nullptr));
        press(InputKeyOk);
        desktop_refusals() = 3;
        press(InputKeyOk, 50);
        EXPECT_TRUE(desktop_requests().empty());
        gui_test::settle(500);
        ASSERT_EQ(desktop_requests().size(), 1u);
        EXPECT_EQ(desktop_requests()[0].name, "Ble settings");
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Bluetooth"));
        EXPECT_TRUE(stop_app(menu));
    });
}
