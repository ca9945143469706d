// The radio test applications driven by keys against the co-processor simulator's shell (its
// test modes print the counters; its console scripts what else it says), and the adaptive test's
// datagrams caught on a socket of the test's own.
#include "debug_apps_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cli.h>
#include <cli_intercom.h>
#include <coproc_testing.h>
#include <network.h>
#include <power.h>
#include <radio_per_cli.h>
#include <wifi.h>

extern "C" int32_t ble_per_test_app(void* context);
extern "C" int32_t wifi_per_test_app(void* context);
extern "C" int32_t wifi_adaptive_test_app(void* context);

using namespace debug_apps;

namespace {
// Reboots are only noted here, so a test can go on after the application has asked for one and
// then check how many there were and of which mode.
std::vector<int> g_reboots;
WifiInfo g_wifi;
int g_record;
}

extern "C" {
void power_reboot(Power* power, PowerRebootMode mode) {
    g_reboots.push_back((int)mode);
}
// The call itself always succeeds; whether the device counts as connected is decided by the state
// the test has put in g_wifi.
WifiStatus wifi_get_info(Wifi* instance, WifiInfo* info) {
    *info = g_wifi;
    return WifiStatusOk;
}
}

namespace {

/* The GUI on recording displays, the co-processor simulator on the link and its shell relay. */
void with_coproc(const std::function<void(Gui*, CoprocRig*)>& body) {
    g_reboots.clear();
    // Declared outside the GUI body because the simulator's log is still needed for the failure
    // message after the run. It is freed last for the same reason.
    CoprocRig rig;
    TizoTestOptions options;
    // The bodies wait for whole seconds at a time, up to 7000 ms in one step, so the limit is set
    // far above that.
    options.timeout_ms = 120000;
    options.log_level = TizoLogLevelDebug;
    TizoTestResult r = run_gui(
        [&](Gui* gui) {
            tizo_record_create(CLI_RECORD, cli_registry_alloc());
            coproc_rig_start(&rig, {});
            // The relay carries the shell between the device and the simulator. The command
            // registry and the simulator are set up before it, and the body starts only once the
            // peer has answered on the CLI channel, so that no test begins on a dead link.
            TizoThread* relay = tizo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr);
            tizo_thread_set_appid(relay, "cli_intercom");
            tizo_thread_start(relay);
            ASSERT_TRUE(coproc_rig_wait_peer_ready(&rig, IntercomChannelIdCli, 1000));
            // Marked after the services are up, so that their own allocations lie before the mark.
            tizo_test_heap_mark();
            body(gui, &rig);
        },
        options);
    EXPECT_TRUE(r.finished) << r.log << "\n--- simulator ---\n" << rig.sim_log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
    coproc_rig_free(&rig);
}

std::string shell_status(CoprocRig* rig) {
    return coproc_rig_control(rig, "shell status");
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

/* The settings list's row names are shown while stopped; the counters while running. */
bool list_shown(Gui* gui) {
    // Either name is enough, which lets one helper serve both the Bluetooth and the Wi-Fi
    // application.
    return shows(gui, GuiDisplayIdBack, "Payload Length") || shows(gui, GuiDisplayIdBack, "Mode Work");
}

/* The title is on the Top layer: its texts. */
std::vector<std::string> top_texts(Gui* gui) {
    std::vector<std::string> found;
    // The lock is held for the whole walk, since the GUI could otherwise change the widget tree
    // during it. The texts are copied out as std::string and stay valid after the unlock.
    gui_lock(gui);
    collect(reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdBack)), &found);
    gui_unlock(gui);
    return found;
}

