/* The Wi-Fi service against the simulated co-processor's radio and its world of access points,
 * with the saved network on the eMMC: joins, scans, refusals, the co-processor's own
 * reconnection, time-outs and the frame path of the interface. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <coproc_sim_wifi.h>
#include <coproc_testing.h>
#include <host_emmc.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_hal_power.h>
#include <tizo_hal_rtc.h>
#include <tizo_test.h>

#include "wifi_i.h"

namespace {

const char* const kSettingsFile = "/ext/apps_data/wifi/settings.json";
const char* const kSecret = "correct-horse-battery";

struct Rig {
    CoprocRig coproc;
    Storage* storage = nullptr;
    Wifi* wifi = nullptr;
    bool interface_seen = false;
};

void start(const char* name, uint32_t stack, TizoThreadCallback entry, const char* appid) {
    TizoThread* thread = tizo_thread_alloc_service(name, stack, entry, nullptr);
    tizo_thread_set_appid(thread, appid);
    tizo_thread_start(thread);
}

/* Boots the board with the co-processor, storage and "WifiSrv"; world is a list of console lines
 * that set up the access points before the service starts. */
TizoTestResult run_wifi(const std::string& image, const std::vector<std::string>& world, const std::function<void(Rig&)>& body) {
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    if(!host_emmc_open(image.c_str(), storage_test::kSectors)) ADD_FAILURE() << "cannot open " << image;
    Rig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig.coproc, {});
        tizo_hal_rtc_init();
        start(STORAGE_THREAD_NAME, 8192, storage_srv, "storage");
        rig.storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        for(const std::string& line : world) {
            std::string reply = coproc_rig_control(&rig.coproc, line);
            EXPECT_EQ(reply.rfind("error", 0), std::string::npos) << line << ": " << reply;
        }
        /* What the network start-up hook and the USB network service publish. */
        tizo_record_create("network", nullptr);
        tizo_record_create("usb_network", nullptr);
        start("WifiSrv", 4096, wifi_srv, "wifi");
        rig.wifi = static_cast<Wifi*>(tizo_record_open("wifi"));
        tizo_test_heap_mark();
        body(rig);
    });
    coproc_rig_free(&rig.coproc);
    return r;
}

WifiInfo info(Rig& rig) {
    WifiInfo i;
    wifi_get_info(rig.wifi, &i);
    /* The network interface, made at the first join, stays as long as the service. */
    if(!rig.interface_seen && rig.wifi->data_channel != nullptr) {
        rig.interface_seen = true;
        tizo_test_heap_mark();
    }
    return i;
}

bool wait_state(Rig& rig, WifiState state, uint32_t timeout_ms) {
    return coproc_rig_wait_until([&] { return info(rig).state == state; }, timeout_ms);
}

CoprocSimWifiInfo sim_info(Rig& rig) {
    CoprocSimWifiInfo i{};
    coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* sim) { coproc_sim_wifi_get(sim, &i); });
    return i;
}

WifiCredentials credentials(const char* ssid, const char* passphrase, WifiSecurityMode security) {
    WifiCredentials c = {};
    snprintf(c.ssid, sizeof(c.ssid), "%s", ssid);
    snprintf(c.passphrase, sizeof(c.passphrase), "%s", passphrase);
    c.security_mode = security;
    return c;
}

WifiIpConfig dhcp() {
    WifiIpConfig c = {};
    c.mgmt = WifiIpManagementDynamic;
    return c;
}

std::string address(const WifiInfo& i) {
    TizoString* s = tizo_string_alloc();
    wifi_format_ipv4(&i.ip_config.ip4.address, s);
    std::string text = tizo_string_get_cstr(s);
    tizo_string_free(s);
    return text;
}

std::string saved(Rig& rig) {
    return storage_test::read_text(rig.storage, kSettingsFile);
}

const std::vector<std::string> kHome = {"wifi ap home wpa2 correct-horse-battery rssi -40 channel 11", "wifi ap cafe open rssi -70"};

} // namespace

