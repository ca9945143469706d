/* The state publisher with transports recorded by the test: what each one receives, when, and
 * in which State; the screen streamer over a frame buffer of the test's own. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <datetime.h>
#include <tizo_hal.h>
#include <hal_testing.h>
#include <tizo_test.h>
#include <toolbox.h>
#include <updater_stand_in.h>

#include "state_publisher_i.h"

namespace {

// One State as a transport received it. Recorder::callback builds it from the encoded message and
// keeps it after the decoded State is released, so nothing in it may point into that State.
struct Received {
    // Taken in the callback after decoding, so it tells when the State arrived and not when an
    // update was scheduled. The timing checks subtract these ticks from one another.
    uint32_t tick;
    // Kept in the order of the message, which lets the tests check the order by index.
    std::vector<MVX_State_StateUpdate> updates;
    // Copies of the frame bytes as sent, still run-length coded; a test that wants pixels has to
    // decompress them.
    std::vector<std::vector<uint8_t>> frames;
};

// The receiving end of a transport: callback is registered with a pointer to the Recorder as its
// context, and the test body reads the results later. The mutex guards states, because the
// publisher works in its own thread while the test body drains the vector.
struct Recorder {
    std::mutex mutex;
    std::vector<Received> states;

    static void callback(StatePublisherMessage* message, void* context) {
        Recorder* r = static_cast<Recorder*>(context);
        MVX_State_State state;
        EXPECT_TRUE(state_proto_decode(state_publisher_message_data(message), state_publisher_message_size(message), &state));
        Received received{tizo_get_tick(), {}, {}};
        for(pb_size_t i = 0; i < state.updates_count; i++) {
            received.updates.push_back(state.updates[i]);
            const MVX_Frame_Frame& f = state.updates[i].state.frame;
            // The members of the oneof share their bytes, so which_state is tested before f.data
            // is read. For another kind of update, f.data would be part of that kind's value taken
            // for a pointer.
            if(state.updates[i].which_state == MVX_State_StateUpdate_frame_tag && f.data) {
                received.frames.emplace_back(f.data->bytes, f.data->bytes + f.data->size);
            }
            /* The pointers go with the release below. */
            received.updates.back().state.frame.data = nullptr;
        }
        // The release has to follow the loop, because the frame bytes copied there belong to the
        // decoded State. The lock is taken only after it, so a test reading results does not wait
        // for the decoding.
        state_proto_release(&state);
        std::lock_guard<std::mutex> guard(r->mutex);
        r->states.push_back(received);
    }

    // Drains the recorder: the swap leaves states empty, so a second call returns only what
    // arrived since the first. Tests also call it just to throw away what came before the part
    // they measure.
    std::vector<Received> take() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<Received> out;
        out.swap(states);
        return out;
    }

    /* Updates only, heartbeats left out. */
    std::vector<Received> with_updates() {
        // Built on take, so it drains too, and the heartbeats it leaves out are gone. A test that
        // wants to count heartbeats must call take itself.
        std::vector<Received> out;
        for(Received& r : take()) {
            if(!r.updates.empty()) out.push_back(r);
        }
        return out;
    }
};

// The picture that the streamer captures. The test paints it from its own thread while capture
// reads it, so pixels and captures are both used under the mutex, also by tests that reach into
// them directly.
struct Screen {
    std::mutex mutex;
    // 72 by 16 pixels of three bytes each, 3456 bytes in all.
    uint8_t pixels[72 * 16 * 3] = {};
    int captures = 0;

    // Copies the whole picture under the lock, so a capture holds one painted value and not half
    // of two. No size is passed, so buffer must have room for all 3456 bytes. The counter shows
    // how often the streamer looked, whether or not a frame was sent afterwards.
    static void capture(ScreenStreamerDisplay display, uint8_t* buffer, void* context) {
        EXPECT_EQ(display, ScreenStreamerDisplayFront);
        Screen* s = static_cast<Screen*>(context);
        std::lock_guard<std::mutex> guard(s->mutex);
        memcpy(buffer, s->pixels, sizeof(s->pixels));
        s->captures++;
    }

    // Gives every byte the same value. Painting the value that is already there leaves the picture
    // unchanged, so a test that wants a new frame must pick a different one.
    void paint(uint8_t value) {
        std::lock_guard<std::mutex> guard(mutex);
        memset(pixels, value, sizeof(pixels));
    }
};

// Filled by start before the thread exists and read by publisher_thread through its address. It is
// global so that it stays valid after start has returned, while the publisher is still running.
StatePublisherSources g_sources;

// The body of the service thread. The record is created before state_publisher_run is entered,
// because start gets its pointer to the publisher from that record.
int32_t publisher_thread(void* context) {
    UNUSED(context);
    StatePublisher* publisher = state_publisher_alloc(&g_sources);
    tizo_record_create(RECORD_STATE_PUBLISHER, publisher);
    state_publisher_run(publisher);
    return 0;
}

// Brings up the board, then the publisher in its own thread, and returns the pointer from the
// record. The sources must be in place before the thread starts, since the thread hands them to
// the publisher at once. The heap mark comes last, so what was set up here lies before it. With
// the default argument there is neither a screen to capture nor an updater.
StatePublisher* start(const StatePublisherSources& sources = {}) {
    hal_test_board_up();
    g_sources = sources;
    TizoThread* thread = tizo_thread_alloc_ex("StatePublisherSrv", 16384, publisher_thread, nullptr);
    tizo_thread_start(thread);
    StatePublisher* opened = static_cast<StatePublisher*>(tizo_record_open(RECORD_STATE_PUBLISHER));
    tizo_test_heap_mark();
    return opened;
}

// Like the other small builders below, it returns a newly allocated update. The tests pass it
// straight to state_publisher_schedule_state_update and do not use or free it afterwards.
MVX_State_StateUpdate* brightness(uint8_t value) {
    MVX_State_StateUpdate* u = state_publisher_update_alloc();
    BrightnessControlState state = {BrightnessControlBrightnessModeManual, value, value};
    state_update_fill_brightness(u, &state);
    return u;
}