/* The counters' label on the back display: its text when it is shown, else "". */
std::string status_text(Gui* gui) {
    std::string shown;
    gui_lock(gui);
    // A std::function held by reference, because the lambda has to call itself by name. Only a
    // label's own hidden flag is looked at; the children of a hidden object are still visited.
    std::function<void(lv_obj_t*)> walk = [&](lv_obj_t* obj) {
        if(lv_obj_check_type(obj, &lv_label_class) && !lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) {
            const std::string text = lv_label_get_text(obj);
            // The text is recognised by "CrcFallCnt", spelled as the application shows it; it
            // occurs in both the transmit and the receive layout.
            if(text.find("CrcFallCnt") != std::string::npos) shown = text;
        }
        for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) walk(lv_obj_get_child(obj, (int32_t)i));
    };
    walk(reinterpret_cast<lv_obj_t*>(main_root(gui, GuiDisplayIdBack)));
    gui_unlock(gui);
    return shown;
}

/* Lets the system run until cond holds, up to ms. */
bool eventually(const std::function<bool()>& cond, uint32_t ms) {
    // The condition is tried at once and then every 50 ms, the last time at ms itself, so 2500
    // gives up to 51 tries. Time spent inside cond is not counted.
    for(uint32_t waited = 0; waited <= ms; waited += 50) {
        if(cond()) return true;
        settle(50);
    }
    return false;
}

long tx_dones(Gui* gui) {
    const std::string text = status_text(gui);
    // rfind with position 0 is a test for the prefix. The number starts after its 8 characters and
    // strtol stops at the line break, so "TxDones 1000\nRssi 0" gives 1000. The result is -1 when
    // no counters are shown or they are the receive ones.
    return text.rfind("TxDones ", 0) == 0 ? strtol(text.c_str() + 8, nullptr, 10) : -1;
}

} // namespace

TEST(RadioPerCli, TheKeyIsTheSecondWordAndItsNumberTheThird) {
    struct Case {
        const char* line;
        bool parsed;
        int32_t tx_dones, rssi;
    };
    // A key counts only with its colon and only as the second word. A missing or unreadable number
    // still counts as parsed and is worth 0, while a prompt in front shifts the words and the line
    // is refused.
    const Case cases[] = {
        {"ble_per tx_dones: 5", true, 5, 0},
        {"ble_per rssi: -40", true, 0, -40},
        {"tx_dones: 5", false, 0, 0},
        {"ble_per tx_dones:", true, 0, 0},
        {"ble_per tx_dones: many", true, 0, 0},
        {"ble_per tx_dones", false, 0, 0},
        {"ble_per   ", false, 0, 0},
        {"", false, 0, 0},
        {"917>: ble_per tx_dones: 5", false, 0, 0},
    };
    for(const Case& c : cases) {
        // The counters start at values other than 0 to tell adding from replacing: "tx_dones: 5"
        // has to turn 10 into 15, and "rssi: -40" has to turn -90 into -40.
        RadioPerStat stats[RADIO_PER_STATS_COUNT] = {
            {"start_app:", {0}}, {"tx_dones:", {10}}, {"crc_fail_cnt:", {0}}, {"crc_pass_cnt:", {0}}, {"rssi:", {-90}}};
        TizoTestResult r = tizo_test_run([&] {
            TizoString* line = tizo_string_alloc_set_str(c.line);
            EXPECT_EQ(radio_per_cli_parse_msg(stats, line), c.parsed) << c.line;
            tizo_string_free(line);
        });
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(stats[1].value, 10 + c.tx_dones) << c.line << ": added";
        // An rssi of 0 in the table means that the line carries none, and then the starting -90
        // has to survive.
        EXPECT_EQ(stats[4].value, c.parsed && c.rssi ? c.rssi : -90) << c.line << ": replaced";
    }
}

