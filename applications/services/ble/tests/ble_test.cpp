/* The Bluetooth LE service against the simulated co-processor's radio and a phone: start-up and
 * the saved advertising state, status queries, the phone's writes and the notifications sent
 * back, the bond of the writer, broken frames, and answers that never come. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <ble_http_repeater.h>
#include <coproc_sim_ble.h>
#include <coproc_testing.h>
#include <device_name.h>
#include <host_board.h>
#include <host_emmc.h>
#include <lwip_port.h>
#include <network.h>
#include <power.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_hal_info.h>
#include <tizo_hal_interrupt.h>
#include <tizo_hal_power.h>
#include <tizo_hal_rtc.h>
#include <tizo_test.h>

#include "ble_i.h"

namespace {

const char* const kSettingsFile = "/ext/apps_data/ble/settings.json";
const char* const kPhone = "5A:0B:0C:0D:0E:0F";

// What a test body works with. The record pointers are filled in by run_ble once each service has
// been started, so they mean something only inside the body. Tests also read the service's status
// field directly through ble, next to what its calls report.
struct Rig {
    CoprocRig coproc;
    Storage* storage = nullptr;
    Ble* ble = nullptr;
    DeviceName* name = nullptr;
};

// The appid is set before the thread starts, so the entry function does not begin without it. The
// context must outlive the service, which is why run_ble passes a static one.
void start(const char* name, uint32_t stack, TizoThreadCallback entry, const char* appid, void* context = nullptr) {
    TizoThread* thread = tizo_thread_alloc_service(name, stack, entry, context);
    tizo_thread_set_appid(thread, appid);
    tizo_thread_start(thread);
}

// A snapshot: it does not follow the radio afterwards, so a wait has to call this again in its
// condition instead of looking at a saved copy.
CoprocSimBleInfo sim(Rig& rig) {
    CoprocSimBleInfo i;
    coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* s) { coproc_sim_ble_get(s, &i); });
    return i;
}

// Runs a line on the simulator's console. A reply that begins with "error" fails the test but does
// not end it, so a mistyped command shows up here and not as a puzzling time-out later.
std::string control(Rig& rig, const std::string& line) {
    std::string reply = coproc_rig_control(&rig.coproc, line);
    EXPECT_EQ(reply.rfind("error", 0), std::string::npos) << line << ": " << reply;
    return reply;
}

// Searches the whole log of the run so far, so a text logged earlier satisfies it at once. Use a
// text that has not appeared yet when waiting for something new; a time-out of 0 serves to check
// that a text is absent.
bool logged(const std::string& text, uint32_t timeout_ms = 2000) {
    return coproc_rig_wait_until([&] { return tizo_test_log_so_far().find(text) != std::string::npos; }, timeout_ms);
}

// The search resumes one character after each match, so overlapping matches count too.
size_t count_of(const std::string& text) {
    std::string log = tizo_test_log_so_far();
    size_t n = 0;
    for(size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

// Waits for Ready, which a service with advertising saved as on leaves again by itself. Such a
// boot waits for Advertising and sets its own heap mark, as do the tests that hold the Init back.
bool ready(Rig& rig) {
    const bool up = coproc_rig_wait_until([&] { return rig.ble->status == BleServiceStatusReady; }, 3000);
    /* Up: what the service holds from here on stays for as long as it runs. */
    if(up) tizo_test_heap_mark();
    return up;
}

/* Boots the board with the co-processor, storage, power, the device name and "BleSrv". */
TizoTestResult run_ble(
    const std::string& image, const std::function<void(Rig&)>& body, const std::vector<std::string>& before = {}) {
    // The fault setting belongs to the process and not to one run, so it is cleared before the
    // image is opened.
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    if(!host_emmc_open(image.c_str(), storage_test::kSectors)) ADD_FAILURE() << "cannot open " << image;
    Rig rig;
    TizoTestResult r = tizo_test_run([&] {
        coproc_rig_start(&rig.coproc, {});
        // These lines reach the simulator before any service runs, so "ble mute on" given here
        // already holds back the answer to the very first Init.
        for(const std::string& line : before) control(rig, line);
        tizo_hal_rtc_init();
        tizo_hal_interrupt_init();
        // Storage comes first: the Bluetooth service reads its saved state from there, and the
        // other services follow once the record is open.
        start(STORAGE_THREAD_NAME, 8192, storage_srv, "storage");
        rig.storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        start("PowerSrv", 2048, power_srv_app, "power_srv");
        /* No cloud link here: the name goes nowhere but to the service's own subscribers. */
        static DeviceNameCloud no_cloud = {[](void*, const char*) { return false; }, nullptr, nullptr};
        start("DeviceNameSrv", 2048, device_name_srv, "device_name", &no_cloud);
        rig.name = static_cast<DeviceName*>(tizo_record_open("device_name"));
        /* The HTTP repeater it starts needs the network. */
        lwip_host_stack_reset();
        network_on_system_start();
        // The thread enters through the repeater's function and not through the Bluetooth
        // service's own, which is how the repeater comes up along with it.
        start("BleSrv", 2048, ble_http_repeater_ble_srv, "ble");
        rig.ble = static_cast<Ble*>(tizo_record_open(RECORD_BLE));
        // A first mark, with the service possibly still setting itself up. Tests move it forward
        // once start-up is over, so that what start-up allocates is not counted against them.
        tizo_test_heap_mark();
        body(rig);
        /* The phone's way to the REST API runs while Bluetooth is on; the device would stop it
         * with Bluetooth. */
        ble_http_repeater_stop();
    });
    // Freed only after the run is over, since the services and the body use it until then. Callers
    // check finished in the result to learn whether the body ran to its end.
    coproc_rig_free(&rig.coproc);
    return r;
}

// Goes through all the device's information and picks one key, so that expectations follow the
// host's values and are not written out here. A key that does not exist gives an empty string.
std::string info_value(const char* wanted) {
    // Key and result travel together through the one context pointer.
    std::pair<const char*, std::string> q = {wanted, ""};
    tizo_hal_info_get(
        [](const char* key, const char* value, bool, void* context) {
            auto* p = static_cast<std::pair<const char*, std::string>*>(context);
            if(strcmp(key, p->first) == 0) p->second = value;
        },
        '_', &q);
    return q.second;
}

// The name is set at the device name service and not at Bluetooth, so a test using this also
// covers the path from that service's subscribers to the radio.
void set_name(Rig& rig, const char* name) {
    TizoString* s = tizo_string_alloc();
    tizo_string_set_str(s, name);
    EXPECT_EQ(device_name_set(rig.name, s), DeviceNameErrorNone);
    tizo_string_free(s);
}