// Makes a press event, so k must be a key whose press is reported. InputKeyLeft and InputKeyRight
// are refused by state_update_fill_input, and the expectation here would fail for them.
MVX_State_StateUpdate* key(InputKey k) {
    MVX_State_StateUpdate* u = state_publisher_update_alloc();
    InputEvent event = {(uint8_t)k, InputTypePress, 0, 1};
    EXPECT_TRUE(state_update_fill_input(u, &event));
    return u;
}

// v is a fraction from 0 to 1, which the update carries as a percentage: 0.5 becomes 50.
MVX_State_StateUpdate* volume(float v) {
    MVX_State_StateUpdate* u = state_publisher_update_alloc();
    state_update_fill_audio_volume(u, v);
    return u;
}

MVX_State_StateUpdate* name(const char* text) {
    MVX_State_StateUpdate* u = state_publisher_update_alloc();
    state_update_fill_device_name(u, text);
    return u;
}

// Only hours carries the sign and the minutes are added to it, so -4 and 30 give -240 + 30 = -210
// minutes. The initialiser of offset takes the minutes first.
MVX_State_StateUpdate* timezone_update(int8_t hours, uint8_t minutes) {
    MVX_State_StateUpdate* u = state_publisher_update_alloc();
    utz_zone_t zone = {};
    zone.name = "Somewhere";
    zone.offset = {minutes, hours};
    state_update_fill_timezone(u, &zone);
    return u;
}

// A period in milliseconds and the number of sends allowed within it.
const RateLimiterLimit kOnePerSecond = {1000, 1};
// Zeros switch the limit off; they do not mean that nothing may be sent.
const RateLimiterLimit kNoLimit = {0, 0};

/* The real-time clock stamps every State: a board of its own per test. */
class StatePublisherTest : public ::testing::Test {
    // gtest builds a new fixture object for each test, so this is set up before the body runs and
    // torn down after it, and no test sees what another one left.
    HalTestDataDir dir_;
};

} // namespace

