/* "WiFi PER Test": the Wi-Fi packet-error-rate test of the co-processor's test firmware, driven
 * through its shell. Each start opens a session and each stop ends it. */
#include <cstdio>

#include "radio_per_app.h"

// Turns the choices made in the menu rows into shell commands, and the counters that come back
// into a status label. The row callbacks store choices in app->settings; a start event opens a
// session and sends those settings as one batch, and a stop event closes it. on_event moves
// test_state along and checks that start and stop arrive in the matching state. The session
// pointer and the counters are shared by the whole program, so one test runs at a time. The value
// tables must be filled before the rows are built from them.
#define TAG "WifiPerTest"
#define CLI_TAG "WifiPerCli"

namespace {

typedef enum : uint8_t {
    WifiPerTestStateStop = RadioPerStateStop,
    WifiPerTestStateLoading = RadioPerStateLoading,
    WifiPerTestStateRunning = RadioPerStateRunning,
    WifiPerTestStateStoping = RadioPerStateStoping,
} WifiPerTestState;

struct WifiPerCliSettings {
    const char* mode_work;
    uint8_t mode;
    uint8_t channel;
    const char* rate;
    uint8_t tx_power;
};

typedef RadioPerTest<WifiPerCliSettings, WifiPerTestState> WifiPerTest;

// The order is fixed: wifi_per_test_update reads entries 2, 3 and 4 by position, so a new entry
// inserted before them would shift the numbers on the label.
RadioPerStat g_stats[RADIO_PER_STATS_COUNT] = {
    {"start_app:", {0}}, {"tx_dones:", {0}}, {"crc_fail_cnt:", {0}}, {"crc_pass_cnt:", {0}}, {"rssi:", {0}}};

// Non-null exactly while a session is held here. It refuses a second start and makes a repeated
// stop harmless.
CliCommandSlCli* g_session = nullptr;

void wifi_per_test_update(void* context);

const RadioPerCliConfig kConfig = {
    CLI_TAG, "WiFi_CLI_Worker", "WiFi_CLI_event_loop", "wifi_rf_test", g_stats, wifi_per_test_update};

const char* const kModeWork[] = {"burst", "continuous", "cw", "cw_low", "cw_high"};
const char* const kModes[] = {"Tx", "Rx"};
const char* const kRates[] = {"1", "2", "5.5", "11", "6", "9", "12", "18", "24", "36", "48", "54", "MCS0", "MCS1",
    "MCS2", "MCS3", "MCS4", "MCS5", "MCS6", "MCS7", "MCS7_SG", "802.11b_1", "802.11b_5.5", "802.11g", "802.11n"};
constexpr int32_t kDefaultRate = 4; /* "6" */

// Four digits and the terminator fill a row, as in "2412".
char g_channel_texts[14][5];
VarItemKeyValue g_channels[14];
char g_power_texts[17][6];
VarItemKeyValue g_powers[18];

// Channels 1 to 13 lie 5 MHz apart, so channel 1 gives 2407 + 5 = 2412 and channel 13 gives 2472.
// Channel 14 is off that grid and is entered by hand. The rows show the frequency, while the
// channel number is what gets stored and sent.
void fill_tables() {
    for(int i = 0; i < 13; i++) {
        snprintf(g_channel_texts[i], sizeof(g_channel_texts[i]), "%d", 2407 + 5 * (i + 1));
        g_channels[i] = {g_channel_texts[i], i + 1};
    }
    g_channels[13] = {"2484", 14};
    // The index runs from 0 to 16, giving "2dBm" to "18dBm"; the longest text needs five
    // characters and the terminator.
    for(int i = 0; i < 17; i++) {
        snprintf(g_power_texts[i], sizeof(g_power_texts[i]), "%ddBm", i + 2);
        g_powers[i] = {g_power_texts[i], i + 2};
    }
    g_powers[17] = {"Max Power", 127};
}

// Each counter is loaded on its own, so the three numbers are not one snapshot: a counter may move
// between two loads.
void wifi_per_test_update(void* context) {
    WifiPerTest* app = static_cast<WifiPerTest*>(context);
    gui_lock(app->gui);
    label_set_text_fmt(app->label_status, "Rssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld", (long)g_stats[4].value.load(),
        (long)g_stats[2].value.load(), (long)g_stats[3].value.load());
    gui_unlock(app->gui);
}

WifiPerTest* app_of(void* context) {
    tizo_check(context);
    return static_cast<WifiPerTest*>(context);
}


void on_mode_work(VarItem* item, void* context) {
    app_of(context)->settings.mode_work = kModeWork[var_item_get_value(item)];
    TIZO_LOG_I(TAG, "Mode work set: %s", kModeWork[var_item_get_value(item)]);
}
void on_mode(VarItem* item, void* context) {
    app_of(context)->settings.mode = (uint8_t)var_item_get_value(item);
    TIZO_LOG_I(TAG, "Mode set: %s", kModes[var_item_get_value(item)]);
}
void on_channel(VarItem* item, void* context) {
    app_of(context)->settings.channel = (uint8_t)radio_per_take(TAG, item, g_channels, "Channel");
}
void on_power(VarItem* item, void* context) {
    app_of(context)->settings.tx_power = (uint8_t)radio_per_take(TAG, item, g_powers, "Power");
}
void on_rate(VarItem* item, void* context) {
    app_of(context)->settings.rate = kRates[var_item_get_value(item)];
    TIZO_LOG_I(TAG, "Rate set: %s", kRates[var_item_get_value(item)]);
}

// The order matters: the test is stopped and the shell left while the session can still carry
// commands, and only then is it destroyed. The two waits block the caller for 1.5 seconds in
// total. Clearing the pointer lets a later start open a new session.
void wifi_per_cli_stop() {
    if(!g_session) return;
    radio_per_cli_send(g_session, "tx_stop\r\n");
    tizo_delay_ms(1000);
    radio_per_cli_send(g_session, "exit\r\n");
    tizo_delay_ms(500);
    radio_per_cli_destroy(g_session);
    g_session = nullptr;
}

/* A session, into the test application, and the test started. */
RadioPerCliResult wifi_per_cli_start(WifiPerTest* app) {
    if(g_session) return RadioPerCliShellTaken;
    wifi_per_test_update(app);
    const RadioPerCliResult result = radio_per_cli_create(&kConfig, app, &g_session);
    if(result != RadioPerCliOk) return result;
    const WifiPerCliSettings& s = app->settings;
    // Only 0 (Tx) and 1 (Rx) have a command below; another value means damaged settings, so it
    // crashes instead of starting the wrong test.
    if(s.mode > 1) tizo_crash("Invalid mode");
    char text[160];
    // The longest batch has power 127, rate "802.11b_5.5", channel 14 and mode "continuous": 74
    // characters here and at most 10 more for the final command, well inside 160. Longer names in
    // the tables must keep to that limit, because n is used as an offset below.
    const int n = snprintf(text, sizeof(text), "set_power %d\r\nset_rate %s\r\nset_channel %d\r\nset_mode %s\r\n", s.tx_power,
        s.rate, s.channel, s.mode_work);
    // Tx appends "tx_start", Rx appends "rx 1000". It comes last so that power, rate, channel and
    // mode are set before the test begins.
    snprintf(text + n, sizeof(text) - (size_t)n, s.mode == 0 ? "%s\r\n" : "%s 1000\r\n", s.mode == 0 ? "tx_start" : "rx");
    // The session stays open on this path; on_event closes it when it sees the failure.
    if(!radio_per_cli_send(g_session, text)) return RadioPerCliBroken;
    wifi_per_test_update(app);
    return RadioPerCliOk;
}

void on_event(uint32_t events, void* context) {
    WifiPerTest* app = app_of(context);
    // Leaving with a test still on first closes its session, and returning here drops a start or
    // stop raised together with the exit.
    if((events & RadioPerEventExit) && app->exit_on_back) {
        if(app->test_state != WifiPerTestStateStop) {
            TIZO_LOG_I(TAG, "Stop test");
            wifi_per_cli_stop();
            app->test_state = WifiPerTestStateStop;
        }
        tizo_event_loop_stop(app->event_loop);
        return;
    }
    if(events & RadioPerEventStart) {
        tizo_check(app->test_state == WifiPerTestStateLoading);
        const RadioPerCliResult result = wifi_per_cli_start(app);
        if(result == RadioPerCliOk) {
            TIZO_LOG_I(TAG, "Start test");
            radio_per_screen_show(app, true);
            app->test_state = WifiPerTestStateRunning;
        } else {
            TIZO_LOG_E(TAG, "Start test failed");
            // Clears up a session that a failed start left open; with none open it does nothing.
            wifi_per_cli_stop();
            radio_per_screen_show(app, false, result);
            app->test_state = WifiPerTestStateStop;
        }
    }
    if(events & RadioPerEventStop) {
        tizo_check(app->test_state == WifiPerTestStateRunning);
        // Set before the blocking stop, so that the state already tells of it during those 1.5
        // seconds.
        app->test_state = WifiPerTestStateStoping;
        TIZO_LOG_I(TAG, "Stop test");
        wifi_per_cli_stop();
        radio_per_screen_show(app, false);
        app->test_state = WifiPerTestStateStop;
    }
}

} // namespace

