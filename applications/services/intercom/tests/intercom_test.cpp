/* The intercom link against the in-process co-processor simulator, on virtual time. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <coproc_testing.h>
#include <tizo.h>
#include <tizo_hal_power.h>
#include <tizo_test.h>

#include "intercom_i.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* The simulator's end of the Debug channel: keeps what it receives. */
struct Sink {
    CoprocSim* sim = nullptr;
    std::vector<Bytes> frames;
};

// Hands the test's own Sink to add_sink, whose setup signature has room only for the simulator.
// LinkTest::run sets it before the rig starts and clears it after the rig is freed, so two
// LinkTests must not run at the same time.
Sink* g_sink = nullptr;

void sink_receive(void* service, const uint8_t* data, size_t size) {
    // One entry per call, with the bytes copied, so a test can check both how a message was cut
    // into frames and what each frame held. The service pointer is the Sink that add_sink passed
    // along with the descriptor.
    static_cast<Sink*>(service)->frames.emplace_back(data, data + size);
}

// The initialiser is positional: sink_receive has to stay in the slot of the receive callback, and
// the slots given as nullptr are hooks the sink does without.
const CoprocSimServiceDescriptor kSinkDescriptor = {
    "sink", IntercomChannelIdDebug, nullptr, nullptr, nullptr, nullptr, sink_receive, nullptr, nullptr};

// Used as the rig's default setup step. It reads g_sink, so g_sink must already point at a Sink
// when the rig calls it.
void add_sink(CoprocSim* sim) {
    g_sink->sim = sim;
    coproc_sim_add_service(sim, &kSinkDescriptor, g_sink);
}

// Returns a copy taken inside coproc_rig_with_sim, so the caller can index and compare the frames
// while the simulator goes on receiving. Each call copies again: two calls in a row may give
// different lists.
std::vector<Bytes> sink_frames(CoprocRig* rig) {
    std::vector<Bytes> frames;
    coproc_rig_with_sim(rig, [&](CoprocSim*) { frames = g_sink->frames; });
    return frames;
}

/* The firmware's end of a channel: keeps what its callback gets. */
struct Receiver {
    // Guards frames, which the link's callback appends to while the test body reads. It is not
    // recursive, so received_count must not be called by code that already holds it.
    std::mutex mutex;
    std::vector<Bytes> frames;
    // How long the callback keeps the link waiting after it has stored a frame; 0 returns at once.
    uint32_t hold_ms = 0;
};

// The lock is released before the delay. A test polling received_count therefore sees the frame at
// once and is not blocked for hold_ms, even while the callback is still holding the link back.
void receiver_callback(const uint8_t* data, size_t size, void* context) {
    Receiver* r = static_cast<Receiver*>(context);
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->frames.emplace_back(data, data + size);
    }
    if(r->hold_ms) tizo_delay_ms(r->hold_ms);
}

size_t received_count(Receiver* r) {
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->frames.size();
}

// Steps of 7 modulo 256 run through all 256 byte values before repeating. As 1019 is no multiple
// of 256, a second frame starts on another value than the first: with seed 1, byte 0 is 1 and byte
// 1019 is 222. Swapped, repeated or shifted frames thus fail the comparison.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for(size_t i = 0; i < size; i++) b[i] = (uint8_t)(seed + i * 7);
    return b;
}

/* Runs body with the link up against a simulator that serves the Debug channel. */
struct LinkTest {
    Sink sink;
    CoprocRig rig;
    TizoTestResult result;