/* A frame from the co-processor, as given. */
void inject(Rig& rig, const std::vector<uint8_t>& bytes) {
    coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* s) { coproc_sim_send(s, IntercomChannelIdBle, bytes.data(), bytes.size()); });
}

// The buffer starts at the largest frame and is cut to the length the build returns; data that
// does not fit gives 0 and so an empty vector. The service index is not checked by the build,
// which lets a test make a frame for index 5.
std::vector<uint8_t> service_frame(uint16_t index, uint8_t type, uint8_t command, bool result, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(BLE_FRAME_MAX_SIZE);
    out.resize(ble_frame_build(out.data(), out.size(), BleIntercomFrameSourceService, (BleIntercomFrameType)type, command, index,
        result, data.data(), data.size()));
    return out;
}

// The two vectors run in parallel: bonded[i] is the bond at the time values[i] arrived. ble has to
// be set before the callback is registered, because on_write asks it for the bond.
struct Writes {
    std::vector<std::string> values;
    std::vector<bool> bonded;
    Ble* ble = nullptr;
};

// Serves the Rx and the session callback alike. The bond is read inside the callback, as a real
// receiver would do it, so it is the one that holds for this write and not for a later one.
// Copying by size keeps zero bytes.
void on_write(size_t size, const uint8_t* data, void* context) {
    Writes* w = static_cast<Writes*>(context);
    w->values.emplace_back((const char*)data, size);
    w->bonded.push_back(ble_uart_is_remote_bonded(w->ble));
}

/* As the flasher does: the co-processor into its boot loader until the link fails, then its
 * firmware again, which knows nothing of what it was told. */
void flash(Rig& rig, const std::function<void()>& meanwhile = {}) {
    tizo_hal_power_reset_917(true);
    // The failure of the link has to be seen first: released too early, the reset might pass
    // unnoticed. An ASSERT here leaves just this function, and the calling test goes on with its
    // next line.
    ASSERT_TRUE(coproc_rig_wait_until([&] { return coproc_rig_status(&rig.coproc) != IntercomStatusOk; }, 15000));
    if(meanwhile) meanwhile();
    tizo_hal_power_reset_917(false);
    ASSERT_TRUE(coproc_rig_wait_status(&rig.coproc, IntercomStatusOk, 5000));
}

// The context is the test's counter, which has to live as long as the callback is registered.
void on_tx_done(void* context) {
    ++*static_cast<int*>(context);
}

} // namespace

// Three boots share one image, so what one boot saves is what the next one finds: the first turns
// advertising on, the second comes up with it on and turns it off, the third must stay off.
TEST(Ble, StartsItsFiveServicesAdvertisesOnRequestAndAgainAfterEveryBootUntilStopped) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult first = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        CoprocSimBleInfo i = sim(rig);
        for(bool initialised : i.services_initialised) EXPECT_TRUE(initialised);
        EXPECT_EQ(i.device_name, DEVICE_NAME_DEFAULT);
        // The device information is compared with the host's own values, in the order hardware,
        // target, commit.
        ASSERT_EQ(i.values[BleServiceIndexDeviceInfo].size(), 3u);
        EXPECT_EQ(i.values[BleServiceIndexDeviceInfo][0], info_value("u5_hardware_uid"));
        EXPECT_EQ(i.values[BleServiceIndexDeviceInfo][1], info_value("u5_firmware_target"));
        EXPECT_EQ(i.values[BleServiceIndexDeviceInfo][2], info_value("u5_firmware_commit"));
        EXPECT_EQ(i.values[BleServiceIndexNordicUart].size(), 3u);
        // On a new image nothing has been saved, so the service sets the radio up without enabling
        // it.
        EXPECT_EQ(i.requests[BleSystemCommandEnable], 0u);

        BleState state = {};
        ASSERT_TRUE(ble_get_state(rig.ble, &state));
        EXPECT_EQ(state.status, BleServiceStatusReady);
        // Ready means set up but not advertising, which the user is told as "disabled".
        EXPECT_STREQ(ble_service_status_get_text(state.status), "disabled");

        ASSERT_TRUE(ble_start(rig.ble));
        EXPECT_EQ(rig.ble->status, BleServiceStatusAdvertising);
        // The setting is in the file by the time the start returns. The tab after the colon is the
        // JSON writer's format, so a change of format breaks this check and not the feature.
        EXPECT_NE(storage_test::read_text(rig.storage, kSettingsFile).find("\"enabled\":\ttrue"), std::string::npos)
            << storage_test::read_text(rig.storage, kSettingsFile);
        /* Already advertising: answered without a word to the radio. */
        ASSERT_TRUE(ble_start(rig.ble));
        EXPECT_EQ(sim(rig).requests[BleSystemCommandEnable], 1u);
    });
    EXPECT_TRUE(first.finished) << first.log;

    TizoTestResult second = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(coproc_rig_wait_until([&] { return rig.ble->status == BleServiceStatusAdvertising; }, 3000));
        /* Up: what the service holds from here on stays for as long as it runs. */
        tizo_test_heap_mark();
        // The one Enable comes from the saved setting, as nobody has called ble_start in this
        // boot.
        EXPECT_EQ(sim(rig).requests[BleSystemCommandEnable], 1u);
        ASSERT_TRUE(ble_stop(rig.ble));
        EXPECT_EQ(rig.ble->status, BleServiceStatusReady);
        // The radio itself is asked as well, because the service's own status alone would not
        // prove that advertising stopped.
        EXPECT_EQ(sim(rig).status, BleServiceStatusReady);
    });
    EXPECT_TRUE(second.finished) << second.log;

    TizoTestResult third = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        // An Enable that must not come cannot be waited for, so a second is allowed for it to show
        // up.
        tizo_delay_ms(1000);
        EXPECT_EQ(sim(rig).requests[BleSystemCommandEnable], 0u);
        EXPECT_EQ(rig.ble->status, BleServiceStatusReady);
    });
    EXPECT_TRUE(third.finished) << third.log;
}

/* The start keeps the command lock until the services are ready: a start asked meanwhile waits
 * for it and is then carried out, never answered true by the start's own answer while nothing
 * was enabled. */
