/*
 * Checks threads from the outside: state reports, scheduling order, app ids, limits, line-buffered
 * output, input, flags and enumeration. Tests that should succeed run their body in tizo_test_run
 * and record what happens in objects declared outside it, which are compared once the run is over.
 * Misuse goes through EXPECT_TIZO_CRASH with the message expected. Worker threads are configured,
 * started, joined and freed in that order, because setters and free accept only a stopped thread.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include <string>
#include <vector>

#include <tizo.h>
#include <tizo_test.h>

namespace {

// Pairs a reported state with the name of the thread the report was made on, which need not be the
// thread whose state changed.
struct StateTrace {
    std::vector<std::pair<TizoThreadState, std::string>> seen;
};

void trace_state(TizoThread* thread, TizoThreadState state, void* context) {
    (void)thread;
    // Asks for the calling task, not for the thread passed in, since the test is about where the
    // callback runs.
    const char* name = tizo_thread_get_name(tizo_thread_get_current_id());
    static_cast<StateTrace*>(context)->seen.emplace_back(state, name ? name : "?");
}

} // namespace

TEST(Thread, StatesAreReportedOnTheRightThreads) {
    StateTrace trace;
    TizoTestResult r = tizo_test_run([&] {
        TizoThread* t = tizo_thread_alloc_ex("Worker", 2048, [](void*) -> int32_t { return 7; }, nullptr);
        // Callback and context must be in place before the start, as the setters refuse a thread
        // that is not stopped and Starting is reported from within the start call.
        tizo_thread_set_state_callback(t, trace_state);
        tizo_thread_set_state_context(t, &trace);
        tizo_thread_start(t);
        tizo_thread_join(t);
        EXPECT_EQ(tizo_thread_get_return_code(t), 7);
        tizo_thread_free(t);
    });
    EXPECT_TRUE(r.finished) << r.log;
    using P = std::pair<TizoThreadState, std::string>;
    // Starting comes from the caller of start, Running and Stopping from the worker's own body,
    // and Stopped from the thread that deletes the ended task.
    EXPECT_EQ(trace.seen,
        (std::vector<P>{
            {TizoThreadStateStarting, "Test"},
            {TizoThreadStateRunning, "Worker"},
            {TizoThreadStateStopping, "Worker"},
            {TizoThreadStateStopped, "Init"},
        }));
}

// The new thread has the default Normal priority and the test body runs at Init priority. The
// expected order holds only if the new thread preempts its creator inside the start call.
TEST(Thread, HigherPriorityThreadRunsUntilItBlocksBeforeStartReturns) {
    std::vector<std::string> order;
    TizoTestResult r = tizo_test_run(
        [&] {
            TizoThread* t = tizo_thread_alloc_ex(
                "Service",
                2048,
                [](void* ctx) -> int32_t {
                    auto* o = static_cast<std::vector<std::string>*>(ctx);
                    o->push_back("service runs");
                    // Blocking here is what lets the creator go on to "start returned"; the join
                    // then waits through the second half.
                    tizo_delay_ms(10);
                    o->push_back("service resumes");
                    return 0;
                },
                &order);
            tizo_thread_start(t);
            order.push_back("start returned");
            tizo_thread_join(t);
            tizo_thread_free(t);
        },
        [] {
            TizoTestOptions o;
            o.priority = TizoThreadPriorityInit;
            return o;
        }());
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(order, (std::vector<std::string>{"service runs", "start returned", "service resumes"}));
}

TEST(Thread, AppIdsComeFromTheCreator) {
    TizoTestResult r = tizo_test_run([] {
        TizoThread* self = tizo_thread_get_current();
        ASSERT_NE(self, nullptr);
        // Threads allocated before the scheduler starts have no creator to inherit from and get
        // "driver".
        EXPECT_STREQ(tizo_thread_get_appid(tizo_thread_get_id(self)), "driver"); /* made before the scheduler ran */
        TizoThread* t = tizo_thread_alloc();
        tizo_thread_set_appid(t, "clock");
        tizo_thread_free(t);
        // The idle task is made by the kernel and has no thread object behind it, so it falls back
        // to "system", as a null id does.
        EXPECT_STREQ(tizo_thread_get_appid(xTaskGetIdleTaskHandle()), "system");
        EXPECT_STREQ(tizo_thread_get_appid(nullptr), "system");
    });
    EXPECT_TRUE(r.finished);
}

TEST(Thread, StackSizeLimits) {
    TizoTestResult r = tizo_test_run([] {
        TizoThread* t = tizo_thread_alloc();
        // 262140 is the largest size accepted: 65535 words of 4 bytes.
        tizo_thread_set_stack_size(t, 262140);
        tizo_thread_free(t);
    });
    EXPECT_TRUE(r.finished);
    // One word over the limit.
    EXPECT_TIZO_CRASH(tizo_thread_set_stack_size(tizo_thread_alloc(), 262144), "tizo_check failed");
    // Within the limit but not a multiple of 4: 1022 is 255 * 4 + 2.
    EXPECT_TIZO_CRASH(tizo_thread_set_stack_size(tizo_thread_alloc(), 1022), "tizo_check failed");
    EXPECT_TIZO_CRASH(tizo_thread_set_priority(tizo_thread_alloc(), (TizoThreadPriority)32), "tizo_check failed");
}