    // Body runs inside tizo_test_run, and result is filled only when that returns, so log checks
    // belong after run and not in body. An ASSERT in body leaves just the body: the checks and the
    // clean-up below still happen. Options come by value because the default setup is written into
    // them.
    template <typename F>
    void run(F body, CoprocRigOptions options = {}) {
        g_sink = &sink;
        // A test that brings its own setup replaces the sink altogether; it has to call add_sink
        // itself if it still wants the Debug channel served.
        if(!options.setup) options.setup = add_sink;
        result = tizo_test_run(
            [&] {
                Intercom* intercom = coproc_rig_start(&rig, options);
                body(intercom);
            },
            TizoTestOptions{.timeout_ms = 60000, .log_level = TizoLogLevelDebug});
        // Both logs go into the message, as a body that did not finish can be explained by either
        // end. This is done before the rig is freed.
        EXPECT_TRUE(result.finished) << result.log << "\n--- simulator ---\n" << rig.sim_log;
        coproc_rig_free(&rig);
        g_sink = nullptr;
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(IntercomFrame, CheckValueAndHeartbeatLayout) {
    const char* digits = "123456789";
    // The nine digits are the customary check string for CRCs, so this one value pins the
    // polynomial, start value and bit order together.
    EXPECT_EQ(intercom_crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0xEF6F);

    IntercomFrame frame;
    // A filler other than zero shows which bytes the builder leaves alone; on a zeroed frame,
    // skipping a byte and clearing it would look the same.
    memset(&frame, 0xAA, sizeof(frame));
    IntercomMetaFrame heartbeat = {IntercomMetaFrameTypeHeartbeat, 0};
    intercom_build_frame(&frame, IntercomChannelIdMax, &heartbeat, sizeof(heartbeat));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&frame);
    // Channel 0x0B, which is IntercomChannelIdMax and carries the meta frames, then the size 2 as
    // 0x02 0x00 with the low byte first, then the two payload bytes: type 0x01 and channel 0.
    EXPECT_EQ(Bytes(bytes, bytes + 5), (Bytes{0x0B, 0x02, 0x00, 0x01, 0x00}));
    EXPECT_EQ(frame.check, 0x2EE5);
    // The check takes the last two of the 1024 bytes whatever the payload size, low byte first:
    // 0x2EE5 is stored as E5 2E.
    EXPECT_EQ(bytes[1022], 0xE5);
    EXPECT_EQ(bytes[1023], 0x2E);
    /* Unused payload bytes are left as they were and are not part of the check. */
    EXPECT_EQ(bytes[5], 0xAA);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    // Payload byte 500 lies beyond the data size of 2, so changing it must not matter. Byte 1,
    // changed next, is inside it and must break the check.
    frame.data[500] = 0x00;
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    frame.data[1] = 0x01;
    EXPECT_FALSE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, SizeAbove1019IsInvalidWhateverTheCheck) {
    IntercomFrame frame = {};
    frame.channel_id = 10;
    // The payload starts at offset 3, so 1019 bytes end at offset 1021, just before the check at
    // 1022. A size of 1020 would reach into the check itself.
    frame.data_size = 1020;
    frame.check = intercom_crc16(reinterpret_cast<const uint8_t*>(&frame), 1023);
    EXPECT_FALSE(intercom_frame_is_valid(&frame));
    // The largest size that fits, checked on the same frame to show that the limit is 1019 and not
    // lower. The check has to be computed anew, as the size field is among the bytes it covers.
    frame.data_size = 1019;
    frame.check = intercom_frame_get_checksum(&frame);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, DumpShowsEveryPayloadByteThirtyTwoToALine) {
    TizoTestResult r = tizo_test_run([] {
        IntercomFrame frame = {};
        frame.channel_id = 3;
        // Only 2 bytes are declared, yet the dump is expected to show all 1019. The 0x01 in the
        // last payload byte proves that it runs to the very end and does not stop at the data
        // size.
        frame.data_size = 2;
        frame.data[0] = 0xAB;
        frame.data[1018] = 0x01;
        frame.check = 0x1234;
        intercom_dump_frame(&frame);
    });
    ASSERT_TRUE(r.finished);
    std::string expected = "chan : 3\r\nsize : 2\r\ndata : \r\nAB ";
    for(size_t i = 1; i < 1019; i++) {
        // The break comes before bytes 32, 64 and so on up to 992, never before byte 0. That makes
        // 32 lines, the last with the 27 bytes from 992 to 1018. Each byte keeps its trailing
        // space, also at the end of a line.
        if(i % 32 == 0) expected += "\r\n";
        expected += i == 1018 ? "01 " : "00 ";
    }
    expected += "\r\ncheck: 0x1234\r\n";
    EXPECT_TRUE(contains(r.log, expected)) << r.log;
}

TEST(Intercom, SynchronisesResetsTheCoprocessorAndExchangesChannelReady) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        ASSERT_EQ(coproc_rig_status(&t.rig), IntercomStatusOk);
        CoprocSimStats stats{};
        // The statistics are copied out inside the callback and checked outside it, so the
        // simulator is used only while coproc_rig_with_sim lends it.
        coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) { stats = coproc_sim_get_stats(sim); });
        EXPECT_EQ(stats.state, CoprocSimLinkStateLinked);
        EXPECT_EQ(stats.resets, 1u) << "the firmware resets the co-processor once at start";

        Receiver receiver;
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdDebug, receiver_callback, &receiver);
        /* A channel its user only sends on, as the status lights do. */
        intercom_channel_open(intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
        // A lambda without captures is needed for the C callback, and it can reach only static
        // storage. Being static, the counter outlives the test, hence the explicit zero before
        // subscribing.
        static std::atomic<int> restarts;
        restarts = 0;
        intercom_subscribe_restart(intercom, [](void*) { restarts++; }, nullptr);
        /* The subscription stays, as a service's does. */
        tizo_test_heap_mark();
        // Waits until the simulator has seen the firmware's ChannelReady, which is the
        // announcement in the opposite direction from the one intercom_tx needs.
        ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdDebug, 100));
        ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdStatusLights, 100));
        Bytes hello = {'h', 'i'};
        // The return value counts the payload bytes sent, without the frame's header and check.
        EXPECT_EQ(intercom_tx(channel, hello.data(), hello.size(), 100), 2u);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sink_frames(&t.rig).size() == 1; }, 100));
        EXPECT_EQ(sink_frames(&t.rig)[0], hello);
    });
    EXPECT_TRUE(contains(t.result.log, "THIS side ready: Debug"));
    EXPECT_TRUE(contains(t.result.log, "OTHER side ready: Debug"));
}

TEST(Intercom, MismatchedBuildNeverSynchronisesAndChannelOpensAndSendsEndWithinTheirBounds) {
    /* A co-processor that never synchronises stops nothing that does not need it: an opener is
     * back once the sync has failed, and its sends end on their time-out. */
    LinkTest t;
    CoprocRigOptions options;
    // A hash that differs from the firmware's makes the handshake fail on every try, while the
    // co-processor itself boots and answers.
    options.git_hash = "zzzzzzzz";
    t.run(
        [&](Intercom* intercom) {
            EXPECT_EQ(coproc_rig_status(&t.rig), IntercomStatusErrorSync);
            struct Opener {
                Intercom* intercom;
                std::atomic<bool> returned{false};
                // Starts at a value the send cannot return for one byte, so the 0 checked below
                // must have been written by the thread.
                size_t sent = 99;
            } opener{intercom};
            // The open and the send run on a thread of their own, so that the body can put a bound
            // on them: a call that never came back would otherwise hang the test instead of
            // failing it.
            TizoThread* thread = tizo_thread_alloc_ex(
                "Opener", 4096,
                [](void* context) -> int32_t {
                    Opener* o = static_cast<Opener*>(context);
                    IntercomChannel* channel = intercom_channel_open(o->intercom, IntercomChannelIdDebug, nullptr, nullptr);
                    uint8_t byte = 1;
                    o->sent = intercom_tx(channel, &byte, 1, 200);
                    o->returned = true;
                    return 0;
                },
                &opener);
            const uint32_t start = tizo_get_tick();
            tizo_thread_start(thread);
            ASSERT_TRUE(coproc_rig_wait_until([&] { return opener.returned.load(); }, INTERCOM_OPEN_WAIT_MS));
            /* The link had failed and is trying again: the opener waits for that try at most. */
            EXPECT_LE(tizo_get_tick() - start, INTERCOM_SYNC_BUDGET_MS + 250u);
            // No channel becomes ready without a sync, so the 200 ms run out and nothing counts as
            // sent.
            EXPECT_EQ(opener.sent, 0u);
            tizo_thread_join(thread);
            tizo_thread_free(thread);
            CoprocSimStats stats{};
            coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) { stats = coproc_sim_get_stats(sim); });
            EXPECT_EQ(stats.state, CoprocSimLinkStateSync);
        },
        options);
    EXPECT_TRUE(contains(t.result.log, "Handshake failure, possible version mismatch"));
    EXPECT_TRUE(contains(t.result.log, "Failed to sync with the other side"));
}

