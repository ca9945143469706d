/*
 * Exercises the event loop inside a simulated kernel and compares what its callbacks recorded with
 * an exact order or exact tick counts. A typical body allocates a loop and its sources, subscribes
 * them, arms something that will stop the loop, and then calls run, which blocks the thread until
 * that stop. The callbacks write into a context struct on the body's stack, and the checks read it
 * after run has returned. Teardown follows a fixed order: subscriptions and timers go first, then
 * the loop, and the queues, semaphores or flags last. The final checks cover forbidden calls,
 * which must crash, and deadlines that cross the wrap of the tick counter.
 */
#include <gtest/gtest.h>

#include <host_kernel.h>

#include <string>
#include <vector>

#include <tizo.h>
#include <tizo_test.h>

namespace {

// Context for the callbacks: the entries in calls keep the order in which the callbacks ran. The
// loop pointer stays null unless a callback has to act on its own loop, as in the unsubscribe
// test.
struct Trace {
    std::vector<std::string> calls;
    TizoEventLoop* loop = nullptr;
};

// Takes a single byte per call, so the queue must have been made with a message size of 1. The
// wait is 0 because the loop calls it when an item is ready. Removing the item matters: a level
// subscription whose callback leaves the queue filled would be called again on the next pass.
void take_one(void* object, void* context) {
    auto* t = static_cast<Trace*>(context);
    char c;
    tizo_message_queue_get(static_cast<TizoMessageQueue*>(object), &c, 0);
    t->calls.push_back(std::string(1, c));
}

// Does not wait and drops the status, so the caller has to make sure there is room. The queues
// used with it hold 4 items and get at most 3.
void put(TizoMessageQueue* q, char c) {
    tizo_message_queue_put(q, &c, 0);
}

/* The timers stop_later made, freed with their loop by free_loop. */
std::vector<TizoEventLoopTimer*> stoppers;

// Gives run a way to return: a one-shot timer on the loop stops that same loop after the given
// ticks. The timer has to outlive this call, so it is remembered in stoppers, and a caller must
// finish with free_loop. It can be used more than once on a loop, for tests that run it twice.
void stop_later(TizoEventLoop* loop, uint32_t ticks) {
    TizoEventLoopTimer* t = tizo_event_loop_timer_alloc(
        loop, [](void* ctx) { tizo_event_loop_stop(static_cast<TizoEventLoop*>(ctx)); }, TizoEventLoopTimerTypeOnce, loop);
    tizo_event_loop_timer_start(t, ticks);
    stoppers.push_back(t);
}

// The timers go before the loop they were allocated on. The list is emptied so that a later call
// does not free the same timers twice.
void free_loop(TizoEventLoop* loop) {
    for(TizoEventLoopTimer* t : stoppers) tizo_event_loop_timer_free(t);
    stoppers.clear();
    tizo_event_loop_free(loop);
}

} // namespace