TEST(Wifi, JoinsAScannedNetworkWithItsLeaseSavesItAndRejoinsItAtTheNextStart) {
    std::string image = storage_test::make_image("wifi.img");
    TizoTestResult r = run_wifi(image, kHome, [](Rig& rig) {
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        EXPECT_TRUE(coproc_rig_wait_until([] { return tizo_test_log_so_far().find("No SSID specified") != std::string::npos; }, 1000));
        EXPECT_EQ(info(rig).rssi, -99);

        WifiScanResult results[WIFI_SCAN_RESULTS_MAX];
        size_t count = 0;
        ASSERT_EQ(wifi_scan(rig.wifi, results, &count, WIFI_SCAN_RESULTS_MAX), WifiStatusOk);
        ASSERT_EQ(count, 2u);
        EXPECT_STREQ(results[0].ssid, "home");
        EXPECT_EQ(results[0].security_mode, WifiSecurityModeWpa2);
        EXPECT_EQ((int8_t)results[0].rssi, -40);
        EXPECT_STREQ(results[1].ssid, "cafe");

        WifiCredentials c = credentials("home", kSecret, WifiSecurityModeWpa2);
        WifiIpConfig ip = dhcp();
        ASSERT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusOk);
        WifiInfo i = info(rig);
        EXPECT_EQ(i.state, WifiStateConnected);
        EXPECT_STREQ(i.ssid, "home");
        EXPECT_EQ(address(i), "127.0.42.2");
        EXPECT_EQ(i.ip_config.mgmt, WifiIpManagementDynamic);
        EXPECT_EQ(sim_info(rig).last_passphrase, std::string(kSecret)) << "the pass-phrase reaches the radio";
        /* The link report that follows the join fills in the access point's details. */
        EXPECT_TRUE(coproc_rig_wait_until([&] { return info(rig).channel == 11; }, 1000));
        EXPECT_EQ(info(rig).rssi, -40);
        EXPECT_EQ(info(rig).bssid[0], 0x02);

        /* Refused on this side, without a word to the co-processor. */
        uint32_t scans = sim_info(rig).requests[WifiRequestTypeScan];
        EXPECT_EQ(wifi_scan(rig.wifi, results, &count, 1), WifiStatusScanNotPossible);
        EXPECT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusAlreadyConnected);
        EXPECT_EQ(sim_info(rig).requests[WifiRequestTypeScan], scans);

        std::string file = saved(rig);
        EXPECT_NE(file.find("\"ssid\":\t\"home\""), std::string::npos) << file;
        EXPECT_NE(file.find("\"security\":\t\"wpa2\""), std::string::npos) << file;
        EXPECT_NE(file.find("\"management\":\t\"dhcp\""), std::string::npos) << file;
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Connecting to \"home\""), std::string::npos);
    EXPECT_NE(r.log.find("Connection success\r\n\tSSID:\t\thome\r\n\tIPv4 address:\t127.0.42.2"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find(kSecret), std::string::npos) << "the pass-phrase is never logged";

    r = run_wifi(image, kHome, [](Rig& rig) {
        ASSERT_TRUE(wait_state(rig, WifiStateConnected, 3000));
        EXPECT_STREQ(info(rig).ssid, "home");
        EXPECT_EQ(sim_info(rig).requests[WifiRequestTypeConnect], 1u);
        /* The user leaving forgets the network: it is neither rejoined nor joined at the next
         * start. */
        EXPECT_EQ(wifi_disconnect(rig.wifi), WifiStatusOk);
        EXPECT_EQ(info(rig).state, WifiStateDisconnected);
        EXPECT_FALSE(sim_info(rig).connected);
        EXPECT_EQ(wifi_disconnect(rig.wifi), WifiStatusAlreadyDisconnected);
        EXPECT_NE(saved(rig).find("\"ssid\":\t\"\""), std::string::npos) << saved(rig);
        EXPECT_EQ(saved(rig).find(kSecret), std::string::npos);
        tizo_delay_ms(2 * WIFI_REJOIN_FIRST_MS);
        EXPECT_EQ(sim_info(rig).requests[WifiRequestTypeConnect], 1u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.log.find(kSecret), std::string::npos);

    r = run_wifi(image, kHome, [](Rig& rig) {
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        EXPECT_TRUE(coproc_rig_wait_until([] { return tizo_test_log_so_far().find("No SSID specified") != std::string::npos; }, 1000));
        EXPECT_EQ(sim_info(rig).requests[WifiRequestTypeConnect], 0u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Wifi, AFlashOfTheCoprocessorInitialisesTheRadioAnewAndRejoinsTheSavedNetwork) {
    std::string image = storage_test::make_image("wifi-flash.img");
    TizoTestResult r = run_wifi(image, kHome, [](Rig& rig) {
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        WifiCredentials c = credentials("home", kSecret, WifiSecurityModeWpa2);
        WifiIpConfig ip = dhcp();
        ASSERT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusOk);
        /* As the flasher does: into the boot loader until the link fails, then the new firmware,
         * which starts with its radio off. */
        tizo_hal_power_reset_917(true);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return coproc_rig_status(&rig.coproc) != IntercomStatusOk; }, 15000));
        tizo_hal_power_reset_917(false);
        ASSERT_TRUE(coproc_rig_wait_status(&rig.coproc, IntercomStatusOk, 5000));
        EXPECT_TRUE(coproc_rig_wait_until([&] { return sim_info(rig).connected && info(rig).state == WifiStateConnected; }, 5000))
            << "the radio joined again";
        EXPECT_TRUE(sim_info(rig).initialised);
        EXPECT_STREQ(info(rig).ssid, "home");
        EXPECT_EQ(address(info(rig)), "127.0.42.2");
        EXPECT_EQ(sim_info(rig).requests[WifiRequestTypeInit], 2u) << "at the start, and after the flash";
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("The co-processor started again: initialising the radio anew"), std::string::npos) << r.log;
}

TEST(Wifi, RefusedJoinsRollBackAndKeepTheSavedNetwork) {
    std::string image = storage_test::make_image("wifi.img");
    std::vector<std::string> world = kHome;
    world.push_back("wifi ap office wpa3 office-secret-1");
    TizoTestResult r = run_wifi(image, world, [](Rig& rig) {
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        WifiIpConfig ip = dhcp();
        WifiCredentials home = credentials("home", kSecret, WifiSecurityModeWpa2);
        ASSERT_EQ(wifi_connect(rig.wifi, &home, &ip), WifiStatusOk);
        /* The saved network goes out of range for good; the device is offline and keeps
         * trying it while other networks are tried. */
        coproc_rig_control(&rig.coproc, "wifi remove home");
        ASSERT_TRUE(wait_state(rig, WifiStateReconnecting, 1000));
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 15000));

        const struct {
            WifiCredentials c;
            WifiStatus status;
        } cases[] = {
            {credentials("office", "wrong-pass-phrase", WifiSecurityModeWpa3), WifiStatusAuthenticationFailed},
            {credentials("office", "", WifiSecurityModeOpen), WifiStatusAuthenticationFailed},
            {credentials("attic", "whatever-it-is", WifiSecurityModeWpa2), WifiStatusAccessPointNotFound},
        };
        for(const auto& c : cases) {
            SCOPED_TRACE(c.c.ssid);
            EXPECT_EQ(wifi_connect(rig.wifi, &c.c, &ip), c.status);
            WifiInfo i = info(rig);
            EXPECT_EQ(i.state, WifiStateDisconnected);
            EXPECT_STREQ(i.ssid, c.c.ssid) << "the network tried stays shown";
            EXPECT_NE(saved(rig).find("\"ssid\":\t\"home\""), std::string::npos) << "the saved network is kept";
        }

        /* Texts that would not be terminated inside their fields never reach the link. */
        uint32_t connects = sim_info(rig).requests[WifiRequestTypeConnect];
        WifiCredentials bad = credentials("x", "", WifiSecurityModeOpen);
        memset(bad.ssid, 'a', sizeof(bad.ssid));
        EXPECT_EQ(wifi_connect(rig.wifi, &bad, &ip), WifiStatusError);
        bad = credentials("", "", WifiSecurityModeOpen);
        EXPECT_EQ(wifi_connect(rig.wifi, &bad, &ip), WifiStatusError);
        bad = credentials("home", "", WifiSecurityModeWpa2);
        memset(bad.passphrase, 'p', sizeof(bad.passphrase));
        EXPECT_EQ(wifi_connect(rig.wifi, &bad, &ip), WifiStatusError);
        EXPECT_EQ(sim_info(rig).requests[WifiRequestTypeConnect], connects);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Request type: 2 failed with status: 7"), std::string::npos);
    EXPECT_EQ(r.log.find(kSecret), std::string::npos);
    EXPECT_EQ(r.log.find("office-secret-1"), std::string::npos);
}

TEST(Wifi, AnAccessPointDownAtStartIsJoinedOnceItIsBackWithoutARestart) {
    std::string image = storage_test::make_image("wifi.img");
    TizoTestResult r = run_wifi(image, kHome, [](Rig& rig) {
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        WifiCredentials c = credentials("home", kSecret, WifiSecurityModeWpa2);
        WifiIpConfig ip = dhcp();
        ASSERT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusOk);
    });
    ASSERT_TRUE(r.finished) << r.log;

    std::vector<std::string> down = kHome;
    down.push_back("wifi down home");
    r = run_wifi(image, down, [](Rig& rig) {
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim_info(rig).requests[WifiRequestTypeConnect] == 1; }, 3000));
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        EXPECT_NE(saved(rig).find("\"ssid\":\t\"home\""), std::string::npos);
        /* Tried again and again, each wait twice the one before. */
        std::vector<uint32_t> tries;
        uint32_t last = 1;
        const uint32_t start = tizo_get_tick();
        while(tries.size() < 2) {
            ASSERT_TRUE(coproc_rig_wait_until([&] { return sim_info(rig).requests[WifiRequestTypeConnect] > last; }, 100000));
            last = sim_info(rig).requests[WifiRequestTypeConnect];
            tries.push_back(tizo_get_tick() - start);
        }
        for(size_t i = 1; i < tries.size(); i++) {
            const uint32_t wait = tries[i] - tries[i - 1], before = i > 1 ? tries[i - 1] - tries[i - 2] : tries[0];
            EXPECT_GE(wait, 2 * before - 500) << i;
            EXPECT_LE(wait, 2 * before + 1000) << i;
        }
        EXPECT_GE(tries[0], (uint32_t)WIFI_REJOIN_FIRST_MS - 500);
        coproc_rig_control(&rig.coproc, "wifi up home");
        EXPECT_TRUE(wait_state(rig, WifiStateConnected, 100000));
        EXPECT_NE(tizo_test_log_so_far().find("Offline, rejoining the saved network in 20 s"), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Request type: 2 failed with status: 6"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Offline, rejoining the saved network in 5 s"), std::string::npos) << r.log;
}

