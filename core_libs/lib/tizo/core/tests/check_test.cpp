/*
 * Tests what a crash leaves behind, along with critical sections and delays. Bodies run inside the
 * harness, which returns the crash message, the log and whether the body finished, so one process
 * can go through many crashes. The death tests instead let the crash end a child process and check
 * its exit status and error output. A shared table of kernel misuses feeds both approaches.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <host_kernel.h>
#include <queue.h>
#include <semphr.h>
#include <task.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <tizo.h>
#include <tizo_test.h>
#include <core/memmgr_harness.h>
#include <tizo_port_host.h>

TEST(Check, CrashReportNamesTheThreadTheMessageAndTheHeap) {
    TizoTestResult r = tizo_test_run([] { tizo_crash("bad state"); });
    ASSERT_TRUE(r.crashed);
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.crash_message, "bad state");
    size_t at = r.log.find("\r\n\033[0;31m[CRASH][Test] bad state");
    ASSERT_NE(at, std::string::npos) << r.log;
    // Cut from where the crash line starts, so the checks below cannot be met by earlier log
    // output.
    std::string report = r.log.substr(at);
    EXPECT_NE(report.find("\r\n\tr0 : 0\r\n\tr1 : 0"), std::string::npos);
    EXPECT_NE(report.find("\r\n\tr11 : 0\r\n\tlr : "), std::string::npos);
    EXPECT_NE(report.find("\r\n\tstack watermark: "), std::string::npos);
    EXPECT_NE(report.find("\r\n\t     heap total: 2272696\r\n\t      heap free: "), std::string::npos);
    EXPECT_NE(report.find("\r\n\t heap watermark: "), std::string::npos);
    EXPECT_NE(report.find("No additional crash handler defined.\r\n"
                          "\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n"),
        std::string::npos);
}

// Covers crashes that carry no text of their own: each kind must still be reported with a readable
// message. abort and a bare tizo_crash are expected to give the same one.
TEST(Check, MarkersBecomeTheirTexts) {
    EXPECT_TIZO_CRASH(tizo_check(1 == 2), "tizo_check failed");
    EXPECT_TIZO_CRASH(tizo_assert(false), "tizo_assert failed");
    EXPECT_TIZO_CRASH(tizo_crash(), "Fatal Error");
    EXPECT_TIZO_CRASH(abort(), "Fatal Error");
}

TEST(Check, CrashInAnInterruptNamesTheHandlerAndHasNoStackLine) {
    TizoTestResult r = tizo_test_run([] {
        // The event is due 1,000,000 ns, or 1 ms, from now, so it fires while the body sleeps for
        // 10 ms. The crash thus happens in interrupt context, where the report names the handler
        // instead of the thread.
        host_kernel_event_at(host_kernel_time_ns() + 1000000, 27, [](void*) { tizo_crash("in isr"); }, nullptr);
        tizo_delay_ms(10);
    });
    ASSERT_TRUE(r.crashed);
    EXPECT_NE(r.log.find("[CRASH][ISR EXTI0] in isr"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("stack watermark"), std::string::npos);
    EXPECT_NE(r.log.find("heap watermark"), std::string::npos);
}

// Same set-up as the test above, with an interrupt number for which the report is expected to fall
// back to the bare number.
TEST(Check, UnnamedInterruptPrintsItsNumber) {
    TizoTestResult r = tizo_test_run([] {
        host_kernel_event_at(host_kernel_time_ns() + 1000000, 200, [](void*) { tizo_check(false); }, nullptr);
        tizo_delay_ms(10);
    });
    EXPECT_NE(r.log.find("[CRASH][ISR 200] tizo_check failed"), std::string::npos) << r.log;
}

TEST(Check, CriticalSectionRestoresTheMaskItFound) {
    TizoTestResult r = tizo_test_run([] {
        EXPECT_FALSE(tizo_kernel_is_irq_or_masked());
        {
            TizoCriticalSection outer;
            EXPECT_TRUE(tizo_kernel_is_irq_or_masked());
            {
                TizoCriticalSection inner;
                // The inner section starts with interrupts already masked and records that in
                // from_isr. Its end must leave the mask alone, as the next check shows; only the
                // end of the outer one lifts it.
                EXPECT_TRUE(inner.info.from_isr);
            }
            EXPECT_TRUE(tizo_kernel_is_irq_or_masked());
        }
        EXPECT_FALSE(tizo_kernel_is_irq_or_masked());
    });
    EXPECT_TRUE(r.finished);
}

TEST(Check, DelaysBlockAtLeastTheTimeAsked) {
    TizoTestResult r = tizo_test_run([] {
        uint32_t start = tizo_get_tick();
        tizo_delay_ms(5);
        // Five ticks counted from the middle of a tick could last barely more than 4 ms, so a
        // sixth is expected. A delay of 0 gets no such extra tick and returns within the same one.
        EXPECT_EQ(tizo_get_tick() - start, 6u);
        start = tizo_get_tick();
        tizo_delay_ms(0);
        EXPECT_EQ(tizo_get_tick() - start, 0u);
        start = tizo_get_tick();
        tizo_delay_us(3000);
        // At 1000 ticks a second, 3000 us is 3 ticks. Only a lower bound is checked here, unlike
        // the exact counts above.
        EXPECT_GE(tizo_get_tick() - start, 3u);
        EXPECT_EQ(tizo_kernel_get_tick_frequency(), 1000u);
        EXPECT_EQ(tizo_ms_to_ticks(1234), 1234u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Check, DelayTickWithInterruptsMaskedCrashes) {
    EXPECT_TIZO_CRASH(
        {
            TizoCriticalSection masked;
            tizo_delay_tick(1);
        },
        "tizo_check failed");
}

namespace {

/* A thread of higher priority than the test body that runs action at once and then waits. */
void run_beside(void (*action)(void*), void* context) {
    struct Start {
        void (*action)(void*);
        void* context;
    };
    // Static because the new thread keeps a pointer to it after this function has returned. A
    // second call overwrites it, so the earlier action must have been started by then.
    static Start start;
    start = {action, context};
    TizoThread* t = tizo_thread_alloc_ex(
        "Beside",
        2048,
        [](void* ctx) -> int32_t {
            Start* s = static_cast<Start*>(ctx);
            s->action(s->context);
            // Hands the processor back to the test body while keeping this thread, and anything
            // the action took, alive for 1000 ms.
            tizo_delay_ms(1000);
            return 0;
        },
        &start);
    tizo_thread_set_priority(t, TizoThreadPriorityHigh);
    tizo_thread_start(t);
}