TEST(Intercom, ACoprocessorThatNeverSynchronisesIsAskedAgainAfterGrowingWaits) {
    /* No failure is final, and none makes the link reset the co-processor without end: the tries
     * come at once, then 1, 2, 4, 8, 16 s apart and at most 30 s apart. */
    LinkTest t;
    CoprocRigOptions options;
    options.git_hash = "zzzzzzzz";
    t.run(
        [&](Intercom* intercom) {
            // Each try to take the link up resets the co-processor, so the simulator's reset count
            // is what dates the tries.
            auto resets = [&] {
                uint32_t n = 0;
                coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) { n = coproc_sim_get_stats(sim).resets; });
                return n;
            };
            std::vector<uint32_t> at;
            uint32_t seen = resets();
            const uint32_t start = tizo_get_tick();
            uint32_t starting = 0;
            // The gaps between tries, each a wait plus the 2 s budget, are 3, 4, 6, 10, 18 and 32
            // s. The seventh reset thus comes about 73 s after the first and the eighth about 105
            // s, with the next due only at about 137 s. So 130 s reaches the longest wait and sees
            // it once more.
            while(tizo_get_tick() - start < 130000) {
                tizo_delay_ms(50);
                if(resets() != seen) {
                    seen = resets();
                    // The 50 ms poll notes a reset up to 50 ms late, which is part of why the gaps
                    // below are allowed 150 ms either way.
                    at.push_back(tizo_get_tick() - start);
                }
                EXPECT_NE(coproc_rig_status(&t.rig), IntercomStatusOk);
                /* Only the first take-up is the start callers wait for; the later tries are not. */
                if(intercom_is_starting(intercom)) starting++;
            }
            EXPECT_EQ(starting, 0u);
            /* The sync itself takes its 2 s budget before each wait. */
            ASSERT_GE(at.size(), 7u);
            ASSERT_LE(at.size(), 9u);
            const uint32_t waits[] = {0, 1000, 2000, 4000, 8000, 16000, 30000};
            // Starts at 1 because a gap needs two resets; waits[0] only keeps the indexes in step.
            // With seven entries, the last gap checked is 30000 + 2000 ms between the sixth and
            // the seventh reset.
            for(size_t i = 1; i < at.size() && i < COUNT_OF(waits); i++) {
                EXPECT_NEAR((double)(at[i] - at[i - 1]), (double)(waits[i] + INTERCOM_SYNC_BUDGET_MS), 150.0) << "try " << i;
            }
        },
        options);
    EXPECT_TRUE(contains(t.result.log, "Taking the link up again in 30 s")) << t.result.log;
}

TEST(Intercom, ACoprocessorThatNeverComesUpIsASyncFailure) {
    LinkTest t;
    CoprocRigOptions options;
    // Five times the sync budget of 2000 ms, so the presence signal cannot come in time. The hash
    // matches here: this failure comes before any handshake.
    options.boot_ms = 10000;
    t.run([&](Intercom*) { EXPECT_EQ(coproc_rig_status(&t.rig), IntercomStatusErrorSync); }, options);
    EXPECT_TRUE(contains(t.result.log, "No presence signal from the other side"));
}

TEST(IntercomFaults, ABootFaultHoldsAtTheNextStartAndOnlyPastTheBudgetFailsTheSync) {
    /* Set on one run, the fault holds at the next start, as a broken part's would. The budget is
     * 2000 ms from the reset: presence 1500 ms late is in time, 2500 ms late or never is a failed
     * synchronisation. */
    const std::string dir = ::testing::TempDir() + "intercom_boot_fault";
    // A fault left behind by an earlier, broken-off run would hold at the first start below, so
    // the directory is emptied before use as well as after.
    std::filesystem::remove_all(dir);
    struct Case {
        const char* fault;
        IntercomStatus status;
    };
    // The order matters, as all cases share one state directory. The last one shows that a stored
    // fault can be cleared and that the link then starts normally.
    const Case cases[] = {{"fault late 1500", IntercomStatusOk}, {"fault late 2500", IntercomStatusErrorSync},
        {"fault silent", IntercomStatusErrorSync}, {"fault none", IntercomStatusOk}};
    CoprocRigOptions options;
    // The directory is what carries a fault from one rig to the next; without it each rig would
    // start with no memory of the one before.
    options.state_dir = dir;
    for(const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // This run only stores the fault. It starts under the fault of the previous case, for
        // example with presence 2500 ms late when "fault silent" is set, so its link may well be
        // down and its status is not checked.
        LinkTest setting;
        setting.run([&](Intercom*) { EXPECT_EQ(coproc_rig_control(&setting.rig, c.fault).find("error"), std::string::npos); },
            options);
        LinkTest t;
        t.run([&](Intercom*) { EXPECT_EQ(coproc_rig_status(&t.rig), c.status); }, options);
        // Checked in both directions: the line must be there when the sync fails and must be
        // missing when presence came within the budget, as with 1500 ms.
        EXPECT_EQ(contains(t.result.log, "No presence signal from the other side"), c.status == IntercomStatusErrorSync)
            << t.result.log;
    }
    std::filesystem::remove_all(dir);
}

TEST(Intercom, LongMessagesTravelAsFramesOf1019Bytes) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        Receiver receiver;
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdDebug, receiver_callback, &receiver);
        // 2500 bytes are two full frames and a rest: 2 * 1019 = 2038, and 2500 - 2038 = 462.
        Bytes out = pattern(2500, 1);
        EXPECT_EQ(intercom_tx(channel, out.data(), out.size(), 1000), 2500u);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sink_frames(&t.rig).size() == 3; }, 100));
        std::vector<Bytes> frames = sink_frames(&t.rig);
        EXPECT_EQ(frames[0].size(), 1019u);
        EXPECT_EQ(frames[1].size(), 1019u);
        EXPECT_EQ(frames[2].size(), 462u);
        // Sizes alone would not show a swapped or repeated piece; joining the frames and comparing
        // them with the message does.
        Bytes joined;
        for(Bytes& f : frames) joined.insert(joined.end(), f.begin(), f.end());
        EXPECT_EQ(joined, out);

        // One byte more than two full frames hold, so the third frame carries a single byte. The
        // other direction is cut by the same rule.
        Bytes in = pattern(2039, 5);
        bool sent = false;
        coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) { sent = coproc_sim_send(sim, IntercomChannelIdDebug, in.data(), in.size()); });
        ASSERT_TRUE(sent);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return received_count(&receiver) == 3; }, 100));
        // Held to the end of the body. The count is polled before this line, as received_count
        // takes the same mutex and would block for good here.
        std::lock_guard<std::mutex> lock(receiver.mutex);
        EXPECT_EQ(receiver.frames[0].size(), 1019u);
        EXPECT_EQ(receiver.frames[1].size(), 1019u);
        EXPECT_EQ(receiver.frames[2], Bytes(in.begin() + 2038, in.end()));
    });
}

