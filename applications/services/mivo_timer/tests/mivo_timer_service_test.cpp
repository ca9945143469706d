/*
 * Runs the timer service on its own thread under simulated time and drives it through its public
 * calls, as a client would. Requests go through the service's queue in order, so a getter called
 * after a request also acts as a barrier: once it returns, the earlier requests have been handled.
 * Events come back through the pubsub into a recorder, whose callback runs on the service thread
 * and can hold it there to let the queue fill up. Argument checks are tested separately, without a
 * service running.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <tizo_test.h>

#include "mivo_timer_i.h"

namespace {

/* UTC milliseconds that advance with the kernel tick, so virtual time drives the timer. */
int64_t tick_clock_now_ms(void* context) {
    UNUSED(context);
    // A fixed base plus the tick count, so a delay of 5500 ms in a test moves the timer's clock by
    // the same 5500 ms.
    return 1750000000000LL + tizo_get_tick();
}

// The clock struct is local to this function and stays valid because the event loop keeps the
// frame alive.
int32_t service_thread(void* context) {
    UNUSED(context);
    const MivoTimerClock clock = {tick_clock_now_ms, nullptr};
    MivoTimer* timer = mivo_timer_alloc(&clock, nullptr);
    tizo_event_loop_run(timer->event_loop);
    return 0;
}

// The timer pointer reaches the test through the record, not from the thread that allocates it, so
// the thread has to be started before the record is opened.
MivoTimer* start_service() {
    TizoThread* thread = tizo_thread_alloc_ex("MivoTimer", 2048, service_thread, nullptr);
    tizo_thread_start(thread);
    MivoTimer* opened = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
    tizo_test_heap_mark();
    return opened;
}

// Collects events in order of arrival. The subscription holds a raw pointer to this object, so a
// test has to unsubscribe before the recorder goes out of scope.
struct Recorder {
    std::vector<MivoTimerEvent> events;
    std::vector<MivoTimerMode> mode_seen_at_state_change;
    // Starts as a mode other than the Mivo profile's interval, so a state change that came before
    // its mode change would show up as infinite.
    MivoTimerMode mode = MivoTimerModeInfinite;
    TizoSemaphore* gate = nullptr; /* when set, the first snapshot event holds the service thread */
    TizoPubSubSubscription* subscription = nullptr;

    void subscribe(MivoTimer* timer) {
        subscription = tizo_pubsub_subscribe(
            mivo_timer_get_pubsub(timer),
            [](const void* message, void* context) {
                Recorder* recorder = static_cast<Recorder*>(context);
                const MivoTimerEvent* event = static_cast<const MivoTimerEvent*>(message);
                // Stored by value, so the record does not depend on how long the published message
                // lives.
                recorder->events.push_back(*event);
                if(event->type == MivoTimerEventTypeModeChanged) recorder->mode = event->mode_changed.mode;
                if(event->type == MivoTimerEventTypeStateChanged) recorder->mode_seen_at_state_change.push_back(recorder->mode);
                if(event->type == MivoTimerEventTypeSnapshotCreated && recorder->gate) {
                    TizoSemaphore* gate = recorder->gate;
                    // Cleared before waiting, so later snapshots pass straight through. The local
                    // copy is what the thread waits on.
                    recorder->gate = nullptr;
                    tizo_semaphore_acquire(gate, TizoWaitForever);
                }
            },
            this);
    }

    // Drops the payloads so that a whole sequence can be compared in one expectation.
    std::vector<MivoTimerEventType> types() const {
        std::vector<MivoTimerEventType> result;
        for(const MivoTimerEvent& event : events) result.push_back(event.type);
        return result;
    }
};

using Types = std::vector<MivoTimerEventType>;

void expect_clean_run(const TizoTestResult& result) {
    EXPECT_TRUE(result.finished) << result.crash_message << "\n" << result.log;
    EXPECT_FALSE(result.crashed) << result.crash_message;
}

} // namespace

