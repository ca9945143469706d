/*
 * Checks the kernel objects' return codes, counts and timeouts directly, from a thread of the
 * simulated kernel and mostly without an event loop. Many bodies bring an object to a limit, such
 * as full, empty or already owned, and then make the same call with and without a wait to tell the
 * two failures apart. The API lock and timer tests involve a second task, so there the order of
 * waiting, stopping and freeing matters. Calls that break a precondition are expected to crash the
 * kernel, and those run in their own crash checks.
 */
#include <gtest/gtest.h>

#include <host_kernel.h>

#include <vector>

#include <tizo.h>
#include <tizo_test.h>

// With two slots, the third put fails in two distinct ways: without a wait it reports a resource
// error at once, and with a wait of 5 it reports a timeout after exactly 5 ticks. An empty queue
// treats get the same way.
TEST(KernelObjects, MessageQueueResultsAndTimeouts) {
    TizoTestResult r = tizo_test_run([] {
        TizoMessageQueue* q = tizo_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t v = 1;
        EXPECT_EQ(tizo_message_queue_put(q, &v, 0), TizoStatusOk);
        v = 2;
        EXPECT_EQ(tizo_message_queue_put(q, &v, 0), TizoStatusOk);
        EXPECT_EQ(tizo_message_queue_put(q, &v, 0), TizoStatusErrorResource);
        uint32_t start = tizo_get_tick();
        EXPECT_EQ(tizo_message_queue_put(q, &v, 5), TizoStatusErrorTimeout);
        EXPECT_EQ(tizo_get_tick() - start, 5u);
        EXPECT_EQ(tizo_message_queue_put(q, nullptr, 0), TizoStatusErrorParameter);
        EXPECT_EQ(tizo_message_queue_get_count(q), 2u);
        EXPECT_EQ(tizo_message_queue_get_space(q), 0u);
        uint32_t out = 0;
        EXPECT_EQ(tizo_message_queue_get(q, &out, 0), TizoStatusOk);
        // The variable was changed to 2 after the first put, so reading 1 shows that the queue
        // stored a copy and hands items out oldest first.
        EXPECT_EQ(out, 1u);
        EXPECT_EQ(tizo_message_queue_reset(q), TizoStatusOk);
        EXPECT_EQ(tizo_message_queue_get(q, &out, 0), TizoStatusErrorResource);
        EXPECT_EQ(tizo_message_queue_get(q, &out, 3), TizoStatusErrorTimeout);
        {
            // Inside a critical section the calls follow the rules for interrupts: a put that
            // would wait is rejected as a bad parameter even though there is room, a put without a
            // wait works, and reset is refused. The inner braces end the section before the queue
            // is freed.
            TizoCriticalSection masked;
            EXPECT_EQ(tizo_message_queue_put(q, &v, 1), TizoStatusErrorParameter);
            EXPECT_EQ(tizo_message_queue_put(q, &v, 0), TizoStatusOk);
            EXPECT_EQ(tizo_message_queue_reset(q), TizoStatusErrorISR);
        }
        tizo_message_queue_free(q);
    });
    EXPECT_TRUE(r.finished);
}

// The arguments are the maximum and the initial count. A release at the maximum fails instead of
// raising the count, and space is the maximum minus the count: after one acquire from 3 of 3 the
// count is 2 and the space 1.
TEST(KernelObjects, SemaphoreCountsAndSpace) {
    TizoTestResult r = tizo_test_run([] {
        TizoSemaphore* binary = tizo_semaphore_alloc(1, 1);
        EXPECT_EQ(tizo_semaphore_acquire(binary, 0), TizoStatusOk);
        EXPECT_EQ(tizo_semaphore_acquire(binary, 0), TizoStatusErrorResource);
        EXPECT_EQ(tizo_semaphore_release(binary), TizoStatusOk);
        EXPECT_EQ(tizo_semaphore_release(binary), TizoStatusErrorResource);
        tizo_semaphore_free(binary);

        TizoSemaphore* counting = tizo_semaphore_alloc(3, 3);
        EXPECT_EQ(tizo_semaphore_get_space(counting), 0u);
        EXPECT_EQ(tizo_semaphore_acquire(counting, 0), TizoStatusOk);
        EXPECT_EQ(tizo_semaphore_get_count(counting), 2u);
        EXPECT_EQ(tizo_semaphore_get_space(counting), 1u);
        tizo_semaphore_free(counting);
    });
    EXPECT_TRUE(r.finished);
    // The maximum must be at least 1, and the initial count may not exceed it.
    EXPECT_TIZO_CRASH(tizo_semaphore_alloc(0, 0), "tizo_check failed");
    EXPECT_TIZO_CRASH(tizo_semaphore_alloc(2, 3), "tizo_check failed");
}

