// The clock on recording displays with storage and the time service (over the Wi-Fi service and
// the simulated co-processor it follows): the view's formats, the time service's zone and format,
// the scenes' flow (full screen with "-s", Back to the menu and out to the apps menu, the setup
// switches saved) and golden pictures of its screens in tests/golden/clock_*.png
// (GUI_GOLDEN_UPDATE=<picture> or all writes them; look at them before checking them in).
#include "gui_test_support.h"

#include <clock.h>
#include <clock_view.h>
#include <coproc_testing.h>
#include <desktop.h>
#include <host_board.h>
#include <saver.h>
#include <storage.h>
#include <tizo_hal_rtc.h>
#include <updater_stand_in.h>
#include <wifi.h>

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

DateTime at(uint8_t hour, uint8_t minute, uint8_t second) {
    DateTime dt = {};
    dt.date = {2026, 3, 14, UTZ_SATURDAY};
    dt.time = {hour, minute, second};
    return dt;
}

lv_obj_t* child(lv_obj_t* obj, std::initializer_list<int32_t> path) {
    for(int32_t index : path) obj = lv_obj_get_child(obj, index);
    return obj;
}

std::string text_of(lv_obj_t* label) {
    return lv_obj_has_flag(label, LV_OBJ_FLAG_HIDDEN) ? "(hidden)" : lv_label_get_text(label);
}

/* The label texts of a display's Top layer, where notices show. */
void collect(const lv_obj_t* obj, std::string* out) {
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    if(lv_obj_has_class(obj, &lv_label_class)) *out += std::string(lv_label_get_text(obj)) + "|";
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) collect(lv_obj_get_child(obj, (int32_t)i), out);
}

std::string top_texts(Gui* gui, GuiDisplayId display) {
    std::string out;
    gui_lock(gui);
    collect(reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), display)), &out);
    gui_unlock(gui);
    return out;
}

/* The view's texts: time, meridian, day on the calendar, date line. */
struct ViewTexts {
    std::string time, meridian, day, date;
};

ViewTexts texts(lv_obj_t* obj) {
    ViewTexts t;
    t.time = text_of(child(obj, {1, 0, 0}));
    t.meridian = text_of(child(obj, {1, 0, 1}));
    bool icon_hidden = lv_obj_has_flag(child(obj, {0}), LV_OBJ_FLAG_HIDDEN);
    t.day = icon_hidden ? "(hidden)" : text_of(child(obj, {0, 0}));
    t.date = text_of(child(obj, {1, 1}));
    return t;
}

ViewTexts texts(ClockView* view) {
    return texts(&clock_view_get_base(view)->obj);
}

/* The full-screen clock's view: the first child of the front window (the front root's first). */
ViewTexts full_screen_texts(Gui* gui) {
    gui_lock(gui);
    ViewTexts t = texts(child(&main_root(gui, GuiDisplayIdFront)->obj, {0, 0}));
    gui_unlock(gui);
    return t;
}

struct RunningClock {
    TizoThread* thread;
};

RunningClock start_clock(const char* args) {
    TizoThread* thread = tizo_thread_alloc_ex("Clock", 4096, clock_entry, (void*)args);
    tizo_thread_set_appid(thread, "clock");
    tizo_thread_start(thread);
    settle(300);
    return {thread};
}

void stop_clock(RunningClock& clock) {
    tizo_thread_signal(clock.thread, 0, nullptr);
    tizo_thread_join(clock.thread);
    tizo_thread_free(clock.thread);
}