TEST(Wifi, ALostLinkFollowsTheCoprocessorsReconnectionAndItsGivingUp) {
    TizoTestResult r = run_wifi(storage_test::make_image("wifi.img"), kHome, [](Rig& rig) {
        static std::vector<WifiState> seen;
        seen.clear();
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        TizoStateSub* sub = tizo_state_subscribe(wifi_get_state(rig.wifi),
            [](const void* item, void*) {
                WifiState s = static_cast<const WifiInfo*>(item)->state;
                if(seen.empty() || seen.back() != s) seen.push_back(s);
            },
            nullptr);
        WifiCredentials c = credentials("home", kSecret, WifiSecurityModeWpa2);
        WifiIpConfig ip = dhcp();
        ASSERT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusOk);
        uint32_t leases = sim_info(rig).leases_granted;

        coproc_rig_control(&rig.coproc, "wifi down home");
        ASSERT_TRUE(wait_state(rig, WifiStateReconnecting, 1000));
        EXPECT_EQ(address(info(rig)), "127.0.42.2") << "the configuration to return with is kept";
        tizo_delay_ms(3000);
        coproc_rig_control(&rig.coproc, "wifi up home");
        ASSERT_TRUE(wait_state(rig, WifiStateConnected, 3000));
        EXPECT_EQ(sim_info(rig).leases_granted, leases + 1) << "the address is leased again";
        EXPECT_EQ(address(info(rig)), "127.0.42.2");

        /* Gone for longer than the co-processor keeps trying: Disconnected, the network kept and
         * joined again by this side once it is back. */
        coproc_rig_control(&rig.coproc, "wifi down home");
        ASSERT_TRUE(wait_state(rig, WifiStateReconnecting, 1000));
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 15000));
        EXPECT_STREQ(info(rig).ssid, "");
        EXPECT_NE(saved(rig).find("\"ssid\":\t\"home\""), std::string::npos);
        tizo_delay_ms(4000);
        coproc_rig_control(&rig.coproc, "wifi up home");
        ASSERT_TRUE(wait_state(rig, WifiStateConnected, 30000));
        EXPECT_EQ(address(info(rig)), "127.0.42.2");
        tizo_state_unsubscribe(sub);
        EXPECT_EQ(seen, (std::vector<WifiState>{WifiStateDisconnected, WifiStateConnecting, WifiStateConnected,
                            WifiStateReconnecting, WifiStateConnected, WifiStateReconnecting, WifiStateDisconnected,
                            WifiStateConnecting, WifiStateConnected}));

        /* Once the user has left it, a network that goes and comes back is not joined again:
         * while the device is offline the user's disconnect forgets it too. */
        coproc_rig_control(&rig.coproc, "wifi down home");
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 15000));
        EXPECT_EQ(wifi_disconnect(rig.wifi), WifiStatusAlreadyDisconnected);
        const uint32_t connects = sim_info(rig).requests[WifiRequestTypeConnect];
        coproc_rig_control(&rig.coproc, "wifi up home");
        tizo_delay_ms(4 * WIFI_REJOIN_FIRST_MS);
        EXPECT_EQ(sim_info(rig).requests[WifiRequestTypeConnect], connects);
        EXPECT_EQ(info(rig).state, WifiStateDisconnected);
        EXPECT_EQ(saved(rig).find("\"ssid\":\t\"home\""), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Disconnected from \"home\", trying to reconnect"), std::string::npos);
    EXPECT_NE(r.log.find("Reconnected to \"home\""), std::string::npos);
    EXPECT_NE(r.log.find("The radio gave up on \"home\""), std::string::npos);
}