// A recursive mutex needs one release per acquire: two acquires take two releases before the owner
// is null, and a third release fails because the thread no longer owns it.
TEST(KernelObjects, MutexOwnershipAndRecursion) {
    TizoTestResult r = tizo_test_run([] {
        TizoMutex* m = tizo_mutex_alloc(TizoMutexTypeRecursive);
        EXPECT_EQ(tizo_mutex_acquire(m, 0), TizoStatusOk);
        EXPECT_EQ(tizo_mutex_acquire(m, 0), TizoStatusOk);
        EXPECT_EQ(tizo_mutex_get_owner(m), tizo_thread_get_current_id());
        EXPECT_EQ(tizo_mutex_release(m), TizoStatusOk);
        EXPECT_EQ(tizo_mutex_release(m), TizoStatusOk);
        EXPECT_EQ(tizo_mutex_get_owner(m), nullptr);
        EXPECT_EQ(tizo_mutex_release(m), TizoStatusErrorResource);
        tizo_mutex_free(m);

        TizoMutex* normal = tizo_mutex_alloc(TizoMutexTypeNormal);
        EXPECT_EQ(tizo_mutex_acquire(normal, 0), TizoStatusOk);
        // The owner gets no second hold on a normal mutex. Waiting cannot help either, since the
        // thread that would have to release it is the one waiting, so the next call times out.
        EXPECT_EQ(tizo_mutex_acquire(normal, 0), TizoStatusErrorResource);
        EXPECT_EQ(tizo_mutex_acquire(normal, 4), TizoStatusErrorTimeout);
        tizo_mutex_release(normal);
        tizo_mutex_free(normal);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TIZO_CRASH(tizo_mutex_alloc((TizoMutexType)2), "tizo_check failed");
}

// The return values differ in what they show: set gives the bits after the change, while clear and
// a successful wait give them from before their own clearing. Clearing 0xFFFF00 therefore returns
// 0xFFFFFF but leaves 0xFF.
TEST(KernelObjects, EventFlagBitsAndWaits) {
    TizoTestResult r = tizo_test_run([] {
        TizoEventFlag* f = tizo_event_flag_alloc();
        EXPECT_EQ(tizo_event_flag_set(f, 0xFFFFFF), 0xFFFFFFu);
        EXPECT_EQ(tizo_event_flag_clear(f, 0xFFFF00), 0xFFFFFFu);
        EXPECT_EQ(tizo_event_flag_get(f), 0xFFu);
        // Returns 0xFF and then removes the two bits it waited for, leaving 0xFC.
        EXPECT_EQ(tizo_event_flag_wait(f, 0x3, TizoFlagWaitAll, 0), 0xFFu);
        EXPECT_EQ(tizo_event_flag_get(f), 0xFCu);
        // Failures come back through the same unsigned value as the bits, so the status has to be
        // cast before comparing.
        EXPECT_EQ(tizo_event_flag_wait(f, 0x1, TizoFlagWaitAny, 0), (uint32_t)TizoStatusErrorResource);
        EXPECT_EQ(tizo_event_flag_wait(f, 0x1, TizoFlagWaitAny, 3), (uint32_t)TizoStatusErrorTimeout);
        EXPECT_EQ(tizo_event_flag_wait(f, 0x4, TizoFlagWaitAny | TizoFlagNoClear, 0), 0xFCu);
        EXPECT_EQ(tizo_event_flag_get(f), 0xFCu);
        tizo_event_flag_free(f);
    });
    EXPECT_TRUE(r.finished);
    // Bit 24 is outside the accepted range; the largest mask used above, 0xFFFFFF, ends at bit 23.
    EXPECT_TIZO_CRASH(tizo_event_flag_set(tizo_event_flag_alloc(), 0x1000000), "tizo_check failed");
}

// Shows a blocking request to a service thread. The request carries a pointer to a variable on the
// caller's stack, which stays valid because the caller does not go on until the lock is opened.
TEST(KernelObjects, ApiLockWakesTheCallerWithTheResult) {
    struct Request {
        TizoApiLock lock;
        int* result;
    };
    TizoTestResult r = tizo_test_run([] {
        TizoMessageQueue* q = tizo_message_queue_alloc(4, sizeof(Request));
        TizoThread* service = tizo_thread_alloc_ex(
            "Svc",
            2048,
            [](void* ctx) -> int32_t {
                Request request;
                tizo_message_queue_get(static_cast<TizoMessageQueue*>(ctx), &request, TizoWaitForever);
                // Holds the answer back so that the caller is already blocked on the lock when it
                // is opened.
                tizo_delay_ms(7);
                *request.result = 99;
                // Has to come after the result is written, since it lets the caller read it. The
                // caller also frees the lock, so the service must not touch it afterwards.
                api_lock_unlock(request.lock);
                return 0;
            },
            q);
        tizo_thread_start(service);
        int result = 0;
        Request request{api_lock_alloc_locked(), &result};
        tizo_message_queue_put(q, &request, TizoWaitForever);
        api_lock_wait_unlock_and_free(request.lock);
        EXPECT_EQ(result, 99);
        tizo_thread_join(service);
        tizo_thread_free(service);
        tizo_message_queue_free(q);
    });
    EXPECT_TRUE(r.finished);
}

// Sending 20 bytes without a wait to a buffer of 16 stores 16 and returns that number, so a caller
// must check for a partial send. No byte of the size is lost to bookkeeping.
TEST(KernelObjects, StreamBufferHoldsExactlyItsSize) {
    TizoTestResult r = tizo_test_run([] {
        TizoStreamBuffer* b = tizo_stream_buffer_alloc(16, 1);
        uint8_t data[20] = {};
        EXPECT_EQ(tizo_stream_buffer_send(b, data, sizeof(data), 0), 16u);
        EXPECT_EQ(tizo_stream_buffer_spaces_available(b), 0u);
        uint8_t out[20];
        EXPECT_EQ(tizo_stream_buffer_receive(b, out, sizeof(out), 0), 16u);
        EXPECT_EQ(tizo_stream_buffer_reset(b), TizoStatusOk);
        tizo_stream_buffer_free(b);
    });
    EXPECT_TRUE(r.finished);
}

TEST(KernelObjects, TimersRunOnTheTimerTask) {
    TizoTestResult r = tizo_test_run([] {
        struct Count {
            std::vector<uint32_t> ticks;
        } count;
        TizoTimer* periodic = tizo_timer_alloc(
            [](void* ctx) {
                EXPECT_STREQ(tizo_thread_get_name(tizo_thread_get_current_id()), "TimersSrv");
                static_cast<Count*>(ctx)->ticks.push_back(tizo_get_tick());
            },
            TizoTimerTypePeriodic,
            &count);
        uint32_t start = tizo_get_tick();
        EXPECT_EQ(tizo_timer_start(periodic, 10), TizoStatusOk);
        // With a period of 10, waiting 34 ticks covers the calls at 10, 20 and 30 and ends before
        // the one at 40.
        tizo_delay_ms(34);
        tizo_timer_stop(periodic);
        // The timer task writes the vector without a lock, so it is read only after the stop and
        // this flush.
        tizo_timer_flush();
        ASSERT_EQ(count.ticks.size(), 3u);
        EXPECT_EQ(count.ticks[0] - start, 10u);
        EXPECT_EQ(count.ticks[2] - start, 30u);
        tizo_timer_free(periodic);

        /* A period of 0 means the next tick rather than a kernel assertion. */
        bool fired = false;
        TizoTimer* once = tizo_timer_alloc([](void* ctx) { *static_cast<bool*>(ctx) = true; }, TizoTimerTypeOnce, &fired);
        EXPECT_EQ(tizo_timer_start(once, 0), TizoStatusOk);
        tizo_delay_ms(2);
        EXPECT_TRUE(fired);
        tizo_timer_free(once);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* The timer service's deadlines set before the 32-bit tick wraps and due after it. */
TEST(KernelObjects, TimersFireOnTimeAcrossTheTickWrap) {
    // All three distances are shorter than the 70 ticks of the one-shot timer, so its deadline
    // always lies beyond the wrap. The periodic timer crosses at its first period for 1 and 25,
    // and reaches the wrap at its second for 60.
    for(uint32_t before : {1u, 25u, 60u}) {
        SCOPED_TRACE(before);
        TizoTestOptions options;
        options.initial_tick = (uint32_t)(0x100000000ull - before);
        TizoTestResult r = tizo_test_run(
            [] {
                struct Fired {
                    uint32_t start;
                    std::vector<uint32_t> once, periodic;
                } fired;
                TizoTimer* once = tizo_timer_alloc(
                    [](void* ctx) {
                        auto* f = static_cast<Fired*>(ctx);
                        f->once.push_back(tizo_get_tick() - f->start);
                    },
                    TizoTimerTypeOnce, &fired);
                TizoTimer* periodic = tizo_timer_alloc(
                    [](void* ctx) {
                        auto* f = static_cast<Fired*>(ctx);
                        f->periodic.push_back(tizo_get_tick() - f->start);
                    },
                    TizoTimerTypePeriodic, &fired);
                fired.start = tizo_get_tick();
                EXPECT_EQ(tizo_timer_start(once, 70), TizoStatusOk);
                EXPECT_EQ(tizo_timer_start(periodic, 30), TizoStatusOk);
                // Falls between the periodic calls at 90 and 120, so exactly three are expected.
                tizo_delay_ms(100);
                tizo_timer_stop(periodic);
                tizo_timer_flush();
                EXPECT_EQ(fired.once, (std::vector<uint32_t>{70}));
                EXPECT_EQ(fired.periodic, (std::vector<uint32_t>{30, 60, 90}));
                tizo_timer_free(once);
                tizo_timer_free(periodic);
            },
            options);
        EXPECT_TRUE(r.finished) << r.log;
    }
}

// A loop keeps referring to a subscribed object, so freeing the object first is refused with a
// crash. Unsubscribing has to come before the free.
TEST(KernelObjects, FreeingASubscribedObjectCrashes) {
    EXPECT_TIZO_CRASH(
        {
            TizoEventLoop* loop = tizo_event_loop_alloc();
            TizoMessageQueue* q = tizo_message_queue_alloc(1, 1);
            tizo_event_loop_subscribe_message_queue(loop, q, TizoEventLoopEventIn, [](void*, void*) {}, nullptr);
            tizo_message_queue_free(q);
        },
        "tizo_check failed");
}
