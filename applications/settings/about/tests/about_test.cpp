// About over stand-in device name and co-processor information: the pages and their texts, the
// breadcrumbs, the menu item selected again after Back, a "#" in the name, the co-processor's
// addresses only once known, and the uptime's fields. Golden pictures in tests/golden/.
#include "settings_testing.h"

#include <about.h>
#include <device_name.h>
#include <sl_info.h>
#include <version.h>
#include <tizo_hal_version.h>

#include "../about_i.h"

using namespace settings_test;

// The test fills in the type itself, with no more than a name that the tests write directly. The
// getter further down reads it on each call, so a changed name shows the next time a text is
// built.
struct DeviceName {
    std::string name;
};
// While ready is false, the getter below answers NotReady for whatever key is asked, as before the
// co-processor has started.
struct SlInfo {
    bool ready;
};

namespace {

// Both objects are shared by the tests and by the records that About opens, so a test can change
// them between two calls without creating a record again.
DeviceName g_name;
SlInfo g_info;

// Resets both globals before the records are created, because the escaping test leaves another
// name behind and tests may run in any order.
void with_about(const std::function<void(Gui*)>& body) {
    with_settings_world([&](Gui* gui) {
        g_name.name = "MIVO Bar";
        g_info.ready = true;
        tizo_record_create("device_name", &g_name);
        tizo_record_create("sl_info", &g_info);
        body(gui);
    });
}

TizoThread* start() {
    return start_app("About", "about", about_entry);
}

std::string back_text(Gui* gui) {
    return joined(gui, GuiDisplayIdBack);
}

// Builds the device text directly, without starting the application, so a test can compare it
// before and after a change of state.
std::string device_text() {
    TizoString* text = tizo_string_alloc();
    about_device_text(text);
    std::string s = tizo_string_get_cstr(text);
    tizo_string_free(text);
    return s;
}

} // namespace

extern "C" {
void device_name_get(DeviceName* name, TizoString* out) {
    tizo_string_set_str(out, name->name.c_str());
}
// The Wi-Fi key gets a value ending in 22 and every other key one ending in 33, so a caption
// paired with the wrong key shows up in the text.
SlInfoStatus sl_info_get_value(SlInfo* info, const char* key, char* value, size_t size) {
    if(!info->ready) return SlInfoStatusNotReady;
    snprintf(value, size, "%s", strcmp(key, "sl_wifi_mac") == 0 ? "aa:bb:cc:00:11:22" : "aa:bb:cc:00:11:33");
    return SlInfoStatusOk;
}
}

// Walks the running application by keys alone: each page is opened, read and left, and each return
// to the menu must find the page just left still selected.
TEST(About, ThePagesShowTheirTextsAndBackSelectsThePageAgain) {
    with_about([](Gui* gui) {
        TizoThread* app = start();
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            EXPECT_TRUE(shows(gui, display, "General")) << joined(gui, display);
            EXPECT_TRUE(shows(gui, display, "Compliance Info"));
        }
        // In LVGL's recolor markup a # with six hex digits starts a color and a lone # ends it, so
        // the white part of the breadcrumb marks the current level.
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "> #FFFFFF ABOUT DEVICE #")) << back_text(gui);
        expect_screens(gui, "about_main");
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "> ABOUT DEVICE > #FFFFFF GENERAL #")) << back_text(gui);
        // The # after the colon closes the caption's color, so caption and value are matched as
        // one piece.
        EXPECT_NE(back_text(gui).find("Name:# MIVO Bar"), std::string::npos) << back_text(gui);
        EXPECT_NE(back_text(gui).find("72x16 (LED)"), std::string::npos);
        press(InputKeyBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "> #FFFFFF ABOUT DEVICE #")) << back_text(gui);
        // One Up from General selects Firmware, and one more, further down, selects the compliance
        // page.
        press(InputKeyUp);
        press(InputKeyOk);
        const Version* version = version_get();
        EXPECT_NE(back_text(gui).find(std::string("Version:# ") + version_get_version(version)), std::string::npos)
            << back_text(gui);
        // Written out here, so a change of the API version must change this line too, while
        // version and commit are compared with what the build reports.
        EXPECT_NE(back_text(gui).find("API version:# 17.0.0"), std::string::npos);
        EXPECT_NE(back_text(gui).find(version_get_githash(version)), std::string::npos);
        press(InputKeyBack);
        /* Firmware stays selected: Ok opens it again. */
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "> ABOUT DEVICE > #FFFFFF FIRMWARE #")) << back_text(gui);
        press(InputKeyBack);
        press(InputKeyUp);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Look at back\nscreen")) << joined(gui, GuiDisplayIdFront);
        EXPECT_NE(back_text(gui).find("Product:# MIVO Bar"), std::string::npos) << back_text(gui);
        EXPECT_NE(back_text(gui).find(ABOUT_COMPLIANCE_URL), std::string::npos);
        /* Each caption once: the identifiers come without one. */
        EXPECT_NE(back_text(gui).find(std::string("FCC ID:# ") + tizo_hal_version_get_fcc_id() + "\n"), std::string::npos)
            << back_text(gui);
        EXPECT_EQ(back_text(gui).find("FCC ID:# FCC ID"), std::string::npos) << back_text(gui);
        EXPECT_EQ(back_text(gui).find("IC:# IC"), std::string::npos);
        expect_screens(gui, "about_compliance");
        press(InputKeyBack);
        // Back on a page only returns to About's own menu, so the desktop has been asked for
        // nothing yet; the next Back leaves the application and makes the one request.
        EXPECT_TRUE(desktop_requests().empty());
        press(InputKeyBack);
        // Asserts instead of expecting, because the lines below index the first request and an
        // empty list must end the test here.
        ASSERT_EQ(desktop_requests().size(), 1u);
        EXPECT_EQ(desktop_requests()[0].name, "settings_menu");
        EXPECT_EQ(desktop_requests()[0].args, "about");
        EXPECT_TRUE(stop_app(app));
    });
}

