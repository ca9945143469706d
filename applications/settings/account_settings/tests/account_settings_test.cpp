// The account settings over stand-in MQTT and Wi-Fi services, the test playing the cloud: the
// hand-over to the Wi-Fi settings, pairing codes with and without a countdown, codes that do not
// fit, the linked account and unlinking, and the menu row. Golden pictures in tests/golden/.
#include "settings_testing.h"

#include <account_settings.h>
#include <mqtt.h>
#include <tizo_hal_rtc.h>
#include <wifi.h>

#include "../account_settings_i.h"

#include <cstring>

using namespace settings_test;

// Runs the settings application against MQTT and Wi-Fi functions defined here, which answer from
// two global structs. with_cloud resets those structs, registers them as the service records and
// runs a test's body; the body starts the application, changes the structs or publishes events,
// presses keys, and compares the texts on both displays. The counters tell how often the
// application asked for a code or unlinked. State has to be changed before the event that
// announces it, since the application may read it back on that event. Each body stops its
// application before with_cloud withdraws the records.
struct Mqtt {
    TizoPubSub* pubsub;
    MqttStatus status;
    bool linked;
    std::string email;
    int pin_requests;
    int unlinks;
};

struct Wifi {
    TizoState* state;
};

namespace {

Mqtt g_mqtt;
Wifi g_wifi;

// Also called by with_cloud before the record exists, so that the application finds the wanted
// Wi-Fi state at its start.
void set_wifi(WifiState state) {
    WifiInfo info = {};
    info.state = state;
    tizo_state_set(g_wifi.state, &info);
    gui_test::settle(100);
}

// Fills only the part of the event that belongs to its type and leaves the rest zero. A status
// event carries g_mqtt.status, so that has to be set first.
void publish(MqttEventType type, const char* pin = nullptr, int64_t expires_at = 0) {
    MqttEvent event = {};
    event.type = type;
    if(type == MqttEventTypeLinkPinReceived) {
        event.link_pin.pin = pin;
        event.link_pin.expires_at = expires_at;
    } else if(type == MqttEventTypeStatusChanged) {
        event.status_changed.status = g_mqtt.status;
    }
    tizo_pubsub_publish(g_mqtt.pubsub, &event);
    gui_test::settle(100);
}

void set_status(MqttStatus status) {
    // Stored before publishing, so that the event and mqtt_get_status give the same answer.
    g_mqtt.status = status;
    publish(MqttEventTypeStatusChanged);
}

void with_cloud(MqttStatus status, bool linked, WifiState wifi, const std::function<void(Gui*)>& body) {
    with_settings_world([&](Gui* gui) {
        // Clears the request and unlink counters too, so each world counts from zero.
        g_mqtt = Mqtt{};
        g_mqtt.pubsub = tizo_pubsub_alloc();
        g_mqtt.status = status;
        g_mqtt.linked = linked;
        g_mqtt.email = "jo@example.com";
        g_wifi.state = tizo_state_alloc(sizeof(WifiInfo));
        set_wifi(wifi);
        // The records are created only once both structs are filled: an application opening them
        // never meets a half-built service.
        tizo_record_create(RECORD_MQTT, &g_mqtt);
        tizo_record_create(RECORD_WIFI, &g_wifi);
        body(gui);
        tizo_record_destroy(RECORD_WIFI);
        tizo_record_destroy(RECORD_MQTT);
    });
}

TizoThread* start() {
    return start_app("Account settings", "account_settings", account_settings_entry, nullptr, 8192);
}

bool both_show(Gui* gui, const std::string& text) {
    return shows(gui, GuiDisplayIdFront, text) && shows(gui, GuiDisplayIdBack, text);
}

/* The countdown's text on a display, or "" while none shows. */
std::string countdown_text(Gui* gui, GuiDisplayId display) {
    for(const std::string& t : texts(gui, display)) {
        // Matches the MM:SS form only, such as "01:05". A four-character code cannot be mistaken
        // for it, and a countdown with hours would not be found.
        if(t.size() == 5 && t[2] == ':') return t;
    }
    return "";
}

int64_t now() {
    return (int64_t)tizo_hal_rtc_get_timestamp();
}

/* Waits for the clock's next second, so that a countdown begun now reads as set. */
void at_next_second() {
    // A countdown begun late in a second would lose one during the 100 ms that publish waits, and
    // 65 s would read "01:04". Polling every 20 ms leaves nearly the whole second.
    int64_t second = now();
    while(now() == second) gui_test::settle(20);
}

void expect_last_request(const char* name, const char* args) {
    // Guards the back() calls below, which are undefined on an empty list. The assertion leaves
    // only this helper, and the test goes on.
    ASSERT_FALSE(desktop_requests().empty());
    EXPECT_EQ(desktop_requests().back().name, name);
    EXPECT_EQ(desktop_requests().back().args, args);
}

/* From the not-linked menu into the pairing-code scene. */
void open_code_scene(Gui* gui) {
    EXPECT_TRUE(both_show(gui, "Get pairing code")) << joined(gui, GuiDisplayIdFront);
    press(InputKeyOk);
    // Holds only for the first visit in a world, as the counter starts at zero in with_cloud.
    // Entering the scene is itself what asks for the code.
    EXPECT_EQ(g_mqtt.pin_requests, 1);
    EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Enter this code on\n" ACCOUNT_SETTINGS_WEB_HOST))
        << joined(gui, GuiDisplayIdBack);
}

} // namespace

