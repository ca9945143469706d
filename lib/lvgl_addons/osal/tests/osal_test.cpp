// The operating-system layer on the core runtime: threads, the plain mutex with its timed form,
// and the one-waiter thread sync.
#include <gtest/gtest.h>

#include <lvgl_osal.h>
#include <tizo.h>
#include <tizo_test.h>

#include <functional>
#include <string>

namespace {

// Filled in by probe_entry on the new thread and checked by the test after the join. The library's
// user_data pointer carries it there, so it must outlive the thread.
struct Probe {
    TizoThreadId id = nullptr;
    uint32_t ran_at = 0;
    int runs = 0;
    uint8_t priority = 0;
};

// Finds the priority by looking the thread up in the runtime's thread list. 0xFF comes back when
// the thread is not listed, which matches none of the expected values from 14 to 18.
uint8_t priority_of(TizoThreadId id) {
    TizoThreadList* list = tizo_thread_list_alloc();
    tizo_thread_enumerate(list);
    uint8_t priority = 0xFF;
    for(size_t i = 0; i < tizo_thread_list_size(list); i++) {
        TizoThreadListItem* item = tizo_thread_list_get_at(list, i);
        if(item->thread == id) priority = item->priority;
    }
    tizo_thread_list_free(list);
    return priority;
}

void probe_entry(void* arg) {
    Probe* p = static_cast<Probe*>(arg);
    p->id = tizo_thread_get_current_id();
    p->ran_at = tizo_get_tick();
    p->runs++;
    p->priority = priority_of(p->id);
}

// Carries a capturing lambda through the runtime's plain context pointer. The thread uses it by
// address, so the test has to join the thread before the Runner goes out of scope.
struct Runner {
    std::function<void()> fn;
};

int32_t run_body(void* context) {
    static_cast<Runner*>(context)->fn();
    return 0;
}

/* Runs fn on a new runtime thread at the given priority, started at once. */
TizoThread* spawn(Runner* runner, TizoThreadPriority priority) {
    TizoThread* t = tizo_thread_alloc_ex("Helper", 4096, run_body, runner);
    tizo_thread_set_priority(t, priority);
    tizo_thread_start(t);
    return t;
}

} // namespace