TEST(Ble, AStartWhileInitialisingIsCarriedOutOnceReady) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        // There is no wait for Ready here, on purpose: the start has to fall into the
        // initialisation. If this fails, the service was already up and the test proves nothing.
        EXPECT_NE(rig.ble->status, BleServiceStatusReady);
        EXPECT_TRUE(ble_start(rig.ble));
        // The start came back, so the set-up is over and the mark can move without ready().
        tizo_test_heap_mark();
        EXPECT_EQ(rig.ble->status, BleServiceStatusAdvertising);
        EXPECT_EQ(sim(rig).requests[BleSystemCommandEnable], 1u);
        // A single Init shows that the early start joined the running set-up and did not cause a
        // second one.
        EXPECT_EQ(sim(rig).requests[BleSystemCommandInit], 1u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// One failed answer must cost one call and no more: the status is left alone, and later queries,
// stop and start work as before.
TEST(Ble, AFailedStatusQueryIsAnsweredFalseAndTheNextOneSucceeds) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        ASSERT_TRUE(ble_start(rig.ble));
        // Makes the radio fail one status query; the one after it is answered normally again.
        control(rig, "ble fail status 1");
        BleState state = {};
        // A value that the radio would not report here, so that a write to the caller's state on
        // failure would be noticed.
        state.status = BleServiceStatusConnectable;
        EXPECT_FALSE(ble_get_state(rig.ble, &state));
        EXPECT_EQ(state.status, BleServiceStatusConnectable);
        EXPECT_TRUE(logged("Failed to get state from remote"));

        control(rig, std::string("ble connect ") + kPhone);
        ASSERT_TRUE(ble_get_state(rig.ble, &state));
        EXPECT_EQ(state.status, BleServiceStatusConnected);
        EXPECT_STREQ(state.remote_device_address, kPhone);
        // Connecting is not bonding: the flag turns true only after the pairing below.
        EXPECT_FALSE(state.remote_bonded);
        control(rig, "ble pair");
        ASSERT_TRUE(ble_get_state(rig.ble, &state));
        EXPECT_TRUE(state.remote_bonded);
        /* Still able to stop and start: the failed query was not an error of the service. */
        EXPECT_TRUE(ble_stop(rig.ble));
        EXPECT_TRUE(ble_start(rig.ble));

        /* Forgetting asks for the status first; a failed query forgets nothing. */
        control(rig, "ble fail status 1");
        EXPECT_FALSE(ble_forget(rig.ble));
        // The bond made by the pairing above is still there after the failed forget, and the next
        // forget removes it.
        EXPECT_EQ(sim(rig).bonds.size(), 1u);
        EXPECT_TRUE(ble_forget(rig.ble));
        EXPECT_TRUE(sim(rig).bonds.empty());
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* The requests the web server starts: each call returns at once, the requests are served in
 * turn on the service, and each ends once, with what the radio said (or at once when the radio
 * cannot be reached at all). */
TEST(Ble, StartedRequestsReturnAtOnceAndEndOnceInTurn) {
    using R = BleRequestResult;
    struct Case {
        // More than a label: the set-up below compares it to pick the steps of the first case, so
        // renaming that row means changing the comparison too.
        const char* name;
        bool wait_ready; /* asked once the service is set up, or while it starts */
        std::vector<std::string> before; /* console lines */
        bool link_down; /* the co-processor held in reset meanwhile */
        std::vector<BleRequest> requests;
        // In the order of the requests. The list is compared whole, so an end that is missing,
        // doubled or out of turn fails.
        std::vector<std::pair<R, BleServiceStatus>> ends; /* a state's status, Reset for none */
        uint32_t forgets; /* ForgetPairing the radio heard */
        uint32_t within_ms; /* all ended by then */
    } cases[] = {
        {"four on a working radio", true, {"ble pair"}, false,
            {BleRequestStart, BleRequestGetState, BleRequestForget, BleRequestStop},
            {{R::BleRequestResultOk, BleServiceStatusReset}, {R::BleRequestResultOk, BleServiceStatusAdvertising},
                {R::BleRequestResultOk, BleServiceStatusReset}, {R::BleRequestResultOk, BleServiceStatusReset}},
            1, 500},
        {"asked while the service starts", false, {}, false, {BleRequestGetState},
            {{R::BleRequestResultOk, BleServiceStatusReady}}, 0, 1000},
        {"a forget whose status query fails", true, {"ble fail status 1"}, false, {BleRequestForget},
            {{R::BleRequestResultFailed, BleServiceStatusReset}}, 0, 500},
        /* Those behind the first the radio leaves unanswered end with it, not one time-out each. */
        {"a silent radio", true, {"ble mute on"}, false, {BleRequestGetState, BleRequestForget, BleRequestStart, BleRequestStop},
            {{R::BleRequestResultFailed, BleServiceStatusReset}, {R::BleRequestResultNotAnswering, BleServiceStatusReset},
                {R::BleRequestResultNotAnswering, BleServiceStatusReset}, {R::BleRequestResultNotAnswering, BleServiceStatusReset}},
            0, BLE_ANSWER_TIMEOUT_MS + 200},
        {"the link down", true, {}, true, {BleRequestStart, BleRequestGetState},
            {{R::BleRequestResultNotReady, BleServiceStatusReset}, {R::BleRequestResultNotReady, BleServiceStatusReset}}, 0,
            100},
    };
    // Static, because the callback is a plain function without captures and is called from outside
    // the test body. The mutex guards the list between the two sides.
    static std::mutex mutex;
    static std::vector<std::pair<R, BleServiceStatus>> ends;
    // The state pointer is null when there is nothing to report, which is stored as Reset. Just
    // the status is copied, so nothing here depends on the state after the callback returns.
    BleRequestDone record = [](BleRequestResult result, const BleState* state, void*) {
        std::lock_guard<std::mutex> lock(mutex);
        ends.emplace_back(result, state ? state->status : BleServiceStatusReset);
    };
    auto ended = [] {
        std::lock_guard<std::mutex> lock(mutex);
        return ends.size();
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list outlives a case, so it is emptied before the next boot.
        ends.clear();
        TizoTestResult r = run_ble(storage_test::make_image("ble.img"), [&](Rig& rig) {
            if(c.wait_ready) {
                ASSERT_TRUE(ready(rig));
            }
            // Forget needs a bond to remove, so a phone connects and pairs first. The stop
            // afterwards gives the first request, a Start, something to do, and the query behind
            // it must then see Advertising.
            if(c.name == std::string("four on a working radio")) {
                ASSERT_TRUE(ble_start(rig.ble));
                control(rig, std::string("ble connect ") + kPhone);
                for(const std::string& line : c.before) control(rig, line);
                ASSERT_TRUE(ble_stop(rig.ble));
            } else {
                for(const std::string& line : c.before) control(rig, line);
            }
            if(c.link_down) {
                tizo_hal_power_reset_917(true);
                // Waits until the service itself knows that the link is gone. Asked earlier, the
                // requests would go out and end by time-out instead of at once as not ready.
                ASSERT_TRUE(coproc_rig_wait_until([&] { return !ble_is_radio_ready(rig.ble); }, 15000));
            }
            const uint32_t start = tizo_get_tick();
            for(BleRequest request : c.requests) EXPECT_TRUE(ble_request_start(rig.ble, request, record, nullptr));
            // All calls together may take one tick at most, far less than an answer from the
            // radio.
            EXPECT_LE(tizo_get_tick() - start, 1u) << "the calls came back before the radio answered";
            // With the queue full a further request is refused by the return value alone. Its
            // callback must not run either, or the list would hold five ends in place of four.
            if(c.requests.size() == BLE_REQUESTS_WAITING_MAX) {
                EXPECT_FALSE(ble_request_start(rig.ble, BleRequestGetState, record, nullptr)) << "four wait already";
            }
            // For the silent radio the limit is one time-out plus 200 ms, which four time-outs one
            // after the other would miss by far.
            EXPECT_TRUE(coproc_rig_wait_until([&] { return ended() == c.requests.size(); }, c.within_ms));
            /* Set up by now: what the service holds from here on stays. */
            if(!c.wait_ready) {
                EXPECT_TRUE(ready(rig));
            }
            // Longer than a whole answer time-out, so that a second end, from a late answer or a
            // timer left running, would be in the list by now.
            tizo_delay_ms(BLE_ANSWER_TIMEOUT_MS + 500);
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(ends, c.ends) << "each once, in turn";
            EXPECT_EQ(sim(rig).requests[BleSystemCommandForgetPairing], c.forgets);
            // Lets the co-processor run again before the rig is taken down.
            if(c.link_down) tizo_hal_power_reset_917(false);
        });
        EXPECT_TRUE(r.finished) << r.log;
    }
}

/* Two status queries at once, the phone connected between the answers: the second query's state
 * is the radio's answer to it, never the first one's come late (after the first gave up) or
 * twice. */
TEST(Ble, ALateOrACopiedAnswerIsNeverTakenForTheNextRequests) {
    using R = BleRequestResult;
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        // Counted from the first request. In the delay case the answer is due after 5100 ms; at
        // 4900 ms the phone connects and the delay drops to 300 ms, so the second query is waiting
        // when the late answer arrives. In the copy case the first answer is due at 100 ms and the
        // phone connects at 50 ms.
        uint32_t change_ms;
        std::vector<std::string> change;
        R first;
        /* The second query is asked once the first has ended (one waiting behind a time-out ends
         * with it). */
        bool second_after_first;
    } cases[] = {
        {"an answer later than the time-out", {"fault delay Ble 5100"}, 4900,
            {"fault delay Ble 300", std::string("ble connect ") + kPhone}, R::BleRequestResultFailed, true},
        {"an answer sent twice", {"fault delay Ble 100", "fault dup Ble on"}, 50, {std::string("ble connect ") + kPhone},
            R::BleRequestResultOk, false},
    };
    // Static for the same reason as in the test before: the callback cannot capture.
    static std::mutex mutex;
    static std::vector<std::pair<R, BleServiceStatus>> ends;
    BleRequestDone record = [](BleRequestResult result, const BleState* state, void*) {
        std::lock_guard<std::mutex> lock(mutex);
        ends.emplace_back(result, state ? state->status : BleServiceStatusReset);
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ends.clear();
        TizoTestResult r = run_ble(storage_test::make_image("ble.img"), [&](Rig& rig) {
            ASSERT_TRUE(ready(rig));
            ASSERT_TRUE(ble_start(rig.ble));
            for(const std::string& line : c.faults) control(rig, line);
            const uint32_t start = tizo_get_tick();
            ASSERT_TRUE(ble_request_start(rig.ble, BleRequestGetState, record, nullptr));
            if(!c.second_after_first) {
                ASSERT_TRUE(ble_request_start(rig.ble, BleRequestGetState, record, nullptr));
            }
            // The time already spent is taken off, to hit the moment between the answers. It has
            // to be less than change_ms, as the unsigned difference would wrap otherwise.
            tizo_delay_ms(c.change_ms - (tizo_get_tick() - start));
            for(const std::string& line : c.change) control(rig, line);
            // The first query must have ended by its time-out before the second is asked; queued
            // behind it, the second would end along with it and get no answer of its own.
            if(c.second_after_first) {
                ASSERT_TRUE(coproc_rig_wait_until(
                    [&] {
                        std::lock_guard<std::mutex> lock(mutex);
                        return ends.size() == 1;
                    },
                    2 * BLE_ANSWER_TIMEOUT_MS));
                ASSERT_TRUE(ble_request_start(rig.ble, BleRequestGetState, record, nullptr));
            }
            ASSERT_TRUE(coproc_rig_wait_until(
                [&] {
                    std::lock_guard<std::mutex> lock(mutex);
                    return ends.size() == 2;
                },
                3 * BLE_ANSWER_TIMEOUT_MS));
            // Time for a copied answer to cause a third end, which the exact count below would
            // show.
            tizo_delay_ms(1000);
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(ends.size(), 2u) << "each once";
            EXPECT_EQ(ends[0].first, c.first);
            // The status tells the answers apart: the first was made before the phone connected,
            // so taking it for the second query's would give Advertising here.
            EXPECT_EQ(ends[1], std::make_pair(R::BleRequestResultOk, BleServiceStatusConnected)) << "the second query's own answer";
        });
        EXPECT_TRUE(r.finished) << r.log;
        // Proves that the stray answer did arrive and was told apart by its tag; without it the
        // case could pass because the fault never happened. Command 4 is the status query. The
        // text stops before the tag's number, which varies.
        EXPECT_NE(r.log.find("Late response to command 4 (tag"), std::string::npos) << r.log;
    }
}