TEST(Intercom, SendBeforeTheCoprocessorOpensTheChannelTimesOutWithNothingSent) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        /* The simulator serves only the Debug channel; Ble is never declared open. */
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdBle, nullptr, nullptr);
        uint8_t byte = 1;
        uint32_t start = tizo_get_tick();
        EXPECT_EQ(intercom_tx(channel, &byte, 1, 300), 0u);
        uint32_t elapsed = tizo_get_tick() - start;
        // Virtual time allows narrow bounds: the send must use up its whole 300 ms and then return
        // within 2 ms.
        EXPECT_GE(elapsed, 300u);
        EXPECT_LE(elapsed, 302u);
    });
    // A return of 0 shows only the sender's view. The simulator would log a frame that reached it
    // on channel 5, so the missing line shows that nothing went out.
    EXPECT_FALSE(contains(t.rig.sim_log, "nothing serves channel 5"));
}

TEST(Intercom, DamagedFramesAreFramingErrorsAndTheLinkIsTakenUpAgain) {
    struct Case {
        const char* name;
        size_t size_field;
        bool bad_check;
    } cases[] = {
        {"size 1020 with a check over 1023 bytes", 1020, false},
        {"wrong check value", 10, true},
    };
    for(const Case& c : cases) {
        LinkTest t;
        t.run([&](Intercom* intercom) {
            Receiver receiver;
            IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdDebug, receiver_callback, &receiver);
            static std::atomic<int> restarts;
            restarts = 0;
            intercom_subscribe_restart(intercom, [](void*) { restarts++; }, nullptr);
            uint8_t frame[1024] = {};
            frame[0] = IntercomChannelIdDebug;
            // The size goes in low byte first: 1020 is 0x03FC, stored as FC 03.
            frame[1] = (uint8_t)(c.size_field & 0xFF);
            frame[2] = (uint8_t)(c.size_field >> 8);
            // Header and payload together: 13 bytes for a size of 10, and 1023 for a size of 1020.
            // The min keeps the length within the frame buffer if a larger size is ever added to
            // the cases.
            uint16_t check = intercom_crc16(frame, 3 + std::min<size_t>(c.size_field, 1020));
            if(c.bad_check) check ^= 0x0100;
            frame[1022] = (uint8_t)check;
            frame[1023] = (uint8_t)(check >> 8);
            static std::atomic<bool> framing;
            framing = false;
            // Subscribed before the frame is sent, because the link recovers by itself and a poll
            // of the status could miss a framing error that lasts only briefly.
            tizo_state_subscribe(
                intercom_get_state(intercom),
                [](const void* item, void*) {
                    if(*static_cast<const uint8_t*>(item) == IntercomStatusErrorFraming) framing = true;
                },
                nullptr);
            tizo_test_heap_mark();
            coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) { coproc_sim_send_raw_bytes(sim, frame, sizeof(frame)); });
            EXPECT_TRUE(coproc_rig_wait_until([&] { return framing.load(); }, 100)) << c.name;
            // A damaged frame must not reach the callback, although its channel is open and has
            // one.
            EXPECT_EQ(received_count(&receiver), 0u) << c.name;
            /* Frame boundaries are found again only by a new handshake: the co-processor is reset. */
            ASSERT_TRUE(coproc_rig_wait_until([&] { return restarts == 1; }, 1000)) << c.name;
            ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdDebug, 1000)) << c.name;
            uint8_t byte = 7;
            // Uses the channel handle from before the restart: users keep their handles and need
            // not open the channel again.
            EXPECT_EQ(intercom_tx(channel, &byte, 1, 200), 1u) << c.name;
            EXPECT_TRUE(coproc_rig_wait_until([&] { return sink_frames(&t.rig).size() == 1; }, 200)) << c.name;
            coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) { coproc_sim_send(sim, IntercomChannelIdDebug, "ok", 2); });
            EXPECT_TRUE(coproc_rig_wait_until([&] { return received_count(&receiver) == 1; }, 200)) << c.name;
        });
        EXPECT_TRUE(contains(t.result.log, "Corrupt frame received")) << c.name;
        EXPECT_TRUE(contains(t.result.log, "chan : 10\r\n")) << c.name;
    }
}

TEST(Intercom, AFullSizeFrameIsDelivered) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        Receiver receiver;
        intercom_channel_open(intercom, IntercomChannelIdDebug, receiver_callback, &receiver);
        Bytes full = pattern(1019, 9);
        // The simulator is told to send only once it knows the channel is open on the firmware's
        // side.
        ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdDebug, 100));
        coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) { coproc_sim_send(sim, IntercomChannelIdDebug, full.data(), full.size()); });
        ASSERT_TRUE(coproc_rig_wait_until([&] { return received_count(&receiver) == 1; }, 100));
        std::lock_guard<std::mutex> lock(receiver.mutex);
        EXPECT_EQ(receiver.frames[0], full);
        EXPECT_EQ(coproc_rig_status(&t.rig), IntercomStatusOk);
    });
}

