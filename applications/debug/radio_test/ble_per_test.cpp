/* "Ble PER Test": the Bluetooth LE packet-error-rate test of the co-processor's test firmware,
 * driven through its shell. Long Start starts it with the settings of the list and shows the
 * counters; the session lasts until the application ends, which reboots the device. */
#include <cstdio>

#include <power.h>

#include "radio_per_app.h"

// Row callbacks write the chosen numbers into one settings struct, and nothing is sent until a
// start event, when on_event opens the shell session if none is open and sends the whole struct as
// text lines. Counters come back the other way: the session's worker updates g_stats and calls
// ble_per_test_update, which redraws the label. The session is kept over a stop, so a second start
// skips the set-up. The tables built by fill_tables must exist before the list is made.
#define TAG "BlePerTest"
#define CLI_TAG "BlePerCli"

namespace {

typedef enum : uint8_t {
    BLEPerTestStateStop = RadioPerStateStop,
    BLEPerTestStateLoading = RadioPerStateLoading,
    BLEPerTestStateRunning = RadioPerStateRunning,
    BLEPerTestStateStoping = RadioPerStateStoping,
} BLEPerTestState;

// Holds the numbers that go to the shell, not row positions: the row showing 2440 stores channel
// 19. The exception is mode, an index into kModes that picks the closing tx or rx word.
struct BlePerCliSettings {
    uint8_t mode_work;
    uint8_t mode;
    uint8_t channel;
    uint8_t rate;
    uint8_t payload_len;
    uint8_t payload_type;
    uint8_t hopping;
    uint8_t tx_power;
};

typedef RadioPerTest<BlePerCliSettings, BLEPerTestState> BlePerTest;

// The order is fixed: the parser treats index 4 as the value that is replaced, the session watches
// index 0 for the start, and ble_per_test_update reads 1 to 4 by number. Keys include the colon
// because whole words are compared.
RadioPerStat g_stats[RADIO_PER_STATS_COUNT] = {
    {"start_app:", {0}}, {"tx_dones:", {0}}, {"crc_fail_cnt:", {0}}, {"crc_pass_cnt:", {0}}, {"rssi:", {0}}};

/* The one session of this test, on the application's thread only. */
CliCommandSlCli* g_session = nullptr;

void ble_per_test_update(void* context);

const RadioPerCliConfig kConfig = {CLI_TAG, "BLE_CLI_Worker", "BLE_CLI_event_loop", "ble_per_test", g_stats, ble_per_test_update};

const VarItemKeyValue kModeWork[] = {{"Burst", 0}, {"Continuous", 1}, {"Carrier", 2}};
const char* const kModes[] = {"Tx", "Rx"};
const VarItemKeyValue kHopping[] = {{"No hopping", 0}, {"Fixed hopping", 1}, {"Random hopping", 2}};
const VarItemKeyValue kPayloadTypes[] = {{"PRBS9", 0}, {"11110000", 1}, {"10101010", 2}, {"PRBS15", 3},
    {"11111111", 4}, {"00000000", 5}, {"00001111", 6}, {"01010101", 7}};
const VarItemKeyValue kRates[] = {{"1Mbps", 0}, {"2Mbps", 1}, {"125Kbps", 2}, {"500Kbps", 3}};

char g_channel_texts[40][5];
VarItemKeyValue g_channels[40];
char g_power_texts[10][6];
VarItemKeyValue g_powers[11];

// Channel entry i pairs the text 2402 + 2 * i with the value i, so the last one reads 2480 and
// stores 39. Power entry i stores i + 1, and the eleventh entry stores 127.
void fill_tables() {
    for(int i = 0; i < 40; i++) {
        snprintf(g_channel_texts[i], sizeof(g_channel_texts[i]), "%d", 2402 + 2 * i);
        g_channels[i] = {g_channel_texts[i], i};
    }
    for(int i = 0; i < 10; i++) {
        snprintf(g_power_texts[i], sizeof(g_power_texts[i]), "%ddBm", i + 1);
        g_powers[i] = {g_power_texts[i], i + 1};
    }
    g_powers[10] = {"Max Power", 127};
}

// Runs on the session's worker for each recognised line and on the application's thread at a
// start, so it takes the gui lock itself.
void ble_per_test_update(void* context) {
    BlePerTest* app = static_cast<BlePerTest*>(context);
    gui_lock(app->gui);
    label_set_text_fmt(app->label_status, "TxDones %ld\nRssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld", (long)g_stats[1].value.load(),
        (long)g_stats[4].value.load(), (long)g_stats[2].value.load(), (long)g_stats[3].value.load());
    gui_unlock(app->gui);
}

BlePerTest* app_of(void* context) {
    tizo_check(context);
    return static_cast<BlePerTest*>(context);
}

void on_mode_work(VarItem* item, void* context) {
    app_of(context)->settings.mode_work = (uint8_t)radio_per_take(TAG, item, kModeWork, "Mode work");
}
void on_mode(VarItem* item, void* context) {
    app_of(context)->settings.mode = (uint8_t)var_item_get_value(item);
    TIZO_LOG_I(TAG, "Mode set: %s", kModes[var_item_get_value(item)]);
}
void on_hopping(VarItem* item, void* context) {
    app_of(context)->settings.hopping = (uint8_t)radio_per_take(TAG, item, kHopping, "Hopping");
}
void on_channel(VarItem* item, void* context) {
    app_of(context)->settings.channel = (uint8_t)radio_per_take(TAG, item, g_channels, "Channel");
}
void on_power(VarItem* item, void* context) {
    app_of(context)->settings.tx_power = (uint8_t)radio_per_take(TAG, item, g_powers, "Power");
}
void on_payload_length(VarItem* item, void* context) {
    app_of(context)->settings.payload_len = (uint8_t)var_item_get_value(item);
    TIZO_LOG_I(TAG, "Payload length set: %ld", (long)var_item_get_value(item));
}
void on_payload_type(VarItem* item, void* context) {
    app_of(context)->settings.payload_type = (uint8_t)radio_per_take(TAG, item, kPayloadTypes, "Payload type");
}
void on_rate(VarItem* item, void* context) {
    app_of(context)->settings.rate = (uint8_t)radio_per_take(TAG, item, kRates, "Rate");
}

bool ble_per_cli_is_running() {
    return g_session != nullptr;
}

/* A session, entered into the test application; false (and no session) when that failed. */
RadioPerCliResult ble_per_cli_init(BlePerTest* app) {
    if(g_session) return RadioPerCliShellTaken;
    // Blocks while the shell is opened and the start word is answered. g_session can be set even
    // when the result is not Ok, so a failed init still needs the deinit.
    return radio_per_cli_create(&kConfig, app, &g_session);
}

void ble_per_cli_start(BlePerTest* app) {
    if(!g_session) return;
    const BlePerCliSettings* settings = &app->settings;
    // Cleared before the command goes out; doing it afterwards could wipe counts of the new run.
    radio_per_cli_reset_stats(&kConfig);
    if(settings->mode > 1) tizo_crash("Invalid mode");
    char text[256];
    // Seven name and value lines, then tx or rx. mode_work goes out as mode, while settings->mode
    // only picks the last word. The defaults give channel 0, phy_rate 1, payload_len 32, tx_power
    // 127 and tx; the longest text stays under 100 characters.
    snprintf(text, sizeof(text),
        "channel %d\r\nphy_rate %d\r\npayload_len %d\r\npayload_type %d\r\nmode %d\r\nhopping %d\r\ntx_power %d\r\n%s\r\n",
        settings->channel, settings->rate, settings->payload_len, settings->payload_type, settings->mode_work,
        settings->hopping, settings->tx_power, settings->mode == 0 ? "tx" : "rx");
    radio_per_cli_send(g_session, text);
    ble_per_test_update(app);
}

// The worker stays alive during the wait, so counter lines arriving in that half second are still
// taken. The application's thread is blocked meanwhile.
void ble_per_cli_stop() {
    if(!g_session) return;
    radio_per_cli_send(g_session, "stop\r\n");
    tizo_delay_ms(500);
}

// Call without the gui lock: destroying the session joins the worker, which may be waiting for
// that lock in ble_per_test_update. Clearing g_session lets the next start open a new session and
// makes a second call do nothing.
void ble_per_cli_deinit() {
    if(!g_session) return;
    radio_per_cli_send(g_session, "exit\r\n");
    tizo_delay_ms(500);
    radio_per_cli_destroy(g_session);
    g_session = nullptr;
}

void on_event(uint32_t events, void* context) {
    BlePerTest* app = app_of(context);
    /* Exit comes first; a start raised with it is not begun. */
    if((events & RadioPerEventExit) && app->exit_on_back) {
        TIZO_LOG_I(TAG, "Exit test");
        if(ble_per_cli_is_running()) {
            ble_per_cli_stop();
            ble_per_cli_deinit();
        }
        tizo_event_loop_stop(app->event_loop);
        return;
    }
    if(events & RadioPerEventStart) {
        // radio_per_on_key sets Loading before it raises the event, and ignores a further Long
        // Start until the state changes.
        tizo_check(app->test_state == BLEPerTestStateLoading);
        if(ble_per_cli_is_running()) {
            TIZO_LOG_I(TAG, "Start test");
        } else {
            const RadioPerCliResult result = ble_per_cli_init(app);
            if(result != RadioPerCliOk) {
                TIZO_LOG_E(TAG, "Init test failed");
                /* A session that did not start its test is ended, not kept half-made. */
                ble_per_cli_stop();
                ble_per_cli_deinit();
                radio_per_screen_show(app, false, result);
                app->test_state = BLEPerTestStateStop;
                return;
            }
            TIZO_LOG_I(TAG, "Init test");
        }
        ble_per_cli_start(app);
        radio_per_screen_show(app, true);
        // Set last: the key handler raises a stop only in Running, so none is raised before the
        // start command has been handled.
        app->test_state = BLEPerTestStateRunning;
    }
    if(events & RadioPerEventStop) {
        tizo_check(app->test_state == BLEPerTestStateRunning);
        // Neither Running nor Stop, so a Long Start does nothing while the stop command waits.
        app->test_state = BLEPerTestStateStoping;
        TIZO_LOG_I(TAG, "Stop test");
        ble_per_cli_stop();
        radio_per_screen_show(app, false);
        app->test_state = BLEPerTestStateStop;
    }
}

} // namespace