// Pairing changes no status, yet it must raise a report of its own, since subscribers learn of the
// bond in no other way here.
TEST(Ble, StatusChangesReachSubscribersWithTheBondOfThePhone) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        std::vector<BleState> seen;
        // Each message is copied on arrival, so the list does not depend on the publisher's
        // memory.
        TizoPubSubSubscription* sub = tizo_pubsub_subscribe(
            ble_get_pubsub(rig.ble), [](const void* m, void* c) { static_cast<std::vector<BleState>*>(c)->push_back(*static_cast<const BleState*>(m)); },
            &seen);
        ASSERT_TRUE(ble_start(rig.ble));
        /* One report at a time: the mailbox holds one system frame. */
        size_t n = 1;
        // Each step waits for the report of the one before: the start gives report 1, connecting
        // 2, pairing 3, disconnecting 4. Without the wait a later report could replace one not yet
        // read.
        for(const std::string& line : {std::string("ble connect ") + kPhone, std::string("ble pair"), std::string("ble disconnect")}) {
            ASSERT_TRUE(coproc_rig_wait_until([&] { return seen.size() == n; }, 1000)) << line;
            control(rig, line);
            n++;
        }
        ASSERT_TRUE(coproc_rig_wait_until([&] { return seen.size() >= 4; }, 1000));
        // Unsubscribed before the list is read, so it cannot grow during the comparison and
        // nothing is delivered to it after it goes out of scope.
        tizo_pubsub_unsubscribe(ble_get_pubsub(rig.ble), sub);
        // The last row shows that disconnecting clears both the address and the bond, although the
        // radio still remembers the pairing.
        const struct {
            BleServiceStatus status;
            const char* address;
            bool bonded;
        } expected[] = {
            {BleServiceStatusAdvertising, "", false},
            {BleServiceStatusConnected, kPhone, false},
            {BleServiceStatusConnected, kPhone, true},
            {BleServiceStatusAdvertising, "", false},
        };
        ASSERT_EQ(seen.size(), 4u);
        for(size_t i = 0; i < 4; i++) {
            EXPECT_EQ(seen[i].status, expected[i].status) << i;
            EXPECT_STREQ(seen[i].remote_device_address, expected[i].address) << i;
            EXPECT_EQ(seen[i].remote_bonded, expected[i].bonded) << i;
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Follows one writer from unpaired to paired and then swaps the phone. Each write is judged by the
// bond at its arrival, since receivers decide by it what the writer may do.
TEST(Ble, ThePhonesUartWritesReachTheCallbackWithTheWritersBond) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        // Two recorders, so a value that lands at the wrong callback is seen as one missing and
        // one too many.
        Writes rx, cnt;
        rx.ble = cnt.ble = rig.ble;
        /* After the start, which gives the Nordic UART to the HTTP repeater. */
        ASSERT_TRUE(ble_start(rig.ble));
        ble_uart_set_rx_callback(rig.ble, BleUartChannelNordic, on_write, &rx);
        ble_uart_set_session_callback(rig.ble, on_write, &cnt);
        control(rig, std::string("ble connect ") + kPhone);
        // The console turns the written-out \r and \n into the real characters, as the comparison
        // below expects.
        control(rig, "ble write uart_rx GET /api/version HTTP/1.1\\r\\n\\r\\n");
        ASSERT_TRUE(coproc_rig_wait_until([&] { return rx.values.size() == 1; }, 1000));
        EXPECT_EQ(rx.values[0], "GET /api/version HTTP/1.1\r\n\r\n");
        EXPECT_FALSE(rx.bonded[0]);
        EXPECT_FALSE(ble_uart_is_remote_bonded(rig.ble));

        control(rig, "ble pair");
        /* A long write arrives as values of at most the characteristic's size. */
        control(rig, "ble write uart_rx " + std::string(600, 'x'));
        // The 600 bytes come as 237 + 237 + 126, which with the first request makes four values.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return rx.values.size() == 4; }, 1000));
        EXPECT_EQ(rx.values[1].size(), 237u);
        EXPECT_EQ(rx.values[2].size(), 237u);
        EXPECT_EQ(rx.values[3].size(), 126u);
        EXPECT_TRUE(rx.bonded[1] && rx.bonded[2] && rx.bonded[3]);
        EXPECT_TRUE(ble_uart_is_remote_bonded(rig.ble));

        control(rig, "ble write uart_cnt 7");
        ASSERT_TRUE(coproc_rig_wait_until([&] { return cnt.values.size() == 1; }, 1000));
        // The console takes a number, and the phone's counter arrives as four bytes with the
        // lowest first.
        EXPECT_EQ(cnt.values[0], std::string("\x07\x00\x00\x00", 4));
        // One request, three parts of the long write and one counter value: 1 + 3 + 1 = 5. Each
        // write gets its own answer, and a missing one would leave the phone's write pending.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).writes_answered == 5; }, 1000));
        EXPECT_EQ(sim(rig).writes_refused, 0u);

        /* One write holding two characteristics: two callbacks, answered with the count 2. */
        inject(rig, service_frame(BleServiceIndexNordicUart, BleIntercomFrameTypeRequest, BleServiceCommandUpdate, true,
                        {2, 0, 2, 'h', 'i', 2, 4, 0, 0, 0, 0}));
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).writes_answered == 6; }, 1000));
        // The count in the answer is the number of characteristics in the pack: 0 with the two
        // bytes "hi" and 2 with four zero bytes. Both callbacks have run by the time the answer is
        // seen.
        EXPECT_EQ(sim(rig).last_write_count, 2);
        EXPECT_EQ(rx.values.back(), "hi");
        EXPECT_EQ(cnt.values.back(), std::string(4, '\0'));

        /* A new phone that has not paired is not the bonded one. */
        control(rig, "ble disconnect");
        control(rig, "ble connect 11:22:33:44:55:66");
        control(rig, "ble write uart_rx late");
        // The sixth value: one request, three parts, "hi" and this one. The bond of the phone
        // before must not carry over to it.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return rx.values.size() == 6; }, 1000));
        EXPECT_FALSE(rx.bonded.back());
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// A sent value and a delivered value are two things: the call returns true once the value is on
// its way, and the done callback runs only when a phone has been notified.
TEST(Ble, UartTxValuesAreNotifiedAndReportedDeliveredOnlyToAConnectedPhone) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        int delivered = 0;
        ble_uart_set_tx_done_callback(rig.ble, BleUartChannelNordic, on_tx_done, &delivered);
        const std::string body = "HTTP/1.1 200 OK\r\n";
        /* Nobody to notify while not connected. */
        EXPECT_TRUE(ble_uart_tx_data(rig.ble, BleUartChannelNordic, (const uint8_t*)body.data(), body.size()));
        // The value still reaches the radio, which keeps it, even though there is nobody to
        // notify.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).updates[BleServiceIndexNordicUart] == 1; }, 1000));
        tizo_delay_ms(100);
        EXPECT_EQ(delivered, 0);

        ASSERT_TRUE(ble_start(rig.ble));
        // Registered again because the start hands the Nordic UART to the HTTP repeater, which
        // replaces the callback set above.
        ble_uart_set_tx_done_callback(rig.ble, BleUartChannelNordic, on_tx_done, &delivered);
        control(rig, std::string("ble connect ") + kPhone);
        EXPECT_TRUE(ble_uart_tx_data(rig.ble, BleUartChannelNordic, (const uint8_t*)body.data(), body.size()));
        ASSERT_TRUE(coproc_rig_wait_until([&] { return delivered == 1; }, 1000));
        ble_uart_session_set_value(rig.ble, 3);
        // Two notifications: the Tx text as characteristic 1 and the session value 3 as
        // characteristic 2, the latter as four bytes, lowest first.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).notifications.size() == 2; }, 1000));
        CoprocSimBleInfo i = sim(rig);
        EXPECT_EQ(i.notifications[0].characteristic, 1);
        EXPECT_EQ(i.notifications[0].value, body);
        EXPECT_EQ(i.notifications[1].characteristic, 2);
        EXPECT_EQ(i.notifications[1].value, std::string("\x03\x00\x00\x00", 4));
        /* The Cnt delivery has no callback of the Tx. */
        tizo_delay_ms(100);
        EXPECT_EQ(delivered, 1);

        // One byte over the limit is refused as a whole and not cut, so the caller has to split
        // longer data itself.
        std::string big(BLE_UART_NORDIC_DATA_SIZE + 1, 'b');
        EXPECT_FALSE(ble_uart_tx_data(rig.ble, BleUartChannelNordic, (const uint8_t*)big.data(), big.size()));
        EXPECT_TRUE(ble_uart_tx_data(rig.ble, BleUartChannelHm10, (const uint8_t*)big.data(), BLE_UART_HM10_DATA_SIZE));
        // The HM-10 channel has a limit of its own, checked on both sides of the edge.
        EXPECT_FALSE(ble_uart_tx_data(rig.ble, BleUartChannelHm10, (const uint8_t*)big.data(), BLE_UART_HM10_DATA_SIZE + 1));
        // Two earlier notifications and one from the HM-10 make three, so neither refused value
        // went out in part.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).notifications.size() == 3; }, 1000));
        EXPECT_EQ(sim(rig).notifications[2].service, BleServiceIndexHm10Uart);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Two kinds of bad input: broken or unexpected frames are dropped with a log line, while sound
