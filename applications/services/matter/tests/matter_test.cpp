/* The Matter service against the simulated co-processor's back end, with the CD files on the
 * eMMC: the start's initialisation, a controller commissioning the device, the switch both ways,
 * the time-outs, and frames the service must drop. */
#include <gtest/gtest.h>

#include <datetime.h>

#include <mutex>
#include <string>
#include <vector>

#include <storage_test_support.h>
#include <tizo_hal_power.h>
#include <tizo_hal_rtc.h>

#include "matter_rig.h"

using namespace matter_test;

namespace {

// The sum the simulator reports for the CD it received. The bytes are added as unsigned: as signed
// char, those from 128 up would be subtracted. Even 512 bytes of 255 give 130560, far from an
// overflow.
uint32_t checksum(const std::string& bytes) {
    uint32_t sum = 0;
    for(unsigned char c : bytes) sum += c;
    return sum;
}

struct Events {
    std::vector<MatterCommissioningStatus> statuses;
    // An event of another type fails the test. The events come in the order published, so the
    // tests compare the whole list.
    static void on_event(const void* message, void* context) {
        const MatterEvent* event = static_cast<const MatterEvent*>(message);
        EXPECT_EQ(event->type, MatterEventTypeCommissioning);
        static_cast<Events*>(context)->statuses.push_back(event->commissioning.status);
    }
};

MatterCommissionedFabrics fabrics(Rig& rig) {
    MatterCommissionedFabrics f = {};
    // A status other than Ok fails the test here, so the callers look at the record alone.
    EXPECT_EQ(matter_get_commissioned_fabrics(rig.matter, &f), MatterStatusOk);
    return f;
}

/* How started requests ended, and when: their done runs on "MatterSrv", the test reads them. */
struct Ends {
    // Static because the requests are started with a null context: record() has no other way to
    // the list. The list therefore outlives a case, and each case has to call clear() first.
    static std::mutex mutex;
    static std::vector<std::pair<MatterStatus, uint32_t>> ends;
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        ends.clear();
    }
    static void record(MatterStatus status, const MatterCommissioningInfo*, void*) {
        std::lock_guard<std::mutex> lock(mutex);
        // The tick is taken as the request ends, so a test can tell from it which answer ended the
        // request.
        ends.emplace_back(status, tizo_get_tick());
    }
    static bool wait(size_t count, uint32_t timeout_ms) {
        return coproc_rig_wait_until(
            [count] {
                std::lock_guard<std::mutex> lock(mutex);
                // Exactly count, not at least: one end too many makes the wait run out.
                return ends.size() == count;
            },
            timeout_ms);
    }
};
std::mutex Ends::mutex;
std::vector<std::pair<MatterStatus, uint32_t>> Ends::ends;

} // namespace