TEST(MivoTimerService, GettersSeeEveryEarlierRequestAndTheTimerCountsOnTheClock) {
    TizoTestResult result = tizo_test_run([] {
        MivoTimer* timer = start_service();

        MivoTimerProfile profile;
        mivo_timer_get_profile(timer, MivoTimerProfileIdMivo, &profile);
        EXPECT_STREQ(profile.metadata.title, "MIVO");
        mivo_timer_get_profile(timer, MivoTimerProfileIdCustom, &profile);
        EXPECT_STREQ(profile.metadata.title, "ZEN");
        EXPECT_EQ(profile.timer_config.mode, MivoTimerModeInfinite);

        MivoTimerPreset preset;
        mivo_timer_get_preset(timer, MivoTimerProfileIdCustom, &preset);
        preset.timer_config.mode = MivoTimerModeSimple;
        preset.timer_config.simple.total_time_ms = 10000;
        mivo_timer_set_preset(timer, MivoTimerProfileIdCustom, &preset);
        // Wiping the caller's struct right after the call shows that the request carries its own
        // copy. A request still pointing here could read back zeros.
        memset(&preset, 0, sizeof(preset));
        MivoTimerPreset read;
        mivo_timer_get_preset(timer, MivoTimerProfileIdCustom, &read);
        EXPECT_EQ(read.timer_config.mode, MivoTimerModeSimple);
        EXPECT_EQ(read.timer_config.simple.total_time_ms, 10000u);
        EXPECT_STREQ(read.app_config.theme_name, "keep_out");

        mivo_timer_start(timer, MivoTimerProfileIdCustom);
        MivoTimerRunInfo info;
        mivo_timer_get_run_info(timer, &info);
        EXPECT_EQ(info.state, MivoTimerStateWork);
        EXPECT_EQ(info.config.mode, MivoTimerModeSimple);
        MivoTimerSnapshot snapshot;
        mivo_timer_get_snapshot(timer, &snapshot);
        EXPECT_EQ(snapshot.type, MivoTimerSnapshotTypeSimple);
        EXPECT_STREQ(snapshot.common.card_id, "00000000-0000-0000-0000-000000000001");
        EXPECT_EQ(snapshot.simple.time_left_ms, 10000u);

        // At 5.5 s of 10 s the run is still going. The next wait brings it to 11.5 s, 1.5 s past
        // the end, which leaves room for the tick that notices it.
        tizo_delay_ms(5500);
        mivo_timer_get_run_info(timer, &info);
        EXPECT_EQ(info.state, MivoTimerStateWork);
        tizo_delay_ms(6000);
        mivo_timer_get_run_info(timer, &info);
        EXPECT_EQ(info.state, MivoTimerStateIdle);
    });
    expect_clean_run(result);
    EXPECT_NE(result.log.find("[MivoTimer] \033[0mState change: Idle -> Work"), std::string::npos) << result.log;
    EXPECT_NE(result.log.find("State change: Work -> Idle"), std::string::npos);
}

TEST(MivoTimerService, SubscribersLearnTheModeBeforeTheState) {
    TizoTestResult result = tizo_test_run([] {
        MivoTimer* timer = start_service();
        Recorder recorder;
        recorder.subscribe(timer);
        mivo_timer_start(timer, MivoTimerProfileIdMivo);
        MivoTimerRunInfo info;
        // The returned info is not used. The call waits until the start request has been handled,
        // so its events are already recorded when they are compared.
        mivo_timer_get_run_info(timer, &info);
        EXPECT_EQ(recorder.types(),
                  (Types{MivoTimerEventTypeModeChanged, MivoTimerEventTypeStateChanged, MivoTimerEventTypeTick,
                         MivoTimerEventTypeSnapshotCreated}));
        EXPECT_EQ(recorder.mode_seen_at_state_change, (std::vector<MivoTimerMode>{MivoTimerModeInterval}));
        tizo_pubsub_unsubscribe(mivo_timer_get_pubsub(timer), recorder.subscription);
    });
    expect_clean_run(result);
}