// frames carrying a bad pack are answered with a refusal, because the phone's write is waiting for
// an answer.
TEST(Ble, BrokenFramesAreDroppedOrRefusedAndTheServiceKeepsWorking) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        Writes rx;
        rx.ble = rig.ble;
        ASSERT_TRUE(ble_start(rig.ble));
        ble_uart_set_rx_callback(rig.ble, BleUartChannelNordic, on_write, &rx);
        control(rig, std::string("ble connect ") + kPhone);

        // service_frame cannot build this one, so a 499-byte frame gets one more byte and its size
        // field is set to 488 to match. That leaves the total length as its only fault.
        std::vector<uint8_t> long_frame = service_frame(2, 1, 3, true, std::vector<uint8_t>(487, 0));
        long_frame.push_back(0);
        uint32_t size = (uint32_t)(long_frame.size() - BLE_FRAME_HEADER_SIZE);
        memcpy(&long_frame[8], &size, 4);
        // Four data bytes are sent while the low byte of the size field claims 200.
        std::vector<uint8_t> lying = service_frame(2, 1, 3, true, {1, 0, 1, 'a'});
        lying[8] = 200;
        // The raw rows are bare headers: source, type, command, a zero, the index in two bytes,
        // the result, a zero and four bytes of size. The last two rows are well formed, but no
        // request is open for the one and no handler exists for the other.
        const struct {
            const char* what;
            std::vector<uint8_t> bytes;
            const char* log;
        } dropped[] = {
            {"500 bytes", long_frame, "500 bytes or more"},
            {"data size beyond the message", lying, "data size does not match"},
            {"unknown source", {0, 1, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0}, "unknown source"},
            {"unknown type", {1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0}, "unknown frame type"},
            {"system command 9", {1, 2, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0}, "unknown command"},
            {"service index 5", service_frame(5, 1, 3, true, {0}), "unknown service index"},
            {"a response nobody asked for", {1, 2, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0}, "Unexpected response to command 6"},
            {"a request the co-processor never makes", {1, 1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0}, "No handler for frame type 1, command 2"},
        };
        for(const auto& c : dropped) {
            inject(rig, c.bytes);
            // Each row has a text of its own, so a line logged for an earlier row cannot satisfy a
            // later one.
            EXPECT_TRUE(logged(c.log, 500)) << c.what;
        }
        // The frames around these packs are correct, so each gets as far as the pack check. The
        // third puts five bytes into the four-byte counter, the fourth names characteristic 7 of a
        // service that has three.
        const struct {
            const char* what;
            std::vector<uint8_t> pack;
        } refused[] = {
            {"an empty write", {}},
            {"a pack past its end", {1, 0, 9, 'a'}},
            {"a value beyond the characteristic", {1, 2, 5, 1, 2, 3, 4, 5}},
            {"a characteristic the service lacks", {1, 7, 1, 'z'}},
        };
        // The counts so far are the base, so that each refusal can be checked as exactly one more.
        uint32_t answered = sim(rig).writes_answered;
        uint32_t refusals = sim(rig).writes_refused;
        for(const auto& c : refused) {
            inject(rig, service_frame(BleServiceIndexNordicUart, BleIntercomFrameTypeRequest, BleServiceCommandUpdate, true, c.pack));
            ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).writes_answered == answered + 1; }, 1000)) << c.what;
            answered++;
            // Answered and refused together: had the service accepted the write, the first count
            // would rise and this one would not.
            EXPECT_EQ(sim(rig).writes_refused, ++refusals) << c.what;
        }
        // No part of a refused pack may reach the receiver.
        EXPECT_TRUE(rx.values.empty());
        // This field stays at Advertising while a phone is connected; what matters here is that
        // bad input did not turn it into Error.
        EXPECT_EQ(rig.ble->status, BleServiceStatusAdvertising);
        // The console reads \s as a space, so the text stays one argument.
        control(rig, "ble write uart_rx still\\sworking");
        ASSERT_TRUE(coproc_rig_wait_until([&] { return rx.values.size() == 1; }, 1000));
        EXPECT_EQ(rx.values[0], "still working");
        BleState state = {};
        EXPECT_TRUE(ble_get_state(rig.ble, &state));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A Disable the radio leaves unanswered is no verdict on the service: the caller hears false, and
 * the radio is asked where it stands until it says. */