TEST(Wifi, AReconnectionTheCoprocessorNeverEndsIsEndedHereAndTheNetworkRejoined) {
    TizoTestResult r = run_wifi(storage_test::make_image("wifi.img"), kHome, [](Rig& rig) {
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        WifiCredentials c = credentials("home", kSecret, WifiSecurityModeWpa2);
        WifiIpConfig ip = dhcp();
        ASSERT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusOk);
        /* The co-processor reports the loss and then nothing more. */
        coproc_rig_control(&rig.coproc, "wifi down home");
        ASSERT_TRUE(wait_state(rig, WifiStateReconnecting, 1000));
        coproc_rig_control(&rig.coproc, "wifi mute on");
        const uint32_t lost_at = tizo_get_tick();
        /* Its leave goes unanswered too: Disconnecting until the radio says where it is. */
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnecting, 2 * WIFI_RECONNECT_TIMEOUT_MS));
        EXPECT_GE(tizo_get_tick() - lost_at, (uint32_t)WIFI_RECONNECT_TIMEOUT_MS - 1000);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return rig.wifi->leave_unconfirmed; }, 2 * WIFI_DISCONNECT_TIMEOUT_MS));
        coproc_rig_control(&rig.coproc, "wifi mute off");
        coproc_rig_control(&rig.coproc, "wifi up home");
        EXPECT_TRUE(wait_state(rig, WifiStateConnected, 60000));
        EXPECT_NE(saved(rig).find("\"ssid\":\t\"home\""), std::string::npos);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("No reconnection to \"home\" after 30 s, leaving"), std::string::npos) << r.log;
}

TEST(Wifi, ASilentCoprocessorTimesOutAndUnexpectedResponsesAreDropped) {
    TizoTestResult r = run_wifi(storage_test::make_image("wifi.img"), kHome, [](Rig& rig) {
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        coproc_rig_control(&rig.coproc, "wifi mute on");
        WifiScanResult results[4];
        size_t count = 99;
        uint32_t before = tizo_get_tick();
        EXPECT_EQ(wifi_scan(rig.wifi, results, &count, 4), WifiStatusTimeout);
        EXPECT_EQ(count, 99u);
        EXPECT_GE(tizo_get_tick() - before, (uint32_t)WIFI_SCAN_TIMEOUT_MS);

        WifiCredentials c = credentials("home", kSecret, WifiSecurityModeWpa2);
        WifiIpConfig ip = dhcp();
        EXPECT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusTimeout);
        /* Its leave went unanswered as well: nothing says whether the radio joined. */
        EXPECT_EQ(info(rig).state, WifiStateDisconnecting);

        /* Refused while the link is not known, with what is so: never "already connected". */
        EXPECT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusNotAnswering);
        EXPECT_EQ(wifi_scan(rig.wifi, results, &count, 4), WifiStatusNotAnswering);
        coproc_rig_control(&rig.coproc, "wifi mute off");
        /* Asked, the radio says it never joined: the state is true within a second. */
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 1000));
        /* Answers nobody asked for, and one of a size the channel never carries. */
        uint8_t stray[WIFI_RESPONSE_SIZE] = {WifiRequestTypeScan};
        coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* sim) {
            coproc_sim_send_raw_frame(sim, IntercomChannelIdWifiControl, stray, sizeof(stray), false);
            stray[0] = WifiRequestTypeDisconnect;
            coproc_sim_send_raw_frame(sim, IntercomChannelIdWifiControl, stray, sizeof(stray), false);
            coproc_sim_send_raw_frame(sim, IntercomChannelIdWifiControl, stray, 17, false);
        });
        EXPECT_TRUE(coproc_rig_wait_until([&] { return rig.wifi->responses_dropped == 2; }, 1000));
        ASSERT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusOk);
        EXPECT_EQ(info(rig).state, WifiStateConnected);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Request type: 1 failed with status: 2"), std::string::npos);
    EXPECT_NE(r.log.find("Unexpected response type 1 (status 0) dropped"), std::string::npos);
    EXPECT_NE(r.log.find("Dropping a response of 17 bytes"), std::string::npos);
}

