/* The stack's operating-system layer on the kernel objects, and the host model of its thread. */
#include <gtest/gtest.h>

#include <lwip_port.h>
#include <tizo_test.h>

namespace {

// Exercises the glue and the host stack model inside a test runtime. Tests that go through this
// helper first reset the stack's globals, which outlive a single runtime and would otherwise carry
// old handles and counters into the next test. r.finished then shows that the body ran to its end,
// with the log printed if it did not. Crash cases use EXPECT_TIZO_CRASH with the expected message,
// and the log test calls tizo_test_run directly to pass its own options.
TizoTestResult run(std::function<void()> body) {
    return tizo_test_run([&] {
        lwip_host_stack_reset();
        body();
    });
}

TEST(LwipGlue, SemaphoreWaitsTimeOutOrTakeAndCountInStats) {
    TizoTestResult r = run([] {
        sys_sem_t sem = {nullptr};
        ASSERT_EQ(sys_sem_new(&sem, 0), ERR_OK);
        EXPECT_EQ(lwip_stats.sys.sem.used, 1u);
        uint32_t before = sys_now();
        EXPECT_EQ(sys_arch_sem_wait(&sem, 10), SYS_ARCH_TIMEOUT);
        // Unsigned subtraction stays right even if the tick counter wraps. Ticks are compared with
        // a timeout in ms, so this holds for ticks of no more than 1 ms.
        EXPECT_GE(sys_now() - before, 10u);
        /* The maximum is 1: two signals leave one take. */
        sys_sem_signal(&sem);
        sys_sem_signal(&sem);
        EXPECT_EQ(sys_arch_sem_wait(&sem, 10), 1u);
        EXPECT_EQ(sys_arch_sem_wait(&sem, 10), SYS_ARCH_TIMEOUT);
        sys_sem_signal(&sem);
        EXPECT_EQ(sys_arch_sem_wait(&sem, 0), 1u);
        sys_sem_free(&sem);
        EXPECT_EQ(sem.sem, nullptr);
        EXPECT_EQ(lwip_stats.sys.sem.used, 0u);
        // used went 0, 1, 0; the peak of 1 remains because freeing does not lower max.
        EXPECT_EQ(lwip_stats.sys.sem.max, 1u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LwipGlue, ForeverWaitReturnsWhenSignalledFromAnotherThread) {
    TizoTestResult r = run([] {
        // Static, so that the thread's lambda can reach it without a capture; only a captureless
        // lambda converts to a plain function pointer.
        static sys_sem_t sem = {nullptr};
        sys_sem_new(&sem, 0);
        TizoThread* t = tizo_thread_alloc_ex("Signal", 1024, [](void*) -> int32_t {
            tizo_delay_ms(50);
            sys_sem_signal(&sem);
            return 0;
        }, nullptr);
        tizo_thread_start(t);
        uint32_t before = sys_now();
        // The count starts at 0, so this returns only through the other thread's signal.
        EXPECT_EQ(sys_arch_sem_wait(&sem, 0), 1u);
        EXPECT_GE(sys_now() - before, 50u);
        // Joined before the semaphore is freed, so the signalling thread is surely done with it.
        tizo_thread_join(t);
        tizo_thread_free(t);
        sys_sem_free(&sem);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LwipGlue, MailboxFetchTryfetchAndFullTrypost) {
    TizoTestResult r = run([] {
        sys_mbox_t mbox = {nullptr};
        ASSERT_EQ(sys_mbox_new(&mbox, 2), ERR_OK);
        int a = 1, b = 2, c = 3;
        // Starts non-null, so the null check below proves that the failed fetch overwrote it.
        void* msg = &a;
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_MBOX_EMPTY);
        EXPECT_EQ(msg, nullptr);
        msg = &a;
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 10), SYS_ARCH_TIMEOUT);
        EXPECT_EQ(msg, nullptr);
        sys_mbox_post(&mbox, &a);
        EXPECT_EQ(sys_mbox_trypost(&mbox, &b), ERR_OK);
        // The depth is 2 and a and b fill it, so c is refused. Only this raises err to 1; the
        // empty fetches above do not count.
        EXPECT_EQ(sys_mbox_trypost(&mbox, &c), ERR_MEM);
        EXPECT_EQ(lwip_stats.sys.mbox.err, 1u);
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 0), 1u);
        EXPECT_EQ(msg, &a);
        /* A NULL message pointer discards the message. */
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, nullptr), 0u);
        // b was taken by the discarding fetch, so nothing is left.
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_MBOX_EMPTY);
        sys_mbox_free(&mbox);
        EXPECT_EQ(lwip_stats.sys.mbox.used, 0u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LwipGlue, MisuseCrashes) {
    EXPECT_TIZO_CRASH(
        {
            lwip_host_stack_reset();
            sys_init();
            sys_init();
        },
        "sys_init called twice");
    // The count may be 0 or 1, as the semaphore's maximum is 1; 2 fails the check before anything
    // is allocated.
    EXPECT_TIZO_CRASH(
        {
            sys_sem_t sem = {nullptr};
            sys_sem_new(&sem, 2);
        },
        "tizo_check failed");
    EXPECT_TIZO_CRASH(
        {
            sys_mbox_t mbox = {nullptr};
            sys_mbox_new(&mbox, 0);
        },
        "tizo_check failed");
    // The first call leaves mut set, which the second one rejects.
    EXPECT_TIZO_CRASH(
        {
            sys_mutex_t mutex = {nullptr};
            sys_mutex_new(&mutex);
            sys_mutex_new(&mutex);
        },
        "tizo_check failed");
    // The null test comes first in the check, so the pointer is not dereferenced.
    EXPECT_TIZO_CRASH(sys_mutex_new(nullptr), "tizo_check failed");
}

TEST(LwipGlue, ProtectIsRecursive) {
    TizoTestResult r = run([] {
        sys_init();
        // Marked after sys_init, because the layer has no call that frees the protect mutex.
        tizo_test_heap_mark();
        EXPECT_EQ(sys_arch_protect(), 1);
        // With a normal mutex the same thread could not take it a second time.
        EXPECT_EQ(sys_arch_protect(), 1);
        sys_arch_unprotect(1);
        sys_arch_unprotect(1);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LwipGlue, NetconnSemaphoreIsPerThreadAndFreed) {
    TizoTestResult r = run([] {
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
        netconn_thread_init();
        sys_sem_t* mine = sys_arch_netconn_sem_get();
        ASSERT_NE(mine, nullptr);
        // The second call finds the slot filled and returns early, so the pointer must not change.
        netconn_thread_init();
        EXPECT_EQ(sys_arch_netconn_sem_get(), mine);
        static sys_sem_t* other;
        TizoThread* t = tizo_thread_alloc_ex("Other", 1024, [](void*) -> int32_t {
            // Read on a thread that never called netconn_thread_init, so its own slot is empty
            // although the test thread's is set.
            other = sys_arch_netconn_sem_get();
            return 0;
        }, nullptr);
        tizo_thread_start(t);
        tizo_thread_join(t);
        tizo_thread_free(t);
        EXPECT_EQ(other, nullptr);
        /* Created with count 0. */
        EXPECT_EQ(sys_arch_sem_wait(mine, 5), SYS_ARCH_TIMEOUT);
        netconn_thread_cleanup();
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
        EXPECT_EQ(lwip_stats.sys.sem.used, 0u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Filled in on the stack thread and read by the test thread only after it has taken done, which
// orders the two.
struct StackProbe {
    TizoSemaphore* done;
    TizoThread* thread_in_callback;
    bool locked_in_callback;
};

TEST(LwipGlue, StackThreadStartsRunsCallsUnderTheCoreLockAndChecksLocking) {
    TizoTestResult r = run([] {
        static StackProbe probe;
        probe = {tizo_semaphore_alloc(1, 0), nullptr, false};
        tcpip_init([](void*) { tizo_semaphore_release(probe.done); }, nullptr);
        ASSERT_EQ(tizo_semaphore_acquire(probe.done, 1000), TizoStatusOk);
        /* The stack's thread runs for good. */
        tizo_test_heap_mark();
        // Already set here: the stack thread records itself before it calls the init callback that
        // released done.
        ASSERT_NE(lwip_tcpip_thread, nullptr);
        EXPECT_STREQ(tizo_thread_get_name(tizo_thread_get_id(lwip_tcpip_thread)), "LwipWorker");
        ASSERT_EQ(tcpip_callback([](void*) {
            probe.thread_in_callback = tizo_thread_get_current();
            probe.locked_in_callback = tizo_mutex_get_owner(lock_tcpip_core.mut) == tizo_thread_get_current_id();
            // The callback takes no lock itself; tcpip_thread holds it around the call, so the
            // check passes.
            sys_check_core_locking();
            tizo_semaphore_release(probe.done);
        }, nullptr), ERR_OK);
        ASSERT_EQ(tizo_semaphore_acquire(probe.done, 1000), TizoStatusOk);
        EXPECT_EQ(probe.thread_in_callback, lwip_tcpip_thread);
        EXPECT_TRUE(probe.locked_in_callback);
        LOCK_TCPIP_CORE();
        // The check asks who owns the core lock, not which thread is running, so the test thread
        // passes while holding it.
        sys_check_core_locking();
        UNLOCK_TCPIP_CORE();
        tizo_semaphore_free(probe.done);
    });
    EXPECT_TRUE(r.finished) << r.log;
    // Once done is released the stack thread is recorded, and the caller does not own the core
    // lock, so the check must crash.
    EXPECT_TIZO_CRASH(
        {
            lwip_host_stack_reset();
            TizoSemaphore* done = tizo_semaphore_alloc(1, 0);
            tcpip_init([](void* s) { tizo_semaphore_release(static_cast<TizoSemaphore*>(s)); }, done);
            tizo_semaphore_acquire(done, TizoWaitForever);
            sys_check_core_locking();
        },
        "Function called without core lock");
}

TEST(LwipGlue, LogTrimsLineEndsAndDropsEmptyLines) {
    TizoTestOptions options;
    // lwip_glue_log writes at debug level, so the level is raised for its lines to show up in
    // r.log.
    options.log_level = TizoLogLevelDebug;
    TizoTestResult r = tizo_test_run([] {
        lwip_glue_log("\r\ntcp %d in use\r\n", 3);
        lwip_glue_log("\r\n");
    }, options);
    EXPECT_TRUE(r.finished);
    // The line ends on both sides of the text are trimmed; the single one matched here is added by
    // the log.
    EXPECT_NE(r.log.find("[D][LwipGlue] \033[0mtcp 3 in use\r\n"), std::string::npos) << r.log;
    // A message of line ends only trims to nothing, so not even a bare prefix may appear.
    EXPECT_EQ(r.log.find("[LwipGlue] \033[0m\r\n"), std::string::npos) << r.log;
}

} // namespace