TEST(RadioTestApps, TheBleTestRunsStopsAndStartsAgainOnOneSessionThenReboots) {
    with_coproc([](Gui* gui, CoprocRig* rig) {
        TizoThread* app = start("Ble PER Test", ble_per_test_app, nullptr);
        EXPECT_EQ(top_texts(gui), std::vector<std::string>{"BlePerTest"});
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Max Power")) << "the power row starts on Max Power";
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "2Mbps"));
        key(InputKeyStart, InputTypeLong);
        settle(1000);
        EXPECT_TRUE(logged("Init test")) << tizo_test_log_so_far();
        EXPECT_TRUE(has(shell_status(rig),
            "mode: ble_per_test, test: transmitting, start answered: yes, rssi: -42, parameters: channel=0 hopping=0 mode=0 "
            "payload_len=32 payload_type=0 phy_rate=1 tx_power=127"))
            << shell_status(rig);
        EXPECT_EQ(status_text(gui), "TxDones 1000\nRssi 0\nCrcFallCnt 0\nCrcPassCnt 0") << "the first report, shown";
        gui_test::expect_texts_fit(gui);
        // Polled, because the moment of the next report is not fixed. A second 1000 has to give
        // 2000; a counter that was overwritten would stay at 1000.
        EXPECT_TRUE(eventually([&] { return tx_dones(gui) == 2000; }, 2500)) << status_text(gui) << ": the reports add up";

        /* A line ended by an escape, carriage returns left out. */
        const long before = tx_dones(gui);
        // The doubled backslashes leave the escapes for the simulator's console to decode. The
        // "noise" line has to be ignored, and the line after it adds 7 although no line feed ends
        // it.
        EXPECT_TRUE(has(coproc_rig_control(rig, "shell say \\r\\nnoise\\r\\nble_per\\stx_dones:\\s7\\e"), "bytes sent"));
        settle(20);
        EXPECT_EQ(tx_dones(gui), before + 7);

        /* Long Start while running stops; the session stays. */
        key(InputKeyStart, InputTypeLong);
        settle(1000);
        EXPECT_TRUE(list_shown(gui));
        EXPECT_TRUE(has(shell_status(rig), "session: open, mode: ble_per_test, test: stopped")) << shell_status(rig);

        /* The next start sends only the parameters: the test mode is not entered again. */
        const size_t entered = tizo_test_log_so_far().find("ble_per_test\r\n");
        key(InputKeyStart, InputTypeLong);
        settle(1000);
        // Searching from one character past the first match finds only a second entry into the
        // test mode, and there must be none.
        EXPECT_EQ(tizo_test_log_so_far().find("ble_per_test\r\n", entered + 1), std::string::npos);
        EXPECT_TRUE(logged("Start test"));
        EXPECT_TRUE(has(shell_status(rig), "test: transmitting")) << shell_status(rig);

        /* Back while running stops the test and keeps the application. */
        key(InputKeyBack);
        settle(1000);
        EXPECT_TRUE(list_shown(gui));
        // A short wait is enough here, as the application is expected to be still running; the
        // Back that follows, now from the list, is the one that ends it.
        EXPECT_FALSE(ended(app, 10));
        key(InputKeyBack);
        EXPECT_TRUE(ended(app, 3000));
        EXPECT_TRUE(has(shell_status(rig), "session: none, mode: main")) << shell_status(rig);
        // Exactly one reboot in normal mode, although the test was started and stopped twice.
        EXPECT_EQ(g_reboots, std::vector<int>{PowerRebootNormal});
    });
}