TEST(Intercom, FramesThatBreakTheMetaRulesOrNobodyListensForAreDroppedAndTheLinkGoesOn) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        Receiver receiver;
        intercom_channel_open(intercom, IntercomChannelIdDebug, receiver_callback, &receiver);
        // Five frames to drop, then a good one on Debug. Frames arrive in the order sent, so the
        // good one reaching the receiver shows that the link has been through the other five and
        // still works. The five log lines checked at the end match them in order: unknown channel,
        // meta frame of the wrong size, unknown meta type, ChannelReady for an unknown channel,
        // and a known channel nobody opened.
        coproc_rig_with_sim(&t.rig, [](CoprocSim* sim) {
            uint8_t ready_12[2] = {IntercomMetaFrameTypeChannelReady, 12};
            uint8_t unknown_type[2] = {7, 0};
            uint8_t three[3] = {IntercomMetaFrameTypeHeartbeat, 0, 0};
            uint8_t data[4] = {1, 2, 3, 4};
            coproc_sim_send_raw_frame(sim, 12, ready_12, 2, false);
            coproc_sim_send_raw_frame(sim, IntercomChannelIdMax, three, 3, false);
            coproc_sim_send_raw_frame(sim, IntercomChannelIdMax, unknown_type, 2, false);
            coproc_sim_send_raw_frame(sim, IntercomChannelIdMax, ready_12, 2, false);
            coproc_sim_send_raw_frame(sim, IntercomChannelIdCryptoBackup, data, 4, false);
            coproc_sim_send_raw_frame(sim, IntercomChannelIdDebug, data, 4, false);
        });
        ASSERT_TRUE(coproc_rig_wait_until([&] { return received_count(&receiver) == 1; }, 100));
        EXPECT_EQ(coproc_rig_status(&t.rig), IntercomStatusOk);
    });
    EXPECT_TRUE(contains(t.result.log, "Dropping frame for unknown channel 12"));
    EXPECT_TRUE(contains(t.result.log, "Dropping meta frame of size 3"));
    EXPECT_TRUE(contains(t.result.log, "Invalid IntercomMetaFrameType 7"));
    EXPECT_TRUE(contains(t.result.log, "Dropping ChannelReady for unknown channel 12"));
    EXPECT_TRUE(contains(t.result.log, "Receive callback is NOT set, but other side is sending data"));
}

TEST(Intercom, HeartbeatsGoOutEveryFiveSeconds) {
    LinkTest t;
    t.run([&](Intercom*) {
        auto heartbeats = [&] {
            uint32_t count = 0;
            coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) { count = coproc_sim_get_stats(sim).heartbeats_received; });
            return count;
        };
        /* The tick on which each heartbeat arrived, watched on every tick: every frame takes the
         * same time on the line, so arrivals lie as far apart as the sends. */
        std::vector<uint32_t> arrivals;
        uint32_t seen = heartbeats();
        // The first heartbeat has already arrived by the time the rig hands over the link, so the
        // watch below counts from 1.
        EXPECT_EQ(seen, 1u);
        // Long enough for the heartbeats due near 5, 10 and 15 s and too short for the one near 20
        // s, hence exactly three arrivals.
        uint32_t end = tizo_get_tick() + 15500;
        while(tizo_get_tick() < end) {
            tizo_delay_tick(1);
            uint32_t now = heartbeats();
            if(now != seen) arrivals.push_back(tizo_get_tick());
            // The subtraction is unsigned, so a counter that fell back would give a huge
            // difference and fail here too, not only one that jumped by two.
            EXPECT_LE(now - seen, 1u) << "two heartbeats within one tick";
            seen = now;
        }
        ASSERT_EQ(arrivals.size(), 3u);
        for(size_t i = 1; i < arrivals.size(); i++) {
            EXPECT_NEAR((double)(arrivals[i] - arrivals[i - 1]), 5000.0, 1.0) << "between heartbeats " << i << " and " << i + 1;
        }
        EXPECT_EQ(coproc_rig_status(&t.rig), IntercomStatusOk);
    });
}

TEST(Intercom, ASlowReceiverHoldsTheCoprocessorBackWithoutLosingFrames) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        Receiver receiver;
        // A frame is stored before the hold, so with the frames handled one after another the
        // sixth is stored after five holds, about 500 ms in. The 2000 ms allowed below leave ample
        // room.
        receiver.hold_ms = 100;
        intercom_channel_open(intercom, IntercomChannelIdDebug, receiver_callback, &receiver);
        tizo_delay_ms(10);
        coproc_rig_with_sim(&t.rig, [](CoprocSim* sim) {
            // All six are handed over in one go, far faster than the receiver takes them, so the
            // co-processor has to wait and may drop none. The payload is the frame's number, which
            // lets the order be checked as well.
            for(uint8_t i = 0; i < 6; i++) coproc_sim_send(sim, IntercomChannelIdDebug, &i, 1);
        });
        ASSERT_TRUE(coproc_rig_wait_until([&] { return received_count(&receiver) == 6; }, 2000));
        std::lock_guard<std::mutex> lock(receiver.mutex);
        for(uint8_t i = 0; i < 6; i++) EXPECT_EQ(receiver.frames[i], Bytes{i});
        EXPECT_EQ(coproc_rig_status(&t.rig), IntercomStatusOk);
    });
}

/* A link test's channel both ways, with the restarts and the statuses it has seen (a status
 * may last less than a tick, shorter than a poll would see). */
struct Watched {
    Receiver receiver;
    IntercomChannel* channel = nullptr;
    std::atomic<int> restarts{0};
    std::mutex mutex;
    std::vector<IntercomStatus> statuses;
    // Owned by this object and released in the destructor. It stays nullptr until watch_link has
    // run, so a Watched that was never used is destroyed without an unsubscribe.
    TizoStateSub* subscription = nullptr;
    TizoState* state = nullptr;
    // The state callback writes into this object, which lives on the test body's stack, so the
    // subscription has to end before the object does.
    ~Watched() {
        if(subscription) tizo_state_unsubscribe(subscription);
    }
    // Tells whether the status was ever published since watch_link, not whether it holds now. That
    // suits errors the link recovers from by itself.
    bool saw(IntercomStatus status) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    }
};

// Call it once per test, after the link has started. The heap mark comes last, so that what the
// channel and the subscriptions allocated is not counted against the test.
void watch_link(Intercom* intercom, Watched* w) {
    w->channel = intercom_channel_open(intercom, IntercomChannelIdDebug, receiver_callback, &w->receiver);
    intercom_subscribe_restart(intercom, [](void* context) { static_cast<Watched*>(context)->restarts++; }, w);
    w->subscription = tizo_state_subscribe(
        intercom_get_state(intercom),
        [](const void* item, void* context) {
            Watched* watched = static_cast<Watched*>(context);
            std::lock_guard<std::mutex> lock(watched->mutex);
            watched->statuses.push_back((IntercomStatus)*static_cast<const uint8_t*>(item));
        },
        w);
    /* The restart subscription stays, as a service's does. */
    tizo_test_heap_mark();
}