TEST(Wifi, ALateOrACopiedAnswerIsNeverTakenForTheNextRequests) {
    /* Two scans queued at once, the world changed between the answers: the second scan's result
     * is the radio's answer to it, never the first one's answer come late (after the first gave
     * up) or twice. */
    struct Case {
        const char* name;
        std::vector<std::string> faults; /* at the start */
        uint32_t change_ms;
        std::vector<std::string> change;
        WifiStatus first;
        std::vector<std::string> first_ssids;
        /* The second scan is started once the first has ended (one queued behind a time-out
         * ends with it). */
        bool second_after_first;
    } cases[] = {
        {"an answer later than the time-out", {"fault delay Wifi 9800"}, 9900, {"fault delay Wifi 0", "wifi remove cafe"},
            WifiStatusTimeout, {}, true},
        {"an answer sent twice", {"fault delay Wifi 200", "fault dup Wifi on"}, 400, {"wifi remove cafe"}, WifiStatusOk,
            {"home", "cafe"}, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TizoTestResult r = run_wifi(storage_test::make_image("wifi.img"), kHome, [&](Rig& rig) {
            ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
            struct End {
                WifiStatus status;
                std::vector<std::string> ssids;
            };
            static std::vector<End> ends;
            ends.clear();
            WifiRequestDone record = [](WifiStatus status, const WifiScanResult* results, size_t count, void*) {
                End end{status, {}};
                for(size_t i = 0; i < count; i++) end.ssids.emplace_back(results[i].ssid);
                ends.push_back(end);
            };
            for(const std::string& line : c.faults) coproc_rig_control(&rig.coproc, line);
            const uint32_t start = tizo_get_tick();
            ASSERT_TRUE(wifi_scan_start(rig.wifi, 20, record, nullptr));
            if(!c.second_after_first) {
                ASSERT_TRUE(wifi_scan_start(rig.wifi, 20, record, nullptr));
            }
            tizo_delay_ms(c.change_ms - (tizo_get_tick() - start));
            for(const std::string& line : c.change) {
                EXPECT_EQ(coproc_rig_control(&rig.coproc, line).rfind("error", 0), std::string::npos) << line;
            }
            if(c.second_after_first) {
                ASSERT_TRUE(coproc_rig_wait_until([&] { return ends.size() == 1; }, 2 * WIFI_SCAN_TIMEOUT_MS));
                ASSERT_TRUE(wifi_scan_start(rig.wifi, 20, record, nullptr));
            }
            ASSERT_TRUE(coproc_rig_wait_until([&] { return ends.size() == 2; }, 2 * WIFI_SCAN_TIMEOUT_MS));
            EXPECT_EQ(ends[0].status, c.first);
            EXPECT_EQ(ends[0].ssids, c.first_ssids);
            EXPECT_EQ(ends[1].status, WifiStatusOk);
            EXPECT_EQ(ends[1].ssids, std::vector<std::string>{"home"}) << "the second scan's own answer";
            /* Whatever came after is dropped too. */
            tizo_delay_ms(WIFI_SCAN_TIMEOUT_MS);
            EXPECT_EQ(ends.size(), 2u);
            EXPECT_GE(rig.wifi->responses_dropped, 1u);
        });
        EXPECT_TRUE(r.finished) << r.log;
        EXPECT_NE(r.log.find("Late response type 1 (tag"), std::string::npos) << r.log;
    }
}

TEST(Wifi, AnUnansweredLeaveIsNoDisconnectWhileTheRadioIsStillJoined) {
    /* The user's leave and the service's own (after a join it ended), each unanswered while the
     * radio stays joined: the state stays Disconnecting, the radio is asked until it answers, and
     * the leave is done again; the service's own network is then rejoined, the user's is not. */
    struct Case {
        const char* name;
        bool users;
    } cases[] = {{"the user's disconnect", true}, {"the service's own leave", false}};
    for(const Case& c : cases) {
        TizoTestResult r = run_wifi(storage_test::make_image("wifi-leave.img"), kHome, [&](Rig& rig) {
            ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
            WifiCredentials home = credentials("home", kSecret, WifiSecurityModeWpa2);
            WifiIpConfig ip = dhcp();
            ASSERT_EQ(wifi_connect(rig.wifi, &home, &ip), WifiStatusOk);
            coproc_rig_control(&rig.coproc, "wifi mute on");
            if(c.users) {
                EXPECT_EQ(wifi_disconnect(rig.wifi), WifiStatusTimeout);
            } else {
                /* The address gone: the service leaves by itself. */
                ASSERT_TRUE(wifi_request_async(rig.wifi, WifiRequestTypeDisconnect, nullptr, nullptr));
                ASSERT_TRUE(coproc_rig_wait_until([&] { return rig.wifi->leave_unconfirmed; }, 2 * WIFI_DISCONNECT_TIMEOUT_MS));
            }
            EXPECT_EQ(info(rig).state, WifiStateDisconnecting) << c.name;
            EXPECT_TRUE(sim_info(rig).connected) << "the radio never heard the leave";
            /* Long after, still not "disconnected" while the radio says nothing. */
            tizo_delay_ms(20000);
            EXPECT_EQ(info(rig).state, WifiStateDisconnecting) << c.name;
            coproc_rig_control(&rig.coproc, "wifi mute off");
            EXPECT_TRUE(wait_state(rig, WifiStateDisconnected, 2 * WIFI_REJOIN_MAX_MS)) << c.name;
            EXPECT_FALSE(sim_info(rig).connected) << "left for good";
            EXPECT_GE(sim_info(rig).requests[WifiRequestTypeBackendInfo], 1u);
            EXPECT_EQ(sim_info(rig).requests[WifiRequestTypeDisconnect], 1u) << "the leave again, the first it heard";
            if(c.users) {
                tizo_delay_ms(2 * WIFI_REJOIN_FIRST_MS);
                EXPECT_EQ(info(rig).state, WifiStateDisconnected) << "the user's leave is not undone";
            } else {
                EXPECT_TRUE(wait_state(rig, WifiStateConnected, 2 * WIFI_REJOIN_FIRST_MS)) << "the saved network rejoined";
            }
        });
        EXPECT_TRUE(r.finished) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find("Leaving \"home\" is not confirmed: asking the radio until it answers"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("The radio is still joined to \"home\": leaving again"), std::string::npos) << r.log;
    }
}

TEST(Wifi, StartedRequestsWaitInTurnAndAreDoneOnceEachWithoutHoldingTheirCaller) {
    /* As the web server uses them: a scan and a connect queued behind a request a slow radio
     * holds; the calls return at once, each ends once, in turn, and beyond the waiting places a
     * start is refused. */
    TizoTestResult r = run_wifi(storage_test::make_image("wifi.img"), kHome, [](Rig& rig) {
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        struct Done {
            std::vector<std::pair<WifiStatus, size_t>> ends;
            std::vector<std::string> ssids;
        };
        static Done done;
        done = Done();
        WifiRequestDone record = [](WifiStatus status, const WifiScanResult* results, size_t count, void*) {
            done.ends.emplace_back(status, count);
            for(size_t i = 0; i < count; i++) done.ssids.emplace_back(results[i].ssid);
        };
        coproc_rig_control(&rig.coproc, "fault delay Wifi 3000");
        ASSERT_TRUE(wifi_scan_start(rig.wifi, 1, record, nullptr));
        tizo_delay_ms(100);
        WifiCredentials home = credentials("home", kSecret, WifiSecurityModeWpa2);
        WifiIpConfig ip = dhcp();
        ASSERT_TRUE(wifi_scan_start(rig.wifi, 20, record, nullptr));
        ASSERT_TRUE(wifi_connect_start(rig.wifi, &home, &ip, record, nullptr));
        ASSERT_TRUE(wifi_scan_start(rig.wifi, 20, record, nullptr));
        ASSERT_TRUE(wifi_disconnect_start(rig.wifi, record, nullptr));
        EXPECT_FALSE(wifi_scan_start(rig.wifi, 20, record, nullptr)) << "four wait already";
        EXPECT_TRUE(done.ends.empty()) << "the calls came back before the radio answered";
        ASSERT_TRUE(coproc_rig_wait_until([&] { return done.ends.size() == 5; }, 3 * WIFI_SCAN_TIMEOUT_MS));
        const std::vector<std::pair<WifiStatus, size_t>> expected = {{WifiStatusOk, 1}, {WifiStatusOk, 2},
            {WifiStatusOk, 0}, {WifiStatusScanNotPossible, 0}, {WifiStatusOk, 0}};
        EXPECT_EQ(done.ends, expected);
        EXPECT_EQ(done.ssids, (std::vector<std::string>{"home", "home", "cafe"}));
        tizo_delay_ms(1000);
        EXPECT_EQ(done.ends.size(), 5u) << "each once";
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A silent radio: the request in progress times out, and everything queued behind it ends with
 * it, as a radio known to be silent would leave each unanswered for a whole time-out more; a
 * connect's caller hears of its time-out when it runs out, not after the leave that follows. */
TEST(Wifi, RequestsBehindOneTheSilentRadioLeftUnansweredEndWithIt) {
    struct Case {
        const char* name;
        bool connect_first;
        uint32_t bound_ms;
    } cases[] = {{"a scan first", false, WIFI_SCAN_TIMEOUT_MS}, {"a connect first", true, WIFI_CONNECT_TIMEOUT_MS}};
    for(const Case& c : cases) {
        TizoTestResult r = run_wifi(storage_test::make_image("wifi.img"), kHome, [&](Rig& rig) {
            ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
            struct End {
                WifiStatus status;
                uint32_t at;
            };
            static std::vector<End> ends;
            ends.clear();
            WifiRequestDone record = [](WifiStatus status, const WifiScanResult*, size_t, void*) {
                ends.push_back({status, tizo_get_tick()});
            };
            coproc_rig_control(&rig.coproc, "wifi mute on");
            const uint32_t start = tizo_get_tick();
            WifiCredentials home = credentials("home", kSecret, WifiSecurityModeWpa2);
            WifiIpConfig ip = dhcp();
            if(c.connect_first) {
                ASSERT_TRUE(wifi_connect_start(rig.wifi, &home, &ip, record, nullptr));
            } else {
                ASSERT_TRUE(wifi_scan_start(rig.wifi, 20, record, nullptr));
            }
            /* The first is under way before the others wait behind it. */
            tizo_delay_ms(50);
            for(int i = 0; i < WIFI_REQUESTS_WAITING_MAX; i++) ASSERT_TRUE(wifi_scan_start(rig.wifi, 20, record, nullptr));
            EXPECT_FALSE(wifi_scan_start(rig.wifi, 20, record, nullptr)) << "the places are full";
            ASSERT_TRUE(coproc_rig_wait_until([&] { return ends.size() == WIFI_REQUESTS_WAITING_MAX + 1; }, 5 * c.bound_ms));
            EXPECT_EQ(ends[0].status, WifiStatusTimeout) << c.name;
            for(size_t i = 0; i < ends.size(); i++) {
                EXPECT_LE(ends[i].at - start, c.bound_ms + 100) << c.name << ": request " << i;
                if(i > 0) {
                    EXPECT_EQ(ends[i].status, WifiStatusNotAnswering) << c.name << ": request " << i;
                }
            }
            /* A request after them gets its own time, and the radio answering again its answer. */
            coproc_rig_control(&rig.coproc, "wifi mute off");
            ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 1000)) << c.name;
            WifiScanResult results[4];
            size_t count = 0;
            EXPECT_EQ(wifi_scan(rig.wifi, results, &count, 4), WifiStatusOk) << c.name;
            EXPECT_FALSE(wifi_is_radio_silent(rig.wifi));
        });
        EXPECT_TRUE(r.finished) << c.name << "\n" << r.log;
    }
}

TEST(Wifi, StaticAddressesNeedNoLeaseAndAMissingLeaseEndsInDisconnect) {
    TizoTestResult r = run_wifi(storage_test::make_image("wifi.img"), kHome, [](Rig& rig) {
        ASSERT_TRUE(wait_state(rig, WifiStateDisconnected, 2000));
        WifiCredentials c = credentials("home", kSecret, WifiSecurityModeWpa2);
        WifiIpConfig fixed = {};
        fixed.mgmt = WifiIpManagementStatic;
        fixed.ip4.address = {{127, 0, 7, 9}};
        fixed.ip4.mask = {{255, 255, 0, 0}};
        fixed.ip4.gateway = {{127, 0, 7, 1}};
        uint32_t leases = sim_info(rig).leases_granted;
        ASSERT_EQ(wifi_connect(rig.wifi, &c, &fixed), WifiStatusOk);
        WifiInfo i = info(rig);
        EXPECT_EQ(address(i), "127.0.7.9");
        EXPECT_EQ(i.ip_config.mgmt, WifiIpManagementStatic);
        EXPECT_EQ(i.ip_config.ip4.mask.addr[1], 255);
        EXPECT_EQ(sim_info(rig).leases_granted, leases);
        EXPECT_NE(saved(rig).find("\"address\":\t\"127.0.7.9\""), std::string::npos) << saved(rig);
        ASSERT_EQ(wifi_disconnect(rig.wifi), WifiStatusOk);

        coproc_rig_control(&rig.coproc, "wifi dhcp home off");
        WifiIpConfig ip = dhcp();
        uint32_t before = tizo_get_tick();
        EXPECT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusConfigurationFailed);
        EXPECT_GE(tizo_get_tick() - before, (uint32_t)WIFI_DHCP_TIMEOUT_MS);
        EXPECT_EQ(info(rig).state, WifiStateDisconnected);
        EXPECT_FALSE(sim_info(rig).connected) << "the co-processor was told to leave";
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Waiting for IP configuration"), std::string::npos);
    EXPECT_NE(r.log.find("Failed to receive IP configuration"), std::string::npos);
}

TEST(WifiNet, FramesCrossChannelTwoWholeAndAnUnopenedChannelFailsTheirTransmission) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        /* No Wi-Fi on this co-processor: channel 2 is never opened on its side. */
        coproc_rig_start(&rig, {.setup = [](CoprocSim*) {}});
        static Wifi wifi;
        memset(&wifi, 0, sizeof(wifi));
        wifi.intercom = rig.intercom;
        wifi.dhcp_semaphore = tizo_semaphore_alloc(1, 0);
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
        tizo_record_create("usb_network", nullptr);
        wifi_net_init(&wifi, mac);
        /* The interface lives as long as the service: it has no removal. */
        tizo_test_heap_mark();
        EXPECT_EQ(wifi.netif.flags, 0x2A);
        EXPECT_EQ(wifi.netif.mtu, 1005);
        EXPECT_EQ(memcmp(wifi.netif.hwaddr, mac, 6), 0);

        /* A full-size frame reaches the stack's input whole. */
        std::vector<uint8_t> frame(WIFI_NETIF_FRAME_MAX, 0x5A);
        wifi_net_receive(frame.data(), frame.size(), &wifi);
        EXPECT_EQ(wifi.netif.frames_in, 1u);
        /* With every buffer taken, frames are dropped with the error line and the path goes on. */
        std::vector<WifiNetifBuffer*> held;
        while(WifiNetifBuffer* b = wifi_netif_buffer_alloc(&wifi.netif, 10)) held.push_back(b);
        EXPECT_EQ(held.size(), (size_t)WIFI_NETIF_POOL_SIZE);
        wifi_net_receive(frame.data(), frame.size(), &wifi);
        EXPECT_EQ(wifi.netif.frames_in, 1u);
        for(WifiNetifBuffer* b : held) wifi_netif_buffer_free(&wifi.netif, b);
        wifi_net_receive(frame.data(), frame.size(), &wifi);
        EXPECT_EQ(wifi.netif.frames_in, 2u);

        WifiNetifBuffer* out = wifi_netif_buffer_alloc(&wifi.netif, WIFI_NETIF_ETH_PAD + 60);
        uint32_t before = tizo_get_tick();
        wifi_netif_lock_core(&wifi.netif);
        EXPECT_EQ(wifi.netif.linkoutput(&wifi.netif, out), WIFI_NETIF_ERR_IF);
        wifi_netif_unlock_core(&wifi.netif);
        EXPECT_GE(tizo_get_tick() - before, (uint32_t)WIFI_FRAME_TX_TIMEOUT_MS);
        wifi_netif_buffer_free(&wifi.netif, out);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("cannot receive frame, pbuf_alloc failed"), std::string::npos);
    EXPECT_NE(r.log.find("intercom_tx timeout or incomplete send"), std::string::npos);
    coproc_rig_free(&rig);
}

TEST(WifiNet, TheTransmitPathLeavesThePadBehind) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig, {});
        static Wifi wifi;
        memset(&wifi, 0, sizeof(wifi));
        wifi.intercom = rig.intercom;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
        tizo_record_create("usb_network", nullptr);
        wifi_net_init(&wifi, mac);
        /* The interface lives as long as the service: it has no removal. */
        tizo_test_heap_mark();
        ASSERT_TRUE(coproc_rig_wait_peer_ready(&rig, IntercomChannelIdWifiData, 1000));
        WifiNetifBuffer* out = wifi_netif_buffer_alloc(&wifi.netif, WIFI_NETIF_ETH_PAD + WIFI_NETIF_FRAME_MAX);
        memset(out->payload, 0xEE, WIFI_NETIF_ETH_PAD);
        memset(out->payload + WIFI_NETIF_ETH_PAD, 0x11, WIFI_NETIF_FRAME_MAX);
        wifi_netif_lock_core(&wifi.netif);
        EXPECT_EQ(wifi.netif.linkoutput(&wifi.netif, out), WIFI_NETIF_ERR_OK);
        wifi_netif_unlock_core(&wifi.netif);
        wifi_netif_buffer_free(&wifi.netif, out);
        CoprocSimWifiInfo i{};
        EXPECT_TRUE(coproc_rig_wait_until([&] {
            coproc_rig_with_sim(&rig, [&](CoprocSim* sim) { coproc_sim_wifi_get(sim, &i); });
            return i.frames_received == 1;
        }, 1000));
        EXPECT_EQ(i.last_frame_size, (uint32_t)WIFI_NETIF_FRAME_MAX);
        EXPECT_EQ(i.last_frame_first_byte, 0x11);
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