TEST(Matter, AControllerCommissionsTheDeviceAndTheSwitchFollowsTheCoprocessorBothWays) {
    const std::string cd = cd_bytes(301, 3);
    TizoTestResult r = run({{cd_path("production"), cd}}, [&](Rig& rig) {
        ASSERT_TRUE(wait_ready(rig));
        EXPECT_EQ(switch_state(rig), MatterSwitchStateOff) << "the power-on mode is off on a fresh back end";
        // Length and checksum together show that the file's 301 bytes arrived whole and unchanged.
        CoprocSimMatterInfo s = sim(rig);
        EXPECT_EQ(s.cd_length, cd.size());
        EXPECT_EQ(s.cd_checksum, checksum(cd));
        /* The host's identity is not programmed. */
        EXPECT_EQ(s.hardware_version, 4);
        EXPECT_STREQ(s.hardware_version_str, "4.M41.B7.C2");

        MatterCommissionedFabrics f = fabrics(rig);
        EXPECT_EQ(f.count, 0u);
        EXPECT_EQ(f.last_status, MatterCommissioningStatusNeverStarted);
        EXPECT_EQ(f.last_status_at, 0);

        Events events;
        // Subscribed before the window is opened, so that no commissioning event is missed.
        TizoPubSubSubscription* sub = tizo_pubsub_subscribe(matter_get_pubsub(rig.matter), Events::on_event, &events);
        MatterCommissioningInfo info = {};
        ASSERT_EQ(matter_enable_commissioning(rig.matter, &info), MatterStatusOk);
        EXPECT_STREQ(info.manual_code, sim(rig).manual_code);
        EXPECT_EQ(std::string(info.qr_code).rfind("MT:", 0), 0u) << info.qr_code;
        EXPECT_EQ(info.window_duration_s, 900u);
        EXPECT_TRUE(sim(rig).window_open);

        /* A controller that has the wrong code fails, and the window stays open for another. */
        EXPECT_EQ(control(rig, "matter commission 1111-111-1111"), "a controller is commissioning the device");
        // One attempt gives two events, Started and then its outcome.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return events.statuses.size() == 2; }, 2000));
        EXPECT_EQ(events.statuses[1], MatterCommissioningStatusFailed);
        EXPECT_EQ(fabrics(rig).last_status, MatterCommissioningStatusFailed);

        // Lower bound for the time stamp of the attempt that follows; the clock read after it is
        // the upper bound.
        uint64_t before = tizo_hal_rtc_get_timestamp_ms();
        EXPECT_EQ(control(rig, std::string("matter commission ") + info.manual_code), "a controller is commissioning the device");
        // Two events of the failed attempt and two of this one; the list is never cleared in
        // between.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return events.statuses.size() == 4; }, 2000));
        const std::vector<MatterCommissioningStatus> expected = {MatterCommissioningStatusStarted, MatterCommissioningStatusFailed,
            MatterCommissioningStatusStarted, MatterCommissioningStatusComplete};
        EXPECT_EQ(events.statuses, expected);
        f = fabrics(rig);
        EXPECT_EQ(f.count, 1u);
        EXPECT_EQ(f.last_status, MatterCommissioningStatusComplete);
        EXPECT_GE((uint64_t)f.last_status_at, before);
        EXPECT_LE((uint64_t)f.last_status_at, tizo_hal_rtc_get_timestamp_ms());
        EXPECT_FALSE(sim(rig).window_open) << "commissioning closes the window";
        // events lives on this stack frame, and on_event writes to it for as long as the
        // subscription stands.
        tizo_pubsub_unsubscribe(matter_get_pubsub(rig.matter), sub);

        /* The request is answered by the back end's report, which the cell has then taken. */
        ASSERT_EQ(matter_set_switch_state(rig.matter, MatterSwitchStateOn), MatterStatusOk);
        EXPECT_EQ(switch_state(rig), MatterSwitchStateOn);
        EXPECT_EQ(sim(rig).switch_state, MatterSwitchStateOn);
        // Counted before the same request is made again: the count staying put shows that it was
        // answered from the cell.
        uint32_t sent = sim(rig).frames_received[MatterIntercomFrameTypeSwitchState];
        EXPECT_EQ(matter_set_switch_state(rig.matter, MatterSwitchStateOn), MatterStatusOk);
        EXPECT_EQ(sim(rig).frames_received[MatterIntercomFrameTypeSwitchState], sent) << "the state it has: nothing sent";

        /* The controller's side. */
        EXPECT_EQ(control(rig, "matter off"), "switch: off");
        // A change from the controller's side comes as a report of its own, with no request to
        // wait on, hence the poll.
        EXPECT_TRUE(wait_switch_state(rig, MatterSwitchStateOff, 1000));
        EXPECT_EQ(control(rig, "matter toggle"), "switch: on");
        EXPECT_TRUE(wait_switch_state(rig, MatterSwitchStateOn, 1000));
        EXPECT_EQ(control(rig, "matter read"), "switch: on");

        ASSERT_EQ(matter_set_switch_startup_mode(rig.matter, MatterSwitchStartupModeLast), MatterStatusOk);
        EXPECT_TRUE(coproc_rig_wait_until([&] { return sim(rig).startup_mode == MatterSwitchStartupModeLast; }, 1000));

        // An unknown fabric is refused; the one commissioned above is still there for the factory
        // reset to remove.
        EXPECT_EQ(control(rig, "matter remove 7").rfind("error: no fabric 7", 0), 0u);
        ASSERT_EQ(matter_factory_reset(rig.matter), MatterStatusOk);
        EXPECT_TRUE(coproc_rig_wait_until([&] { return fabrics(rig).count == 0; }, 1000));
        EXPECT_EQ(sim(rig).resets, 1u);
        // With the last fabric gone, no controller can reach the switch any more.
        EXPECT_EQ(control(rig, "matter on").rfind("error: no controller reaches the switch", 0), 0u);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    EXPECT_NE(r.log.find("Switch state: OFF"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Switch state: ON"), std::string::npos);
    EXPECT_NE(r.log.find("QR code: MT:"), std::string::npos);
    EXPECT_NE(r.log.find("Manual code: "), std::string::npos);
    // No selection file was laid, so the start had no valid type to begin from.
    EXPECT_NE(r.log.find("Certification type not configured or invalid, falling back"), std::string::npos);
    EXPECT_EQ(r.log.find("Response timeout"), std::string::npos);
}

TEST(Matter, TheCertificationDeclarationIsTheFirstPresentFromTheChosenTypeUpwards) {
    const std::string kSelection = "/ext/apps_data/matter/cd_selection.txt";
    const std::string cd = cd_bytes(40, 1);
    // The rows fix the order of the search: production, development, provisional, starting at the
    // wanted type and never going back. Production chosen with only dev present gives development;
    // certification chosen with only the two before it present gives nothing. Without a valid
    // selection wanted is Max and the search starts at production: of production and dev it takes
    // production, of dev and certification it takes dev.
    const struct {
        const char* what;
        Files files;
        MatterCertificationType wanted;
        MatterCertificationType actual;
    } cases[] = {
        {"only dev present, production chosen", {{cd_path("dev"), cd}, {kSelection, "production"}}, MatterCertificationTypeProduction,
            MatterCertificationTypeDevelopment},
        {"a line end after the name", {{cd_path("production"), cd}, {cd_path("dev"), cd}, {kSelection, "dev\n"}},
            MatterCertificationTypeMax, MatterCertificationTypeProduction},
        {"no selection", {{cd_path("dev"), cd}, {cd_path("certification"), cd}}, MatterCertificationTypeMax,
            MatterCertificationTypeDevelopment},
        {"the name of the shell's argument", {{cd_path("dev"), cd}, {kSelection, "development"}}, MatterCertificationTypeMax,
            MatterCertificationTypeDevelopment},
        {"an empty file is no CD", {{cd_path("dev"), ""}, {cd_path("certification"), cd}, {kSelection, "dev"}},
            MatterCertificationTypeDevelopment, MatterCertificationTypeProvisional},
        {"never downwards", {{cd_path("production"), cd}, {cd_path("dev"), cd}, {kSelection, "certification"}},
            MatterCertificationTypeProvisional, MatterCertificationTypeMax},
        {"nothing at all", {}, MatterCertificationTypeMax, MatterCertificationTypeMax},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the storage runs here: matter_cert_load() is called directly, without the service.
        TizoTestResult r = storage_test::run_storage(storage_test::make_image("cert.img"), [&](Storage* storage) {
            lay_files(storage, c.files);
            MatterCertificationConfig config = {};
            // True exactly when a usable CD was found, whether or not it is of the wanted type.
            EXPECT_EQ(matter_cert_load(storage, &config), c.actual != MatterCertificationTypeMax);
            EXPECT_EQ(config.wanted, c.wanted);
            EXPECT_EQ(config.actual, c.actual);
        });
        EXPECT_TRUE(r.finished) << r.log;
        // The fallback is logged for an absent or invalid selection, not for a valid one whose own
        // file is absent.
        EXPECT_EQ(r.log.find("falling back") != std::string::npos, c.wanted == MatterCertificationTypeMax) << r.log;
        EXPECT_EQ(r.log.find("No certification data available") != std::string::npos, c.actual == MatterCertificationTypeMax);
    }
}

TEST(Matter, AChoiceIsStoredForTheNextStartWithoutALineEnd) {
    TizoTestResult r = run({{cd_path("production"), cd_bytes(20, 0)}, {cd_path("certification"), cd_bytes(20, 0)}}, [](Rig& rig) {
        ASSERT_TRUE(wait_ready(rig));
        EXPECT_EQ(matter_set_certification_config(rig.matter, MatterCertificationTypeProvisional), MatterStatusOk);
        // The whole content is compared. A line end behind the name would make the next start
        // reject it, as the row with "dev\n" above shows.
        EXPECT_EQ(storage_test::read_text(rig.storage, "/ext/apps_data/matter/cd_selection.txt"), "certification");
        MatterCertificationConfig config = {};
        EXPECT_EQ(matter_get_certification_config(rig.matter, &config), MatterStatusOk);
        // The service started without a selection and took production; the new choice leaves that
        // untouched.
        EXPECT_EQ(config.actual, MatterCertificationTypeProduction) << "the running back end keeps its CD";
        MatterCertificationConfig next = {};
        // Does what the next start will do, with the file just stored.
        EXPECT_TRUE(matter_cert_load(rig.storage, &next));
        EXPECT_EQ(next.wanted, MatterCertificationTypeProvisional);
        EXPECT_EQ(next.actual, MatterCertificationTypeProvisional);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Config set successfully"), std::string::npos);
    // Max stands for no valid type and is not a choice that can be stored.
    EXPECT_TIZO_CRASH(matter_cert_store(nullptr, MatterCertificationTypeMax), "tizo_check failed");
}

TEST(Matter, TheStartSendsAWholeDeclarationOrNothing) {
    // 512 bytes is the largest CD that fits the frame's field. One byte more is refused as a
    // whole, not cut: no initialisation frame goes out at all.
    const struct {
        const char* what;
        Files files;
        bool sent;
        const char* log;
    } cases[] = {
        {"a CD that fills the field", {{cd_path("production"), cd_bytes(512, 9)}}, true, "Backend ready"},
        {"a CD larger than the field", {{cd_path("production"), cd_bytes(513, 9)}}, false, "Failed to read certification data file"},
        {"no CD file", {}, false, "Failed to load certification config"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TizoTestResult r = run(c.files, [&](Rig& rig) {
            // The rows that send nothing spend the full 3 s here, as no report comes.
            bool ready = wait_ready(rig);
            EXPECT_EQ(ready, c.sent);
            CoprocSimMatterInfo s = sim(rig);
            EXPECT_EQ(s.frames_received[MatterIntercomFrameTypeInitialization], c.sent ? 1u : 0u);
            if(c.sent) {
                // Each row that sends has a single file, so the first entry is the CD.
                std::string cd = c.files.begin()->second;
                EXPECT_EQ(s.cd_length, cd.size());
                EXPECT_EQ(s.cd_checksum, checksum(cd));
            }
            /* The API is open again whatever the start's outcome: the requests still reach the
             * co-processor, and a switch is answered by what its back end did (nothing, without
             * one: sent, not confirmed). */
            EXPECT_EQ(fabrics(rig).count, 0u);
            EXPECT_EQ(matter_set_switch_state(rig.matter, MatterSwitchStateOn), c.sent ? MatterStatusOk : MatterStatusNotConfirmed);
        });
        EXPECT_TRUE(r.finished) << r.log;
        EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
        // In the rows without a back end the switch request below runs into its time-out; with
        // one, nothing does.
        EXPECT_EQ(r.log.find("Response timeout") == std::string::npos, c.sent);
    }
}

TEST(Matter, ASilentCoprocessorTimesRequestsOutAndALateReplyChangesNothing) {
    TizoTestResult r = run({{cd_path("production"), cd_bytes(64, 2)}}, [](Rig& rig) {
        /* Requests wait while the start's initialisation waits for its reply. */
        uint32_t t0 = tizo_get_tick();
        MatterCommissioningInfo info = {};
        // The simulator was muted before "MatterSrv" started, so this request queues behind an
        // initialisation that will never be answered.
        const MatterStatus first = matter_enable_commissioning(rig.matter, &info);
        /* Its wait for the start and the start's own time-out end together: either way, not sent. */
        EXPECT_TRUE(first == MatterStatusTimeout || first == MatterStatusNotAnswering) << (int)first;
        EXPECT_GE(tizo_get_tick() - t0, 4000u) << "waited for the start";
        EXPECT_LE(tizo_get_tick() - t0, (uint32_t)MATTER_TIMEOUT_MS + 100) << "not sent into the same silence";
        // The start's own time-out has to be over before the next request, which would otherwise
        // wait behind it as the first did.
        EXPECT_TRUE(coproc_rig_wait_until([] { return tizo_test_log_so_far().find("Response timeout") != std::string::npos; }, 6000));
        EXPECT_EQ(switch_state(rig), MatterSwitchStateUnknown);

        t0 = tizo_get_tick();
        // This one does go out, so it takes a whole time-out of its own, and its outcome is
        // unknown rather than negative.
        EXPECT_EQ(matter_enable_commissioning(rig.matter, &info), MatterStatusNotConfirmed) << "the window may be open";
        EXPECT_GE(tizo_get_tick() - t0, 5000u);
        EXPECT_EQ(info.manual_code[0], 0) << "nothing written into the caller's record";
        /* Answered here, without the co-processor. */
        EXPECT_EQ(fabrics(rig).count, 0u);

        /* The back end wakes up: its late pairing codes find no request and are dropped. */
        EXPECT_EQ(control(rig, "matter mute off"), "Matter frames are answered");
        MatterIntercomFrame late = {};
        late.type = MatterIntercomFrameTypePairingCodes;
        // The text would show up in info if the frame were still taken as the answer to the
        // request given up.
        snprintf(late.pairing_codes.manual_code, sizeof(late.pairing_codes.manual_code), "late");
        coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* s) { coproc_sim_send_raw_frame(s, IntercomChannelIdMatter, &late, sizeof(late), false); });
        // Type 6 is the pairing codes' frame. The log line proves that it arrived and was refused,
        // so the check below is not passed merely because nothing came.
        EXPECT_TRUE(coproc_rig_wait_until([] { return tizo_test_log_so_far().find("Frame type 6 dropped") != std::string::npos; }, 1000));
        EXPECT_EQ(info.manual_code[0], 0);
    }, {"matter mute on"});
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

/* A co-processor that starts again (here after a flash) has a back end that knows nothing: it is
 * initialised anew, and a switch request is answered with what the back end did, not confirmed
 * while it says nothing. */
TEST(Matter, TheBackEndIsInitialisedAgainAfterAFlashAndASwitchIsAnsweredByWhatItDid) {
    const std::string cd = cd_bytes(120, 5);
    TizoTestResult r = run({{cd_path("production"), cd}}, [&](Rig& rig) {
        ASSERT_TRUE(wait_ready(rig));
        tizo_hal_power_reset_917(true);
        // The co-processor is held in reset until the host has noticed that the link is gone. The
        // status below can then only be Ok because of a new start.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return coproc_rig_status(&rig.coproc) != IntercomStatusOk; }, 15000));
        tizo_hal_power_reset_917(false);
        ASSERT_TRUE(coproc_rig_wait_status(&rig.coproc, IntercomStatusOk, 5000));
        // The link being up is not enough: the back end is set up by a frame that follows.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).initialised; }, 3000)) << "initialised again";
        EXPECT_EQ(sim(rig).cd_length, cd.size());
        EXPECT_EQ(sim(rig).cd_checksum, checksum(cd));
        // Ok requires the report from the back end, so this shows that it really works again.
        ASSERT_EQ(matter_set_switch_state(rig.matter, MatterSwitchStateOn), MatterStatusOk);
        EXPECT_EQ(sim(rig).switch_state, MatterSwitchStateOn);
        EXPECT_EQ(switch_state(rig), MatterSwitchStateOn);

        EXPECT_EQ(control(rig, "matter mute on"), "Matter frames go unanswered");
        uint32_t t0 = tizo_get_tick();
        EXPECT_EQ(matter_set_switch_state(rig.matter, MatterSwitchStateOff), MatterStatusNotConfirmed);
        EXPECT_LE(tizo_get_tick() - t0, (uint32_t)MATTER_TIMEOUT_MS + 200);
        // Only a report moves the cell. The request went unanswered, so the cell keeps what was
        // last heard.
        EXPECT_EQ(switch_state(rig), MatterSwitchStateOn);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

/* A back end that says nothing at the start is asked again, and works once it answers. */
TEST(Matter, ABackEndSilentAtTheStartIsInitialisedOnceItAnswers) {
    TizoTestResult r = run({{cd_path("production"), cd_bytes(64, 2)}}, [](Rig& rig) {
        // Waits for the first attempt to fail, so that the later initialisation can only come from
        // another attempt.
        ASSERT_TRUE(coproc_rig_wait_until(
            [] { return tizo_test_log_so_far().find("Backend not initialized (no answer)") != std::string::npos; }, 6000));
        // Requests are let through between two attempts and are sent, which is why this is not
        // confirmed rather than refused.
        EXPECT_EQ(matter_set_switch_state(rig.matter, MatterSwitchStateOn), MatterStatusNotConfirmed);
        EXPECT_EQ(control(rig, "matter mute off"), "Matter frames are answered");
        // The next attempt may start just before the back end answers again, so the wait covers
        // the pause between attempts and a time-out on top.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).initialised; }, MATTER_INIT_RETRY_MS + 6000));
        ASSERT_TRUE(wait_switch_state(rig, MatterSwitchStateOff, 2000));
        EXPECT_EQ(matter_set_switch_state(rig.matter, MatterSwitchStateOn), MatterStatusOk);
        EXPECT_EQ(sim(rig).switch_state, MatterSwitchStateOn);
    }, {"matter mute on"});
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(Matter, UnexpectedFramesAreLoggedAndDroppedAndTheServiceGoesOn) {
    TizoTestResult r = run({{cd_path("production"), cd_bytes(64, 2)}}, [](Rig& rig) {
        ASSERT_TRUE(wait_ready(rig));
        // A frame is 538 bytes: 537 and 10 are dropped for their length, before their content
        // counts. In the others byte 0 is the type and byte 2 the first byte of the content, here
        // a switch state of 7 and a commissioning status of 4, both out of range.
        const struct {
            std::vector<uint8_t> frame;
            const char* log;
        } cases[] = {
            {std::vector<uint8_t>(537, 0), "Dropping frame of 537 bytes"},
            {std::vector<uint8_t>(10, 2), "Dropping frame of 10 bytes"},
            {[] { std::vector<uint8_t> f(538, 0); f[0] = 9; return f; }(), "Frame type 9 dropped: unknown type"},
            {[] { std::vector<uint8_t> f(538, 0); f[0] = 0xFF; return f; }(), "Frame type 255 dropped: unknown type"},
            {[] { std::vector<uint8_t> f(538, 0); f[0] = 5; return f; }(), "Frame type 5 dropped: not a frame the co-processor sends"},
            {[] { std::vector<uint8_t> f(538, 0); f[0] = 1; return f; }(), "Frame type 1 dropped: no initialization in progress"},
            {[] { std::vector<uint8_t> f(538, 0); f[0] = 2; f[2] = 7; return f; }(), "Frame type 2 dropped: unknown switch state"},
            {[] { std::vector<uint8_t> f(538, 0); f[0] = 7; f[2] = 4; return f; }(), "Frame type 7 dropped: unknown commissioning status"},
        };
        // The frames go to one running service in turn, so each log line also shows that the frame
        // before did not stop it.
        for(const auto& c : cases) {
            SCOPED_TRACE(c.log);
            coproc_rig_with_sim(&rig.coproc, [&](CoprocSim* s) {
                coproc_sim_send_raw_frame(s, IntercomChannelIdMatter, c.frame.data(), c.frame.size(), false);
            });
            // The texts differ from row to row, so an earlier row's line cannot satisfy a later
            // one.
            EXPECT_TRUE(coproc_rig_wait_until([&] { return tizo_test_log_so_far().find(c.log) != std::string::npos; }, 1000));
        }
        // None of the frames left a trace in the state, and a request still gets its answer.
        EXPECT_EQ(switch_state(rig), MatterSwitchStateOff);
        EXPECT_EQ(fabrics(rig).last_status, MatterCommissioningStatusNeverStarted);
        MatterCommissioningInfo info = {};
        EXPECT_EQ(matter_enable_commissioning(rig.matter, &info), MatterStatusOk);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

namespace {

/* Every value the switch cell takes, on "MatterSrv". */
struct SwitchWatch {
    // The callback adds values on the service's thread while the test reads them on its own.
    std::mutex mutex;
    std::vector<MatterSwitchState> values;
    TizoStateSub* subscription = nullptr;
    void watch(Rig& rig) {
        // The subscription delivers the present value at once, so the list starts with the state
        // at the time of the call and grows with each later one.
        subscription = tizo_state_subscribe(
            matter_get_switch_state(rig.matter),
            [](const void* item, void* context) {
                SwitchWatch* w = static_cast<SwitchWatch*>(context);
                std::lock_guard<std::mutex> lock(w->mutex);
                w->values.push_back(*static_cast<const MatterSwitchState*>(item));
            },
            this);
    }
    ~SwitchWatch() {
        // The callback holds a pointer to this object, so the subscription must end before the
        // members go.
        if(subscription) tizo_state_unsubscribe(subscription);
    }
    std::vector<MatterSwitchState> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        // A copy made under the lock, which the caller may compare at leisure.
        return values;
    }
};

/* A fabric, by the settings' way: the window opened here, a controller with the right code. */
void commission(Rig& rig) {
    MatterCommissioningInfo info = {};
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with its
    // next line.
    ASSERT_EQ(matter_enable_commissioning(rig.matter, &info), MatterStatusOk);
    control(rig, std::string("matter commission ") + info.manual_code);
    // Both ends have to agree: the simulator has the fabric, and the service has heard of it.
    ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).fabric_count == 1 && fabrics(rig).count == 1; }, 2000));
}

} // namespace

/* After the co-processor starts again its back end switches as its power-on mode says and reports
 * it; the switch goes back to what it was, and that report is never taken for the user's change:
 * the cell keeps its value throughout. */
TEST(Matter, TheSwitchIsSetBackAfterTheCoprocessorStartsAgainAndItsPowerOnStateIsNoChange) {
    // In each row the power-on mode is the opposite of the state before the restart. For the
    // first: the switch is on, the back end comes up off and reports Off, the service sends On
    // again, and the cell has held On throughout. With equal values a report wrongly taken would
    // go unseen.
    struct Case {
        const char* name;
        MatterSwitchState state;
        MatterSwitchStartupMode startup;
        bool flash; /* or a restart by itself */
    } cases[] = {
        {"on through a flash", MatterSwitchStateOn, MatterSwitchStartupModeOff, true},
        {"on through a restart", MatterSwitchStateOn, MatterSwitchStartupModeOff, false},
        {"off through a flash, powering on on", MatterSwitchStateOff, MatterSwitchStartupModeOn, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TizoTestResult r = run({{cd_path("production"), cd_bytes(64, 2)}}, [&](Rig& rig) {
            ASSERT_TRUE(wait_ready(rig));
            ASSERT_EQ(matter_set_switch_startup_mode(rig.matter, c.startup), MatterStatusOk);
            // A fresh back end is off, so the third row needs no request.
            if(c.state != switch_state(rig)) {
                ASSERT_EQ(matter_set_switch_state(rig.matter, c.state), MatterStatusOk);
            }
            // Watching begins after the state is set, so the list holds one entry unless the
            // restart adds another.
            SwitchWatch watch;
            watch.watch(rig);
            tizo_test_heap_mark();
            // The count before the restart; a higher one later tells the new initialisation from
            // the first.
            const uint32_t inits = sim(rig).frames_received[MatterIntercomFrameTypeInitialization];
            if(c.flash) {
                tizo_hal_power_reset_917(true);
                // The reset is held until the service itself is no longer ready, so the check for
                // readiness below cannot be met by the time before the restart.
                ASSERT_TRUE(coproc_rig_wait_until([&] { return !matter_is_ready(rig.matter); }, 15000));
                tizo_hal_power_reset_917(false);
            } else {
                control(rig, "fault reset");
            }
            ASSERT_TRUE(coproc_rig_wait_until(
                [&] { return sim(rig).frames_received[MatterIntercomFrameTypeInitialization] > inits && matter_is_ready(rig.matter); },
                25000)); /* the silence that tells a restart on a quiet link, and the set-up */
            ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).switch_state == c.state; }, 2000)) << "set back";
            // Leaves time for a straggling report to arrive before the cell and the watched values
            // are checked.
            tizo_delay_ms(MATTER_TIMEOUT_MS);
            EXPECT_EQ(sim(rig).switch_state, c.state);
            EXPECT_EQ(switch_state(rig), c.state);
            EXPECT_EQ(watch.seen(), std::vector<MatterSwitchState>{c.state}) << "the cell never took the power-on state";
            /* And the service goes on as before. */
            const MatterSwitchState other = c.state == MatterSwitchStateOn ? MatterSwitchStateOff : MatterSwitchStateOn;
            // A real change of the switch must still get through: the restart's reports are set
            // aside, not those that follow.
            EXPECT_EQ(matter_set_switch_state(rig.matter, other), MatterStatusOk);
            EXPECT_EQ(sim(rig).switch_state, other);
        });
        EXPECT_TRUE(r.finished) << r.crash_message << r.log;
        // Proves that the power-on report did arrive and was recognised. Without this, the test
        // would pass just as well if no report had come.
        EXPECT_NE(r.log.find("the back end's power-on state, not a change"), std::string::npos) << r.log;
    }
}

/* A request whose effect the back end can confirm is Ok only once it has: the power-on mode read
 * back, the factory reset by the fabrics query behind it. */
TEST(Matter, ARequestIsOkOnlyOnceTheBackEndConfirmsIt) {
    // Each kind of request meets three back ends: one that does it, one that takes the frame
    // without acting (`matter lie on`), and one that stays silent. The last two both end as not
    // confirmed; the log line tells them apart.
    struct Case {
        const char* name;
        std::vector<std::string> console; /* before the request */
        bool reset; /* the factory reset, else the power-on mode On */
        MatterStatus status;
        const char* line;
    } cases[] = {
        {"power-on mode, done", {}, false, MatterStatusOk, nullptr},
        {"power-on mode, taken and not done", {"matter lie on"}, false, MatterStatusNotConfirmed,
            "The power-on mode reads back as off, not on"},
        {"power-on mode, no answer", {"matter mute on"}, false, MatterStatusNotConfirmed, "Response timeout"},
        {"factory reset, done", {}, true, MatterStatusOk, nullptr},
        {"factory reset, taken and not done", {"matter lie on"}, true, MatterStatusNotConfirmed,
            "The factory reset is not confirmed: 1 fabric(s) remain"},
        {"factory reset, no answer", {"matter mute on"}, true, MatterStatusNotConfirmed, "Response timeout"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TizoTestResult r = run({{cd_path("production"), cd_bytes(64, 2)}}, [&](Rig& rig) {
            ASSERT_TRUE(wait_ready(rig));
            // The factory reset needs a fabric to remove: with none, the query behind it would
            // read 0 whether or not the reset was done.
            commission(rig);
            // Set after the preparation, so that the fault meets the request under test and not
            // the commissioning.
            for(const std::string& line : c.console) control(rig, line);
            const uint32_t start = tizo_get_tick();
            const MatterStatus status = c.reset ? matter_factory_reset(rig.matter)
                                                : matter_set_switch_startup_mode(rig.matter, MatterSwitchStartupModeOn);
            EXPECT_EQ(status, c.status);
            // Request and confirmation share one time-out; the query that follows does not start a
            // new one.
            EXPECT_LE(tizo_get_tick() - start, (uint32_t)MATTER_TIMEOUT_MS + 100);
            const CoprocSimMatterInfo s = sim(rig);
            // The simulator's real state has to match the answer in both directions: done when Ok,
            // not done when not confirmed.
            const bool done = c.status == MatterStatusOk;
            if(c.reset) {
                EXPECT_EQ(s.fabric_count == 0, done);
            } else {
                EXPECT_EQ(s.startup_mode == MatterSwitchStartupModeOn, done);
            }
        });
        EXPECT_TRUE(r.finished) << r.crash_message << r.log;
        if(c.line) {
            EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
        }
    }
}

/* Requests started without waiting: each call returns at once, they are served in turn, each
 * ends once; a fifth waiting is refused. */
TEST(Matter, StartedRequestsReturnAtOnceAndEndOnceInTurn) {
    TizoTestResult r = run({{cd_path("production"), cd_bytes(64, 2)}}, [&](Rig& rig) {
        ASSERT_TRUE(wait_ready(rig));
        struct End {
            MatterStatus status;
            std::string manual_code;
            bool operator==(const End&) const = default;
        };
        // Static because record is a plain function pointer and cannot capture. The body runs
        // once, so the lists need no clearing.
        static std::mutex mutex;
        static std::vector<End> ends;
        MatterRequestDone record = [](MatterStatus status, const MatterCommissioningInfo* info, void*) {
            std::lock_guard<std::mutex> lock(mutex);
            // The code is copied into a string here, as info is the service's; the requests that
            // have none leave the string empty.
            ends.push_back(End{status, info ? info->manual_code : ""});
        };
        // The calls below fill the queue with four requests. The fifth returns false and never
        // reaches record, which is why four ends are expected and not five.
        const uint32_t start = tizo_get_tick();
        EXPECT_TRUE(matter_request_start(rig.matter, MatterRequestSetSwitchState, MatterSwitchStateOn, record, nullptr));
        EXPECT_TRUE(matter_request_start(rig.matter, MatterRequestSetSwitchStartupMode, MatterSwitchStartupModeToggle, record, nullptr));
        EXPECT_TRUE(matter_request_start(rig.matter, MatterRequestStartCommissioning, 0, record, nullptr));
        EXPECT_TRUE(matter_request_start(rig.matter, MatterRequestFactoryReset, 0, record, nullptr));
        EXPECT_FALSE(matter_request_start(rig.matter, MatterRequestFactoryReset, 0, record, nullptr)) << "four wait already";
        // All five calls together take at most one tick, though the requests themselves need
        // answers from the co-processor.
        EXPECT_LE(tizo_get_tick() - start, 1u);
        ASSERT_TRUE(coproc_rig_wait_until(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return ends.size() == 4;
            },
            2000));
        // Longer than a time-out, so that a request ending a second time, or an end for the
        // refused one, would be in the list by now.
        tizo_delay_ms(MATTER_TIMEOUT_MS + 500);
        std::lock_guard<std::mutex> lock(mutex);
        // The order is the order of the calls, and only the commissioning request brings a code.
        const std::vector<End> expected = {
            {MatterStatusOk, ""}, {MatterStatusOk, ""}, {MatterStatusOk, sim(rig).manual_code}, {MatterStatusOk, ""}};
        EXPECT_EQ(ends, expected);
        EXPECT_EQ(sim(rig).switch_state, MatterSwitchStateOff);
        EXPECT_EQ(switch_state(rig), MatterSwitchStateOff) << "the factory reset switched off, and said so";
        EXPECT_EQ(sim(rig).resets, 1u);
        // Toggle was set by the second request and is gone again, which shows that the reset was
        // carried out after it.
        EXPECT_EQ(sim(rig).startup_mode, MatterSwitchStartupModeOff) << "the factory reset came last";
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

/* A switch request given up on may have moved the switch or not: the next one goes to the back
 * end even when it asks for what this side last heard, the late answer to the one given up (where
 * the switch was before the next) never shows, and the switch ends where the next one put it. */
TEST(Matter, AfterASwitchRequestGivenUpTheNextOneGoesToTheBackEnd) {
    TizoTestResult r = run({{cd_path("production"), cd_bytes(64, 2)}}, [&](Rig& rig) {
        ASSERT_TRUE(wait_ready(rig));
        ASSERT_EQ(matter_set_switch_state(rig.matter, MatterSwitchStateOn), MatterStatusOk);
        // Later than the time-out of about 5 s, so the Off below is given up on while its answer
        // is still on the way.
        control(rig, "fault delay Matter 6000");
        EXPECT_EQ(matter_set_switch_state(rig.matter, MatterSwitchStateOff), MatterStatusNotConfirmed);
        control(rig, "fault delay Matter 0");
        // The cell still holds On, as no report of the Off has come, so that is the first value
        // watched.
        SwitchWatch watch;
        watch.watch(rig);
        // The next request asks for the very state the cell holds. Normally it would be answered
        // without a frame; here the count must rise by one, since the Off may have taken effect
        // unheard.
        const uint32_t sent = sim(rig).frames_received[MatterIntercomFrameTypeSwitchState];
        EXPECT_EQ(matter_set_switch_state(rig.matter, MatterSwitchStateOn), MatterStatusOk);
        EXPECT_EQ(sim(rig).frames_received[MatterIntercomFrameTypeSwitchState], sent + 1) << "answered from this side";
        tizo_delay_ms(1500); /* the late answer has come by now */
        EXPECT_EQ(sim(rig).switch_state, MatterSwitchStateOn);
        EXPECT_EQ(switch_state(rig), MatterSwitchStateOn);
        // One value: neither the late Off nor a change back to On was passed to the subscribers.
        EXPECT_EQ(watch.seen(), std::vector<MatterSwitchState>{MatterSwitchStateOn}) << "the late Off showed";
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    // Type 2 is the switch state. The line shows that the late answer did come and was told from
    // the current one by its tag.
    EXPECT_NE(r.log.find("Late answer type 2 (tag"), std::string::npos) << r.log;
}


/* Two commissioning requests in a row: the second ends with the back end's answer to it, never
 * with the first one's come late (after the first gave up) or twice. */
TEST(Matter, ALateOrACopiedAnswerIsNeverTakenForTheNextRequest) {
    // The first row in numbers, with a time-out of about 5000 ms: the first request gives up at
    // 5000, its answer comes at 5100, and the second, sent at about 5000 with a delay of 300, has
    // its own at 5300. In the second row the first is answered at 200 and again by the copy, while
    // the second's own answer is due at 400. An end before 5300 or 400 means the wrong answer was
    // taken.
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        uint32_t change_ms;
        std::vector<std::string> change;
        MatterStatus first;
        uint32_t second_not_before_ms; /* its own answer's time */
        /* The second is started once the first has ended (one waiting behind a time-out ends
         * with it). */
        bool second_after_first;
    } cases[] = {
        /* A window asked for and not confirmed in time may be open: not confirmed, never a plain
         * failure. */
        {"an answer later than the time-out", {"fault delay Matter 5100"}, 4900, {"fault delay Matter 300"},
            MatterStatusNotConfirmed, MATTER_TIMEOUT_MS + 300, true},
        {"an answer sent twice", {"fault delay Matter 200", "fault dup Matter on"}, 0, {}, MatterStatusOk, 2 * 200, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TizoTestResult r = run({{cd_path("production"), cd_bytes(64, 2)}}, [&](Rig& rig) {
            ASSERT_TRUE(wait_ready(rig));
            Ends::clear();
            for(const std::string& line : c.faults) control(rig, line);
            const uint32_t start = tizo_get_tick();
            ASSERT_TRUE(matter_request_start(rig.matter, MatterRequestStartCommissioning, 0, Ends::record, nullptr));
            // The second waits in the queue already, so that it is in progress when the copy of
            // the first answer arrives.
            if(!c.second_after_first) {
                ASSERT_TRUE(matter_request_start(rig.matter, MatterRequestStartCommissioning, 0, Ends::record, nullptr));
            }
            // The delay is changed at 4900, shortly before the first request gives up, so the
            // second is answered with the shorter one. The answer already on its way keeps its
            // 5100.
            if(c.change_ms) tizo_delay_ms(c.change_ms);
            for(const std::string& line : c.change) control(rig, line);
            if(c.second_after_first) {
                // Only after the first has ended: one still queued at the time-out would end with
                // it and never be sent.
                ASSERT_TRUE(Ends::wait(1, 2 * MATTER_TIMEOUT_MS));
                ASSERT_TRUE(matter_request_start(rig.matter, MatterRequestStartCommissioning, 0, Ends::record, nullptr));
            }
            ASSERT_TRUE(Ends::wait(2, 3 * MATTER_TIMEOUT_MS));
            std::lock_guard<std::mutex> lock(Ends::mutex);
            const auto& ends = Ends::ends;
            EXPECT_EQ(ends[0].first, c.first);
            EXPECT_EQ(ends[1].first, MatterStatusOk);
            // Measured from the start of the first request, like the times in the rows.
            EXPECT_GE(ends[1].second - start, c.second_not_before_ms) << "ended by an answer before its own";
        });
        EXPECT_TRUE(r.finished) << r.crash_message << r.log;
        // Shows that the stray answer really reached the service while the second request was open
        // or done, and was dropped by its tag.
        EXPECT_NE(r.log.find("Late answer type 6 (tag"), std::string::npos) << r.log;
    }
}

/* A silent back end: the request in progress is not confirmed when its time runs out, and those
 * waiting behind it end with it, not sent, rather than each waiting a whole time-out more. */
TEST(Matter, RequestsBehindOneTheBackEndLeftUnansweredEndWithIt) {
    TizoTestResult r = run({{cd_path("production"), cd_bytes(64, 2)}}, [&](Rig& rig) {
        ASSERT_TRUE(wait_ready(rig));
        Ends::clear();
        // Muted after the start, so the service is ready and the silence first meets a request.
        control(rig, "matter mute on");
        const uint32_t start = tizo_get_tick();
        ASSERT_TRUE(matter_request_start(rig.matter, MatterRequestStartCommissioning, 0, Ends::record, nullptr));
        // Lets the first request go out before the others queue behind it; they are then waiting,
        // not in progress, when its time runs out.
        tizo_delay_ms(20);
        ASSERT_TRUE(matter_request_start(rig.matter, MatterRequestSetSwitchState, MatterSwitchStateOn, Ends::record, nullptr));
        ASSERT_TRUE(matter_request_start(rig.matter, MatterRequestFactoryReset, 0, Ends::record, nullptr));
        ASSERT_TRUE(
            matter_request_start(rig.matter, MatterRequestSetSwitchStartupMode, MatterSwitchStartupModeOn, Ends::record, nullptr));
        // A generous limit, so that a service that waits once for each request fails at the times
        // checked below and not here.
        ASSERT_TRUE(Ends::wait(4, 4 * MATTER_TIMEOUT_MS));
        std::lock_guard<std::mutex> lock(Ends::mutex);
        const auto& ends = Ends::ends;
        EXPECT_EQ(ends[0].first, MatterStatusNotConfirmed) << "a window asked for may be open";
        for(size_t i = 0; i < ends.size(); i++) {
            EXPECT_LE(ends[i].second - start, (uint32_t)MATTER_TIMEOUT_MS + 100) << "request " << i;
            if(i > 0) {
                // Not answering, unlike the first one's not confirmed, means that nothing was
                // sent: the caller knows the request had no effect.
                EXPECT_EQ(ends[i].first, MatterStatusNotAnswering) << "request " << i;
            }
        }
        // The simulator counts resets itself, so this bears out that status for the factory reset.
        EXPECT_EQ(sim(rig).resets, 0u) << "nothing behind it was sent";
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

/* What the back end did with the window shows whatever came between: codes later than their time
 * open it here too, a restart of the co-processor opens it again (the same codes), and a factory
 * reset under way at a restart is not confirmed rather than unavailable. */
TEST(Matter, TheCommissioningWindowIsWhatTheBackEndDidThroughLateAnswersAndRestarts) {
    struct Case {
        const char* name;
        std::vector<std::string> before; /* console lines before the request */
        MatterRequest request;
        bool restart; /* the co-processor restarts while the request's answer is awaited */
        MatterStatus status;
        MatterWindowState window; /* once the back end has said */
    } cases[] = {
        {"codes later than their time", {"fault delay Matter 5600"}, MatterRequestStartCommissioning, false,
            MatterStatusNotConfirmed, MatterWindowStateOpen},
        {"a window open through a restart", {}, MatterRequestStartCommissioning, false, MatterStatusOk, MatterWindowStateOpen},
        {"a factory reset under way at a restart", {"fault delay Matter 2000"}, MatterRequestFactoryReset, true,
            MatterStatusNotConfirmed, MatterWindowStateClosed},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TizoTestResult r = run({{cd_path("production"), cd_bytes(64, 2)}}, [&](Rig& rig) {
            ASSERT_TRUE(wait_ready(rig));
            // Static since the callback below captures nothing; emptied for each row, as it
            // outlives the row before.
            static std::vector<MatterCommissioningWindow> told;
            told.clear();
            TizoPubSubSubscription* sub = tizo_pubsub_subscribe(matter_get_pubsub(rig.matter), [](const void* m, void*) {
                const MatterEvent* e = static_cast<const MatterEvent*>(m);
                if(e->type == MatterEventTypeCommissioningWindow) told.push_back(e->window);
            }, nullptr);
            static MatterStatus status;
            static bool ended;
            // Set before the request starts, because its end may come at once on the service's
            // thread. The callback writes status first and ended last, so status is there when the
            // wait sees ended.
            ended = false;
            for(const std::string& line : c.before) control(rig, line);
            ASSERT_TRUE(matter_request_start(rig.matter, c.request, 0, [](MatterStatus s, const MatterCommissioningInfo*, void*) {
                status = s;
                ended = true;
            }, nullptr));
            if(c.restart) {
                // 500 ms into an answer delayed by 2000, so the reset request has been sent and is
                // still open as the co-processor restarts. The delay is lifted first, so that the
                // new set-up is answered promptly.
                tizo_delay_ms(500);
                control(rig, "fault delay Matter 0");
                control(rig, "fault reset");
            }
            ASSERT_TRUE(coproc_rig_wait_until([] { return ended; }, 2 * MATTER_TIMEOUT_MS));
            EXPECT_EQ(status, c.status);
            // Frames from here on go undelayed. In the first row the codes held back by 5600 ms
            // are still to come.
            control(rig, "fault delay Matter 0");
            // The lower bound for the window's end, which has to lie after this moment.
            const uint64_t asked = tizo_hal_rtc_get_timestamp_ms();
            if(c.name == std::string("a window open through a restart")) {
                ASSERT_TRUE(sim(rig).window_open);
                tizo_delay_ms(35000);
                // A higher count after the restart shows that the service itself asked for the
                // window again; no request is made here.
                const uint32_t commissions = sim(rig).frames_received[MatterIntercomFrameTypeCommission];
                control(rig, "fault reset");
                ASSERT_TRUE(coproc_rig_wait_until([&] { return sim(rig).frames_received[MatterIntercomFrameTypeCommission] > commissions; },
                    25000)) << "opened again";
                EXPECT_TRUE(coproc_rig_wait_until([&] { return sim(rig).window_open; }, 2000));
            }
            MatterCommissioningWindow window = {};
            // The service learns of the window from the back end, so its own view is polled. The
            // wait also covers the time it takes to notice a restart.
            EXPECT_TRUE(coproc_rig_wait_until([&] {
                matter_get_commissioning_window(rig.matter, &window);
                return window.state == c.window;
            }, 25000)) << (int)window.state;
            if(c.window == MatterWindowStateOpen) {
                EXPECT_GT(window.open_until_ms, asked);
                // The window cannot last longer than its full duration from now; seconds are
                // turned into the clock's milliseconds.
                EXPECT_LE(window.open_until_ms, tizo_hal_rtc_get_timestamp_ms() + MATTER_WINDOW_DURATION_S * 1000ULL);
                // A caller whose request was not confirmed got no codes, so an event has to tell
                // of the window. After an Ok the codes came with the answer, and no event is
                // demanded.
                EXPECT_FALSE(told.empty() && c.status != MatterStatusOk) << "the owner hears of a window opened late";
                /* The clock set a day on (a time sync) moves neither the window's end nor its
                 * reading: it stays open, its end a day later on the clock. */
                const uint64_t until = window.open_until_ms;
                const uint64_t day_ms = 86400000ULL;
                const DateTimeMs later = datetime_timestamp_ms_to_datetime(tizo_hal_rtc_get_timestamp_ms() + day_ms);
                // From here the clock is a day ahead, and until is still a time on the old clock,
                // hence the day added in the comparison.
                tizo_hal_rtc_set_datetime(&later);
                matter_get_commissioning_window(rig.matter, &window);
                EXPECT_EQ(window.state, MatterWindowStateOpen) << "open after the clock moved on";
                // The second of tolerance takes up the time that passes between reading the clock
                // and setting it.
                EXPECT_NEAR((double)window.open_until_ms, (double)(until + day_ms), 1000.0);
                /* A controller gets in with the codes the owner was given. */
                EXPECT_EQ(control(rig, std::string("matter commission ") + sim(rig).manual_code), "a controller is commissioning the device");
                EXPECT_TRUE(coproc_rig_wait_until([&] {
                    matter_get_commissioning_window(rig.matter, &window);
                    return window.state == MatterWindowStateClosed;
                }, 2000)) << "a device commissioned closes its window";
            }
            // The service must stop calling the callback before the rig is taken down and the next
            // row empties the list.
            tizo_pubsub_unsubscribe(matter_get_pubsub(rig.matter), sub);
        });
        EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    }
}