TEST(RadioTestApps, ASilentTestFirmwareIsAnErrorOnScreenAndEndsTheSession) {
    with_coproc([](Gui* gui, CoprocRig* rig) {
        coproc_rig_control(rig, "shell answer off");
        TizoThread* app = start("Ble PER Test", ble_per_test_app, nullptr);
        key(InputKeyStart, InputTypeLong);
        key(InputKeyStart, InputTypeLong);
        // Leaves the application time to give up on the silent peer. Two starts were pressed, and
        // the outcome still has to be one error title, the settings list and no open session.
        settle(7000);
        EXPECT_TRUE(logged("Init test failed"));
        EXPECT_EQ(top_texts(gui), std::vector<std::string>{"BlePerTest: no answer"});
        gui_test::expect_texts_fit(gui);
        EXPECT_TRUE(list_shown(gui));
        EXPECT_TRUE(has(shell_status(rig), "session: none")) << shell_status(rig);

        /* Once it answers, a start works and the title is clean again. */
        coproc_rig_control(rig, "shell answer on");
        key(InputKeyStart, InputTypeLong);
        settle(1500);
        EXPECT_EQ(top_texts(gui), std::vector<std::string>{"BlePerTest"});
        EXPECT_TRUE(has(shell_status(rig), "test: transmitting"));
        key(InputKeyBack);
        settle(1000);
        key(InputKeyBack);
        EXPECT_TRUE(ended(app, 3000));
    });
}

TEST(RadioTestApps, AShellTakenBySomeoneElseIsAnErrorOnScreen) {
    with_coproc([](Gui* gui, CoprocRig* rig) {
        // The test takes the shell for itself first, so the application's own attempt to open a
        // session is turned down.
        CliIntercom* cli = static_cast<CliIntercom*>(tizo_record_open("cli_intercom"));
        PipeSideBundle other = pipe_alloc(1024, 1);
        ASSERT_EQ(cli_intercom_spawn(cli, other.bobs_side, true), CliIntercomSpawnStatusOk);
        TizoThread* app = start("WiFi PER Test", wifi_per_test_app, nullptr);
        key(InputKeyStart, InputTypeLong);
        settle(1000);
        EXPECT_TRUE(logged("Start test failed"));
        EXPECT_EQ(top_texts(gui), std::vector<std::string>{"WifiPerTest: shell in use"});
        gui_test::expect_texts_fit(gui);
        EXPECT_TRUE(list_shown(gui));
        key(InputKeyBack);
        EXPECT_TRUE(ended(app, 3000));
        EXPECT_TRUE(g_reboots.empty());
        // The test's own end goes first. The other end was handed to the session, so it is freed
        // only after cli_intercom_join has returned.
        pipe_free(other.alices_side);
        cli_intercom_join(cli);
        pipe_free(other.bobs_side);
        tizo_record_close("cli_intercom");
    });
}

TEST(RadioTestApps, TheWifiTestOpensASessionPerStartAndShowsTheReceiveCounters) {
    with_coproc([](Gui* gui, CoprocRig* rig) {
        // Set before the application starts, so that the first report already carries -61.
        coproc_rig_control(rig, "shell rssi -61");
        TizoThread* app = start("WiFi PER Test", wifi_per_test_app, nullptr);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "burst"));
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "6")) << "the rate row starts on 6";
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "2412"));
        gui_test::expect_texts_fit(gui);
        /* Down to the Mode row, into its editor, Rx, out. */
        for(InputKey k : {InputKeyUp, InputKeyOk, InputKeyUp, InputKeyOk}) key(k);
        // Confirms that the editor took Rx before the start; otherwise the run below would
        // transmit and show other counters.
        EXPECT_TRUE(logged("Mode set: Rx")) << tizo_test_log_so_far();
        key(InputKeyStart, InputTypeLong);
        settle(2500);
        // The row that shows 2412, the frequency in MHz of Wi-Fi channel 1, is sent as
        // set_channel=1.
        EXPECT_TRUE(has(shell_status(rig),
            "mode: wifi_rf_test, test: receiving, start answered: yes, rssi: -61, parameters: set_channel=1 set_mode=burst "
            "set_power=127 set_rate=6"))
            << shell_status(rig);
        // The whole text is compared, since the receive layout has no TxDones line for tx_dones()
        // to read. The CRC counters have to reach these sums while the rssi stays at the reported
        // value.
        EXPECT_TRUE(eventually([&] { return status_text(gui) == "Rssi -61\nCrcFallCnt 30\nCrcPassCnt 3000"; }, 1500))
            << status_text(gui);
        key(InputKeyBack);
        settle(2000);
        EXPECT_TRUE(list_shown(gui));
        // The Bluetooth application differs here: it keeps its session across a stop and closes it
        // only on leaving.
        EXPECT_TRUE(has(shell_status(rig), "session: none")) << "each stop ends the session: " << shell_status(rig);
        key(InputKeyBack);
        EXPECT_TRUE(ended(app, 3000));
        EXPECT_TRUE(g_reboots.empty()) << "leaving a Wi-Fi test does not reboot";
    });
}

