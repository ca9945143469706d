/* run_later on an event loop in virtual time. */
#include <gtest/gtest.h>

#include <vector>

#include <run_later.h>
#include <tizo_test.h>

namespace {

// Ticks at which record_tick ran; the size tells how often.
struct Fired {
    std::vector<uint32_t> ticks;
};

void record_tick(void* context) {
    ((Fired*)context)->ticks.push_back(tizo_get_tick());
}

void stop_loop(void* context) {
    tizo_event_loop_stop((TizoEventLoop*)context);
}

} // namespace

TEST(RunLater, FiresOnceAfterItsDelayAndACancelledOneNever) {
    TizoTestResult r = tizo_test_run([] {
        TizoEventLoop* loop = tizo_event_loop_alloc();
        Fired fired;
        Fired cancelled;
        // Read before the timers are set, so the differences below are measured from their start.
        uint32_t start = tizo_get_tick();
        RunLater* once = run_later(loop, record_tick, &fired, 100);
        RunLater* never = run_later(loop, record_tick, &cancelled, 200);
        // Ends the run, which would otherwise not return. At 500 it comes well after the 200 of
        // the cancelled timer, so that one would have shown up had it still fired.
        RunLater* end = run_later(loop, stop_loop, loop, 500);
        run_later_cancel(never);
        tizo_event_loop_run(loop);
        ASSERT_EQ(fired.ticks.size(), 1u);
        // Together with the next check this accepts 100 to 499 ticks.
        EXPECT_GE(fired.ticks[0] - start, 100u);
        EXPECT_LT(fired.ticks[0] - start, 500u);
        EXPECT_TRUE(cancelled.ticks.empty());
        /* Released after firing, as every caller does. */
        run_later_cancel(once);
        run_later_cancel(end);
        tizo_event_loop_free(loop);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

// Each case gets a runtime of its own, since the first crash ends the run it happens in.
TEST(RunLater, NullLoopOrCallbackIsACrash) {
    EXPECT_TRUE(tizo_test_run([] { run_later(nullptr, record_tick, nullptr, 1); }).crashed);
    EXPECT_TRUE(tizo_test_run([] {
        TizoEventLoop* loop = tizo_event_loop_alloc();
        run_later(loop, nullptr, nullptr, 1);
    }).crashed);
}