// Starts one thread for each library priority and checks its name, its number of runs and the
// runtime priority it really had.
TEST(LvglOsal, ThreadsStartAtOnceWithTheMappedPriority) {
    struct Case {
        lv_thread_prio_t prio;
        uint8_t expected;
    };
    const Case cases[] = {
        {LV_THREAD_PRIO_LOWEST, 14},
        {LV_THREAD_PRIO_LOW, 15},
        {LV_THREAD_PRIO_MID, 16},
        {LV_THREAD_PRIO_HIGH, 17},
        {LV_THREAD_PRIO_HIGHEST, 18},
    };
    TizoTestResult r = tizo_test_run([&] {
        for(const Case& c : cases) {
            Probe probe;
            lv_thread_t thread = {};
            ASSERT_EQ(lv_thread_init(&thread, "swdraw", c.prio, probe_entry, 4096, &probe), LV_RESULT_OK);
            TizoThread* t = static_cast<TizoThread*>(thread.handle);
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(tizo_thread_get_name(tizo_thread_get_id(t)), "swdraw");
            // The priorities above 16 run the probe before lv_thread_init returns, so the run
            // count is checked at once. For the others the priority is looked up from outside
            // before the join. The probe's own reading covers both kinds afterwards.
            if(c.expected > 16) {
                EXPECT_EQ(probe.runs, 1) << "a higher-priority thread runs before init returns";
            } else {
                EXPECT_EQ(priority_of(tizo_thread_get_id(t)), c.expected);
            }
            // After the join the probe's fields are final, and the thread can be freed. The test
            // does this on the runtime handle itself because lv_thread_delete crashes.
            tizo_thread_join(t);
            EXPECT_EQ(probe.runs, 1);
            EXPECT_EQ(probe.id, tizo_thread_get_id(t));
            EXPECT_EQ(probe.priority, c.expected);
            tizo_thread_free(t);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Checks the crash for each kind of misuse: deleting a thread, a null thread, a null callback and
// a null mutex in both lock forms. The mutex cases stop in mutex_of, before any waiting starts.
TEST(LvglOsal, MisuseCrashes) {
    EXPECT_TIZO_CRASH(
        {
            lv_thread_t thread = {};
            lv_thread_init(&thread, "x", LV_THREAD_PRIO_MID, probe_entry, 1024, nullptr);
            lv_thread_delete(&thread);
        },
        "TizoOsal: Cannot delete threads");
    EXPECT_TIZO_CRASH(lv_thread_init(nullptr, "x", LV_THREAD_PRIO_MID, probe_entry, 1024, nullptr), "tizo_check failed");
    EXPECT_TIZO_CRASH(
        {
            lv_thread_t thread = {};
            lv_thread_init(&thread, "x", LV_THREAD_PRIO_MID, nullptr, 1024, nullptr);
        },
        "tizo_check failed");
    EXPECT_TIZO_CRASH(lv_mutex_lock(nullptr), "tizo_check failed");
    EXPECT_TIZO_CRASH(lv_mutex_lock_timeout(nullptr, 16), "tizo_check failed");
}

TEST(LvglOsal, TimedLockGivesUpAfterItsTimeAndSucceedsWhenReleasedInTime) {
    TizoTestResult r = tizo_test_run([] {
        lv_mutex_t mutex = {};
        ASSERT_EQ(lv_mutex_init(&mutex), LV_RESULT_OK);
        // Holds the mutex for 40 ms, longer than the first timed wait of 16 ms and shorter than
        // the second of 100 ms, so the first must fail and the second must succeed.
        Runner holder{[&] {
            EXPECT_EQ(lv_mutex_lock(&mutex), LV_RESULT_OK);
            tizo_delay_ms(40);
            EXPECT_EQ(lv_mutex_unlock(&mutex), LV_RESULT_OK);
        }};
        // The high priority lets the holder take the mutex before the test goes on to its own
        // lock; otherwise the test could win the mutex and the first wait would not time out.
        TizoThread* t = spawn(&holder, TizoThreadPriorityHigh);

        uint32_t start = tizo_get_tick();
        EXPECT_EQ(lv_mutex_lock_timeout(&mutex, 16), LV_RESULT_INVALID);
        uint32_t waited = tizo_get_tick() - start;
        EXPECT_GE(waited, 16u);
        // Leaves one tick of slack above the 16 asked for.
        EXPECT_LE(waited, 17u);

        /* The holder lets go about 24 ms later, well inside this wait. */
        EXPECT_EQ(lv_mutex_lock_timeout(&mutex, 100), LV_RESULT_OK);
        // Counted from before the first wait: the release comes at about 40 ms, so staying under
        // 100 shows that the lock was granted on release and not at the end of the timeout.
        EXPECT_LT(tizo_get_tick() - start, 100u);
        /* Plain, not recursive: the holder cannot take it again. */
        EXPECT_EQ(lv_mutex_lock_timeout(&mutex, 5), LV_RESULT_INVALID);
        EXPECT_EQ(lv_mutex_unlock(&mutex), LV_RESULT_OK);
        // With the mutex free, a timeout of 0 still takes it.
        EXPECT_EQ(lv_mutex_lock_timeout(&mutex, 0), LV_RESULT_OK);
        EXPECT_EQ(lv_mutex_unlock(&mutex), LV_RESULT_OK);
        tizo_thread_join(t);
        tizo_thread_free(t);
        EXPECT_EQ(lv_mutex_delete(&mutex), LV_RESULT_OK);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LvglOsal, ThreadSyncRemembersOneSignal) {
    TizoTestResult r = tizo_test_run([] {
        lv_thread_sync_t sync = {};
        ASSERT_EQ(lv_thread_sync_init(&sync), LV_RESULT_OK);

        uint32_t start = tizo_get_tick();
        // The first signal finds no waiter and sets sync_pending; the second sets the same flag
        // again, so the two leave one signal for the wait below.
        EXPECT_EQ(lv_thread_sync_signal(&sync), LV_RESULT_OK);
        EXPECT_EQ(lv_thread_sync_signal(&sync), LV_RESULT_OK);
        EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
        EXPECT_EQ(tizo_get_tick(), start) << "a pending signal makes the wait return at once";

        /* The second signal counted only once: this wait lasts until the helper signals. */
        Runner signaller{[&] {
            tizo_delay_ms(30);
            lv_thread_sync_signal(&sync);
        }};
        TizoThread* t = spawn(&signaller, TizoThreadPriorityNormal);
        EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
        // The first wait took no time, so these 30 ticks come from the second one. Had both
        // signals been counted, it would have returned at once.
        EXPECT_GE(tizo_get_tick() - start, 30u);
        tizo_thread_join(t);
        tizo_thread_free(t);
        // The helper's signal found a registered waiter, so it cleared sync_thread and stored
        // nothing as pending.
        EXPECT_FALSE(sync.sync_pending);
        EXPECT_EQ(sync.sync_thread, nullptr);
        EXPECT_EQ(lv_thread_sync_delete(&sync), LV_RESULT_OK);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
