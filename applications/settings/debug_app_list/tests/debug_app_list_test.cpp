// The debug application list over a stand-in debug table: the rows in table order on both
// displays, the chosen row's application asked for by name (also when the desktop is busy at
// first), Back to the settings menu, and the row shown only with the debug flag. Golden pictures
// in tests/golden/.
#include "settings_testing.h"

#include <applications.h>
#include <debug_app_list.h>
#include <tizo_hal_nvm.h>

using namespace settings_test;

namespace {

int32_t never_run(void*) {
    ADD_FAILURE() << "the list runs no application itself";
    return 0;
}

} // namespace

extern "C" {
const TavrikInternalApplication TAVRIK_DEBUG_APPS[] = {
    {never_run, "Power", "power_test", 2048, 0},
    {never_run, "HTTPS Test", "https_test", 8192, 0},
    {never_run, "Input Test", "input_test", 2048, 0},
    {never_run, "LightSensorTest", "light_sensor_test", 2048, 0},
    {never_run, "Dummy", "dummy", 2048, 0},
};
const size_t TAVRIK_DEBUG_APPS_COUNT = COUNT_OF(TAVRIK_DEBUG_APPS);
}

namespace {

TizoThread* start() {
    return start_app("Debug app list", "debug_app_list", debug_app_list_entry);
}

std::vector<std::string> rows(Gui* gui, GuiDisplayId display) {
    std::vector<std::string> found;
    for(const std::string& t : texts(gui, display)) {
        for(const TavrikInternalApplication& app : TAVRIK_DEBUG_APPS) {
            if(t == app.name) found.push_back(t);
        }
    }
    return found;
}

} // namespace

TEST(DebugAppList, ListsTheTableInOrderAndStartsTheChosenRowByName) {
    with_settings_world([](Gui* gui) {
        TizoThread* app = start();
        const std::vector<std::string> expected = {"Power", "HTTPS Test", "Input Test", "LightSensorTest", "Dummy"};
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            EXPECT_EQ(rows(gui, display), expected) << joined(gui, display);
        }
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "> #FFFFFF DEBUG APPS #")) << joined(gui, GuiDisplayIdBack);
        expect_screens(gui, "debug_app_list_main");
        /* Third row, with the desktop refusing the first two asks: the request still goes. */
        desktop_refusals() = 2;
        press(InputKeyUp);
        press(InputKeyUp);
        press(InputKeyOk, 400);
        ASSERT_EQ(desktop_requests().size(), 1u);
        EXPECT_EQ(desktop_requests()[0].name, "Input Test");
        EXPECT_EQ(desktop_requests()[0].args, "");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(DebugAppList, BackReturnsToTheMenuOnItsOwnRow) {
    with_settings_world([](Gui*) {
        TizoThread* app = start();
        press(InputKeyUp);
        press(InputKeyBack);
        ASSERT_EQ(desktop_requests().size(), 1u);
        EXPECT_EQ(desktop_requests()[0].name, "settings_menu");
        EXPECT_EQ(desktop_requests()[0].args, "debug_app_list");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(DebugAppList, TheMenuRowShowsOnlyWhileTheDebugFlagIsSet) {
    with_settings_world([](Gui*) {
        for(bool debug : {false, true}) {
            if(debug) {
                tizo_hal_nvm_set_flag(TizoHalNvmFlagDebug);
            } else {
                tizo_hal_nvm_reset_flag(TizoHalNvmFlagDebug);
            }
            Described d = describe(debug_app_list_entry);
            EXPECT_EQ(d.display_in_menu, debug);
            EXPECT_EQ(d.front_title, "Debug apps");
            EXPECT_EQ(d.back_title, "Debug apps");
            EXPECT_EQ(d.menu_extra, "");
            EXPECT_EQ(d.front_icon, "/ext/apps_assets/debug_app_list/images/debug_front_8x8.image");
            EXPECT_EQ(d.back_icon, "/ext/apps_assets/debug_app_list/images/debug_back_11x11.image");
        }
        tizo_hal_nvm_reset_flag(TizoHalNvmFlagDebug);
    });
}