TEST(Ble, AnUnansweredRequestFailsWithinItsTimeOutAndAnUnansweredStopIsFollowedByAStatusQuery) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        control(rig, "ble mute on");
        uint32_t before = tizo_get_tick();
        BleState state = {};
        EXPECT_FALSE(ble_get_state(rig.ble, &state));
        // One time-out and 100 ms of slack, which also shows that the query is not quietly
        // repeated before the caller hears of the failure.
        EXPECT_LE(tizo_get_tick() - before, (uint32_t)BLE_ANSWER_TIMEOUT_MS + 100);
        EXPECT_TRUE(logged("No answer to command 4"));
        control(rig, "ble mute off");
        EXPECT_TRUE(ble_get_state(rig.ble, &state));
        ASSERT_TRUE(ble_start(rig.ble));

        control(rig, "ble mute on");
        EXPECT_FALSE(ble_stop(rig.ble));
        EXPECT_EQ(rig.ble->status, BleServiceStatusAdvertising) << "the radio did not say it stopped";
        // The wait is longer than a time-out because the status query that follows the Disable
        // goes unanswered as well.
        EXPECT_TRUE(logged("The radio's state after the unanswered Disable is not known", BLE_ANSWER_TIMEOUT_MS + 1000));
        // Taken while the radio is still silent: a higher count after it is unmuted can only come
        // from the service asking by itself, as the test makes no call in between.
        const uint32_t queries = sim(rig).requests[BleSystemCommandGetStatus];
        control(rig, "ble mute off");
        ASSERT_TRUE(coproc_rig_wait_until(
            [&] { return sim(rig).requests[BleSystemCommandGetStatus] > queries; }, BLE_ANSWER_TIMEOUT_MS + 1000));
        tizo_delay_ms(100);
        // The radio has answered by now and says it still advertises, so the status stays and a
        // later stop has something to do.
        EXPECT_EQ(rig.ble->status, BleServiceStatusAdvertising);
        // A zero time-out looks at the log as it is: the unanswered stop must not have put the
        // service in its error state, where further stops are refused.
        EXPECT_FALSE(logged("No disable, error occured", 0));
        EXPECT_TRUE(ble_stop(rig.ble));
        EXPECT_EQ(sim(rig).status, BleServiceStatusReady);
        EXPECT_TRUE(ble_start(rig.ble));
        EXPECT_EQ(sim(rig).status, BleServiceStatusAdvertising);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* While the radio leaves its Init unanswered the service holds the command lock, sending Init
 * again: callers hear false at once instead of waiting for a radio that may never answer. */