// Storage for the semaphores and mutexes below. Sharing it works because the cases run one after
// another, and each create call initialises it afresh.
StaticSemaphore_t g_semaphore_buffer;

// name labels a failed expectation, so a broken case can be told from the others in the loop.
struct KernelMisuse {
    const char* name;
    std::function<void()> misuse;
};

/* Checks that fail inside kernel calls, where the kernel's own lock is held. */
std::vector<KernelMisuse> kernel_misuses() {
    return {
        {"a mutex used as a queue",
            [] {
                SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&g_semaphore_buffer);
                uint8_t item = 0;
                xQueueSendToBack(mutex, &item, 0);
            }},
        {"blocking with the scheduler suspended",
            [] {
                vTaskSuspendAll();
                vTaskDelay(1);
            }},
        {"a contended mutex taken in a critical section",
            [] {
                SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&g_semaphore_buffer);
                // Takes the free mutex without waiting and still owns it during the delay in
                // run_beside. The body's own take, with a wait of 10 ticks, then finds it owned
                // and would have to block inside the critical section.
                run_beside([](void* m) { xSemaphoreTake(static_cast<SemaphoreHandle_t>(m), 0); }, mutex);
                taskENTER_CRITICAL();
                xSemaphoreTake(mutex, 10);
            }},
        {"a semaphore deleted while a thread waits on it",
            [] {
                // A binary semaphore starts out empty, so the other thread's take blocks at once.
                // Its higher priority puts it in the waiting list before the delete is reached.
                SemaphoreHandle_t semaphore = xSemaphoreCreateBinaryStatic(&g_semaphore_buffer);
                run_beside(
                    [](void* s) { xSemaphoreTake(static_cast<SemaphoreHandle_t>(s), portMAX_DELAY); }, semaphore);
                vSemaphoreDelete(semaphore);
            }},
        {"a deleted semaphore given",
            [] {
                SemaphoreHandle_t semaphore = xSemaphoreCreateBinaryStatic(&g_semaphore_buffer);
                vSemaphoreDelete(semaphore);
                // The handle still points into the static buffer, so the give reads what the
                // delete left there, not released memory.
                xSemaphoreGive(semaphore);
            }},
    };
}

} // namespace