TEST(RadioTestApps, BackAndStartTogetherWhileLoadingEndTheApplication) {
    with_coproc([](Gui* gui, CoprocRig* rig) {
        TizoThread* app = start("Ble PER Test", ble_per_test_app, nullptr);
        /* Both reach the application before it runs its events. */
        publish(InputKeyStart, InputTypeLong);
        publish(InputKeyBack, InputTypeShort);
        // During loading a single Back has to end the application, whereas once the test is
        // running the first Back only returns to the list.
        EXPECT_TRUE(ended(app, 5000));
        EXPECT_TRUE(logged("Exit test"));
        EXPECT_TRUE(has(shell_status(rig), "session: none"));
    });
}

TEST(RadioTestApps, TheAdaptiveTestStreamsToTheNeighbourAtDotFifty) {
    /* The test's own socket at the address the device will send to. */
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    // Non-blocking, so that the receive loop at the end stops when the queue is empty instead of
    // waiting for another datagram.
    ASSERT_GE(fd, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(5000);
    at.sin_addr.s_addr = inet_addr("127.0.0.50");
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << strerror(errno);
    g_wifi = {};
    g_wifi.state = WifiStateConnected;
    // The target is the device's own address with 50 as the last part. Giving the device .50 makes
    // it send to itself, which is where the socket listens.
    g_wifi.ip_config.ip4.address = {{127, 0, 0, 50}};
    TizoTestResult r = run_gui([&](Gui* gui) {
        tizo_record_create(RECORD_NETWORK, nullptr);
        tizo_record_create("wifi", &g_record);
        TizoThread* app = start("WiFi Adaptive Test", wifi_adaptive_test_app, nullptr);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Device address:\n127.0.0.50\n\nTarget address:\n127.0.0.50"))
            << "to itself when its own address ends in .50: " << ::testing::PrintToString(texts(gui, GuiDisplayIdBack));
        gui_test::expect_texts_fit(gui);
        key(InputKeyBack);
        EXPECT_TRUE(ended(app, 1000));
        EXPECT_TRUE(logged("Worker stopped"));

        // Changed only after the first run has ended, so that the second start finds no connection
        // and shows the hint instead of the addresses.
        g_wifi.state = WifiStateDisconnected;
        app = start("WiFi Adaptive Test", wifi_adaptive_test_app, nullptr);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Please connect to AP\nand restart the app"));
        gui_test::expect_texts_fit(gui);
        key(InputKeyBack);
        EXPECT_TRUE(ended(app, 1000));
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
    // Larger than the expected 977 bytes, so a longer datagram shows up as a wrong size and is not
    // cut down to fit.
    uint8_t datagram[2048];
    int count = 0;
    ssize_t n;
    while((n = recv(fd, datagram, sizeof(datagram), 0)) > 0) {
        ASSERT_EQ(n, 977);
        // The pattern repeats every 255 bytes, not 256: byte 254 is 254, byte 255 is 0 again, and
        // the last one, 976, is 976 - 765 = 211.
        for(int i = 0; i < 977; i++) ASSERT_EQ(datagram[i], i % 255) << i;
        count++;
    }
    close(fd);
    // Only a lower limit, since the number sent depends on how long the first run lasted; more
    // than ten shows a stream and not a single packet.
    EXPECT_GT(count, 10);
}