/* The link is up and carries a frame each way. */
void expect_link_works(LinkTest* t, Watched* w, const std::string& name) {
    EXPECT_EQ(coproc_rig_status(&t->rig), IntercomStatusOk) << name;
    EXPECT_TRUE(coproc_rig_wait_peer_ready(&t->rig, IntercomChannelIdDebug, 1000)) << name;
    // Both counts are taken first and then expected to grow by exactly one, so earlier traffic
    // does no harm. Traffic during the check does: a sender thread has to be stopped and joined
    // before this function is called.
    const size_t sent = sink_frames(&t->rig).size();
    const size_t got = received_count(&w->receiver);
    uint8_t byte = 42;
    EXPECT_EQ(intercom_tx(w->channel, &byte, 1, 1000), 1u) << name;
    EXPECT_TRUE(coproc_rig_wait_until([&] { return sink_frames(&t->rig).size() == sent + 1; }, 1000)) << name;
    coproc_rig_with_sim(&t->rig, [&](CoprocSim* sim) { coproc_sim_send(sim, IntercomChannelIdDebug, "ok", 2); });
    EXPECT_TRUE(coproc_rig_wait_until([&] { return received_count(&w->receiver) == got + 1; }, 1000)) << name;
    CoprocSimStats stats{};
    coproc_rig_with_sim(&t->rig, [&](CoprocSim* sim) { stats = coproc_sim_get_stats(sim); });
    // Asks the simulator as well, since the firmware's status describes just one end of the link.
    EXPECT_EQ(stats.state, CoprocSimLinkStateLinked) << name;
}

TEST(IntercomFaults, InjectedFaultsEndInTheSpecifiedErrorAndTheLinkComesBackByItself) {
    struct Case {
        const char* fault;
        IntercomStatus status;
        const char* line;
    } cases[] = {
        {"fault crc", IntercomStatusErrorFraming, "Corrupt frame received"},
        {"fault stray", IntercomStatusErrorFraming, "Corrupt frame received"},
        {"fault stall 1500", IntercomStatusErrorTimeout, "Other side is not responding"},
        {"fault stall 4000", IntercomStatusErrorTimeout, "Other side is not responding"},
    };
    for(const Case& c : cases) {
        LinkTest t;
        t.run([&](Intercom* intercom) {
            Watched w;
            watch_link(intercom, &w);
            ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdDebug, 100));
            // Looks for "error" only at the start of the console's reply, since rfind with
            // position 0 can match nowhere else. A fault the console refused would otherwise let
            // the case run with no fault at all.
            EXPECT_EQ(coproc_rig_control(&t.rig, c.fault).rfind("error", 0), std::string::npos) << c.fault;
            uint8_t byte = 1;
            EXPECT_EQ(intercom_tx(w.channel, &byte, 1, 100), 1u) << c.fault;
            // Asks the recorded statuses, not the current one: by the time a poll runs, the link
            // may already be past the error. The restart awaited next is counted once the link is
            // back.
            EXPECT_TRUE(coproc_rig_wait_until([&] { return w.saw(c.status); }, 1500)) << c.fault;
            ASSERT_TRUE(coproc_rig_wait_until([&] { return w.restarts == 1; }, 3000)) << c.fault;
            expect_link_works(&t, &w, c.fault);
        });
        EXPECT_TRUE(contains(t.result.log, c.line)) << c.fault << "\n" << t.result.log;
        EXPECT_TRUE(contains(t.result.log, "Taking the link up again")) << c.fault;
    }
}

TEST(IntercomFaults, RestartsAtAnyMomentAndStormsOfThemEndInAWorkingLink) {
    /* Restarts of the co-processor by itself: on a busy link or a quiet one (told only by its
     * silence), one that comes while the link is being taken up again, a storm of them, and one
     * whose boot is late. Every one ends with the link up by itself, each channel announced. */
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, const char*>> faults; /* ms after the start, console line */
        bool busy;
    };
    const Case cases[] = {
        {"a restart on a busy link", {{0, "fault reset"}}, true},
        {"a restart on a quiet link", {{0, "fault reset"}}, false},
        {"a restart during the take-up", {{0, "fault crc"}, {1, "fault reset"}}, true},
        {"a storm of twenty restarts 300 ms apart", {}, true},
        {"a restart with a late boot", {{0, "fault late 1500"}, {1, "fault reset"}}, true},
        {"a stall, then a restart", {{0, "fault stall 4000"}, {1500, "fault reset"}}, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<uint32_t, const char*>> faults = c.faults;
        // An empty list stands for the storm, which is generated here: restarts at 0, 300, 600 and
        // so on up to 5700 ms after the start.
        if(faults.empty()) {
            for(uint32_t i = 0; i < 20; i++) faults.emplace_back(i * 300, "fault reset");
        }
        LinkTest t;
        t.run([&](Intercom* intercom) {
            Watched w;
            watch_link(intercom, &w);
            ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdDebug, 100));
            struct Sender {
                IntercomChannel* channel;
                std::atomic<bool> stop{false};
            } sender{w.channel};
            TizoThread* thread = nullptr;
            if(c.busy) {
                thread = tizo_thread_alloc_ex(
                    "Sender", 4096,
                    [](void* context) -> int32_t {
                        Sender* s = static_cast<Sender*>(context);
                        for(uint8_t byte = 0; !s->stop; byte++) {
                            // The result is ignored on purpose, as sends are bound to fail while
                            // the link is down. The short time-out of 50 ms lets the thread see
                            // the stop flag soon.
                            intercom_tx(s->channel, &byte, 1, 50);
                            tizo_delay_ms(5);
                        }
                        return 0;
                    },
                    &sender);
                tizo_thread_start(thread);
            }
            const uint32_t start = tizo_get_tick();
            int restarts_before_last = 0;
            for(const auto& [at, line] : faults) {
                while(tizo_get_tick() - start < at) tizo_delay_ms(1);
                // Taken anew before every fault, so after the loop it holds the count from just
                // before the last one. Restarts caused by earlier faults then cannot pass for the
                // last one being taken up.
                restarts_before_last = w.restarts;
                EXPECT_EQ(coproc_rig_control(&t.rig, line).rfind("error", 0), std::string::npos) << line;
            }
            /* The last restart is taken up too, after the silence that tells it on a quiet link and
             * the waits of failed tries. */
            EXPECT_TRUE(coproc_rig_wait_until(
                [&] { return coproc_rig_status(&t.rig) == IntercomStatusOk && w.restarts > restarts_before_last; },
                INTERCOM_RESTART_SILENCE_MS + 20000));
            if(thread) {
                // The sender must be gone before expect_link_works, which counts on one new frame
                // in the sink. The join also has to come before sender goes out of scope, as the
                // thread holds a pointer to it.
                sender.stop = true;
                tizo_thread_join(thread);
                tizo_thread_free(thread);
            }
            /* Past the silence that would tell a restart nobody took up: the link stays. */
            tizo_delay_ms(INTERCOM_RESTART_SILENCE_MS + 1000);
            expect_link_works(&t, &w, c.name);
            // Clears a setting such as "fault late 1500", which holds beyond the reset it was made
            // for.
            coproc_rig_control(&t.rig, "fault none");
        });
    }
}