extern "C" {
MqttStatus mqtt_get_status(Mqtt* instance) {
    return instance->status;
}
// Clears linked before publishing, so that a subscriber reading the session on the event already
// finds no account. The status stays as it was.
bool mqtt_unlink(Mqtt* instance) {
    instance->unlinks++;
    instance->linked = false;
    MqttEvent event = {};
    event.type = MqttEventTypeUnlinked;
    tizo_pubsub_publish(instance->pubsub, &event);
    return true;
}
// Counts refused requests as well. No code follows by itself: the test publishes one, or stays
// silent to bring on the error.
bool mqtt_request_link_pin(Mqtt* instance) {
    instance->pin_requests++;
    return instance->status == MqttStatusConnectedNotLinked;
}
// The answer depends on linked alone, not on the status, so a test can set the two apart. The
// address is optional for the caller.
void mqtt_get_session_info(Mqtt* instance, MqttSessionInfo* info) {
    if(info->email) tizo_string_set_str(info->email, instance->linked ? instance->email.c_str() : "");
    info->is_valid = instance->linked;
}
TizoPubSub* mqtt_get_pubsub(Mqtt* instance) {
    return instance->pubsub;
}
TizoState* wifi_get_state(Wifi* instance) {
    return instance->state;
}
WifiStatus wifi_get_info(Wifi* instance, WifiInfo* info) {
    tizo_state_get(instance->state, info);
    return WifiStatusOk;
}
}

// The short form is the first character, three dots and everything from the "@" on. An address
// that begins with "@" therefore shows it twice, and one without any gives an empty string.
TEST(AccountSettings, TheShortEmailKeepsTheFirstLetterAndTheDomain) {
    struct Case {
        const char* email;
        const char* shown;
    } cases[] = {
        {"jo@example.com", "j...@example.com"},
        {"a@b", "a...@b"},
        {"@example.com", "@...@example.com"},
        {"no-at-sign", ""},
        {"", ""},
    };
    TizoString* out = tizo_string_alloc();
    for(const Case& c : cases) {
        // Old text in the output shows that the result replaces it, also where the result is
        // empty.
        tizo_string_set_str(out, "left over");
        account_settings_shorten_email(c.email, out);
        EXPECT_STREQ(tizo_string_get_cstr(out), c.shown) << c.email;
    }
    tizo_string_free(out);
}