extern "C" int32_t wifi_per_test_app(void* context) {
    UNUSED(context);
    fill_tables();
    // Constructed in place in allocated memory, hence the explicit destructor call before
    // tizo_free at the end.
    WifiPerTest* app = new(tizo_malloc(sizeof(WifiPerTest))) WifiPerTest();
    app->title = TAG;
    app->settings = {kModeWork[0], 0, 1, kRates[kDefaultRate], 127};
    app->event_loop = tizo_event_loop_alloc();
    tizo_event_loop_set_custom_event_callback(app->event_loop, on_event, app);
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));

    gui_lock(app->gui);
    radio_per_screen_alloc(app, radio_per_on_key<WifiPerTest>);
    VarItemList* list = app->var_list;
    var_item_list_add_selector(list, "Mode Work", nullptr, kModeWork, COUNT_OF(kModeWork), on_mode_work, app);
    var_item_list_add_selector(list, "Mode", nullptr, kModes, COUNT_OF(kModes), on_mode, app);
    // Key-value rows are set by value, not by position: channel 1 selects "2412". The Rate row
    // below takes an index instead.
    var_item_set_value_key_value(
        var_item_list_add_selector_key_value(list, "Channel", nullptr, g_channels, COUNT_OF(g_channels), on_channel, app),
        g_channels, app->settings.channel);
    var_item_set_value_key_value(
        var_item_list_add_selector_key_value(list, "Power", nullptr, g_powers, COUNT_OF(g_powers), on_power, app), g_powers,
        app->settings.tx_power);
    var_item_set_value(var_item_list_add_selector(list, "Rate", nullptr, kRates, COUNT_OF(kRates), on_rate, app), kDefaultRate);
    gui_unlock(app->gui);

    tizo_event_loop_run(app->event_loop);

    // Covers a loop that ended with a session still open; after the usual exit there is none and
    // this returns at once.
    wifi_per_cli_stop();
    radio_per_screen_free(app, radio_per_on_key<WifiPerTest>);
    tizo_record_close(RECORD_GUI);
    tizo_event_loop_free(app->event_loop);
    app->~WifiPerTest();
    tizo_free(app);
    return 0;
}