TEST(IntercomFaults, AShortStallOnlyDelaysTheFrame) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdDebug, nullptr, nullptr);
        tizo_delay_ms(10);
        coproc_rig_control(&t.rig, "fault stall 300");
        uint8_t byte = 42;
        uint32_t start = tizo_get_tick();
        // The send returns within its 100 ms although the co-processor stalls for 300 ms: the
        // frame is already on its way and its delivery is not waited for.
        EXPECT_EQ(intercom_tx(channel, &byte, 1, 100), 1u);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return sink_frames(&t.rig).size() == 1; }, 1000));
        // The clock is read after the stall was set, so slightly less than 300 ms may be left of
        // it; 290 allows for that.
        EXPECT_GE(tizo_get_tick() - start, 290u);
        // Gives a late time-out the chance to show. A stall of 300 ms must leave the link Ok,
        // unlike the 1500 ms one in the case table above.
        tizo_delay_ms(2000);
        EXPECT_EQ(coproc_rig_status(&t.rig), IntercomStatusOk);
    });
}

TEST(IntercomFaults, ACoprocessorResetForgetsItsChannelsWithoutHangingTheDevice) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdDebug, nullptr, nullptr);
        tizo_delay_ms(10);
        coproc_rig_control(&t.rig, "fault reset");
        uint8_t byte = 0;
        uint32_t start = tizo_get_tick();
        // A result of 1 does not mean that the co-processor got the byte: the reset came first,
        // and the sink stays empty below. Without an answer from the peer, the caller cannot rely
        // on the count alone.
        EXPECT_EQ(intercom_tx(channel, &byte, 1, 500), 1u);
        EXPECT_LE(tizo_get_tick() - start, 500u);
        // Long enough for the restarted co-processor to wait for a handshake, and too short for
        // the firmware to have noticed and taken the link up, so the state in between can be
        // looked at.
        tizo_delay_ms(200);
        bool ready = true;
        CoprocSimStats stats{};
        coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) {
            ready = coproc_sim_is_peer_ready(sim, IntercomChannelIdDebug);
            stats = coproc_sim_get_stats(sim);
        });
        EXPECT_FALSE(ready);
        EXPECT_EQ(stats.state, CoprocSimLinkStateSync);
        EXPECT_TRUE(sink_frames(&t.rig).empty());
        IntercomStatus status = coproc_rig_status(&t.rig);
        // Either is right at this moment: the firmware may not have noticed the restart yet, or
        // may have read something that is no valid frame.
        EXPECT_TRUE(status == IntercomStatusOk || status == IntercomStatusErrorFraming) << status;
    });
}

TEST(IntercomFaults, ARestartOnAQuietLinkIsNoticedAndReported) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        intercom_channel_open(intercom, IntercomChannelIdDebug, nullptr, nullptr);
        tizo_delay_ms(10);
        coproc_rig_control(&t.rig, "fault reset");
        static std::atomic<bool> timed_out;
        // Cleared before subscribing, since the static keeps its value from one run of the test to
        // the next.
        timed_out = false;
        tizo_state_subscribe(
            intercom_get_state(intercom),
            [](const void* item, void*) {
                if(*static_cast<const uint8_t*>(item) == IntercomStatusErrorTimeout) timed_out = true;
            },
            nullptr);
        tizo_test_heap_mark();
        /* Nothing is sent: only the presence line and the silence afterwards tell. */
        EXPECT_TRUE(coproc_rig_wait_until([&] { return timed_out.load(); }, INTERCOM_RESTART_SILENCE_MS + 2000));
        // The time-out is only the way the restart is reported; the link must be back soon after
        // without any call from here.
        EXPECT_TRUE(coproc_rig_wait_status(&t.rig, IntercomStatusOk, 1000));
    });
    EXPECT_TRUE(contains(t.result.log, "The other side restarted")) << t.result.log;
}

TEST(IntercomFaults, AStallOnAQuietLinkIsNoRestart) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        intercom_channel_open(intercom, IntercomChannelIdDebug, nullptr, nullptr);
        tizo_delay_ms(10);
        coproc_rig_control(&t.rig, "fault stall 300");
        /* The co-processor's heartbeats show that it kept running. */
        tizo_delay_ms(INTERCOM_RESTART_SILENCE_MS + 2000);
        EXPECT_EQ(coproc_rig_status(&t.rig), IntercomStatusOk);
    });
    EXPECT_FALSE(contains(t.result.log, "The other side restarted"));
}