TEST(AccountSettings, WithoutWifiTheWifiSettingsOpenAndNoAccountScreenShows) {
    with_cloud(MqttStatusNotConnected, false, WifiStateDisconnected, [](Gui* gui) {
        TizoThread* app = start();
        // Exactly one request: the hand-over must not be repeated while the application is still
        // running.
        ASSERT_EQ(desktop_requests().size(), 1u);
        expect_last_request("wifi_settings", "");
        EXPECT_TRUE(texts(gui, GuiDisplayIdFront).empty()) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(AccountSettings, ACodeCountsDownAndOnlyItsEndAsksForANewOneOnce) {
    with_cloud(MqttStatusConnectedNotLinked, false, WifiStateConnected, [](Gui* gui) {
        TizoThread* app = start();
        expect_screens(gui, "account_settings_not_linked");
        open_code_scene(gui);
        EXPECT_FALSE(shows(gui, GuiDisplayIdFront, "AB12"));
        at_next_second();
        // 65 s is one minute and five seconds, so the "01:05" below checks both fields.
        publish(MqttEventTypeLinkPinReceived, "AB12", now() + 65);
        EXPECT_TRUE(both_show(gui, "AB12")) << joined(gui, GuiDisplayIdFront);
        EXPECT_EQ(countdown_text(gui, GuiDisplayIdFront), "01:05");
        EXPECT_EQ(countdown_text(gui, GuiDisplayIdBack), "01:05");
        expect_screens(gui, "account_settings_code");
        /* The code is answered in time: no "Cannot connect" after the 3 s wait. */
        gui_test::settle(3500);
        EXPECT_TRUE(both_show(gui, "AB12")) << joined(gui, GuiDisplayIdFront);
        /* Its end asks again, once, and waits for the answer with the spinner. */
        gui_test::settle(62500);
        EXPECT_EQ(g_mqtt.pin_requests, 2);
        EXPECT_FALSE(shows(gui, GuiDisplayIdFront, "AB12")) << joined(gui, GuiDisplayIdFront);
        publish(MqttEventTypeLinkPinReceived, "CD34", now() + 30);
        EXPECT_TRUE(both_show(gui, "CD34"));
        /* Ok asks for a new one at once. */
        press(InputKeyOk);
        EXPECT_EQ(g_mqtt.pin_requests, 3);
        /* Unanswered: "Cannot connect" after 3 s, and Ok there opens the Wi-Fi settings. */
        gui_test::settle(3100);
        EXPECT_TRUE(both_show(gui, "Cannot connect")) << joined(gui, GuiDisplayIdFront);
        expect_screens(gui, "account_settings_error");
        // The error alone does not leave the application; only the Ok pressed next does.
        EXPECT_TRUE(desktop_requests().empty());
        press(InputKeyOk);
        expect_last_request("wifi_settings", "");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(AccountSettings, ACodeWithoutAUsableExpiryShowsWithoutACountdownAndIsNotAskedForAgain) {
    struct Case {
        const char* what;
        int64_t expires_in; /* seconds from now; INT64_MIN: none given */
    } cases[] = {{"no expiry", INT64_MIN}, {"expired", -10}, {"expiring now", 0}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        with_cloud(MqttStatusConnectedNotLinked, false, WifiStateConnected, [&](Gui* gui) {
            TizoThread* app = start();
            open_code_scene(gui);
            // No expiry reaches the application as 0. The other cases add to the present second,
            // giving a time ten seconds ago and one that is just running out.
            publish(MqttEventTypeLinkPinReceived, "ZX90", c.expires_in == INT64_MIN ? 0 : now() + c.expires_in);
            EXPECT_TRUE(both_show(gui, "ZX90")) << joined(gui, GuiDisplayIdFront);
            EXPECT_EQ(countdown_text(gui, GuiDisplayIdFront), "");
            // Longer than the 3 s wait and several countdown ticks, so both a false "Cannot
            // connect" and a repeated request would have shown by now.
            gui_test::settle(5000);
            EXPECT_EQ(g_mqtt.pin_requests, 1);
            EXPECT_TRUE(both_show(gui, "ZX90"));
            EXPECT_TRUE(stop_app(app));
        });
    }
}

TEST(AccountSettings, ACodeThatDoesNotFitIsNeverShownCut) {
    // Five characters are one more than the codes shown elsewhere; the empty string is the other
    // end.
    for(const char* pin : {"ABCDE", ""}) {
        SCOPED_TRACE(pin);
        with_cloud(MqttStatusConnectedNotLinked, false, WifiStateConnected, [&](Gui* gui) {
            TizoThread* app = start();
            open_code_scene(gui);
            publish(MqttEventTypeLinkPinReceived, pin, now() + 60);
            EXPECT_FALSE(shows(gui, GuiDisplayIdFront, "ABCD")) << joined(gui, GuiDisplayIdFront);
            // With the 100 ms in publish, at least 3.1 s have passed since the request, so the 3 s
            // wait is over: a code that does not fit does not count as an answer.
            gui_test::settle(3000);
            EXPECT_TRUE(both_show(gui, "Cannot connect")) << joined(gui, GuiDisplayIdFront);
            /* Back from there returns to the menu with the Account row. */
            press(InputKeyBack);
            expect_last_request("settings_menu", "account_settings");
            EXPECT_TRUE(stop_app(app));
        });
    }
}

TEST(AccountSettings, ConnectingLeadsOnByStatusAndALinkLeadsToTheAccount) {
    with_cloud(MqttStatusNotConnected, false, WifiStateConnected, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_TRUE(both_show(gui, "Connecting...")) << joined(gui, GuiDisplayIdFront);
        set_status(MqttStatusConnectedNotLinked);
        open_code_scene(gui);
        publish(MqttEventTypeLinkPinReceived, "AB12", now() + 60);
        /* The owner typed it: the cloud links, the connection comes back linked. */
        g_mqtt.linked = true;
        // Set directly and not through set_status, so that no status event comes before LinkDone.
        // The application then finds the connection down when it handles the link.
        g_mqtt.status = MqttStatusNotConnected;
        publish(MqttEventTypeLinkDone);
        EXPECT_TRUE(both_show(gui, "Connecting...")) << joined(gui, GuiDisplayIdFront);
        set_status(MqttStatusConnectedLinked);
        EXPECT_TRUE(both_show(gui, "j...@example.com")) << joined(gui, GuiDisplayIdFront);
        /* Wi-Fi lost on the account view changes nothing; lost while connecting hands over. */
        set_wifi(WifiStateDisconnected);
        EXPECT_TRUE(desktop_requests().empty());
        EXPECT_TRUE(stop_app(app));
    });
    // A fresh world, since the first one ended on the account view. Here Wi-Fi goes while the
    // application is still connecting.
    with_cloud(MqttStatusNotConnected, false, WifiStateConnected, [](Gui*) {
        TizoThread* app = start();
        set_wifi(WifiStateDisconnected);
        expect_last_request("wifi_settings", "");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(AccountSettings, UnlinkingAsksFirstAndReturnsToTheMenu) {
    with_cloud(MqttStatusConnectedLinked, true, WifiStateConnected, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_TRUE(both_show(gui, "Connected")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(both_show(gui, "j...@example.com")) << joined(gui, GuiDisplayIdBack);
        expect_screens(gui, "account_settings_linked");
        press(InputKeyOk);
        EXPECT_TRUE(both_show(gui, "Unlink account")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "j...@example.com")) << joined(gui, GuiDisplayIdBack);
        /* Cancel is chosen first. */
        press(InputKeyOk);
        EXPECT_TRUE(both_show(gui, "Unlink account")) << joined(gui, GuiDisplayIdFront);
        EXPECT_EQ(g_mqtt.unlinks, 0);
        // Opens the question a second time to leave it with Back, which has to work like Cancel.
        press(InputKeyOk);
        press(InputKeyBack);
        EXPECT_TRUE(both_show(gui, "Unlink account")) << joined(gui, GuiDisplayIdFront);
        press(InputKeyBack);
        EXPECT_TRUE(both_show(gui, "j...@example.com"));
        EXPECT_TRUE(desktop_requests().empty());
        press(InputKeyOk);
        press(InputKeyOk);
        // Moves from Cancel, chosen first, to the confirming choice. Without it the next Ok would
        // cancel again.
        press(InputKeyDown);
        press(InputKeyOk);
        EXPECT_EQ(g_mqtt.unlinks, 1);
        expect_last_request("settings_menu", "account_settings");
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(AccountSettings, TheRowShowsWhetherTheAccountIsLinked) {
    for(bool linked : {true, false}) {
        // The status says linked in both rounds and only the session differs, so the icon must
        // follow the session.
        with_cloud(MqttStatusConnectedLinked, linked, WifiStateConnected, [&](Gui*) {
            Described d = describe(account_settings_entry);
            EXPECT_EQ(d.front_title, "Account");
            EXPECT_EQ(d.back_title, "Account");
            EXPECT_EQ(d.front_icon, std::string("/ext/apps_assets/account_settings/images/account_front_") +
                                        (linked ? "ok" : "gray") + "_8x8.image");
            EXPECT_EQ(d.back_icon, "/ext/apps_assets/account_settings/images/account_back_11x11.image");
            EXPECT_EQ(d.menu_extra, "");
        });
    }
}
