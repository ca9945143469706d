// The time settings over a stand-in time service that keeps its settings as the real one does,
// with the real zone database and the board's clock: the menu's values with the summer and the
// winter abbreviation, the zone list in order with the stored zone focused, a zone chosen and a
// failed save, and the 12-hour format stored at once from the application's thread. Golden
// pictures in tests/golden/.
#include "settings_testing.h"

#include <hal_testing.h>
#include <settings_frame.h>
#include <time_service.h>
#include <time_settings.h>
#include <tizo_hal_rtc.h>

#include <cstring>

using namespace settings_test;

namespace {

// The fake service's whole state, put back to its defaults by with_time before each body. Thread
// names are recorded on each save so a test can check both how often the application saved and
// from which thread.
struct FakeTime {
    TimeSettingsV1 settings;
    bool unsaved; /* time_set_settings takes the settings but cannot save them */
    std::vector<std::string> set_threads; /* the thread of each time_set_settings */
} g_time;
// Only the address matters: it is what the "time" record hands out as a Time*, and the fake calls
// below ignore that argument.
int g_time_record;

// Sets the board clock to noon on the given day; the fields not named here stay zero.
void clock_at(uint16_t year, uint8_t month, uint8_t day) {
    DateTimeMs now{};
    now.dt.date.year = year;
    now.dt.date.month = month;
    now.dt.date.dayofmonth = day;
    now.dt.time.hour = 12;
    tizo_hal_rtc_set_datetime(&now);
}

// Prepares the clock, the settings and the "time" record before the body runs, because the
// application reads all three as its first scene opens. The date is 1 July, so a zone with summer
// time starts in it. The zone name must be in the database: otherwise the assertion leaves the
// lambda and the body is not run.
void with_time(const char* zone, const std::function<void(Gui*)>& body) {
    HalTestDataDir data_dir;
    with_settings_world([&](Gui* gui) {
        hal_test_board_up();
        tizo_hal_rtc_init();
        clock_at(2026, 7, 1);
        g_time = FakeTime{};
        ASSERT_TRUE(utz_get_zone_by_name(zone, &g_time.settings.timezone)) << zone;
        g_time.settings.time_format = TimeSettingTimeFormat24h;
        tizo_record_create("time", &g_time_record);
        body(gui);
    });
}

TizoThread* start() {
    return start_app("Time settings", "time_settings", time_settings_entry);
}

// Finds the location line on the back display by its leading "> ". The colour marks enclose the
// current place, so inside the zone list it reads "> TIME > #FFFFFF TIME ZONE #". With no such
// line the result is empty, which fails the comparisons made with it.
std::string crumbs(Gui* gui) {
    for(const std::string& t : texts(gui, GuiDisplayIdBack)) {
        if(t.rfind("> ", 0) == 0) return t;
    }
    return "";
}

/* The zone list's texts as the application should show them, in order. */
std::vector<std::string> expected_zone_texts(const DateTime& at) {
    // The same library call the application makes, so the test checks that the rows keep the
    // library's order and are all there, not that the order itself is right.
    TzutilTzInfoList list = tzutil_compile_zone_list(&at);
    std::vector<std::string> out;
    for(size_t i = 0; i < list.count; i++) {
        char offset[DATETIME_OFFSET_TEXT_SIZE];
        datetime_format_offset(list.entries[i].offset, offset, sizeof(offset));
        out.push_back(std::string("UTC") + offset + ", " + list.entries[i].name);
    }
    // The names were copied into the strings above, so the list can go before they are returned.
    tzutil_info_list_free(&list);
    return out;
}

// The prefix keeps the zone rows and drops the other texts on the back display, such as the
// location line.
std::vector<std::string> zone_rows(Gui* gui) {
    std::vector<std::string> rows;
    for(const std::string& t : texts(gui, GuiDisplayIdBack)) {
        if(t.rfind("UTC", 0) == 0) rows.push_back(t);
    }
    return rows;
}

// Reads the clock the application reads, so both sides work out the same offsets for the day.
DateTime now() {
    DateTimeMs at;
    tizo_hal_rtc_get_datetime(&at);
    return at.dt;
}

} // namespace

extern "C" {
void time_get_settings(Time*, TimeSettingsV1* settings) {
    *settings = g_time.settings;
}
// Takes the settings even when it reports failure, so after a failed save the new value is in
// force but unsaved.
bool time_set_settings(Time*, const TimeSettingsV1* settings) {
    g_time.set_threads.push_back(tizo_thread_get_name(tizo_thread_get_current_id()));
    g_time.settings = *settings;
    return !g_time.unsaved;
}
}