TEST(Ble, CallsWhileTheInitIsUnansweredAreRefusedAtOnce) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(
        image,
        [](Rig& rig) {
            // Once this is logged the first Init has timed out, and the service is between
            // attempts or in the next one, still holding the lock.
            ASSERT_TRUE(logged("No answer to command 1", BLE_ANSWER_TIMEOUT_MS + 2000));
            BleState state = {};
            uint32_t before = tizo_get_tick();
            EXPECT_FALSE(ble_get_state(rig.ble, &state));
            EXPECT_FALSE(ble_start(rig.ble));
            EXPECT_FALSE(ble_stop(rig.ble));
            // Three calls with two lock polls allowed for each, which is the meaning of "at once"
            // here. Waiting for the lock to become free would take far longer.
            EXPECT_LE(tizo_get_tick() - before, 3u * 2 * BLE_CALL_LOCK_POLL_MS);
            control(rig, "ble mute off");
            // Unmuting does not wake the service; the next Init it sends is the one answered, so
            // up to two time-outs are allowed. ready() waits 3000 ms and might give up too early.
            ASSERT_TRUE(coproc_rig_wait_until([&] { return rig.ble->status == BleServiceStatusReady; }, 2 * BLE_ANSWER_TIMEOUT_MS));
            tizo_test_heap_mark();
            EXPECT_TRUE(ble_start(rig.ble));
        },
        {"ble mute on"});
    EXPECT_TRUE(r.finished) << r.log;
}

/* A co-processor that starts again (a flash, a reset) has a radio that knows nothing: the service
 * sets it up anew, with the five services, the device's name and advertising when it was on; while
 * the co-processor is away nothing advertises, and a start says so. */
TEST(Ble, TheRadioIsSetUpAgainAfterTheCoprocessorStartsAgain) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        // Differs from the default name, so a radio that was set up anew without being told the
        // name would be noticed.
        set_name(rig, "Desk Bar");
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).device_name == "Desk Bar"; }, 1000));
        ASSERT_TRUE(ble_start(rig.ble));

        BleState state = {};
        flash(rig, [&] {
            // The service has to drop its old status by itself when the link goes. Kept at
            // Advertising, it would answer the start below with true without asking the radio.
            ASSERT_TRUE(coproc_rig_wait_until([&] { return rig.ble->status == BleServiceStatusReset; }, 1000));
            EXPECT_FALSE(ble_start(rig.ble)) << "nothing advertises";
            EXPECT_FALSE(ble_get_state(rig.ble, &state));
        });
        // Nobody calls ble_start after the flash: advertising returns because it was on before.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return rig.ble->status == BleServiceStatusAdvertising; }, 3000));
        // A new snapshot, since the restarted radio has lost what it held and everything checked
        // here must have been sent again.
        CoprocSimBleInfo i = sim(rig);
        for(bool initialised : i.services_initialised) EXPECT_TRUE(initialised);
        EXPECT_EQ(i.device_name, "Desk Bar");
        EXPECT_EQ(i.status, BleServiceStatusAdvertising);
        EXPECT_EQ(i.values[BleServiceIndexNordicUart].size(), 3u);
        ASSERT_TRUE(ble_get_state(rig.ble, &state));
        EXPECT_EQ(state.status, BleServiceStatusAdvertising);

        /* Stopped, the next flash sets it up again without advertising. */
        ASSERT_TRUE(ble_stop(rig.ble));
        flash(rig);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return rig.ble->status == BleServiceStatusReady; }, 5000));
        i = sim(rig);
        for(bool initialised : i.services_initialised) EXPECT_TRUE(initialised);
        EXPECT_EQ(i.device_name, "Desk Bar");
        // Zero although Enable was sent before this flash: the simulator counts anew with each
        // start of the co-processor, so this speaks for the last set-up alone.
        EXPECT_EQ(i.requests[BleSystemCommandEnable], 0u);
        EXPECT_TRUE(ble_start(rig.ble));
        EXPECT_EQ(sim(rig).status, BleServiceStatusAdvertising);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* The radio reporting its own Error puts the service in Error, which the co-processor's next start
 * clears. */