TEST(Thread, MisuseCrashes) {
    // A thread waiting for its own end would never get there, so the join is refused at once.
    EXPECT_TIZO_CRASH(tizo_thread_join(tizo_thread_get_current()), "tizo_check failed");
    EXPECT_TIZO_CRASH(
        {
            TizoThread* s = tizo_thread_alloc_service("Svc", 1024, [](void*) -> int32_t { return 0; }, nullptr);
            tizo_thread_set_priority(s, TizoThreadPriorityHigh);
            tizo_thread_start(s);
        },
        "Service threads MUST NOT return");
    // The name may change only while the thread is stopped. The worker's delay keeps it alive
    // until the second set_name is reached.
    EXPECT_TIZO_CRASH(
        {
            TizoThread* t = tizo_thread_alloc_ex("W", 1024, [](void*) -> int32_t {
                tizo_delay_ms(100);
                return 0;
            }, nullptr);
            tizo_thread_start(t);
            tizo_thread_set_name(t, "again");
        },
        "tizo_check failed");
}

// Covers the ways text leaves the line buffer: completed by a later newline, passed straight on,
// split at a newline inside the data, and flushed by hand.
TEST(Thread, StdoutIsLineBuffered) {
    std::vector<std::string> writes;
    TizoTestResult r = tizo_test_run([&] {
        tizo_thread_set_stdout_callback(
            [](const char* data, size_t size, void* ctx) {
                static_cast<std::vector<std::string>*>(ctx)->emplace_back(data, size);
            },
            &writes);
        tizo_thread_stdout_write("ab", 2);
        EXPECT_TRUE(writes.empty());
        // Completes the pending "ab", and both parts arrive as the single write "abc\n".
        tizo_thread_stdout_write("c\n", 2);
        tizo_thread_stdout_write("direct\n", 7);
        // The data does not end in a newline, so it is taken byte by byte: "x\n" goes out at the
        // newline and "y" waits for the flush below.
        tizo_thread_stdout_write("x\ny", 3);
        tizo_thread_stdout_flush();
        printf("formatted %d", 42);
        // The four writes so far are "abc\n", "direct\n", "x\n" and "y"; the formatted text has no
        // newline and is still held back.
        EXPECT_EQ(writes.size(), 4u);
        fflush(stdout);
        EXPECT_EQ(puts(""), 1);
        tizo_thread_set_stdout_callback(nullptr, nullptr);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(writes, (std::vector<std::string>{"abc\n", "direct\n", "x\n", "y", "formatted 42", "\n"}));
}

TEST(Thread, StdinReadsUnreadBytesThenTheCallback) {
    TizoTestResult r = tizo_test_run([] {
        tizo_thread_set_stdin_callback(
            [](char* buffer, size_t size, uint32_t, void*) -> size_t {
                // A read of zero bytes must not touch the buffer.
                if(size == 0) return 0;
                buffer[0] = 'k';
                return 1;
            },
            nullptr);
        char buffer[4] = {};
        // Nothing is unread yet, so the byte comes from the callback; getchar below draws on the
        // same source.
        EXPECT_EQ(tizo_thread_stdin_read(buffer, 1, 0), 1u);
        EXPECT_EQ(buffer[0], 'k');
        EXPECT_EQ(getchar(), 'k');
    });
    EXPECT_TRUE(r.finished);
}

TEST(Thread, FlagsWaitForAnyOrAllAndTimeOut) {
    TizoTestResult r = tizo_test_run([] {
        TizoThreadId self = tizo_thread_get_current_id();
        // The result is the flags held before joined with the new ones: 0 | 0x1.
        EXPECT_EQ(tizo_thread_flags_set(self, 0x1), 0x1u);
        // Asks for either of two flags, gets the one that is set and clears it, so the same flag
        // is missing on the next line.
        EXPECT_EQ(tizo_thread_flags_wait(0x3, TizoFlagWaitAny, 0), 0x1u);
        // With a timeout of 0 a missing flag is a resource error; the timeout error is kept for
        // waits that really waited.
        EXPECT_EQ(tizo_thread_flags_wait(0x1, TizoFlagWaitAny, 0), (uint32_t)TizoStatusErrorResource);
        uint32_t start = tizo_get_tick();
        EXPECT_EQ(tizo_thread_flags_wait(0x1, TizoFlagWaitAny, 20), (uint32_t)TizoStatusErrorTimeout);
        EXPECT_EQ(tizo_get_tick() - start, 20u);

        TizoThread* helper = tizo_thread_alloc_ex(
            "Helper",
            1024,
            [](void* ctx) -> int32_t {
                // A thread id is a plain pointer, so the waiter's id can travel as the callback
                // context.
                TizoThreadId target = ctx;
                tizo_delay_ms(5);
                tizo_thread_flags_set(target, 0x2);
                tizo_delay_ms(5);
                tizo_thread_flags_set(target, 0x4);
                return 0;
            },
            self);
        tizo_thread_start(helper);
        start = tizo_get_tick();
        // The first flag, 0x2, wakes the wait but does not meet it; it ends when 0x4 follows, well
        // before the 100 ticks are used up.
        uint32_t got = tizo_thread_flags_wait(0x6, TizoFlagWaitAll, 100);
        // Masked because the wait returns the whole flag word, which may hold flags that were not
        // asked for.
        EXPECT_EQ(got & 0x6, 0x6u);
        EXPECT_LT(tizo_get_tick() - start, 20u);
        tizo_thread_join(helper);
        tizo_thread_free(helper);
        EXPECT_EQ(tizo_thread_flags_set(nullptr, 1), (uint32_t)TizoStatusErrorParameter);
        // The top bit marks error results and so cannot be used as a flag.
        EXPECT_EQ(tizo_thread_flags_set(self, 0x80000000u), (uint32_t)TizoStatusErrorParameter);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Thread, WaitForAllThatTimesOutKeepsTheFlagsThatCame) {
    TizoTestResult r = tizo_test_run([] {
        TizoThreadId self = tizo_thread_get_current_id();
        TizoThread* helper = tizo_thread_alloc_ex(
            "Helper",
            1024,
            [](void* ctx) -> int32_t {
                tizo_delay_ms(5);
                tizo_thread_flags_set(ctx, 0x1);
                return 0;
            },
            self);
        tizo_thread_start(helper);
        // Only 0x1 of the wanted 0x3 arrives, so the wait runs out after being woken once.
        EXPECT_EQ(tizo_thread_flags_wait(0x3, TizoFlagWaitAll, 20), (uint32_t)TizoStatusErrorTimeout);
        tizo_thread_join(helper);
        tizo_thread_free(helper);
        /* The flag that came during the failed wait is still there, and so is one set earlier. */
        EXPECT_EQ(tizo_thread_flags_wait(0x1, TizoFlagWaitAny, 0), 0x1u);
        EXPECT_EQ(tizo_thread_flags_wait(0x1, TizoFlagWaitAny, 0), (uint32_t)TizoStatusErrorResource);
        tizo_thread_flags_set(self, 0x4);
        // 0x4 alone does not meet 0xC, and the failed look leaves it set, so adding 0x8 completes
        // the pair.
        EXPECT_EQ(tizo_thread_flags_wait(0xC, TizoFlagWaitAll, 0), (uint32_t)TizoStatusErrorResource);
        tizo_thread_flags_set(self, 0x8);
        // NoClear leaves both flags for the next wait, which takes them; the last one finds
        // nothing.
        EXPECT_EQ(tizo_thread_flags_wait(0xC, TizoFlagWaitAll | TizoFlagNoClear, 10), 0xCu);
        EXPECT_EQ(tizo_thread_flags_wait(0xC, TizoFlagWaitAll, 10), 0xCu);
        EXPECT_EQ(tizo_thread_flags_wait(0xC, TizoFlagWaitAny, 0), (uint32_t)TizoStatusErrorResource);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Thread, EnumerationListsTasksAndDropsEndedOnes) {
    TizoTestResult r = tizo_test_run([] {
        TizoThreadList* list = tizo_thread_list_alloc();
        TizoThread* t = tizo_thread_alloc_ex("Short", 1024, [](void*) -> int32_t {
            // Keeps the thread alive long enough to be seen by the first enumeration.
            tizo_delay_ms(5);
            return 0;
        }, nullptr);
        tizo_thread_start(t);
        tizo_thread_enumerate(list);
        std::vector<std::string> names;
        // Copies the names into strings of their own, so the searches below do not depend on the
        // list items.
        for(size_t i = 0; i < tizo_thread_list_size(list); i++) names.push_back(tizo_thread_list_get_at(list, i)->name);
        EXPECT_NE(std::find(names.begin(), names.end(), "Short"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "(-_-)"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "TimersSrv"), names.end());
        for(size_t i = 0; i < tizo_thread_list_size(list); i++) {
            TizoThreadListItem* item = tizo_thread_list_get_at(list, i);
            EXPECT_EQ(item->cpu, 0.0f) << "first sight of " << item->name;
            if(std::string(item->name) == "Short") {
                // The size is reported in bytes, as it was given to the allocation.
                EXPECT_EQ(item->stack_size, 1024u);
            }
        }
        tizo_thread_join(t);
        // The thread object goes away while the list still has an item from the first pass; the
        // second pass has to drop that item.
        tizo_thread_free(t);
        tizo_delay_ms(1);
        tizo_thread_enumerate(list);
        for(size_t i = 0; i < tizo_thread_list_size(list); i++) {
            EXPECT_STRNE(tizo_thread_list_get_at(list, i)->name, "Short");
        }
        tizo_thread_list_free(list);
    });
    EXPECT_TRUE(r.finished);
}