TEST(Intercom, ALinkLostWhileTheCoprocessorIsFlashedComesBackAfterIt) {
    LinkTest t;
    t.run([&](Intercom* intercom) {
        Receiver receiver;
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdDebug, receiver_callback, &receiver);
        /* A channel its user only sends on, as the status lights do. */
        intercom_channel_open(intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
        static std::atomic<int> restarts;
        restarts = 0;
        intercom_subscribe_restart(intercom, [](void*) { restarts++; }, nullptr);
        /* The subscription stays, as a service's does. */
        tizo_test_heap_mark();
        ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdDebug, 100));
        ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdStatusLights, 100));
        /* As the flasher does: into the boot loader, long enough for the link to fail, and back. */
        tizo_hal_power_reset_917(true);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return coproc_rig_status(&t.rig) != IntercomStatusOk; }, 15000));
        Bytes lost = {'x'};
        // The byte is given up, not kept for later: the first frame after the flash is a new one.
        EXPECT_EQ(intercom_tx(channel, lost.data(), lost.size(), 200), 0u) << "no channel is ready meanwhile";
        tizo_hal_power_reset_917(false);
        ASSERT_TRUE(coproc_rig_wait_status(&t.rig, IntercomStatusOk, 5000));
        EXPECT_EQ(restarts, 1) << "the first sync is no restart; the link back after the flash is";
        /* Every channel opened before the flash is announced again, and both ways work. */
        ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdDebug, 1000));
        ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdStatusLights, 1000)) << "a send-only channel too";
        Bytes hello = {'h', 'i'};
        EXPECT_EQ(intercom_tx(channel, hello.data(), hello.size(), 1000), 2u);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return !sink_frames(&t.rig).empty(); }, 1000));
        // Compares the last frame the sink holds, so the check does not depend on how many came
        // before it.
        EXPECT_EQ(sink_frames(&t.rig).back(), hello);
        coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) { coproc_sim_send(sim, IntercomChannelIdDebug, "ok", 2); });
        EXPECT_TRUE(coproc_rig_wait_until([&] { return received_count(&receiver) == 1; }, 1000));
        /* It stays up: heartbeats go on. */
        tizo_delay_ms(12000);
        EXPECT_EQ(coproc_rig_status(&t.rig), IntercomStatusOk);
    });
    EXPECT_TRUE(contains(t.result.log, "The co-processor is being reset or flashed: the link waits for its firmware")) << t.result.log;
    EXPECT_TRUE(contains(t.result.log, "The co-processor runs its firmware again: taking the link up"));
}

TEST(IntercomFaults, AResetByAnotherThreadOrAFlashOfAnyLengthStopsTheLinkAndTakesItUpAgain) {
    /* The power service's reset, and flashes shorter and longer than a frame's time-out, while a
     * sender keeps the link busy: nothing reaches the co-processor while it restarts and
     * handshakes, and the link comes back with every channel announced. */
    struct Case {
        const char* name;
        // With false the co-processor is reset straight into its firmware and hold_ms is not used.
        // With true it stays in the boot loader for hold_ms until a second call lets it go.
        bool boot_loader;
        uint32_t hold_ms;
    } cases[] = {
        {"power service reset", false, 0},
        {"flash of 200 ms", true, 200},
        {"flash of 3 s", true, 3000},
    };
    for(const Case& c : cases) {
        LinkTest t;
        t.run([&](Intercom* intercom) {
            Receiver receiver;
            IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdDebug, receiver_callback, &receiver);
            static std::atomic<int> restarts;
            restarts = 0;
            intercom_subscribe_restart(intercom, [](void*) { restarts++; }, nullptr);
            tizo_test_heap_mark();
            ASSERT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdDebug, 100));
            struct Sender {
                IntercomChannel* channel;
                std::atomic<bool> stop{false};
                uint32_t sent = 0;
            } sender{channel};
            TizoThread* thread = tizo_thread_alloc_ex(
                "Sender", 4096,
                [](void* context) -> int32_t {
                    Sender* s = static_cast<Sender*>(context);
                    while(!s->stop) {
                        uint8_t byte = (uint8_t)s->sent;
                        // Adds 0 when a send times out, so the same byte value is tried again.
                        // Just this thread touches the counter, which is why it needs no atomic,
                        // unlike the stop flag.
                        s->sent += (uint32_t)intercom_tx(s->channel, &byte, 1, 50);
                        tizo_delay_ms(2);
                    }
                    return 0;
                },
                &sender);
            tizo_thread_start(thread);
            // Lets the sender get going first, so that the reset hits a link in use.
            tizo_delay_ms(20);
            tizo_hal_power_reset_917(c.boot_loader);
            if(c.boot_loader) {
                tizo_delay_ms(c.hold_ms);
                tizo_hal_power_reset_917(false);
            }
            EXPECT_TRUE(coproc_rig_wait_status(&t.rig, IntercomStatusOk, 5000)) << c.name;
            EXPECT_TRUE(coproc_rig_wait_peer_ready(&t.rig, IntercomChannelIdDebug, 1000)) << c.name;
            // One restart for each case, also for a flash, where the co-processor is reset twice:
            // into the boot loader and out of it.
            EXPECT_TRUE(coproc_rig_wait_until([&] { return restarts == 1; }, 1000)) << c.name;
            /* Past the silence that would tell a restart nobody took up. */
            tizo_delay_ms(INTERCOM_RESTART_SILENCE_MS + 1000);
            sender.stop = true;
            tizo_thread_join(thread);
            tizo_thread_free(thread);
            EXPECT_EQ(coproc_rig_status(&t.rig), IntercomStatusOk) << c.name;
            // Taken after the sender has been joined, so the single frame sent next is the only
            // one that can raise the count.
            const size_t before = sink_frames(&t.rig).size();
            Bytes hello = {'h', 'i'};
            EXPECT_EQ(intercom_tx(channel, hello.data(), hello.size(), 1000), 2u) << c.name;
            EXPECT_TRUE(coproc_rig_wait_until([&] { return sink_frames(&t.rig).size() == before + 1; }, 1000)) << c.name;
            CoprocSimStats stats{};
            coproc_rig_with_sim(&t.rig, [&](CoprocSim* sim) { stats = coproc_sim_get_stats(sim); });
            // The simulator's own count of damaged frames. A sender that was not held back would
            // have put its bytes into the middle of the handshake, where they would count as bad.
            EXPECT_EQ(stats.bad_frames, 0u) << c.name;
            EXPECT_EQ(stats.state, CoprocSimLinkStateLinked) << c.name;
        });
        // The firmware's side of the same rule: a planned reset is to be followed cleanly, not
        // discovered through garbage on the line and recovered from as an error.
        EXPECT_FALSE(contains(t.result.log, "Corrupt frame received")) << c.name << "\n" << t.result.log;
        EXPECT_FALSE(contains(t.result.log, "Unrecoverable error")) << c.name;
        EXPECT_TRUE(contains(t.result.log, "The co-processor runs its firmware again: taking the link up")) << c.name;
    }
}