// Calls the text builder alone, first with the co-processor not ready and then ready, with a name
// that contains the markup character.
TEST(About, TheDeviceTextEscapesTheNameAndWaitsForTheCoProcessor) {
    with_about([](Gui*) {
        g_name.name = "Desk #1";
        g_info.ready = false;
        std::string text = device_text();
        // A single # would start a color, so the name's own # has to come out doubled: "Desk #1"
        // becomes "Desk ##1".
        EXPECT_NE(text.find("Name:# Desk ##1\n"), std::string::npos) << text;
        // An address not known yet leaves out its caption as well, while the USB address does not
        // depend on the co-processor.
        EXPECT_EQ(text.find("Mac address [Wi-Fi]"), std::string::npos) << text;
        EXPECT_NE(text.find("Mac address [USB]"), std::string::npos) << text;
        g_info.ready = true;
        text = device_text();
        EXPECT_NE(text.find("#888888 Mac address [Wi-Fi]:#\naa:bb:cc:00:11:22\n"), std::string::npos) << text;
        EXPECT_NE(text.find("#888888 Mac address [BLE]:#\naa:bb:cc:00:11:33\n"), std::string::npos) << text;
        /* Twelve bytes of identifier, a line break after the ninth. */
        size_t serial = text.find("Serial number:#\n") + 16;
        // Nine bytes at two hex digits each make 18 characters before the break; the second row
        // starts at offset 19 and holds the other three bytes, 6 characters.
        EXPECT_EQ(text.find('\n', serial) - serial, 18u) << text;
        EXPECT_EQ(text.find('\n', serial + 19) - serial - 19, 6u) << text;
    });
}

// The seconds are passed in, so no clock is needed. In the second case 59 seconds are left over
// and dropped, not rounded up to a fourth minute.
TEST(About, TheUptimeCountsDaysHoursAndMinutesBeyondThirtyTwoBitsOfMilliseconds) {
    struct Case {
        uint64_t seconds;
        const char* shown;
    } cases[] = {
        {0, "0d 00h 00m"},
        {86400 + 2 * 3600 + 3 * 60 + 59, "1d 02h 03m"},
        /* Sixty days: past what 32 bits of milliseconds hold. */
        {60ULL * 86400 + 23 * 3600, "60d 23h 00m"},
    };
    // The last case is 5,266,800 seconds, or 5,266,800,000 ms, above the 32-bit limit of
    // 4,294,967,295; a counter that wrapped would show fewer days.
    for(const Case& c : cases) {
        TizoString* text = tizo_string_alloc();
        about_uptime_text(text, c.seconds);
        EXPECT_EQ(std::string(tizo_string_get_cstr(text)), std::string("#888888 Uptime:# ") + c.shown + "\n");
        tizo_string_free(text);
    }
}