size_t count_in_log(const std::string& text) {
    const std::string log = tizo_test_log_so_far();
    size_t n = 0;
    for(size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

void press(InputKey key) {
    publish(key, InputTypeShort);
    settle(300);
}

void start_service(const char* name, uint32_t stack, TizoThreadCallback entry, const char* appid) {
    TizoThread* thread = tizo_thread_alloc_service(name, stack, entry, nullptr);
    tizo_thread_set_appid(thread, appid);
    tizo_thread_start(thread);
}

/* The clock's world: storage without the clock's and the time service's files, the time service
 * (with its Wi-Fi service, never joined) in the zone "Universal" with 24-hour time, the clock at
 * 13:05:09 UTC on Saturday 14 March 2026, and the test's desktop. */
void with_clock_world(const std::function<void(Gui*, Time*)>& body) {
    g_requests.clear();
    CoprocRig coproc;
    TizoTestResult r = run_gui_with_storage([&](Gui* gui) {
        tizo_record_create(RECORD_DESKTOP, &g_desktop_record);
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        storage_simply_remove_recursive(storage, "/ext/apps_data/clock");
        storage_simply_remove_recursive(storage, "/ext/apps_data/time");
        tizo_record_close(RECORD_STORAGE);
        coproc_rig_start(&coproc, {});
        DateTimeMs now = {at(13, 5, 9), 0};
        tizo_hal_rtc_set_datetime(&now);
        tizo_record_create("network", nullptr);
        tizo_record_create("usb_network", nullptr);
        start_service("WifiSrv", 4096, wifi_srv, "wifi");
        start_service("TimeSrv", 2048, time_srv, "time");
        Time* time = static_cast<Time*>(tizo_record_open("time"));
        tizo_test_heap_mark();
        body(gui, time);
    });
    coproc_rig_free(&coproc);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

} // namespace

/* The desktop of these tests: takes every request and remembers it. */
extern "C" bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    tizo_check(desktop && name);
    g_requests.push_back({name, args ? args : ""});
    return true;
}

TEST(ClockView, FormatsTheTime) {
    struct Case {
        DateTime dt;
        TimeSettingTimeFormat format;
        bool seconds;
        const char* time;
        const char* meridian;
    } cases[] = {
        {at(0, 5, 0), TimeSettingTimeFormat12h, false, "12:05", "AM"},
        {at(13, 0, 0), TimeSettingTimeFormat12h, false, "1:00", "PM"},
        {at(12, 30, 7), TimeSettingTimeFormat12h, true, "12:30:07", "PM"},
        {at(11, 59, 59), TimeSettingTimeFormat12h, true, "11:59:59", "AM"},
        {at(7, 0, 0), TimeSettingTimeFormat24h, true, "07:00:00", "(hidden)"},
        {at(23, 4, 0), TimeSettingTimeFormat24h, false, "23:04", "(hidden)"},
    };
    TizoTestResult r = run_gui([&](Gui* gui) {
        gui_lock(gui);
        ClockView* view = clock_view_alloc(main_root(gui, GuiDisplayIdFront));
        for(const Case& c : cases) {
            clock_view_set_time_format(view, c.format);
            clock_view_set_show_seconds(view, c.seconds);
            clock_view_set_date_time(view, &c.dt);
            ViewTexts t = texts(view);
            EXPECT_EQ(t.time, c.time);
            EXPECT_EQ(t.meridian, c.meridian);
            EXPECT_EQ(t.day, "14");
            EXPECT_EQ(t.date, "Mar, Sat");
            std::vector<std::string> faults = text_faults_locked(gui, GuiDisplayIdFront);
            EXPECT_TRUE(faults.empty()) << c.time << ": " << (faults.empty() ? "" : faults[0]);
        }
        clock_view_free(view);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(ClockView, DateHiddenIsNotUpdated) {
    TizoTestResult r = run_gui([&](Gui* gui) {
        gui_lock(gui);
        ClockView* view = clock_view_alloc(main_root(gui, GuiDisplayIdFront));
        DateTime first = at(9, 0, 0);
        clock_view_set_date_time(view, &first);
        clock_view_set_show_date(view, false);
        DateTime other = at(9, 1, 0);
        other.date = {2026, 12, 31, UTZ_THURSDAY};
        clock_view_set_date_time(view, &other);
        ViewTexts t = texts(view);
        EXPECT_EQ(t.day, "(hidden)");
        EXPECT_EQ(t.date, "(hidden)");
        EXPECT_EQ(t.time, "9:01:00");
        /* Even a month the name table lacks is not looked at while the date is hidden. */
        DateTime bad = other;
        bad.date.month = 13;
        clock_view_set_date_time(view, &bad);
        clock_view_set_show_date(view, true);
        EXPECT_EQ(lv_label_get_text(child(&clock_view_get_base(view)->obj, {1, 1})), std::string("Mar, Sat"));
        clock_view_free(view);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(ClockApp, SkipMenuOpensFullScreenAndBackShowsTheMenu) {
    with_clock_world([](Gui* gui, Time*) {
        /* Either spelling of the option, with a word the clock does not know beside it. */
        for(const char* args : {"-s --verbose", "--verbose --skip-menu"}) {
            SCOPED_TRACE(args);
            g_requests.clear();
            /* The updater as far as pausing goes: its count of pause requests. */
            updater_test::StandIn* updater = updater_test::stand_in_alloc();
            size_t unknown = count_in_log("Unknown argument: --verbose.");
            RunningClock clock = start_clock(args);
            EXPECT_EQ(updater_test::pauses(updater), 1u) << "the clock pauses automatic updates";
            expect_screens(gui, "clock_full_screen");
            EXPECT_EQ(count_in_log("Unknown argument: --verbose."), unknown + 1);
            press(InputKeyBack);
            settle(1500);
            /* The menu's animation loops: 1.5 s in, it stands elsewhere than on a first entry. */
            expect_screens(gui, "clock_main_again");
            EXPECT_TRUE(g_requests.empty());
            /* Back in the menu leaves for the apps menu, which opens at its list. */
            press(InputKeyBack);
            ASSERT_EQ(g_requests.size(), 1u);
            EXPECT_EQ(g_requests[0].name, "apps_menu");
            EXPECT_EQ(g_requests[0].args, "clock");
            stop_clock(clock);
            EXPECT_EQ(updater_test::pauses(updater), 0u) << "and resumes them when it ends";
            updater_test::stand_in_free(updater);
        }
    });
}

TEST(ClockApp, StartOpensTheClockAndSetupSavesTheSwitches) {
    with_clock_world([](Gui* gui, Time*) {
        RunningClock clock = start_clock(nullptr);
        expect_screens(gui, "clock_main");
        /* Setup: Up to the second row, Ok to edit; Down turns "Show date" off... */
        press(InputKeyUp);
        press(InputKeyOk);
        expect_screens(gui, "clock_setup");
        press(InputKeyOk);
        press(InputKeyDown);
        press(InputKeyBack);
        press(InputKeyBack);
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        char saved[256];
        storage_simply_read_entire_file(storage, "/ext/apps_data/clock/settings.json", saved, sizeof(saved));
        tizo_record_close(RECORD_STORAGE);
        std::string json = saved;
        EXPECT_NE(json.find("\"show_date\":\tfalse"), std::string::npos) << json;
        EXPECT_NE(json.find("\"show_seconds\":\tfalse"), std::string::npos) << json;
        /* ...so the full-screen clock shows neither the calendar nor the date line. */
        press(InputKeyDown);
        press(InputKeyOk);
        settle(1500);
        expect_screens(gui, "clock_full_screen_no_date");
        press(InputKeyBack);
        settle(500);
        EXPECT_TRUE(g_requests.empty());
        stop_clock(clock);
    });
}

/* A set-up change the card refuses: "Not saved" on both displays, in force at once, kept over a
 * restart of the clock while the card still fails, and saved by the saver once it works. */
TEST(ClockApp, ASetupChangeTheCardRefusesIsInForceAndSavedOnceTheCardWorks) {
    with_clock_world([](Gui* gui, Time*) {
        RunningClock clock = start_clock(nullptr);
        host_board_fault_set("emmc_transfer_error", true);
        press(InputKeyUp);
        press(InputKeyOk);
        press(InputKeyOk);
        press(InputKeyDown);
        /* Each request to the failing card costs its re-initialisation. */
        settle(SAVER_WAIT_MS);
        EXPECT_NE(top_texts(gui, GuiDisplayIdFront).find("Not saved|"), std::string::npos) << top_texts(gui, GuiDisplayIdFront);
        EXPECT_NE(top_texts(gui, GuiDisplayIdBack).find("Could not save\nTrying again|"), std::string::npos)
            << top_texts(gui, GuiDisplayIdBack);
        EXPECT_NE(tizo_test_log_so_far().find("Failed to save the clock settings, trying again until storage takes it"),
            std::string::npos)
            << tizo_test_log_so_far();
        stop_clock(clock);

        RunningClock again = start_clock(nullptr);
        settle(SAVER_WAIT_MS);
        press(InputKeyOk);
        settle(1500);
        expect_screens(gui, "clock_full_screen_no_date");
        host_board_fault_set("emmc_transfer_error", false);
        settle(SAVER_RETRY_MS + 500);
        EXPECT_NE(tizo_test_log_so_far().find("Saved the clock settings after an earlier failure"), std::string::npos)
            << tizo_test_log_so_far();
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        char saved[256];
        storage_simply_read_entire_file(storage, "/ext/apps_data/clock/settings.json", saved, sizeof(saved));
        tizo_record_close(RECORD_STORAGE);
        EXPECT_NE(std::string(saved).find("\"show_date\":\tfalse"), std::string::npos) << saved;
        press(InputKeyBack);
        settle(500);
        stop_clock(again);
    });
    host_board_fault_set("emmc_transfer_error", false);
}

/* The clock opened while the card cannot read its file shows the defaults; a set-up change made
 * then never writes them over the file: once the card answers, the change stands and the choice
 * nobody touched comes from the file. */
TEST(ClockApp, AChangeMadeWhileTheFileCouldNotBeReadKeepsTheOtherChoice) {
    with_clock_world([](Gui* gui, Time*) {
        UNUSED(gui);
        const char* path = "/ext/apps_data/clock/settings.json";
        const std::string owner = "{\"version\":1,\"values\":{\"show_date\":true,\"show_seconds\":true}}";
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data/clock"));
        ASSERT_TRUE(storage_simply_write_entire_file(storage, path, owner.data(), owner.size()));
        host_board_fault_set("emmc_transfer_error", true);
        RunningClock clock = start_clock(nullptr);
        settle(SAVER_WAIT_MS);
        /* "Show date" off, as in the set-up test above. */
        press(InputKeyUp);
        press(InputKeyOk);
        press(InputKeyOk);
        press(InputKeyDown);
        settle(SAVER_WAIT_MS);
        host_board_fault_set("emmc_transfer_error", false);
        settle(2 * SAVER_RETRY_MS + 500);
        char saved[256] = {};
        storage_simply_read_entire_file(storage, path, saved, sizeof(saved) - 1);
        EXPECT_NE(std::string(saved).find("\"show_date\":\tfalse"), std::string::npos) << saved;
        EXPECT_NE(std::string(saved).find("\"show_seconds\":\ttrue"), std::string::npos) << saved;
        tizo_record_close(RECORD_STORAGE);
        press(InputKeyBack);
        press(InputKeyBack);
        settle(500);
        stop_clock(clock);
    });
    host_board_fault_set("emmc_transfer_error", false);
}

TEST(ClockApp, ShowsTheTimeInTheTimeServicesZoneAndFormat) {
    /* 13:05 UTC on Saturday 14 March 2026: Washington is on summer time since 8 March, Auckland
     * still on its summer time and already on Sunday. */
    const struct {
        const char* zone;
        TimeSettingTimeFormat format;
        ViewTexts shown;
    } cases[] = {
        {"Universal", TimeSettingTimeFormat24h, {"13:05", "(hidden)", "14", "Mar, Sat"}},
        {"Tokyo", TimeSettingTimeFormat12h, {"10:05", "PM", "14", "Mar, Sat"}},
        {"Washington, D.C.", TimeSettingTimeFormat12h, {"9:05", "AM", "14", "Mar, Sat"}},
        {"Auckland", TimeSettingTimeFormat24h, {"02:05", "(hidden)", "15", "Mar, Sun"}},
    };
    with_clock_world([&](Gui* gui, Time* time) {
        for(const auto& c : cases) {
            TimeSettingsV1 settings;
            time_get_settings(time, &settings);
            ASSERT_TRUE(utz_get_zone_by_name(c.zone, &settings.timezone)) << c.zone;
            settings.time_format = c.format;
            settings.is_enabled = false;
            ASSERT_TRUE(time_set_settings(time, &settings));
            DateTimeMs now = {at(13, 5, 9), 0};
            tizo_hal_rtc_set_datetime(&now);
            RunningClock clock = start_clock("-s");
            ViewTexts t = full_screen_texts(gui);
            EXPECT_EQ(t.time, c.shown.time) << c.zone;
            EXPECT_EQ(t.meridian, c.shown.meridian) << c.zone;
            EXPECT_EQ(t.day, c.shown.day) << c.zone;
            EXPECT_EQ(t.date, c.shown.date) << c.zone;
            expect_texts_fit(gui);
            stop_clock(clock);
        }
    });
}