TEST(WifiNet, TheInterfaceIsAddedOnlyOnceTheUsbNetworkIsUp) {
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig, {});
        static Wifi wifi;
        memset(&wifi, 0, sizeof(wifi));
        wifi.intercom = rig.intercom;
        TizoThread* thread = tizo_thread_alloc_ex("WifiSrv", 4096, [](void*) -> int32_t {
            const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
            wifi_net_init(&wifi, mac);
            return 0;
        }, nullptr);
        tizo_thread_start(thread);
        tizo_delay_ms(500);
        EXPECT_EQ(wifi.netif.mtu, 0) << "added before the USB network's interface";
        EXPECT_EQ(wifi.data_channel, nullptr);
        tizo_record_create("usb_network", nullptr);
        tizo_thread_join(thread);
        tizo_thread_free(thread);
        /* The interface lives as long as the service: it has no removal. */
        tizo_test_heap_mark();
        EXPECT_EQ(wifi.netif.mtu, 1005);
        EXPECT_TRUE(wifi.netif.is_default);
        EXPECT_NE(wifi.data_channel, nullptr);
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

/* A lease that arrives while the client is still starting (here: before the request has even
 * returned) is not missed. */
TEST(WifiNet, ALeaseThatComesAtOnceIsNotMissed) {
    TizoTestResult r = tizo_test_run([] {
        static Wifi wifi;
        memset(&wifi, 0, sizeof(wifi));
        wifi.dhcp_semaphore = tizo_semaphore_alloc(1, 0);
        wifi_netif_add(&wifi.netif, &wifi, [](WifiNetif* netif, WifiNetifBuffer* request) -> int {
            const uint8_t* asked = request->payload + WIFI_NETIF_ETH_PAD;
            uint8_t grant[WIFI_NETIF_ETH_HEADER + 5 + 12] = {};
            memcpy(grant, asked + 6, 6);
            grant[12] = WIFI_NETIF_LEASE_ETHERTYPE >> 8;
            grant[13] = WIFI_NETIF_LEASE_ETHERTYPE & 0xFF;
            memcpy(grant + WIFI_NETIF_ETH_HEADER, "TVLS", 4);
            grant[WIFI_NETIF_ETH_HEADER + 4] = 2;
            const uint8_t lease[12] = {127, 0, 9, 5, 255, 255, 255, 0, 127, 0, 9, 1};
            memcpy(grant + WIFI_NETIF_ETH_HEADER + 5, lease, sizeof(lease));
            wifi_net_receive(grant, sizeof(grant), netif->state);
            return WIFI_NETIF_ERR_OK;
        });
        /* The interface lives as long as the service: it has no removal. */
        tizo_test_heap_mark();
        WifiIpConfig ip = {};
        ip.mgmt = WifiIpManagementDynamic;
        uint32_t before = tizo_get_tick();
        EXPECT_TRUE(wifi_net_up(&wifi, &ip));
        EXPECT_LT(tizo_get_tick() - before, 100u);
        WifiIpConfig got;
        wifi_net_get_ip_config(&wifi, &got);
        EXPECT_EQ(got.mgmt, WifiIpManagementDynamic);
        EXPECT_EQ(got.ip4.address.addr[2], 9);
        EXPECT_EQ(wifi.netif.status_callback, nullptr) << "the callback removes itself";
        wifi_net_down(&wifi);
        wifi_net_get_ip_config(&wifi, &got);
        EXPECT_EQ(got.mgmt, WifiIpManagementStatic);
        EXPECT_EQ(got.ip4.address.addr[0], 0);
        EXPECT_EQ(wifi.netif.flags, 0x2A);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WifiState, TransitionsOutsideTheTableStopTheSystemWithTheStateName) {
    struct Case {
        WifiState from;
        WifiState to;
        const char* message;
    } cases[] = {
        {WifiStateUnknown, WifiStateConnected, "Invalid transition from WifiStateUnknown"},
        {WifiStateConnected, WifiStateConnecting, "Invalid transition from WifiStateConnected"},
        {WifiStateDisconnected, WifiStateReconnecting, "Invalid transition from WifiStateDisconnected"},
        {(WifiState)7, WifiStateDisconnected, "Invalid WifiState value"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_TIZO_CRASH(
            {
                Wifi wifi = {};
                wifi.state = tizo_state_alloc(sizeof(WifiInfo));
                WifiInfo i = {};
                i.state = c.from;
                tizo_state_set(wifi.state, &i);
                wifi_state_transition(&wifi, c.to, nullptr, nullptr);
            },
            c.message);
    }
}

TEST(WifiFormat, AddressesAndStatusTexts) {
    TizoTestResult r = tizo_test_run([] {
        TizoString* s = tizo_string_alloc();
        const uint8_t bssid[6] = {0x02, 0x5a, 0x0b, 0xff, 0x00, 0x10};
        wifi_format_bssid(bssid, s);
        EXPECT_STREQ(tizo_string_get_cstr(s), "02:5A:0B:FF:00:10");
        WifiIpv4 v4 = {{192, 168, 1, 254}};
        wifi_format_ipv4(&v4, s);
        EXPECT_STREQ(tizo_string_get_cstr(s), "192.168.1.254");
        const struct {
            WifiIpv6 a;
            const char* text;
        } v6[] = {
            {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, "::1"},
            {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, "fe80::"},
            {{{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}}, "1:2:3:4:5:6:7:8"},
            {{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}}, "2001:db8:0:1::1"},
            {{{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}}, "1:0:0:2::3"},
            {{{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4}}, "1::2:0:0:3:4"},
        };
        for(const auto& c : v6) {
            wifi_format_ipv6(&c.a, s);
            EXPECT_STREQ(tizo_string_get_cstr(s), c.text);
        }
        tizo_string_free(s);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(wifi_status_get_http_code(WifiStatusOk), 200);
    EXPECT_EQ(wifi_status_get_http_code(WifiStatusError), 500);
    EXPECT_STREQ(wifi_status_get_text(WifiStatusScanNotPossible), "Scan not possible when connected");
    EXPECT_STREQ(wifi_status_get_text(WifiStatusConfigurationFailed), "DHCP error");
    EXPECT_EQ(wifi_status_get_http_code(WifiStatusMax), 500);
}

TEST(WifiSettings, AnAddressOutsideFourBytesIsInvalidAndFallsBack) {
    TizoTestResult r = tizo_test_run([] {
        const struct {
            const char* text;
            bool valid;
        } cases[] = {
            {"192.168.1.30", true}, {"192.168.1.300", false}, {"192.168.1", false}, {"1.2.3.4.5", false},
            {"10.0.0.1x", false}, {"255.255.255.255", true},
        };
        for(const auto& c : cases) {
            SCOPED_TRACE(c.text);
            cJSON* root = cJSON_CreateObject();
            cJSON* ip = cJSON_AddObjectToObject(root, "ip_config");
            cJSON* v4 = cJSON_AddObjectToObject(ip, "ipv4");
            cJSON_AddStringToObject(v4, "address", c.text);
            cJSON* v6 = cJSON_AddObjectToObject(ip, "ipv6");
            cJSON_AddStringToObject(v6, "local", "anything at all");
            WifiSettingsV1 settings = {};
            setting_provider_internal_load(root, &wifi_settings_v1, &settings);
            char text[16];
            const uint8_t* a = settings.ip_config.ip4.address.addr;
            snprintf(text, sizeof(text), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            EXPECT_EQ(std::string(text), c.valid ? c.text : "0.0.0.0");
            EXPECT_EQ(settings.ip_config.mgmt, WifiIpManagementDynamic);
            cJSON_Delete(root);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}