extern "C" int32_t ble_per_test_app(void* context) {
    UNUSED(context);
    fill_tables();
    // The memory is raw, so the object is constructed in place and destroyed by hand before
    // tizo_free. The empty parentheses also zero it, which gives the state Stop and a clear exit
    // flag.
    BlePerTest* app = new(tizo_malloc(sizeof(BlePerTest))) BlePerTest();
    app->title = TAG;
    app->settings = {0, 0, 0, 1, 32, 0, 0, 127};
    app->event_loop = tizo_event_loop_alloc();
    tizo_event_loop_set_custom_event_callback(app->event_loop, on_event, app);
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));

    gui_lock(app->gui);
    radio_per_screen_alloc(app, radio_per_on_key<BlePerTest>);
    const BlePerCliSettings& s = app->settings;
    VarItemList* list = app->var_list;
    var_item_set_value_key_value(
        var_item_list_add_selector_key_value(list, "Mode Work", nullptr, kModeWork, COUNT_OF(kModeWork), on_mode_work, app),
        kModeWork, s.mode_work);
    var_item_set_value(var_item_list_add_selector(list, "Mode", nullptr, kModes, COUNT_OF(kModes), on_mode, app), s.mode);
    var_item_set_value_key_value(
        var_item_list_add_selector_key_value(list, "Hopping", nullptr, kHopping, COUNT_OF(kHopping), on_hopping, app),
        kHopping, s.hopping);
    var_item_set_value_key_value(
        var_item_list_add_selector_key_value(list, "Channel", nullptr, g_channels, COUNT_OF(g_channels), on_channel, app),
        g_channels, s.channel);
    // Selected by stored number, not by position: 127 picks the last entry, Max Power.
    var_item_set_value_key_value(
        var_item_list_add_selector_key_value(list, "Power", nullptr, g_powers, COUNT_OF(g_powers), on_power, app), g_powers,
        s.tx_power);
    // The range of 1 to 255 keeps the number within the uint8_t that stores it.
    var_item_set_value(
        var_item_list_add_spinbox(list, "Payload Length", nullptr, 1, 255, 1, on_payload_length, app), s.payload_len);
    var_item_set_value_key_value(var_item_list_add_selector_key_value(
                                     list, "Payload Type", nullptr, kPayloadTypes, COUNT_OF(kPayloadTypes), on_payload_type, app),
        kPayloadTypes, s.payload_type);
    var_item_set_value_key_value(
        var_item_list_add_selector_key_value(list, "Rate", nullptr, kRates, COUNT_OF(kRates), on_rate, app), kRates, s.rate);
    gui_unlock(app->gui);

    tizo_event_loop_run(app->event_loop);

    /* Stopped by the loader while a session is open. */
    if(ble_per_cli_is_running()) {
        // Ended before the screen is freed, since the worker writes to label_status.
        ble_per_cli_stop();
        ble_per_cli_deinit();
    }
    // Takes the key callback away before the event loop it posts to is freed.
    radio_per_screen_free(app, radio_per_on_key<BlePerTest>);
    tizo_record_close(RECORD_GUI);
    tizo_event_loop_free(app->event_loop);
    app->~BlePerTest();
    tizo_free(app);
    /* The co-processor leaves its test firmware only through a restart. */
    Power* power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    power_reboot(power, PowerRebootNormal);
    tizo_record_close(RECORD_POWER);
    return 0;
}