TEST(Ble, ARemoteErrorReportIsTheServicesErrorUntilTheCoprocessorStartsAgain) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        // The first byte of the status data is the status; the rest stays zero, so no phone
        // address is reported.
        std::vector<uint8_t> status(BLE_STATUS_DATA_SIZE, 0);
        status[0] = BleServiceStatusError;
        std::vector<uint8_t> frame(BLE_FRAME_MAX_SIZE);
        // Reports from the radio are requests of the system source, which the service has not
        // asked for, so the frame needs no open request to match.
        frame.resize(ble_frame_build(frame.data(), frame.size(), BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest,
            BleSystemCommandSetStatus, 0, true, status.data(), status.size()));
        inject(rig, frame);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return rig.ble->status == BleServiceStatusError; }, 1000));
        EXPECT_TRUE(logged("Remote service error"));
        // In Error the start is refused by the service itself, as the log line below shows, and
        // the restart of the co-processor is what makes it possible again.
        EXPECT_FALSE(ble_start(rig.ble));
        EXPECT_TRUE(logged("No enable, error occured"));
        flash(rig);
        // Ready and not Advertising, because advertising was not on before the error and the
        // refused start did not change that.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return rig.ble->status == BleServiceStatusReady; }, 5000));
        EXPECT_TRUE(ble_start(rig.ble));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Looks at the status during the retries, where the test of refused calls looks at the callers: a
// missed answer keeps the service in Initialization and does not become an error.
TEST(Ble, AnInitTheCoprocessorLeavesUnansweredIsSentAgain) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(
        image,
        [](Rig& rig) {
            ASSERT_TRUE(logged("No answer to command 1", BLE_ANSWER_TIMEOUT_MS + 2000));
            EXPECT_EQ(rig.ble->status, BleServiceStatusInitialization);
            control(rig, "ble mute off");
            ASSERT_TRUE(coproc_rig_wait_until([&] { return rig.ble->status == BleServiceStatusReady; }, 2 * BLE_ANSWER_TIMEOUT_MS));
            tizo_test_heap_mark();
            EXPECT_TRUE(ble_start(rig.ble));
        },
        {"ble mute on"});
    EXPECT_TRUE(r.finished) << r.log;
}

// The flag only tells the phone that something changed, so changes may share one value. What must
// not happen is that a flag is lost because its value was not delivered.
TEST(Ble, NameChangesGoToTheRadioAndRaiseOneEventFlagsValueAtATime) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        ASSERT_TRUE(ble_start(rig.ble));
        control(rig, std::string("ble connect ") + kPhone);
        // Counts the notifications of the event service alone, as the battery and others may
        // notify the phone in the meantime. Each call takes a new snapshot.
        auto flags = [&] {
            size_t n = 0;
            for(const auto& note : sim(rig).notifications) n += note.service == BleServiceIndexDeviceEvents;
            return n;
        };
        // The radio stops reporting values as delivered, so the service has to treat the first one
        // as undelivered.
        control(rig, "ble txdone off");
        set_name(rig, "Kitchen");
        set_name(rig, "Hall");
        // Both names reach the radio in turn and the last one stays, whatever becomes of the
        // flags.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).device_name == "Hall"; }, 1000));
        ASSERT_TRUE(coproc_rig_wait_until([&] { return flags() == 1; }, 1000));
        /* Undelivered: the flag is kept for the next value. */
        EXPECT_TRUE(logged("Events restored", 1000));
        EXPECT_EQ(flags(), 1u);

        control(rig, "ble txdone on");
        set_name(rig, "Desk");
        set_name(rig, "Study");
        // One value from before and one for each of the two new names: 1 + 2 = 3. The kept flag is
        // the same bit as the new one, so it goes out with it and adds no value of its own.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return flags() == 3; }, 1000));
        // A further second, in which a flag sent twice would raise the count to four.
        tizo_delay_ms(1000);
        EXPECT_EQ(flags(), 3u);
        for(const auto& note : sim(rig).notifications) {
            if(note.service == BleServiceIndexDeviceEvents) {
                EXPECT_EQ(note.value, std::string("\x01\x00\x00\x00", 4));
            }
        }
        // Still the one from the undelivered value: with deliveries reported again nothing had to
        // be restored.
        EXPECT_EQ(count_of("Events restored"), 1u);
        EXPECT_EQ(sim(rig).device_name, "Study");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Moves the USB plug back and forth and then checks two sides: the radio holds the right status
// after each change, and the phone was not told the same value twice in a row.
TEST(Ble, TheBatteryValuesAreSentOnlyWhenTheyChange) {
    std::string image = storage_test::make_image("ble.img");
    TizoTestResult r = run_ble(image, [](Rig& rig) {
        ASSERT_TRUE(ready(rig));
        ASSERT_EQ(sim(rig).values[BleServiceIndexBattery].size(), 2u);
        ASSERT_TRUE(ble_start(rig.ble));
        control(rig, std::string("ble connect ") + kPhone);
        // The lengths are given because both values begin with a zero byte. They differ in the
        // middle byte alone, so that byte shows which state was sent.
        const std::string discharging("\x00\xC1\x04", 3), charging("\x00\xA3\x04", 3);
        auto status = [&] { return sim(rig).values[BleServiceIndexBattery][1]; };
        // Starts from the board's present world, so the plug is the one thing that changes in it.
        HostBoardWorld w = host_board_world();
        // The first step may find the state it asks for already there. The remaining three each
        // turn it over, which is where the lower limit at the end comes from.
        for(bool plugged : {false, true, false, true}) {
            w.usb_connected = plugged;
            host_board_set_world(&w);
            ASSERT_TRUE(coproc_rig_wait_until([&] { return status() == (plugged ? charging : discharging); }, 5000)) << plugged;
            // Holds each state for a while after it was seen, so that a service sending on a timer
            // would repeat a value and be caught below.
            tizo_delay_ms(1500);
        }
        /* What the phone was told: every value differs from the one before it. */
        std::string last[2];
        // Level and status are followed separately, and the first value of each has nothing before
        // it to be compared with.
        bool first[2] = {true, true};
        size_t status_values = 0;
        for(const auto& n : sim(rig).notifications) {
            if(n.service != BleServiceIndexBattery) continue;
            // Guards the two-element arrays below: a characteristic beyond them ends the body here
            // before it is used as an index.
            ASSERT_LT(n.characteristic, 2);
            if(!first[n.characteristic]) {
                EXPECT_NE(n.value, last[n.characteristic]) << (int)n.characteristic;
            }
            first[n.characteristic] = false;
            last[n.characteristic] = n.value;
            if(n.characteristic == 0) {
                EXPECT_EQ(n.value.size(), 1u);
            }
            status_values += n.characteristic == 1;
        }
        /* Connected after the start-up value, so at least the three changes after the first. */
        EXPECT_GE(status_values, 3u);
        // Four steps, so at most one status value for each.
        EXPECT_LE(status_values, 4u);
        // The last step plugs the cable in, so the phone has to end up with the charging value.
        EXPECT_EQ(last[1], charging);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