// The first update finds the period unused and goes out at once. The other four arrive within
// about 40 ms, are held, and leave together in one State when the 1000 ms are over.
TEST_F(StatePublisherTest, ALimitedTransportGetsTheFirstUpdateAloneAndTheRestTogetherAfterThePeriod) {
    TizoTestResult r = tizo_test_run([] {
        StatePublisher* p = start();
        Recorder rec;
        // Heartbeats count against the limit as well. One sent just before the first update would
        // use up the single send of the period, and the brightness would then be held with the
        // rest.
        tizo_delay_ms(500);
        state_publisher_add_transport(p, StatePublisherTransportClassMQTT, 0, kOnePerSecond, Recorder::callback, &rec);
        // Taken right before the first update is scheduled, so the bounds below are measured from
        // the start of the limited period.
        uint32_t start_tick = tizo_get_tick();
        state_publisher_schedule_state_update(p, brightness(30), StreamFlagAll);
        // Gives the publisher's thread time to send the brightness before anything else is
        // scheduled. Without the pause the next updates could join it, and the first State would
        // hold more than one.
        tizo_delay_ms(20);
        state_publisher_schedule_state_update(p, volume(0.5f), StreamFlagAll);
        state_publisher_schedule_state_update(p, name("Desk"), StreamFlagAll);
        tizo_delay_ms(20);
        state_publisher_schedule_state_update(p, key(InputKeyOk), StreamFlagAll);
        state_publisher_schedule_state_update(p, timezone_update(-4, 30), StreamFlagAll);
        // Runs well past the end of the period, to about 1540 ms after start_tick, so the held
        // State has arrived before the recorder is drained.
        tizo_delay_ms(1500);
        std::vector<Received> got = rec.with_updates();
        ASSERT_EQ(got.size(), 2u);
        ASSERT_EQ(got[0].updates.size(), 1u);
        EXPECT_EQ(got[0].updates[0].which_state, MVX_State_StateUpdate_brightness_tag);
        EXPECT_LT(got[0].tick - start_tick, 10u);
        ASSERT_EQ(got[1].updates.size(), 4u);
        EXPECT_GE(got[1].tick - start_tick, 1000u);
        EXPECT_LT(got[1].tick - start_tick, 1100u);
        /* Input events first, then the other kinds in ascending field number. */
        EXPECT_EQ(got[1].updates[0].which_state, MVX_State_StateUpdate_input_tag);
        EXPECT_EQ(got[1].updates[1].which_state, MVX_State_StateUpdate_device_name_tag);
        EXPECT_STREQ(got[1].updates[1].state.device_name.name, "Desk");
        EXPECT_EQ(got[1].updates[2].which_state, MVX_State_StateUpdate_audio_volume_tag);
        EXPECT_EQ(got[1].updates[3].which_state, MVX_State_StateUpdate_timezone_tag);
        // Four hours west is -240 minutes, and the 30 minutes are added: -210.
        EXPECT_EQ(got[1].updates[3].state.timezone.offset, -210);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The volume uses the one send of the period. Of the updates held after it, brightness 70 takes
// the place of brightness 10, while both key presses stay because each is an event of its own.
// That leaves three updates in the second State.
TEST_F(StatePublisherTest, LaterValuesReplaceEarlierOnesAndInputEventsKeepTheirOrder) {
    TizoTestResult r = tizo_test_run([] {
        StatePublisher* p = start();
        Recorder rec;
        tizo_delay_ms(500);
        state_publisher_add_transport(p, StatePublisherTransportClassMQTT, 0, kOnePerSecond, Recorder::callback, &rec);
        state_publisher_schedule_state_update(p, volume(0.1f), StreamFlagAll);
        state_publisher_schedule_state_update(p, brightness(10), StreamFlagAll);
        state_publisher_schedule_state_update(p, key(InputKeyUp), StreamFlagAll);
        state_publisher_schedule_state_update(p, brightness(70), StreamFlagAll);
        state_publisher_schedule_state_update(p, key(InputKeyDown), StreamFlagAll);
        /* Meant for the WebSocket clients only: this transport never sees it. */
        state_publisher_schedule_state_update(p, name("NotMine"), StreamFlagWebSocket);
        tizo_delay_ms(1200);
        std::vector<Received> got = rec.with_updates();
        ASSERT_EQ(got.size(), 2u);
        // Two key presses and one brightness. A fourth entry would mean that the old brightness or
        // the name meant for WebSocket had been kept for this transport.
        ASSERT_EQ(got[1].updates.size(), 3u);
        // Up is reported as an encoder step of 1 and Down as -1, so the signs show that the
        // presses kept the order in which they were scheduled.
        EXPECT_EQ(got[1].updates[0].state.input.event.encoder_event.delta, 1);
        EXPECT_EQ(got[1].updates[1].state.input.event.encoder_event.delta, -1);
        EXPECT_EQ(got[1].updates[2].state.brightness.setting.manual.brightness, 70);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Nothing is scheduled here, so whatever arrives is a heartbeat. At about 991 ms apart, five take
// 4955 ms, which is why 5000 ms may hold five or six, depending on when the first one falls.
TEST_F(StatePublisherTest, AnIdleTransportGetsATimestampOnlyStateAboutEverySecond) {
    TizoTestResult r = tizo_test_run([] {
        StatePublisher* p = start();
        Recorder rec;
        state_publisher_add_transport(p, StatePublisherTransportClassWebSocket, 0, kNoLimit, Recorder::callback, &rec);
        tizo_delay_ms(5000);
        std::vector<Received> got = rec.take();
        EXPECT_GE(got.size(), 5u);
        EXPECT_LE(got.size(), 6u);
        for(size_t i = 0; i < got.size(); i++) {
            EXPECT_TRUE(got[i].updates.empty());
            if(i) {
                EXPECT_NEAR((double)(got[i].tick - got[i - 1].tick), 991.0, 2.0);
            }
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The volume goes out at once and the name is held. The transport is deleted 100 ms later, long
// before the held name is due, so neither the old receiver nor the one that takes over its handle
// may get it.
TEST_F(StatePublisherTest, ADeletedTransportTakesItsHeldUpdatesWithIt) {
    TizoTestResult r = tizo_test_run([] {
        StatePublisher* p = start();
        Recorder first, second;
        tizo_delay_ms(500);
        int h = state_publisher_add_transport(p, StatePublisherTransportClassMQTT, 0, kOnePerSecond, Recorder::callback, &first);
        state_publisher_schedule_state_update(p, volume(0.2f), StreamFlagAll);
        state_publisher_schedule_state_update(p, name("Held"), StreamFlagAll);
        tizo_delay_ms(100);
        state_publisher_del_transport(p, h);
        // The new transport is given the same handle as the deleted one. This is the case that
        // matters: anything still kept under that handle would now reach the second recorder.
        EXPECT_EQ(state_publisher_add_transport(p, StatePublisherTransportClassMQTT, 0, kNoLimit, Recorder::callback, &second), h);
        // Lasts beyond the end of the first transport's period, when the held name would have been
        // sent, and long enough for the new transport to get heartbeats.
        tizo_delay_ms(2500);
        EXPECT_EQ(first.with_updates().size(), 1u);
        std::vector<Received> got = second.take();
        EXPECT_FALSE(got.empty()); /* its heartbeats */
        for(const Received& state : got) EXPECT_TRUE(state.updates.empty());
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Input events are not merged like other kinds, so a transport that has to wait could gather them
// without end. The bound is STATE_PUBLISHER_SEQ_UPDATES_MAX per transport, and going over it must
// not hold up the State that carries the rest.
TEST_F(StatePublisherTest, HeldInputEventsAreBoundedKeepingTheNewest) {
    TizoTestResult r = tizo_test_run([] {
        StatePublisher* p = start();
        Recorder rec;
        tizo_delay_ms(500);
        state_publisher_add_transport(p, StatePublisherTransportClassMQTT, 0, kOnePerSecond, Recorder::callback, &rec);
        // Uses up the send of this period, so that the key presses that follow have to be held.
        state_publisher_schedule_state_update(p, brightness(0), StreamFlagAll);
        // Eight presses more than may be held, Up and Down in turn. All are scheduled within the
        // same period, so they compete for the same places.
        for(int i = 0; i < STATE_PUBLISHER_SEQ_UPDATES_MAX + 8; i++) {
            state_publisher_schedule_state_update(p, key(i % 2 ? InputKeyDown : InputKeyUp), StreamFlagAll);
        }
        tizo_delay_ms(1200);
        std::vector<Received> got = rec.with_updates();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].updates.size(), (size_t)STATE_PUBLISHER_SEQ_UPDATES_MAX);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The first part drives the limiter with made-up ticks. Two sends are allowed per 1000, and the
// period starts with the one at 5000, so a third at 5300 has to wait 5000 + 1000 - 5300 = 700. At
// 6000 a new period begins. The second part sets the real-time clock back under a running
// publisher.
TEST_F(StatePublisherTest, ARateLimitFollowsTheTickWhateverTheClockSays) {
    RateLimiter limiter = {{1000, 2}, 0, 0};
    uint32_t wait = 0;
    EXPECT_TRUE(rate_limiter_allows(&limiter, 5000, &wait));
    // rate_limiter_allows only answers; a send counts once this is called. It is given no tick, so
    // the start of the period comes from the rate_limiter_allows call before it, and the two must
    // be called in that order.
    rate_limiter_count_send(&limiter);
    EXPECT_TRUE(rate_limiter_allows(&limiter, 5100, &wait));
    rate_limiter_count_send(&limiter);
    EXPECT_FALSE(rate_limiter_allows(&limiter, 5300, &wait));
    EXPECT_EQ(wait, 700u);
    EXPECT_TRUE(rate_limiter_allows(&limiter, 6000, &wait));
    // A limit of zero sends in zero time is no limit: ten questions at the same tick are all
    // answered with yes.
    RateLimiter unlimited = {{0, 0}, 0, 0};
    for(int i = 0; i < 10; i++) EXPECT_TRUE(rate_limiter_allows(&unlimited, 1, &wait));

    TizoTestResult r = tizo_test_run([] {
        StatePublisher* p = start();
        Recorder rec;
        state_publisher_add_transport(p, StatePublisherTransportClassMQTT, 0, kOnePerSecond, Recorder::callback, &rec);
        // Lets the limiter work under the old time first, so that the jump back meets a limiter
        // already in use.
        tizo_delay_ms(1500);
        DateTimeMs past = datetime_timestamp_ms_to_datetime(978307200000ULL);
        tizo_hal_rtc_set_datetime(&past);
        // Drops what came before the clock was changed, so the count below covers only the time
        // after it.
        rec.take();
        /* A heartbeat the limit holds back is dropped, so one gets through about every two. */
        tizo_delay_ms(6000);
        // Two heartbeats of about 991 ms make 1982 ms, and three times that fits into 6000 ms. A
        // limiter that went by the clock would see time run backwards and could hold everything
        // back.
        EXPECT_GE(rec.take().size(), 3u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST_F(StatePublisherTest, FramesGoOnlyWhenTheScreenChangesAtEachTransportsOwnInterval) {
    // Static, so the lambda can use it without a capture and it still exists for a capture that
    // runs after the body has ended.
    static Screen screen;
    TizoTestResult r = tizo_test_run([] {
        screen.paint(0x11);
        StatePublisherSources sources = {};
        sources.capture = Screen::capture;
        sources.capture_context = &screen;
        StatePublisher* p = start(sources);
        Recorder ws, mqtt;
        tizo_delay_ms(100);
        state_publisher_add_transport(p, StatePublisherTransportClassWebSocket, 100, kNoLimit, Recorder::callback, &ws);
        state_publisher_add_transport(p, StatePublisherTransportClassMQTT, 500, kNoLimit, Recorder::callback, &mqtt);
        tizo_delay_ms(2000);
        /* A still screen: once each. */
        auto frames = [](Recorder& rec) {
            // Drains the recorder into two vectors that run in step: ticks[i] is the arrival of
            // all[i]. States without a frame add nothing to either.
            std::vector<std::vector<uint8_t>> all;
            std::vector<uint32_t> ticks;
            for(Received& r : rec.take()) {
                for(auto& f : r.frames) {
                    all.push_back(f);
                    ticks.push_back(r.tick);
                }
            }
            return std::make_pair(all, ticks);
        };
        auto [ws_still, ws_still_ticks] = frames(ws);
        auto [mqtt_still, mqtt_still_ticks] = frames(mqtt);
        // In 2000 ms a screen could be sent about twenty times at 100 ms and four times at 500 ms.
        // One frame each shows that an unchanged picture is not sent again.
        ASSERT_EQ(ws_still.size(), 1u);
        ASSERT_EQ(mqtt_still.size(), 1u);
        /* 3456 bytes of one value: one run-length coded block repeated in runs of 127. */
        uint8_t plain[72 * 16 * 3];
        size_t out = 0;
        // The 3 is the block size, one pixel. The picture has 3456 / 3 = 1152 blocks, so with at
        // most 127 in a run it takes ten runs. The size in out must be the full 3456, or part of
        // the picture was lost.
        ASSERT_TRUE(rle_decompress(ws_still[0].data(), ws_still[0].size(), plain, sizeof(plain), 3, &out));
        EXPECT_EQ(out, sizeof(plain));
        EXPECT_EQ(plain[100], 0x11);

        /* A moving screen: each transport at its own pace. */
        for(int i = 0; i < 20; i++) {
            // Each value differs from the one before and from the 0x11 of the still screen, so
            // every capture at either interval finds a change. Twenty steps of 50 ms make one
            // second.
            screen.paint((uint8_t)(0x20 + i));
            tizo_delay_ms(50);
        }
        auto [ws_moving, ws_ticks] = frames(ws);
        auto [mqtt_moving, mqtt_ticks] = frames(mqtt);
        // One second at 100 ms gives ten frames, and at 500 ms two. The bounds leave room for one
        // more or less, depending on where the intervals fall against the painting.
        EXPECT_GE(ws_moving.size(), 9u);
        EXPECT_LE(ws_moving.size(), 11u);
        EXPECT_GE(mqtt_moving.size(), 2u);
        EXPECT_LE(mqtt_moving.size(), 3u);
        // The counts above could be right with frames sent in bursts, so the gaps are checked as
        // well: none may be shorter than the transport's own interval.
        for(size_t i = 1; i < ws_ticks.size(); i++) EXPECT_GE(ws_ticks[i] - ws_ticks[i - 1], 100u);
        for(size_t i = 1; i < mqtt_ticks.size(); i++) EXPECT_GE(mqtt_ticks[i] - mqtt_ticks[i - 1], 500u);

        /* After an idle period a change goes with the next capture, also to the output whose
         * interval has not passed since the last unchanged capture. */
        tizo_delay_ms(3000);
        // The results are dropped on purpose. This clears the last painted frame out of the
        // recorders, so that only the coming change is counted.
        frames(ws);
        frames(mqtt);
        // Moves the change away from the moment of the drain, into the middle of a 500 ms
        // interval.
        tizo_delay_ms(250);
        uint32_t changed_at = tizo_get_tick();
        screen.paint(0x77);
        // Longer than the 100 ms interval but much shorter than 500 ms, so a frame for the MQTT
        // transport can be here only if it went out with the fast capture.
        tizo_delay_ms(150);
        auto [ws_after, ws_after_ticks] = frames(ws);
        auto [mqtt_after, mqtt_after_ticks] = frames(mqtt);
        ASSERT_EQ(ws_after.size(), 1u);
        // One interval of 100 ms until the next capture, and one tick for rounding.
        EXPECT_LE(ws_after_ticks[0] - changed_at, 101u);
        ASSERT_EQ(mqtt_after.size(), 1u);
        EXPECT_LE(mqtt_after_ticks[0] - changed_at, 101u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A streamer of its own: an output switched on gets a frame at once, and free stops the thread
 * with the stop command and gives back all that the streamer took. */
TEST_F(StatePublisherTest, AFreedStreamerStopsItsThreadAndGivesEverythingBack) {
    static Screen screen;
    // The frame callback below captures nothing and gets a null context, so it reaches the counter
    // through a static. It is atomic because the streamer's thread counts while the test reads.
    static std::atomic<int> frames;
    TizoTestResult r = tizo_test_run([] {
        hal_test_board_up();
        // Set after the board is up and before the streamer is allocated, so the leak check at the
        // end covers the streamer and not the board.
        tizo_test_heap_mark();
        // The static keeps its value between runs in the same process, so it is cleared here and
        // not only where it is defined.
        frames = 0;
        screen.paint(0x22);
        ScreenStreamer* streamer = screen_streamer_alloc(ScreenStreamerDisplayFront, Screen::capture, &screen,
            [](const ScreenStreamerFrame* frame, uint8_t, void*) {
                EXPECT_EQ(frame->display, ScreenStreamerDisplayFront);
                frames++;
            },
            nullptr);
        screen_streamer_start(streamer);
        screen_streamer_set_output(streamer, StatePublisherTransportClassWebSocket, 100);
        tizo_delay_ms(50);
        // After 50 ms the interval of 100 ms has not passed yet, so this one frame is the one that
        // came with switching the output on.
        EXPECT_EQ(frames.load(), 1);
        /* Joins the thread: a stop command it did not take would hang the run here. */
        screen_streamer_free(streamer);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.heap_leaked, 0u);
}

// Two transports of the same class share an output, which has to run at the shorter interval while
// both are there. Once the 100 ms transport is deleted it must go back to the 1000 ms of the one
// that stays, for captures as well as for frames.
TEST_F(StatePublisherTest, TheFrameIntervalGrowsBackWhenTheFastTransportLeaves) {
    static Screen screen;
    TizoTestResult r = tizo_test_run([] {
        StatePublisherSources sources = {};
        sources.capture = Screen::capture;
        sources.capture_context = &screen;
        StatePublisher* p = start(sources);
        Recorder slow, fast;
        tizo_delay_ms(100);
        state_publisher_add_transport(p, StatePublisherTransportClassWebSocket, 1000, kNoLimit, Recorder::callback, &slow);
        int h = state_publisher_add_transport(p, StatePublisherTransportClassWebSocket, 100, kNoLimit, Recorder::callback, &fast);
        tizo_delay_ms(200);
        state_publisher_del_transport(p, h);
        // Drops the frames that arrived while the fast transport was still setting the pace.
        slow.take();
        {
            // The streamer may be capturing at this moment, so the counter is reset under the lock
            // that capture takes to raise it.
            std::lock_guard<std::mutex> guard(screen.mutex);
            screen.captures = 0;
        }
        // Forty changes over 4000 ms. At an interval of 1000 ms about four of them are sent; had
        // the interval stayed at 100 ms it would be about forty.
        for(int i = 0; i < 40; i++) {
            screen.paint((uint8_t)i);
            tizo_delay_ms(100);
        }
        size_t frames = 0;
        for(Received& got : slow.take()) frames += got.frames.size();
        EXPECT_GE(frames, 3u);
        EXPECT_LE(frames, 5u);
        std::lock_guard<std::mutex> guard(screen.mutex);
        EXPECT_LE(screen.captures, 6); /* captured only when due */
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(StatePublisherUpdates, SourcesMapOntoTheSchema) {
    MVX_State_StateUpdate u = MVX_State_StateUpdate_init_zero;
    // The names do not match one to one: the WPA3 transition mode is sent as WPA2_WPA3, and an
    // unsupported mode as UNKNOWN.
    const struct {
        WifiSecurityMode mode;
        MVX_State_WifiSecurity security;
    } security[] = {
        {WifiSecurityModeOpen, MVX_State_WifiSecurity_OPEN},
        {WifiSecurityModeWpa, MVX_State_WifiSecurity_WPA},
        {WifiSecurityModeWpa2, MVX_State_WifiSecurity_WPA2},
        {WifiSecurityModeWep, MVX_State_WifiSecurity_WEP},
        {WifiSecurityModeWpaWpa2Mixed, MVX_State_WifiSecurity_WPA_WPA2},
        {WifiSecurityModeWpa3, MVX_State_WifiSecurity_WPA3},
        {WifiSecurityModeWpa3Transition, MVX_State_WifiSecurity_WPA2_WPA3},
        {WifiSecurityModeUnsupported, MVX_State_WifiSecurity_UNKNOWN},
    };
    for(const auto& c : security) EXPECT_EQ(state_update_wifi_security(c.mode), c.security) << (int)c.mode;

    // The full flag counts only while charging. A battery that is full but not on the charger is
    // reported as discharging, as the last row shows.
    const struct {
        bool charging, full;
        MVX_State_BatteryStatus status;
    } power[] = {
        {true, true, MVX_State_BatteryStatus_CHARGED},
        {true, false, MVX_State_BatteryStatus_CHARGING},
        {false, true, MVX_State_BatteryStatus_DISCHARGING},
    };
    for(const auto& c : power) {
        PowerInfo info = {};
        info.is_charging = c.charging;
        info.is_full_charged = c.full;
        // The millivolts are cut off and not rounded: 3999.9 is sent as 3999. The current keeps
        // its sign, so -250 goes out as it is.
        info.voltage_battery = 3999.9f;
        info.current_battery = -250;
        state_update_fill_power(&u, &info);
        EXPECT_EQ(u.state.power.state.known.battery_status, c.status);
        EXPECT_EQ(u.state.power.state.known.battery_voltage_mv, 3999u);
        EXPECT_EQ(u.state.power.state.known.battery_current_ma, -250);
    }

    // Volume is rounded, unlike the voltage: 0.125 is 12.5 percent and becomes 13, while 0.994 is
    // 99.4 and becomes 99.
    for(auto [v, percent] : std::vector<std::pair<float, uint32_t>>{{0.0f, 0}, {0.125f, 13}, {0.994f, 99}, {1.0f, 100}}) {
        state_update_fill_audio_volume(&u, v);
        EXPECT_EQ(u.state.audio_volume.volume, percent) << v;
    }

    // Buttons report both press and release but not the derived short event. The Apps position and
    // the encoder keys report only the press, and Left and Right have no counterpart. In rows that
    // are not reported the last column is only a filler.
    const struct {
        InputKey key;
        InputType type;
        bool reported;
        pb_size_t which;
    } input[] = {
        {InputKeyOk, InputTypePress, true, MVX_Input_InputEvent_button_event_tag},
        {InputKeyStart, InputTypeRelease, true, MVX_Input_InputEvent_button_event_tag},
        {InputKeyOk, InputTypeShort, false, 0},
        {InputKeyApps, InputTypePress, true, MVX_Input_InputEvent_switch_event_tag},
        {InputKeyApps, InputTypeRelease, false, 0},
        {InputKeyDown, InputTypePress, true, MVX_Input_InputEvent_encoder_event_tag},
        {InputKeyUp, InputTypeRelease, false, 0},
        {InputKeyLeft, InputTypePress, false, 0},
        {InputKeyRight, InputTypePress, false, 0},
    };
    for(const auto& c : input) {
        InputEvent event = {(uint8_t)c.key, (uint8_t)c.type, 0, 1};
        MVX_State_StateUpdate in = MVX_State_StateUpdate_init_zero;
        EXPECT_EQ(state_update_fill_input(&in, &event), c.reported) << c.key << " " << c.type;
        if(c.reported) {
            EXPECT_EQ(in.state.input.which_event, c.which);
        }
    }
    // The event kind alone does not say where the switch stands, so the position is checked on its
    // own.
    InputEvent apps = {InputKeyApps, InputTypePress, 0, 1};
    state_update_fill_input(&u, &apps);
    EXPECT_EQ(u.state.input.event.switch_event.position, MVX_Input_SwitchPosition_APPS);

    /* Every update starts zeroed, as the publisher makes them: the state is a oneof, so the input
     * filled above shares its bytes with the Matter part. */
    MatterCommissionedFabrics fabrics = {2, MatterCommissioningStatusComplete, 0};
    MVX_State_StateUpdate m = MVX_State_StateUpdate_init_zero;
    state_update_fill_matter(&m, &fabrics);
    // A status of Complete is given, yet the state is left out: last_status_at is still 0, so
    // there is no moment to which the status belongs.
    EXPECT_FALSE(m.state.matter.has_state);
    fabrics.last_status_at = 1700000000000;
    // Zeroed again before the second fill, so has_state can only come from this call.
    m = MVX_State_StateUpdate_init_zero;
    state_update_fill_matter(&m, &fabrics);
    EXPECT_TRUE(m.state.matter.has_state);
    EXPECT_EQ(m.state.matter.state.status, MVX_State_MatterCommissioningStatus_COMPLETED_SUCCESSFULLY);
}

// Reconnecting counts as connected here: the update has the connected part with its own status,
// and the addresses too. Disconnected and unknown carry no address, even though info still holds
// one.
TEST(StatePublisherUpdates, WifiCarriesItsAddressOnlyWhenConnected) {
    TizoTestResult r = tizo_test_run([] {
        WifiInfo info = {};
        strcpy(info.ssid, "Office");
        // Only the first and last bytes are set. The text expected below shows that they are
        // written in capitals and that small values get a leading zero: 0x0f becomes 0F.
        info.bssid[0] = 0xaa;
        info.bssid[5] = 0x0f;
        info.rssi = -55;
        info.channel = 6;
        info.security_mode = WifiSecurityModeWpa2;
        info.ip_config.type = WifiIpTypeV4;
        info.ip_config.mgmt = WifiIpManagementDynamic;
        info.ip_config.ip4.address = {{192, 168, 0, 7}};
        info.ip_config.ip4.mask = {{255, 255, 255, 0}};
        info.state = WifiStateReconnecting;
        MVX_State_StateUpdate u = MVX_State_StateUpdate_init_zero;
        state_update_fill_wifi(&u, &info);
        EXPECT_EQ(u.state.wifi.which_wifi_state, MVX_State_Wifi_connected_tag);
        EXPECT_EQ(u.state.wifi.wifi_state.connected.status, MVX_State_WifiConnectionStatus_RECONNECTING);
        EXPECT_STREQ(u.state.wifi.wifi_state.connected.bssid, "AA:00:00:00:00:0F");
        EXPECT_EQ(u.state.wifi.wifi_state.connected.security, MVX_State_WifiSecurity_WPA2);
        ASSERT_EQ(u.state.wifi.ip_addresses_count, 1);
        EXPECT_STREQ(u.state.wifi.ip_addresses[0].address, "192.168.0.7");
        EXPECT_STREQ(u.state.wifi.ip_addresses[0].netmask, "255.255.255.0");
        EXPECT_EQ(u.state.wifi.ip_addresses[0].method, MVX_State_IpConfigurationMethod_DHCP);
        // Only the state changes; the address, mask and SSID stay filled in. An empty address list
        // therefore shows that the state decides, and not missing data.
        for(WifiState s : {WifiStateDisconnected, WifiStateUnknown}) {
            info.state = s;
            MVX_State_StateUpdate d = MVX_State_StateUpdate_init_zero;
            state_update_fill_wifi(&d, &info);
            EXPECT_EQ(d.state.wifi.ip_addresses_count, 0);
            EXPECT_EQ(d.state.wifi.which_wifi_state,
                s == WifiStateDisconnected ? MVX_State_Wifi_disconnected_tag : MVX_State_Wifi_unknown_tag);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(StatePublisherUpdates, TheUpdatersStatesMapOntoTheSchema) {
    /* The schema has no security mismatch and none of the download's own ends: each goes to the
     * value that says what failed; the statuses after the gap move down one. */
    const struct {
        UpdaterStatus status;
        MVX_Update_UpdateStatus sent;
    } statuses[] = {
        {UpdaterStatusOk, MVX_Update_UpdateStatus_OK},
        {UpdaterStatusBatteryLow, MVX_Update_UpdateStatus_BATTERY_LOW},
        {UpdaterStatusMivo, MVX_Update_UpdateStatus_MIVO},
        {UpdaterStatusDownloadFailure, MVX_Update_UpdateStatus_DOWNLOAD_FAILURE},
        {UpdaterStatusDownloadAbort, MVX_Update_UpdateStatus_DOWNLOAD_ABORT},
        {UpdaterStatusShaMismatch, MVX_Update_UpdateStatus_SHA_MISMATCH},
        {UpdaterStatusUnpackCreateStagingDirectoryFailure, MVX_Update_UpdateStatus_UNPACK_CREATE_STAGING_DIRECTORY_FAILURE},
        {UpdaterStatusUnpackArchiveOpenFailure, MVX_Update_UpdateStatus_UNPACK_ARCHIVE_OPEN_FAILURE},
        {UpdaterStatusUnpackArchiveUnpackFailure, MVX_Update_UpdateStatus_UNPACK_ARCHIVE_UNPACK_FAILURE},
        {UpdaterStatusInstallationPrepareManifestNotFound, MVX_Update_UpdateStatus_INSTALLATION_PREPARE_MANIFEST_NOT_FOUND},
        {UpdaterStatusInstallationPrepareManifestInvalid, MVX_Update_UpdateStatus_INSTALLATION_PREPARE_MANIFEST_INVALID},
        {UpdaterStatusInstallationPrepareSecurityMismatch, MVX_Update_UpdateStatus_INSTALLATION_PREPARE_MANIFEST_INVALID},
        {UpdaterStatusInstallationPrepareSessionConfigSetupFailure,
            MVX_Update_UpdateStatus_INSTALLATION_PREPARE_SESSION_CONFIG_SETUP_FAILURE},
        {UpdaterStatusInstallationPreparePointerSetupFailure, MVX_Update_UpdateStatus_INSTALLATION_PREPARE_POINTER_SETUP_FAILURE},
        {UpdaterStatusUnknownFailure, MVX_Update_UpdateStatus_UNKNOWN_FAILURE},
        {UpdaterStatusDownloadNoSpace, MVX_Update_UpdateStatus_DOWNLOAD_FAILURE},
        {UpdaterStatusDownloadTimeout, MVX_Update_UpdateStatus_DOWNLOAD_FAILURE},
        {(UpdaterStatus)17, MVX_Update_UpdateStatus_UNKNOWN_FAILURE},
    };
    // The event and action stay the same, so each row tests the status alone. The last row is a
    // number cast to the enum, and it has to end as UNKNOWN_FAILURE instead of being passed on.
    for(const auto& c : statuses) {
        UpdaterUpdateState state = {};
        state.event = UpdaterUpdateEventActionDone;
        state.action = UpdaterUpdateActionInstallationPrepare;
        state.status = c.status;
        MVX_State_StateUpdate u = MVX_State_StateUpdate_init_zero;
        state_update_fill_update_state(&u, &state);
        ASSERT_EQ(u.which_state, MVX_State_StateUpdate_update_state_tag);
        EXPECT_EQ(u.state.update_state.status, c.sent) << (int)c.status;
        EXPECT_EQ(u.state.update_state.event, MVX_Update_UpdateEvent_ACTION_DONE);
        EXPECT_EQ(u.state.update_state.action, MVX_Update_UpdateAction_INSTALLATION_PREPARE);
    }

    // The last row is a number without a name in this table; it must be sent as EVENT_NONE. The
    // table of actions ends with such a row too.
    const struct {
        UpdaterUpdateEvent event;
        MVX_Update_UpdateEvent sent;
    } events[] = {
        {UpdaterUpdateEventSessionStart, MVX_Update_UpdateEvent_SESSION_START},
        {UpdaterUpdateEventSessionStop, MVX_Update_UpdateEvent_SESSION_STOP},
        {UpdaterUpdateEventActionBegin, MVX_Update_UpdateEvent_ACTION_BEGIN},
        {UpdaterUpdateEventActionDone, MVX_Update_UpdateEvent_ACTION_DONE},
        {UpdaterUpdateEventDetailChange, MVX_Update_UpdateEvent_DETAIL_CHANGE},
        {UpdaterUpdateEventActionProgress, MVX_Update_UpdateEvent_ACTION_PROGRESS},
        {UpdaterUpdateEventNone, MVX_Update_UpdateEvent_EVENT_NONE},
        {(UpdaterUpdateEvent)7, MVX_Update_UpdateEvent_EVENT_NONE},
    };
    const struct {
        UpdaterUpdateAction action;
        MVX_Update_UpdateAction sent;
    } actions[] = {
        {UpdaterUpdateActionDownload, MVX_Update_UpdateAction_DOWNLOAD},
        {UpdaterUpdateActionShaVerification, MVX_Update_UpdateAction_SHA_VERIFICATION},
        {UpdaterUpdateActionUnpack, MVX_Update_UpdateAction_UNPACK},
        {UpdaterUpdateActionInstallationPrepare, MVX_Update_UpdateAction_INSTALLATION_PREPARE},
        {UpdaterUpdateActionInstallationApply, MVX_Update_UpdateAction_INSTALLATION_APPLY},
        {UpdaterUpdateActionNone, MVX_Update_UpdateAction_ACTION_NONE},
        {(UpdaterUpdateAction)6, MVX_Update_UpdateAction_ACTION_NONE},
    };
    // Walks both tables at once. There are eight events and seven actions, so the eighth event
    // wraps round to the first action. Should the actions ever outnumber the events, the ones at
    // the end would go untested.
    for(size_t i = 0; i < COUNT_OF(events); i++) {
        UpdaterUpdateState state = {};
        state.event = events[i].event;
        state.action = actions[i % COUNT_OF(actions)].action;
        state.status = UpdaterStatusMivo;
        MVX_State_StateUpdate u = MVX_State_StateUpdate_init_zero;
        state_update_fill_update_state(&u, &state);
        EXPECT_EQ(u.state.update_state.event, events[i].sent) << (int)events[i].event;
        EXPECT_EQ(u.state.update_state.action, actions[i % COUNT_OF(actions)].sent) << (int)state.action;
    }

    // Seventy characters are cut to 63, which with the closing zero makes 64 bytes. The table
    // keeps the pointer from c_str, so this string must live as long as the table does.
    const std::string long_version(70, '7');
    const struct {
        UpdaterCheckResult result;
        const char* version;
        pb_size_t which;
        MVX_Update_CheckError reason;
        std::string sent;
    } checks[] = {
        {UpdaterCheckResultAvailable, "3.2.0", MVX_Update_CheckState_available_tag, MVX_Update_CheckError_NOT_AVAILABLE, "3.2.0"},
        {UpdaterCheckResultAvailable, long_version.c_str(), MVX_Update_CheckState_available_tag,
            MVX_Update_CheckError_NOT_AVAILABLE, std::string(63, '7')},
        {UpdaterCheckResultNotAvailable, "3.2.0", MVX_Update_CheckState_unavailable_tag, MVX_Update_CheckError_NOT_AVAILABLE, ""},
        {UpdaterCheckResultFailure, "3.2.0", MVX_Update_CheckState_unavailable_tag, MVX_Update_CheckError_FAILURE, ""},
        {UpdaterCheckResultNone, "", MVX_Update_CheckState_unavailable_tag, MVX_Update_CheckError_IDLE, ""},
    };
    for(const auto& c : checks) {
        MVX_State_StateUpdate u = MVX_State_StateUpdate_init_zero;
        state_update_fill_update_check(&u, c.result, c.version);
        ASSERT_EQ(u.which_state, MVX_State_StateUpdate_update_check_tag);
        const MVX_Update_CheckState& check = u.state.update_check;
        EXPECT_EQ(check.which_status, c.which) << (int)c.result;
        // The version and the reason are in a oneof, so each is read only when which_status names
        // it. The reason in an available row and the version text in an unavailable row are
        // therefore not compared.
        if(c.which == MVX_Update_CheckState_available_tag) {
            EXPECT_EQ(std::string(check.status.available.version), c.sent);
        } else {
            EXPECT_EQ(check.status.unavailable.reason, c.reason) << (int)c.result;
        }
    }
}

/* The updater's two cells as the service sets them, through a stand-in of it: an installation's
 * states in order, and each end of a check with the version read from the updater. */
TEST_F(StatePublisherTest, TheUpdatersStatesAndChecksReachEveryTransport) {
    TizoTestResult r = tizo_test_run([] {
        // Comes before the updater's record is opened two lines on, and the sources must hold that
        // updater before start hands them to the publisher.
        updater_test::StandIn* stand_in = updater_test::stand_in_alloc();
        StatePublisherSources sources = {};
        sources.updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
        StatePublisher* p = start(sources);
        Recorder ws, mqtt;
        state_publisher_add_transport(p, StatePublisherTransportClassWebSocket, 0, kNoLimit, Recorder::callback, &ws);
        state_publisher_add_transport(p, StatePublisherTransportClassMQTT, 0, kNoLimit, Recorder::callback, &mqtt);
        const struct {
            UpdaterUpdateEvent event;
            UpdaterUpdateAction action;
            UpdaterStatus status;
        } install[] = {
            {UpdaterUpdateEventSessionStart, UpdaterUpdateActionNone, UpdaterStatusOk},
            {UpdaterUpdateEventActionBegin, UpdaterUpdateActionDownload, UpdaterStatusMivo},
            {UpdaterUpdateEventActionProgress, UpdaterUpdateActionDownload, UpdaterStatusMivo},
            {UpdaterUpdateEventActionDone, UpdaterUpdateActionDownload, UpdaterStatusOk},
            {UpdaterUpdateEventActionBegin, UpdaterUpdateActionShaVerification, UpdaterStatusMivo},
            {UpdaterUpdateEventActionDone, UpdaterUpdateActionShaVerification, UpdaterStatusShaMismatch},
            {UpdaterUpdateEventSessionStop, UpdaterUpdateActionShaVerification, UpdaterStatusShaMismatch},
        };
        // The steps follow each other without a pause, and every one must still arrive. A reader
        // that looked only at the latest value would miss some of the seven.
        for(const auto& step : install) {
            UpdaterUpdateState* state = updater_test::state_acquire(stand_in);
            state->event = step.event;
            state->action = step.action;
            state->status = step.status;
            updater_test::state_release(stand_in);
        }
        // Four changes, four updates. By the mapping tested above they are sent as idle, failure,
        // available with its version, and not available.
        updater_test::set_check(stand_in, UpdaterCheckResultNone, UpdaterCheckEventStart);
        updater_test::set_check(stand_in, UpdaterCheckResultFailure, UpdaterCheckEventStop);
        updater_test::set_check(stand_in, UpdaterCheckResultAvailable, UpdaterCheckEventStop, "3.2.0");
        updater_test::set_check(stand_in, UpdaterCheckResultNotAvailable, UpdaterCheckEventStop);
        tizo_delay_ms(200);
        for(Recorder* rec : {&ws, &mqtt}) {
            std::vector<MVX_Update_UpdateState> states;
            std::vector<std::string> checks;
            for(const Received& got : rec->with_updates()) {
                for(const MVX_State_StateUpdate& u : got.updates) {
                    if(u.which_state == MVX_State_StateUpdate_update_state_tag) states.push_back(u.state.update_state);
                    if(u.which_state != MVX_State_StateUpdate_update_check_tag) continue;
                    const MVX_Update_CheckState& c = u.state.update_check;
                    // Turns each check into a short text, so the whole sequence can be compared in
                    // one go, order included.
                    checks.push_back(c.which_status == MVX_Update_CheckState_available_tag
                                         ? std::string("available ") + c.status.available.version
                                         : "unavailable " + std::to_string((int)c.status.unavailable.reason));
                }
            }
            ASSERT_EQ(states.size(), COUNT_OF(install));
            for(size_t i = 0; i < states.size(); i++) {
                // Events and actions have the same numbers on both sides for the values used here,
                // so they can be compared as integers. Statuses do not keep their numbers
                // throughout, so the last one is compared with the schema's own name.
                EXPECT_EQ((int)states[i].event, (int)install[i].event) << i;
                EXPECT_EQ((int)states[i].action, (int)install[i].action) << i;
            }
            EXPECT_EQ(states.back().status, MVX_Update_UpdateStatus_SHA_MISMATCH);
            // The numbers are the schema's reasons: 2 is idle, 1 is failure and 0 is not
            // available. An extra entry, such as one sent when the publisher starts, would fail
            // the comparison too.
            EXPECT_EQ(checks, (std::vector<std::string>{"unavailable 2", "unavailable 1", "available 3.2.0", "unavailable 0"}));
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}