TEST(MivoTimerService, FourRequestsFillTheQueueAndTheFifthCallerWaits) {
    TizoTestResult result = tizo_test_run([] {
        MivoTimer* timer = start_service();
        Recorder recorder;
        // Created with no token, so the first acquire blocks until the test releases it.
        recorder.gate = tizo_semaphore_alloc(1, 0);
        // The callback clears the recorder's pointer once it has used it, so the test keeps its
        // own for the release and the free.
        TizoSemaphore* gate = recorder.gate;
        recorder.subscribe(timer);

        mivo_timer_start(timer, MivoTimerProfileIdMivo);
        tizo_delay_ms(10);
        ASSERT_EQ(recorder.types().back(), MivoTimerEventTypeSnapshotCreated) << "the service thread is held";
        // The start request has already left the queue although its handling is still held, so all
        // four slots are free for the calls below.
        EXPECT_EQ(tizo_message_queue_get_count(timer->api_queue), 0u);

        mivo_timer_toggle(timer);
        mivo_timer_toggle(timer);
        mivo_timer_add_time(timer, 5);
        mivo_timer_skip(timer);
        EXPECT_EQ(tizo_message_queue_get_count(timer->api_queue), 4u);
        EXPECT_EQ(tizo_message_queue_get_space(timer->api_queue), 0u);

        // Shared with the second thread by address, so that thread has to be joined before this
        // struct goes out of scope.
        struct Caller {
            MivoTimer* timer;
            volatile bool returned;
        } caller = {timer, false};
        TizoThread* thread = tizo_thread_alloc_ex(
            "Caller",
            2048,
            [](void* context) -> int32_t {
                Caller* caller = static_cast<Caller*>(context);
                mivo_timer_stop(caller->timer);
                caller->returned = true;
                return 0;
            },
            &caller);
        tizo_thread_start(thread);
        // Long enough for the second thread to reach its blocked call. The flag staying false
        // shows that stop has not returned.
        tizo_delay_ms(1000);
        EXPECT_FALSE(caller.returned) << "a fifth request waits for room";

        tizo_semaphore_release(gate);
        MivoTimerRunInfo info;
        // Queued behind the stop that was already waiting, so the state read here is the one after
        // all five requests.
        mivo_timer_get_run_info(timer, &info);
        // The flag is set after stop returns, possibly later than the getter's answer, so it is
        // read once the thread has ended.
        EXPECT_TRUE(tizo_thread_join(thread));
        EXPECT_TRUE(caller.returned);
        tizo_thread_free(thread);

        EXPECT_EQ(info.state, MivoTimerStateIdle) << "the waiting caller's stop came in order";
        // Start gives the first four events, the two toggles a pause event each, the added time a
        // tick, the skip a state change and a tick, and the stop the last state change. No
        // snapshot appears among the last six.
        EXPECT_EQ(recorder.types(),
                  (Types{MivoTimerEventTypeModeChanged, MivoTimerEventTypeStateChanged, MivoTimerEventTypeTick,
                         MivoTimerEventTypeSnapshotCreated, MivoTimerEventTypePaused, MivoTimerEventTypePaused,
                         MivoTimerEventTypeTick, MivoTimerEventTypeStateChanged, MivoTimerEventTypeTick,
                         MivoTimerEventTypeStateChanged}));

        /* The burst's latest snapshot follows once the burst is over. */
        tizo_delay_ms(300);
        // Has to hold before the next line reads the snapshot payload, which belongs to this event
        // type alone.
        ASSERT_EQ(recorder.types().back(), MivoTimerEventTypeSnapshotCreated);
        EXPECT_EQ(recorder.events.back().snapshot_created.snapshot.type, MivoTimerSnapshotTypeNotStarted);
        tizo_pubsub_unsubscribe(mivo_timer_get_pubsub(timer), recorder.subscription);
        tizo_semaphore_free(gate);
    });
    expect_clean_run(result);
}

TEST(MivoTimerService, MatterSwitchMessagesReachTheSwitchRule) {
    TizoTestResult result = tizo_test_run([] {
        MivoTimer* timer = start_service();
        /* Not a switch state: dropped on the service thread, which goes on serving. */
        mivo_timer_handle_matter(timer, (MatterSwitchState)3);
        MivoTimerRunInfo info;
        // An answer here also shows that the service thread survived the bad value.
        mivo_timer_get_run_info(timer, &info);
        EXPECT_EQ(info.state, MivoTimerStateIdle);

        mivo_timer_handle_matter(timer, MatterSwitchStateOn);
        mivo_timer_get_run_info(timer, &info);
        EXPECT_EQ(info.state, MivoTimerStateWork);
        EXPECT_EQ(info.config.mode, MivoTimerModeInterval) << "the switch runs the Mivo profile";

        mivo_timer_handle_matter(timer, MatterSwitchStateOff);
        mivo_timer_get_run_info(timer, &info);
        EXPECT_EQ(info.state, MivoTimerStateIdle);
    });
    expect_clean_run(result);
    EXPECT_NE(result.log.find("Ignoring unknown matter switch state 3"), std::string::npos) << result.log;
    EXPECT_NE(result.log.find("Stopped"), std::string::npos);
}

TEST(MivoTimerService, CallsCheckTheirArgumentsOnTheCallersThread) {
    // A non-null address with no timer behind it. The calls using it have to fail on their other
    // argument before they touch the timer.
    static MivoTimer* const unused_timer = reinterpret_cast<MivoTimer*>(0x10);
    EXPECT_TIZO_CRASH(mivo_timer_start(nullptr, MivoTimerProfileIdMivo), "tizo_check failed");
    EXPECT_TIZO_CRASH(mivo_timer_start(unused_timer, MivoTimerProfileIdMax), "tizo_check failed");
    EXPECT_TIZO_CRASH(mivo_timer_get_run_info(unused_timer, nullptr), "tizo_check failed");
    EXPECT_TIZO_CRASH(mivo_timer_set_profile(unused_timer, MivoTimerProfileIdMivo, nullptr), "tizo_check failed");
    EXPECT_TIZO_CRASH(mivo_timer_get_pubsub(nullptr), "tizo_check failed");
    EXPECT_TIZO_CRASH(mivo_timer_handle_matter(nullptr, MatterSwitchStateOn), "tizo_check failed");
}