TEST(Check, FailedKernelChecksGiveTheCrashReport) {
    for(const KernelMisuse& m : kernel_misuses()) {
        TizoTestOptions options;
        options.timeout_ms = 60000;
        TizoTestResult r = tizo_test_run(m.misuse, options);
        // A check that fails with the kernel's lock held could hang while reporting; the time
        // limit turns that into a failed expectation instead of a stuck run.
        EXPECT_FALSE(r.timed_out) << m.name;
        EXPECT_TRUE(r.crashed) << m.name;
        EXPECT_EQ(r.crash_message, "FreeRTOS Assert") << m.name;
        EXPECT_NE(r.log.find("[CRASH][Test] FreeRTOS Assert"), std::string::npos) << m.name << "\n" << r.log;
        EXPECT_NE(r.log.find("System halted"), std::string::npos) << m.name;
    }
}

// Repeats the misuse cases with the real halt, which ends the process, so each one needs a child
// of its own. The threadsafe style runs the test binary again for that child instead of carrying
// on from a bare fork. A body that returns reaches _exit(0), whose status does not match, so a
// missing crash fails the test.
TEST(CheckDeathTest, FailedKernelCheckEndsTheProcessWithTheCrashStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for(const KernelMisuse& m : kernel_misuses()) {
        EXPECT_EXIT(
            {
                tizo_test_run([&] {
                    // The death test matches its pattern against the child's standard error, so
                    // the log is sent to descriptor 2.
                    tizo_log_add_handler(
                        [](const uint8_t* data, size_t size, void*) {
                            ssize_t ignored = write(2, data, size);
                            (void)ignored;
                        },
                        nullptr);
                    /* The board's own halt, not the harness's. */
                    host_port_set_crash_halt(nullptr);
                    m.misuse();
                });
                _exit(0);
            },
            ::testing::ExitedWithCode(TIZO_CRASH_EXIT_STATUS),
            "\\[CRASH\\]\\[Test\\] FreeRTOS Assert.*System halted")
            << m.name;
    }
}

namespace {

// Does by hand the set-up needed without a test body: the kernel is configured and the heap reset
// before tizo_init. The scheduler is not started here, so the crash happens with no thread
// running.
[[noreturn]] void crash_before_any_task() {
    HostKernelConfig config{HostClockVirtual, 0};
    host_kernel_configure(&config);
    memmgr_harness_reset();
    tizo_init();
    tizo_log_add_handler(
        [](const uint8_t* data, size_t size, void*) {
            ssize_t ignored = write(2, data, size);
            (void)ignored;
        },
        nullptr);
    host_kernel_on_halt([] {
        // 15 is the length of the text with its line feed, without the terminating zero.
        ssize_t ignored = write(2, "halt hooks ran\n", 15);
        (void)ignored;
    });
    tizo_crash("too early");
}

} // namespace

TEST(CheckDeathTest, CrashBeforeAnyTaskSaysMainAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern wants the hook's text after the crash line, which shows that the halt hooks run
    // before the process exits.
    EXPECT_EXIT(crash_before_any_task(), ::testing::ExitedWithCode(TIZO_CRASH_EXIT_STATUS), "\\[CRASH\\]\\[main\\] too early.*halt hooks ran");
}
