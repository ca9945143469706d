// The power-on screen ("Starting..." while the switch is unknown, the first-boot screen until
// Start, its marker file) and the message screen, with golden pictures of both displays in
// tests/golden/system_*.png (GUI_GOLDEN_UPDATE=<picture> or all writes them; look at them before
// checking them in).
#include "gui_test_support.h"

#include <back_display.h>
#include <loader.h>
#include <storage.h>

#include <string>
#include <vector>

using namespace gui_test;

extern "C" int32_t power_on_app(void* context);
extern "C" int32_t message_app(void* context);
extern "C" int32_t soft_off_app(void* context);

/* The loader and the back display as the soft-off screen sees them: the calls are recorded. */
namespace {
int g_loader_record;
size_t g_priority = 99;
std::vector<bool> g_back_sleep;
}
extern "C" bool loader_set_priority(Loader* loader, size_t priority) {
    tizo_check(loader);
    g_priority = priority;
    return true;
}
extern "C" void back_display_sleep_mode(BackDisplaySrv* srv, bool sleep) {
    tizo_check(srv);
    g_back_sleep.push_back(sleep);
}

namespace {

TizoThread* start(const char* name, const char* appid, TizoThreadCallback entry, const char* args) {
    TizoThread* thread = tizo_thread_alloc_ex(name, 2048, entry, (void*)args);
    tizo_thread_set_appid(thread, appid);
    tizo_thread_start(thread);
    return thread;
}

void end(TizoThread* thread, bool signal) {
    if(signal) tizo_thread_signal(thread, 0, nullptr);
    tizo_thread_join(thread);
    tizo_thread_free(thread);
}

bool marker_exists() {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    bool exists = storage_file_exists(storage, "/ext/apps_data/power_on/done.txt");
    tizo_record_close(RECORD_STORAGE);
    return exists;
}

bool blank(const std::vector<uint8_t>& frame) {
    for(uint8_t byte : frame) {
        if(byte) return false;
    }
    return true;
}

} // namespace

TEST(SystemScreens, PowerOnShowsStartingThenTheFirstBootScreenUntilStart) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        storage_simply_remove_recursive(storage, "/ext/apps_data/power_on");
        tizo_record_close(RECORD_STORAGE);

        TizoThread* screen = start("Power On", "power_on", power_on_app, nullptr);
        settle(400);
        EXPECT_TRUE(blank(display_frame(gui, GuiDisplayIdFront)));
        settle(300);
        expect_screens(gui, "system_power_on_starting");
        /* The desktop asks it to end: the first boot waits for Start. */
        tizo_thread_signal(screen, 0, nullptr);
        settle(300);
        expect_screens(gui, "system_power_on_first_boot");
        EXPECT_FALSE(marker_exists());
        publish(InputKeyStart, InputTypeShort);
        end(screen, false);
        EXPECT_TRUE(marker_exists());
        settle(100);
        EXPECT_TRUE(blank(display_frame(gui, GuiDisplayIdFront)));

        /* The next boot: the switch reports within half a second, nothing shows, it ends at once. */
        TizoThread* again = start("Power On", "power_on", power_on_app, nullptr);
        settle(200);
        end(again, true);
        settle(100);
        EXPECT_TRUE(blank(display_frame(gui, GuiDisplayIdFront)));
        EXPECT_TRUE(blank(display_frame(gui, GuiDisplayIdBack)));
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

TEST(SystemScreens, TheMessageScreenShowsItsTextOrHelloThereAndEndsOnBack) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        TizoThread* hello = start("Message", "message", message_app, nullptr);
        settle(300);
        expect_screens(gui, "system_message_hello");
        publish(InputKeyBack, InputTypeShort);
        end(hello, false);

        TizoThread* error = start("Message", "message", message_app, "Application \"nothing\" not found");
        settle(300);
        expect_screens(gui, "system_message_error");
        /* The reason is longer than the panel: it scrolls by, so all of it can be read. */
        auto first = display_frame(gui, GuiDisplayIdFront);
        settle(2000);
        EXPECT_NE(display_frame(gui, GuiDisplayIdFront), first);
        end(error, true);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

TEST(SystemScreens, SoftOffSendsTheBackDisplayToSleepUntilItEnds) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        tizo_record_create(RECORD_LOADER, &g_loader_record);
        g_back_sleep.clear();
        TizoThread* screen = start("Software Power Off", "soft_off", soft_off_app, nullptr);
        settle(300);
        EXPECT_EQ(g_priority, 0u);
        EXPECT_EQ(g_back_sleep, std::vector<bool>{true});
        expect_screens(gui, "system_soft_off");
        end(screen, true);
        EXPECT_EQ(g_back_sleep, (std::vector<bool>{true, false}));
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}