// Both displays are checked because their padding differs: "CEST" gets three blanks on the front
// and four on the back.
TEST(TimeSettings, TheMenuShowsTheZoneAbbreviationInForceAndTheFormat) {
    with_time("Amsterdam", [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Time zone   CEST>")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Time format   24h>")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Time zone    CEST>")) << joined(gui, GuiDisplayIdBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Time format   24h>")) << joined(gui, GuiDisplayIdBack);
        gui_test::expect_texts_fit(gui, GuiDisplayIdBack);
        EXPECT_EQ(crumbs(gui), "> #FFFFFF TIME #");
        expect_screens(gui, "time_settings_menu");
        /* After the change of season the menu, built again on return, shows the other one. */
        clock_at(2026, 12, 1);
        // The menu works out its texts only on entering, so the test visits the format scene and
        // comes back to have them built again. "CET" is one letter shorter than "CEST" and gets
        // one more blank on the front.
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_EQ(crumbs(gui), "> TIME > #FFFFFF TIME FORMAT #");
        press(InputKeyBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Time zone    CET>")) << joined(gui, GuiDisplayIdFront);
        EXPECT_EQ(crumbs(gui), "> #FFFFFF TIME #");
        // Opening the format scene and leaving it unchanged must not save anything.
        EXPECT_TRUE(g_time.set_threads.empty());
        press(InputKeyBack);
        // Back in the menu scene asks the desktop for the settings menu, with this application's
        // id as the argument.
        ASSERT_EQ(desktop_requests().size(), 1u);
        EXPECT_EQ(desktop_requests()[0].name, "settings_menu");
        EXPECT_EQ(desktop_requests()[0].args, "time_settings");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(TimeSettings, TheZoneListIsInOrderWithTheStoredZoneFocusedAndAChoiceIsStored) {
    with_time("Amsterdam", [](Gui* gui) {
        TizoThread* app = start();
        press(InputKeyOk, 300);
        EXPECT_EQ(crumbs(gui), "> TIME > #FFFFFF TIME ZONE #");
        const std::vector<std::string> expected = expected_zone_texts(now());
        ASSERT_EQ(zone_rows(gui), expected);
        /* The stored zone is focused: the next one up is the next in the list. */
        size_t stored = std::find(expected.begin(), expected.end(), "UTC+02:00, Amsterdam") - expected.begin();
        // Also catches a stored zone that was not found: the index is then the list's size, and
        // one more is out of range.
        ASSERT_LT(stored + 1, expected.size());
        // Cuts the name out of the row: in "UTC+02:00, Amsterdam" the comma is at 9, so the name
        // starts at 11.
        const std::string next = expected[stored + 1].substr(expected[stored + 1].find(", ") + 2);
        press(InputKeyUp);
        press(InputKeyOk, 300);
        EXPECT_STREQ(g_time.settings.timezone.name, next.c_str());
        // Exactly one save, made on the thread that start() names "Time settings".
        EXPECT_EQ(g_time.set_threads, std::vector<std::string>{"Time settings"});
        EXPECT_EQ(crumbs(gui), "> #FFFFFF TIME #");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(TimeSettings, AZoneThatCouldNotBeSavedSaysSoOnBothDisplays) {
    with_time("Tokyo", [](Gui* gui) {
        g_time.unsaved = true;
        TizoThread* app = start();
        // Tokyo has no summer time, so the abbreviation is the same in July as in winter.
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Time zone    JST>")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyOk, 300);
        press(InputKeyDown);
        press(InputKeyOk, 300);
        EXPECT_EQ(g_time.set_threads.size(), 1u);
        // The fake took the new zone although it reported the save as failed, so only the saving
        // is in doubt, not the choice.
        EXPECT_STRNE(g_time.settings.timezone.name, "Tokyo");
        EXPECT_NE(tizo_test_log_so_far().find("Error setting timezone"), std::string::npos);
        // The notice is on the top layer, over the menu that the application has already gone back
        // to.
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Not saved", GuiLayerIdTop)) << joined(gui, GuiDisplayIdFront, GuiLayerIdTop);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Could not save\nTrying again", GuiLayerIdTop))
            << joined(gui, GuiDisplayIdBack, GuiLayerIdTop);
        expect_screens(gui, "time_settings_not_saved");
        // Waits a little longer than the notice lasts before checking that it has gone.
        tizo_delay_ms(SETTINGS_FRAME_NOTICE_MS + 100);
        EXPECT_FALSE(shows(gui, GuiDisplayIdFront, "Not saved", GuiLayerIdTop));
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(TimeSettings, TwelveHoursIsStoredAtOnceFromTheApplicationThread) {
    with_time("Amsterdam", [](Gui* gui) {
        TizoThread* app = start();
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "24h")) << joined(gui, GuiDisplayIdBack);
        expect_screens(gui, "time_settings_format");
        press(InputKeyOk);
        press(InputKeyUp);
        /* Stored before Back, and not from the GUI thread, which must not wait for the service. */
        EXPECT_EQ(g_time.settings.time_format, TimeSettingTimeFormat12h);
        EXPECT_EQ(g_time.set_threads, std::vector<std::string>{"Time settings"});
        press(InputKeyOk);
        press(InputKeyBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Time format   12h>")) << joined(gui, GuiDisplayIdFront);
        // The one save came from the change itself; leaving the selector and returning to the menu
        // add none.
        EXPECT_EQ(g_time.set_threads.size(), 1u) << "nothing stored again when the format stays";
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(TimeSettings, TheMenuRowHasItsTitleAndIcons) {
    // Needs neither the settings world nor a "time" record: given a descriptor, the entry fills it
    // and returns before it opens anything.
    Described d = describe(time_settings_entry);
    EXPECT_EQ(d.front_title, "Time");
    EXPECT_EQ(d.back_title, "Time");
    EXPECT_EQ(d.menu_extra, "");
    EXPECT_EQ(d.front_icon, "/ext/apps_assets/time_settings/images/clock_front_8x8.image");
    EXPECT_EQ(d.back_icon, "/ext/apps_assets/time_settings/images/clock_back_11x11.image");
}