// Queue a starts with three items and b with one. After the loop serves "a" from the first queue,
// that queue goes behind b, so "b" comes next, and then "A" and "1" follow because only the first
// queue is still filled. Draining a queue completely in one pass would give a, A, 1, b instead.
TEST(EventLoop, ReadyQueuesAreServedInTurnOneItemPerPass) {
    TizoTestResult r = tizo_test_run([] {
        Trace trace;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        TizoMessageQueue* a = tizo_message_queue_alloc(4, 1);
        TizoMessageQueue* b = tizo_message_queue_alloc(4, 1);
        put(a, 'a');
        put(a, 'A');
        put(a, '1');
        /* Already ready when subscribed: served without a new put. */
        tizo_event_loop_subscribe_message_queue(loop, a, TizoEventLoopEventIn, take_one, &trace);
        put(b, 'b');
        tizo_event_loop_subscribe_message_queue(loop, b, TizoEventLoopEventIn, take_one, &trace);
        stop_later(loop, 5);
        tizo_event_loop_run(loop);
        EXPECT_EQ(trace.calls, (std::vector<std::string>{"a", "b", "A", "1"}));
        tizo_event_loop_unsubscribe(loop, a);
        tizo_event_loop_unsubscribe(loop, b);
        free_loop(loop);
        tizo_message_queue_free(a);
        tizo_message_queue_free(b);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The queue already holds 'x' when it is subscribed, and the timer puts 'y' at tick 3. The
// callback takes nothing, so the queue stays filled until the stop at tick 10; exactly one "edge"
// entry shows that the put triggers the call and the level does not.
TEST(EventLoop, EdgeSubscriptionWaitsForTheNextPut) {
    TizoTestResult r = tizo_test_run([] {
        Trace trace;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        TizoMessageQueue* q = tizo_message_queue_alloc(4, 1);
        put(q, 'x'); /* no call for this: edge subscriptions ignore the level */
        tizo_event_loop_subscribe_message_queue(
            loop,
            q,
            (TizoEventLoopEvent)(TizoEventLoopEventIn | TizoEventLoopEventFlagEdge),
            [](void*, void* ctx) { static_cast<Trace*>(ctx)->calls.push_back("edge"); },
            &trace);
        TizoEventLoopTimer* putter = tizo_event_loop_timer_alloc(
            loop, [](void* ctx) { put(static_cast<TizoMessageQueue*>(ctx), 'y'); }, TizoEventLoopTimerTypeOnce, q);
        tizo_event_loop_timer_start(putter, 3);
        stop_later(loop, 10);
        tizo_event_loop_run(loop);
        EXPECT_EQ(trace.calls, (std::vector<std::string>{"edge"}));
        // Both 'x' and 'y' are still there, since the callback did not read the queue.
        EXPECT_EQ(tizo_message_queue_get_count(q), 2u);
        tizo_event_loop_unsubscribe(loop, q);
        tizo_event_loop_timer_free(putter);
        free_loop(loop);
        tizo_message_queue_free(q);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Covers two ways for a subscription to end during the run: the queue's callback removes it by
// hand, and the semaphore's Once flag removes it after the first call.
TEST(EventLoop, UnsubscribeInsideItsOwnCallbackAndOnce) {
    TizoTestResult r = tizo_test_run([] {
        Trace trace;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        trace.loop = loop;
        TizoMessageQueue* q = tizo_message_queue_alloc(4, 1);
        // Starts full at 2 of 2 and its callback does not acquire it, so it stays ready for the
        // whole run. Without the Once flag the callback would repeat until the stop.
        TizoSemaphore* s = tizo_semaphore_alloc(2, 2);
        put(q, 'a');
        put(q, 'b');
        tizo_event_loop_subscribe_message_queue(
            loop,
            q,
            TizoEventLoopEventIn,
            [](void* object, void* ctx) {
                auto* t = static_cast<Trace*>(ctx);
                take_one(object, ctx);
                // The loop must cope with losing the subscription it is currently serving. Item
                // 'b' is still queued at this point, yet no second call may follow.
                tizo_event_loop_unsubscribe(t->loop, object);
            },
            &trace);
        tizo_event_loop_subscribe_semaphore(
            loop,
            s,
            (TizoEventLoopEvent)(TizoEventLoopEventIn | TizoEventLoopEventFlagOnce),
            [](void*, void* ctx) { static_cast<Trace*>(ctx)->calls.push_back("once"); },
            &trace);
        stop_later(loop, 5);
        tizo_event_loop_run(loop);
        EXPECT_EQ(trace.calls, (std::vector<std::string>{"a", "once"}));
        // Both subscriptions are already gone, which is why the objects are freed below without an
        // unsubscribe call.
        EXPECT_FALSE(tizo_event_loop_is_subscribed(loop, q));
        EXPECT_FALSE(tizo_event_loop_is_subscribed(loop, s));
        free_loop(loop);
        tizo_message_queue_free(q);
        tizo_semaphore_free(s);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Contrasts two catch-up policies after the loop's thread was blocked until tick 350. The timer of
// period 100 missed 100, 200 and 300: it fires once at 350 and then returns to its original grid
// at 400 and 500. The tick of interval 50 loses nothing: its seven points from 50 to 350 are all
// delivered, late, at 350.
TEST(EventLoop, PeriodicTimerDropsMissedPeriodsAndTickCatchesUp) {
    TizoTestResult r = tizo_test_run([] {
        struct State {
            std::vector<uint32_t> timer;
            std::vector<uint32_t> ticks;
            uint32_t start;
        } st;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        st.start = tizo_get_tick();
        TizoEventLoopTimer* periodic = tizo_event_loop_timer_alloc(
            loop,
            [](void* ctx) {
                auto* s = static_cast<State*>(ctx);
                s->timer.push_back(tizo_get_tick() - s->start);
            },
            TizoEventLoopTimerTypePeriodic,
            &st);
        tizo_event_loop_timer_start(periodic, 100);
        tizo_event_loop_tick_set(
            loop,
            50,
            [](void* ctx) {
                auto* s = static_cast<State*>(ctx);
                s->ticks.push_back(tizo_get_tick() - s->start);
            },
            &st);
        /* Block the loop's thread for 350 ticks right away. */
        tizo_event_loop_pend_callback(loop, [](void*) { tizo_delay_ms(349); }, nullptr);
        // Lies between the timer's points at 500 and 600, so the list of timer calls is complete
        // at exactly three.
        stop_later(loop, 520);
        tizo_event_loop_run(loop);
        EXPECT_EQ(st.timer, (std::vector<uint32_t>{350, 400, 500}));
        // Must be an ASSERT, because the next check builds a range from the first seven entries
        // and would run past the end of a shorter vector. Later ticks, from 400 on, may follow and
        // are not compared.
        ASSERT_GE(st.ticks.size(), 7u);
        EXPECT_EQ(std::vector<uint32_t>(st.ticks.begin(), st.ticks.begin() + 7),
            (std::vector<uint32_t>{350, 350, 350, 350, 350, 350, 350}))
            << "the missed tick points are delivered on consecutive passes";
        tizo_event_loop_timer_free(periodic);
        // Interval 0 goes together with a null callback; MisuseCrashes shows that 0 with a
        // callback is refused.
        tizo_event_loop_tick_set(loop, 0, nullptr, nullptr);
        free_loop(loop);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// A stop requested before run is remembered, so the first run returns without serving the item
// that was put after it. The item must survive that early return and be served by the second run.
TEST(EventLoop, StopWinsOverAnEventOfTheSameWake) {
    TizoTestResult r = tizo_test_run([] {
        Trace trace;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        TizoMessageQueue* q = tizo_message_queue_alloc(4, 1);
        tizo_event_loop_subscribe_message_queue(loop, q, TizoEventLoopEventIn, take_one, &trace);
        tizo_event_loop_stop(loop);
        put(q, 'z');
        tizo_event_loop_run(loop);
        EXPECT_TRUE(trace.calls.empty());
        /* Run again: the waiting item is served at once instead of at some unrelated wake. */
        stop_later(loop, 3);
        tizo_event_loop_run(loop);
        EXPECT_EQ(trace.calls, (std::vector<std::string>{"z"}));
        tizo_event_loop_unsubscribe(loop, q);
        free_loop(loop);
        tizo_message_queue_free(q);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Start, stop and restart are all requested before the loop runs, so none has taken effect when
// the next one arrives. The last request has to win: the timer fires once, at its interval of 5,
// well before the stop at 20.
TEST(EventLoop, TimerRestartedBeforeItsStopIsAppliedRuns) {
    TizoTestResult r = tizo_test_run([] {
        int fired = 0;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        TizoEventLoopTimer* t = tizo_event_loop_timer_alloc(
            loop, [](void* ctx) { ++*static_cast<int*>(ctx); }, TizoEventLoopTimerTypeOnce, &fired);
        tizo_event_loop_timer_start(t, 5);
        tizo_event_loop_timer_stop(t);
        tizo_event_loop_timer_restart(t);
        stop_later(loop, 20);
        tizo_event_loop_run(loop);
        EXPECT_EQ(fired, 1);
        /* A periodic timer of interval 0 must not divide by zero while catching up. */
        TizoEventLoopTimer* zero = tizo_event_loop_timer_alloc(
            loop, [](void* ctx) { ++*static_cast<int*>(ctx); }, TizoEventLoopTimerTypePeriodic, &fired);
        tizo_event_loop_timer_start(zero, 0);
        stop_later(loop, 10);
        tizo_event_loop_run(loop);
        // The count still includes the one call from the first run, so the zero-interval timer has
        // to add at least four within 10 ticks. A lower bound is used because the exact number of
        // passes is not what is being checked.
        EXPECT_GE(fired, 5);
        tizo_event_loop_timer_free(zero);
        tizo_event_loop_timer_free(t);
        free_loop(loop);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Restart takes no interval of its own, so it has to pick up the 30 from the start request that is
// still waiting. Using the applied interval, which is 0 at that moment, would make the timer fire
// at once.
TEST(EventLoop, TimerRestartedBeforeItsStartIsAppliedKeepsTheNewInterval) {
    TizoTestResult r = tizo_test_run([] {
        uint32_t fired_at = 0;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        TizoEventLoopTimer* t = tizo_event_loop_timer_alloc(
            loop, [](void* ctx) { *static_cast<uint32_t*>(ctx) = tizo_get_tick(); }, TizoEventLoopTimerTypeOnce, &fired_at);
        const uint32_t start = tizo_get_tick();
        tizo_event_loop_timer_start(t, 30);
        tizo_event_loop_timer_restart(t);
        EXPECT_EQ(tizo_event_loop_timer_get_interval(t), 0u); /* nothing applied yet */
        stop_later(loop, 50);
        tizo_event_loop_run(loop);
        EXPECT_EQ(fired_at - start, 30u);
        EXPECT_EQ(tizo_event_loop_timer_get_interval(t), 30u);
        tizo_event_loop_timer_free(t);
        free_loop(loop);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Checks deliveries that need no subscribed object. The custom event bits are set before a
// callback exists and must be kept until the loop runs; the lowest and highest bits of the word
// then arrive together in a single call.
TEST(EventLoop, CustomEventsPendingCallsAndSignalStop) {
    TizoTestResult r = tizo_test_run([] {
        struct State {
            uint32_t bits = 0;
            int calls = 0;
            std::vector<std::string> pending;
            TizoEventLoop* loop;
        } st;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        st.loop = loop;
        tizo_event_loop_set_custom_event(loop, 0x80000001u);
        tizo_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t events, void* ctx) {
                auto* s = static_cast<State*>(ctx);
                s->bits |= events;
                s->calls++;
            },
            &st);
        tizo_event_loop_pend_callback(
            loop,
            [](void* ctx) {
                auto* s = static_cast<State*>(ctx);
                s->pending.push_back("first");
                // Adds to the list of pending calls while the loop is working through it. The
                // nested call must still run, after the one that queued it.
                tizo_event_loop_pend_callback(
                    s->loop, [](void* c) { static_cast<State*>(c)->pending.push_back("nested"); }, s);
            },
            &st);
        /* Signal 0 stops the loop that installed itself as the thread's signal handler. */
        TizoEventLoopTimer* t = tizo_event_loop_timer_alloc(
            loop,
            [](void*) { EXPECT_TRUE(tizo_thread_signal(tizo_thread_get_current(), 0, nullptr)); },
            TizoEventLoopTimerTypeOnce,
            nullptr);
        tizo_event_loop_timer_start(t, 4);
        tizo_event_loop_run(loop);
        EXPECT_EQ(st.bits, 0x80000001u);
        EXPECT_EQ(st.calls, 1);
        EXPECT_EQ(st.pending, (std::vector<std::string>{"first", "nested"}));
        // Sending a signal succeeded from the timer while the loop was running; after run has
        // returned the same kind of call reports false, so the thread is no longer tied to the
        // loop.
        EXPECT_FALSE(tizo_thread_signal(tizo_thread_get_current(), 1, nullptr));
        tizo_event_loop_timer_free(t);
        free_loop(loop);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The flag is set from a simulated interrupt while the loop is asleep, and the loop must wake for
// it. No stopper timer is armed: the callback itself stops the loop, so a lost wake would leave
// run blocked.
TEST(EventLoop, EventFlagSetFromAnInterruptIsSeenByTheLoop) {
    TizoTestResult r = tizo_test_run([] {
        // Static so that the interrupt lambda, which has to convert to a plain function pointer
        // and so cannot capture, can still reach it.
        static TizoEventFlag* flag = tizo_event_flag_alloc();
        struct State {
            uint32_t seen = 0;
            TizoEventLoop* loop;
        } st;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        st.loop = loop;
        tizo_event_loop_subscribe_event_flag(
            loop,
            flag,
            TizoEventLoopEventIn,
            [](void* object, void* ctx) {
                auto* s = static_cast<State*>(ctx);
                s->seen = tizo_event_flag_get(static_cast<TizoEventFlag*>(object));
                // Clears just the bits it has read, which takes away the level that made the
                // subscription ready.
                tizo_event_flag_clear(static_cast<TizoEventFlag*>(object), s->seen);
                tizo_event_loop_stop(s->loop);
            },
            &st);
        // Due 2,000,000 ns, or 2 ms, from now, so the loop is already waiting when the bit is set.
        host_kernel_event_at(host_kernel_time_ns() + 2000000, 40, [](void*) {
            EXPECT_EQ(tizo_event_flag_set(flag, 0x20), 0x20u);
        }, nullptr);
        tizo_event_loop_run(loop);
        EXPECT_EQ(st.seen, 0x20u);
        tizo_event_loop_unsubscribe(loop, flag);
        free_loop(loop);
        tizo_event_flag_free(flag);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(EventLoop, MisuseCrashes) {
    // Queueing a callback from a thread other than the one that allocated the loop is refused.
    EXPECT_TIZO_CRASH(
        {
            TizoEventLoop* loop = tizo_event_loop_alloc();
            TizoThread* t = tizo_thread_alloc_ex(
                "Other",
                2048,
                [](void* ctx) -> int32_t {
                    tizo_event_loop_pend_callback(static_cast<TizoEventLoop*>(ctx), [](void*) {}, nullptr);
                    return 0;
                },
                loop);
            tizo_thread_start(t);
            tizo_thread_join(t);
        },
        "tizo_check failed");
    // One object can hold one subscription per loop; asking for Out after In does not make the
    // second one acceptable.
    EXPECT_TIZO_CRASH(
        {
            TizoEventLoop* loop = tizo_event_loop_alloc();
            TizoMessageQueue* q = tizo_message_queue_alloc(1, 1);
            tizo_event_loop_subscribe_message_queue(loop, q, TizoEventLoopEventIn, take_one, nullptr);
            tizo_event_loop_subscribe_message_queue(loop, q, TizoEventLoopEventOut, take_one, nullptr);
        },
        "tizo_check failed");
    EXPECT_TIZO_CRASH(tizo_event_loop_tick_set(tizo_event_loop_alloc(), 0, [](void*) {}, nullptr), "tizo_check failed");
}

/* Deadlines set before the 32-bit tick wraps and due after it: each timer fires its interval after
 * its start, the periodic one on its period, the tick on its own; a deadline compared as a plain
 * count would fire at once or never. */
TEST(EventLoop, DeadlinesHoldAcrossTheTickWrap) {
    // The counter reads 0 this many ticks after the initial one. With 1 nearly every deadline lies
    // beyond the wrap, with 100 the wrap meets a deadline, and with 299 it comes just before the
    // longest one at 300.
    for(uint32_t before : {1u, 30u, 100u, 299u}) {
        SCOPED_TRACE(before);
        TizoTestOptions options;
        // The subtraction is done in 64 bits because 0x100000000 does not fit in 32. For 30 it
        // gives 0xFFFFFFE2.
        options.initial_tick = (uint32_t)(0x100000000ull - before);
        TizoTestResult r = tizo_test_run(
            [] {
                struct State {
                    uint32_t start;
                    std::vector<uint32_t> once, periodic, ticks;
                } st;
                TizoEventLoop* loop = tizo_event_loop_alloc();
                st.start = tizo_get_tick();
                std::vector<TizoEventLoopTimer*> timers;
                for(uint32_t interval : {50u, 100u, 300u}) {
                    TizoEventLoopTimer* t = tizo_event_loop_timer_alloc(
                        loop,
                        [](void* ctx) {
                            auto* s = static_cast<State*>(ctx);
                            // Unsigned subtraction stays right across the wrap: from a start of
                            // 0xFFFFFFE2, a reading of 20 gives 50.
                            s->once.push_back(tizo_get_tick() - s->start);
                        },
                        TizoEventLoopTimerTypeOnce, &st);
                    tizo_event_loop_timer_start(t, interval);
                    timers.push_back(t);
                }
                TizoEventLoopTimer* periodic = tizo_event_loop_timer_alloc(
                    loop,
                    [](void* ctx) {
                        auto* s = static_cast<State*>(ctx);
                        s->periodic.push_back(tizo_get_tick() - s->start);
                    },
                    TizoEventLoopTimerTypePeriodic, &st);
                tizo_event_loop_timer_start(periodic, 80);
                tizo_event_loop_tick_set(
                    loop, 120,
                    [](void* ctx) {
                        auto* s = static_cast<State*>(ctx);
                        s->ticks.push_back(tizo_get_tick() - s->start);
                    },
                    &st);
                // Late enough for the periodic call at 320 and early enough to exclude the next
                // ones, the timer at 400 and the tick at 360.
                stop_later(loop, 330);
                tizo_event_loop_run(loop);
                EXPECT_EQ(st.once, (std::vector<uint32_t>{50, 100, 300}));
                EXPECT_EQ(st.periodic, (std::vector<uint32_t>{80, 160, 240, 320}));
                EXPECT_EQ(st.ticks, (std::vector<uint32_t>{120, 240}));
                tizo_event_loop_tick_set(loop, 0, nullptr, nullptr);
                tizo_event_loop_timer_free(periodic);
                for(TizoEventLoopTimer* t : timers) tizo_event_loop_timer_free(t);
                free_loop(loop);
            },
            options);
        EXPECT_TRUE(r.finished) << r.log;
    }
}
