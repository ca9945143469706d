/*
 * Checks the host kernel's scheduling, blocking calls, timers, interrupts and stop behaviour by
 * running small task sets on it. Most tests hand a body to run_kernel, which configures a fresh
 * kernel, runs the body in a task of priority 5 and returns once that task has asked for a stop;
 * the results are then compared outside. Tests lean on priorities for order: a spawned task above
 * 5 runs before spawn returns, one below waits until the body blocks. Virtual time makes tick
 * counts exact, while tests on the real clock use bounds. The tasks' memory lives in g_slots until
 * the scheduler has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "event_groups.h"
#include "host_kernel.h"
#include "queue.h"
#include "semphr.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

namespace {

// Shared by the kernels of all tests, which is possible because they run one after another.
StaticTask_t idle_tcb, timer_tcb;
StackType_t idle_stack[128], timer_stack[256];

// Control block, stack and body of one task in a single heap object, so their addresses hold while
// the task exists.
struct TaskSlot {
    StaticTask_t tcb;
    StackType_t stack[4096];
    std::function<void()> body;
};

// Owns the slots of the current kernel. The vector may move its pointers as it grows, but the
// slots themselves stay put, so a running task keeps its stack.
std::vector<std::unique_ptr<TaskSlot>> g_slots;

void slot_main(void* arg) {
    static_cast<TaskSlot*>(arg)->body();
    // A task function must not return, so a finished task suspends itself and keeps its slot until
    // the kernel stops.
    vTaskSuspend(nullptr);
}

TaskHandle_t spawn(const char* name, UBaseType_t priority, std::function<void()> body) {
    auto slot = std::make_unique<TaskSlot>();
    slot->body = std::move(body);
    // Taken before the move, which leaves slot empty. The slot enters g_slots before the task is
    // created because a higher-priority task may run, and spawn further tasks, inside
    // xTaskCreateStatic.
    TaskSlot* raw = slot.get();
    g_slots.push_back(std::move(slot));
    return xTaskCreateStatic(slot_main, name, 4096, raw, priority, raw->stack, &raw->tcb);
}

/* Runs body in a task of priority 5 on a fresh kernel and returns when it has finished. */
void run_kernel(std::function<void()> body, HostClockMode clock = HostClockVirtual, uint32_t initial_tick = 0) {
    // The kernel has to be configured before the first spawn, since tasks are created into it.
    HostKernelConfig config{clock, initial_tick};
    host_kernel_configure(&config);
    spawn("main", 5, [body] {
        body();
        host_kernel_request_stop(HostKernelStopRequested, 0);
    });
    vTaskStartScheduler();
    // The slots can go only now: until vTaskStartScheduler returns, tasks may still be using the
    // stacks and bodies in them.
    g_slots.clear();
}

} // namespace

// Called by the kernel for the idle task's memory. The size is given in stack words, not bytes,
// and has to match idle_stack.
extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *words = 128;
}

// timers_create_task asks for the timer task's memory here; 256 is the length of timer_stack in
// words.
extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *words = 256;
}

TEST(HostKernel, HigherPriorityTaskRunsBeforeCreateReturns) {
    std::vector<std::string> order;
    run_kernel([&] {
        order.push_back("before");
        spawn("high", 10, [&] { order.push_back("high runs"); });
        order.push_back("after");
        spawn("low", 1, [&] { order.push_back("low runs"); });
        order.push_back("end");
        // Until here the low task has been ready but could not run below priority 5. Blocking for
        // a tick lets it in, after "end".
        vTaskDelay(1);
    });
    EXPECT_EQ(order, (std::vector<std::string>{"before", "high runs", "after", "end", "low runs"}));
}

TEST(HostKernel, ReadyingAHigherPriorityTaskSwitchesAtOnce) {
    std::vector<int> order;
    run_kernel([&] {
        StaticQueue_t qb;
        uint8_t storage[4 * sizeof(int)];
        QueueHandle_t q = xQueueCreateStatic(4, sizeof(int), storage, &qb);
        spawn("receiver", 10, [&] {
            int v;
            for(int i = 0; i < 2; i++) {
                xQueueReceive(q, &v, portMAX_DELAY);
                order.push_back(v);
            }
        });
        // Each send readies the waiting receiver of priority 10, which records the value and waits
        // again before xQueueSend returns. So 1 comes before -1, and 2 before -2.
        for(int i = 1; i <= 2; i++) {
            xQueueSend(q, &i, 0);
            order.push_back(-i);
        }
    });
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2}));
}

TEST(HostKernel, DelaysAndTimeoutsCountTicksInVirtualTime) {
    run_kernel([] {
        TickType_t start = xTaskGetTickCount();
        vTaskDelay(5);
        EXPECT_EQ(xTaskGetTickCount() - start, 5u);

        StaticQueue_t qb;
        uint8_t storage[1];
        QueueHandle_t q = xQueueCreateStatic(1, 1, storage, &qb);
        uint8_t byte = 7;
        EXPECT_EQ(xQueueSend(q, &byte, 0), pdPASS);
        start = xTaskGetTickCount();
        // The queue holds one item and is full, so this send waits its 5 ticks and fails. The send
        // with no wait further down must fail without blocking.
        EXPECT_EQ(xQueueSend(q, &byte, 5), errQUEUE_FULL);
        EXPECT_EQ(xTaskGetTickCount() - start, 5u);
        EXPECT_EQ(xQueueSend(q, &byte, 0), errQUEUE_FULL);
        EXPECT_EQ(uxQueueSpacesAvailable(q), 0u);
    });
}

TEST(HostKernel, TickArithmeticSurvivesTheWrap) {
    run_kernel(
        [] {
            TickType_t start = xTaskGetTickCount();
            EXPECT_EQ(start, 0xFFFFFFF0u);
            // From 0xFFFFFFF0 it takes 16 ticks to reach 0, so the delay ends at tick 24. That is
            // below start, yet the unsigned difference is still 40.
            vTaskDelay(40);
            TickType_t end = xTaskGetTickCount();
            EXPECT_LT(end, start);
            EXPECT_EQ(end - start, 40u);
        },
        HostClockVirtual,
        0xFFFFFFF0u);
}

TEST(HostKernel, EqualPrioritiesShareTheProcessorOnYield) {
    std::string trace;
    run_kernel([&] {
        // The returned lambda outlives this one's call, so it copies its letter; trace lives
        // outside the kernel and is shared by reference.
        auto worker = [&](char c) {
            return [&trace, c] {
                for(int i = 0; i < 3; i++) {
                    trace += c;
                    taskYIELD();
                }
            };
        };
        spawn("a", 4, worker('a'));
        spawn("b", 4, worker('b'));
        // Both workers sit below the body's priority 5 and start when it blocks here. Each yield
        // then hands over to the other, giving one letter per turn.
        vTaskDelay(1);
    });
    EXPECT_EQ(trace, "ababab");
}

TEST(HostKernel, EqualPrioritiesTakeTurnsOnTheTick) {
    std::string trace;
    run_kernel([&] {
        /* Neither worker yields or blocks: only the tick can hand the processor over. */
        auto worker = [&](char c) {
            return [&trace, c] {
                uint32_t last_tick = xTaskGetTickCount();
                // The tick limit ends the loop if no switch ever happens, so a failure shows as a
                // short trace instead of a hang.
                while(trace.size() < 8 && last_tick < 100) {
                    host_kernel_cycle_counter(); /* lets virtual time pass */
                    uint32_t tick = xTaskGetTickCount();
                    if(tick != last_tick) {
                        last_tick = tick;
                        // A worker adds its letter only after the other's, so the trace can reach
                        // eight letters only if the processor really changes hands.
                        if(trace.size() < 8 && (trace.empty() || trace.back() != c)) trace += c;
                    }
                }
            };
        };
        /* Both above this task, created together, so that only they share the processor. */
        vTaskSuspendAll();
        spawn("a", 6, worker('a'));
        spawn("b", 6, worker('b'));
        // Without the suspended scheduler, "a" would run inside its spawn, add one letter and spin
        // alone to tick 100 before "b" existed.
        xTaskResumeAll();
    });
    EXPECT_EQ(trace, "abababab");
}

TEST(HostKernel, PriorityZeroTaskRunsBesideTheIdleTask) {
    // Run under both clocks, because the idle task shares priority 0 with the task under test in
    // each.
    for(HostClockMode clock : {HostClockVirtual, HostClockReal}) {
        BaseType_t taken = pdFAIL;
        int runs = 0;
        run_kernel(
            [&] {
                StaticSemaphore_t sb;
                SemaphoreHandle_t done = xSemaphoreCreateBinaryStatic(&sb);
                spawn("low", tskIDLE_PRIORITY, [&] {
                    runs++;
                    /* Readied again while the idle task is the one running. */
                    vTaskDelay(5);
                    runs++;
                    xSemaphoreGive(done);
                });
                // The limit of 200 ticks turns a starved task into a failed check instead of a
                // test that hangs.
                taken = xSemaphoreTake(done, 200);
            },
            clock);
        EXPECT_EQ(taken, pdPASS) << "clock " << clock;
        EXPECT_EQ(runs, 2) << "clock " << clock;
    }
}

// The waiter's timeout must undo the loan although the holder still has the mutex. The holder
// takes it at tick 0, the body waits from tick 1 to 11, and the holder reads its priority at ticks
// 5 and 25: first the lent 5, then its own 2.
TEST(HostKernel, MutexHolderGivesBackTheLentPriorityWhenTheWaiterTimesOut) {
    std::vector<UBaseType_t> seen;
    run_kernel([&] {
        StaticSemaphore_t mb;
        SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&mb);
        spawn("low", 2, [&] {
            xSemaphoreTake(m, portMAX_DELAY);
            vTaskDelay(5);
            seen.push_back(uxTaskPriorityGet(nullptr)); /* while the waiter waits */
            vTaskDelay(20);
            seen.push_back(uxTaskPriorityGet(nullptr)); /* after it gave up */
            xSemaphoreGive(m);
        });
        vTaskDelay(1); /* low takes the mutex */
        EXPECT_EQ(xSemaphoreTake(m, 10), pdFAIL);
        // Keeps the kernel running past tick 25, when the holder takes its second reading.
        vTaskDelay(30);
    });
    EXPECT_EQ(seen, (std::vector<UBaseType_t>{5u, 2u}));
}

TEST(HostKernel, MutexLendsItsOwnerTheWaitersPriority) {
    UBaseType_t seen = 0;
    run_kernel([&] {
        StaticSemaphore_t mb;
        SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&mb);
        TaskHandle_t low = spawn("low", 2, [&] {
            xSemaphoreTake(m, portMAX_DELAY);
            vTaskDelay(10);
            // Read at tick 10, with the body waiting since tick 1, so the holder has the waiter's
            // priority 5 instead of its own 2.
            seen = uxTaskPriorityGet(nullptr);
            xSemaphoreGive(m);
            EXPECT_EQ(uxTaskPriorityGet(nullptr), 2u);
        });
        vTaskDelay(1); /* low takes the mutex */
        EXPECT_EQ(xSemaphoreGetMutexHolder(m), low);
        // A mutex can be given back only by its holder, so this must fail and leave low as the
        // owner.
        EXPECT_EQ(xSemaphoreGive(m), pdFAIL); /* not the owner */
        EXPECT_EQ(xSemaphoreTake(m, portMAX_DELAY), pdPASS);
        EXPECT_EQ(xSemaphoreGetMutexHolder(m), xTaskGetCurrentTaskHandle());
        xSemaphoreGive(m);
    });
    EXPECT_EQ(seen, 5u);
}

TEST(HostKernel, RecursiveMutexCountsItsOwner) {
    run_kernel([] {
        StaticSemaphore_t mb;
        SemaphoreHandle_t m = xSemaphoreCreateRecursiveMutexStatic(&mb);
        EXPECT_EQ(xSemaphoreTakeRecursive(m, 0), pdPASS);
        EXPECT_EQ(xSemaphoreTakeRecursive(m, 0), pdPASS);
        // Starts as true so that the check also fails if the other task never runs.
        bool other_got_it = true;
        spawn("other", 6, [&] { other_got_it = xSemaphoreTakeRecursive(m, 0) == pdPASS; });
        EXPECT_FALSE(other_got_it);
        // Two takes need two gives: after the first the mutex still has a holder, after the second
        // it has none.
        xSemaphoreGiveRecursive(m);
        EXPECT_NE(xSemaphoreGetMutexHolder(m), nullptr);
        xSemaphoreGiveRecursive(m);
        EXPECT_EQ(xSemaphoreGetMutexHolder(m), nullptr);
    });
}

TEST(HostKernel, EventGroupWaitsForAnyOrAll) {
    run_kernel([] {
        StaticEventGroup_t gb;
        EventGroupHandle_t g = xEventGroupCreateStatic(&gb);
        EventBits_t got = 0;
        // Waits for both bits of 0x3 and clears them on leaving. Its priority 6 makes it wait
        // before the first set and finish inside the second one.
        spawn("waiter", 6, [&] { got = xEventGroupWaitBits(g, 0x3, pdTRUE, pdTRUE, portMAX_DELAY); });
        EXPECT_EQ(xEventGroupSetBits(g, 0x1), 0x1u);
        EXPECT_EQ(got, 0u);
        /* The waiter wakes with both bits and clears them before the setter sees the result. */
        EXPECT_EQ(xEventGroupSetBits(g, 0x6), 0x4u);
        EXPECT_EQ(got, 0x7u);
        // Bit 0x8 is not set by anyone, so the wait ends after 3 ticks and returns the bits as
        // they stand.
        EXPECT_EQ(xEventGroupWaitBits(g, 0x8, pdFALSE, pdFALSE, 3), 0x4u);
    });
}

TEST(HostKernel, EventGroupSetFromInterruptRunsOnTheTimerTask) {
    run_kernel([] {
        // Static, as the event handler is a plain function pointer and its lambda can capture
        // nothing.
        static StaticEventGroup_t gb;
        static EventGroupHandle_t g = xEventGroupCreateStatic(&gb);
        static std::string setter;
        // Due 3,000,000 ns from now, which is tick 3 at one tick per millisecond; the check on the
        // tick count below relies on that.
        host_kernel_event_at(host_kernel_time_ns() + 3'000'000, 7, [](void*) {
            EXPECT_TRUE(xPortIsInsideInterrupt());
            EXPECT_EQ(host_kernel_active_irq(), 7);
            EXPECT_EQ(xEventGroupSetBitsFromISR(g, 0x10, nullptr), pdPASS);
            /* Deferred: nothing is set yet. */
            EXPECT_EQ(xEventGroupGetBitsFromISR(g), 0u);
        }, nullptr);
        // The wait can end only once the timer task has run the deferred set, after the handler
        // has returned.
        EventBits_t bits = xEventGroupWaitBits(g, 0x10, pdTRUE, pdFALSE, portMAX_DELAY);
        EXPECT_EQ(bits, 0x10u);
        EXPECT_EQ(xTaskGetTickCount(), 3u);
    });
}

TEST(HostKernel, StreamBufferHonoursTriggerLevelAndSize) {
    run_kernel([] {
        StaticStreamBuffer_t sb;
        // One byte more than the capacity of 16, because a stream buffer keeps one byte of its
        // storage unused.
        uint8_t storage[17];
        StreamBufferHandle_t s = xStreamBufferCreateStatic(16, 4, storage, &sb);
        uint8_t data[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
        size_t got = 0;
        TickType_t woke = 0;
        spawn("reader", 6, [&] {
            uint8_t out[32];
            got = xStreamBufferReceive(s, out, sizeof(out), portMAX_DELAY);
            woke = xTaskGetTickCount();
        });
        EXPECT_EQ(xStreamBufferSend(s, data, 3, 0), 3u);
        EXPECT_EQ(got, 0u); /* below the trigger level */
        vTaskDelay(2);
        // The fourth byte reaches the trigger level, so the reader wakes at tick 2 and takes all 4
        // bytes before this send returns.
        EXPECT_EQ(xStreamBufferSend(s, data, 1, 0), 1u);
        EXPECT_EQ(got, 4u);
        EXPECT_EQ(woke, 2u);
        // The reader has finished and the buffer is empty, so 16 of the 20 bytes fit. With no wait
        // allowed, the send reports that partial count.
        EXPECT_EQ(xStreamBufferSend(s, data, 20, 0), 16u);
        EXPECT_EQ(xStreamBufferSpacesAvailable(s), 0u);
        EXPECT_EQ(xStreamBufferReset(s), pdPASS);
        EXPECT_EQ(xStreamBufferBytesAvailable(s), 0u);
    });
}

TEST(HostKernel, StreamBufferResetFailsWhileAReaderWaits) {
    run_kernel([] {
        StaticStreamBuffer_t sb;
        uint8_t storage[9];
        StreamBufferHandle_t s = xStreamBufferCreateStatic(8, 1, storage, &sb);
        spawn("reader", 6, [&] {
            uint8_t out[8];
            xStreamBufferReceive(s, out, sizeof(out), 10);
        });
        EXPECT_EQ(xStreamBufferReset(s), pdFAIL);
        // One tick beyond the reader's limit of 10, so its receive has timed out and no task is
        // blocked on the buffer any more.
        vTaskDelay(11);
        EXPECT_EQ(xStreamBufferReset(s), pdPASS);
    });
}

TEST(HostKernel, PeriodicTimerFiresOnTheTimerTask) {
    // Static because the timer callback is a plain function pointer, and cleared first so that a
    // repeated run starts empty.
    static std::vector<TickType_t> fired;
    fired.clear();
    run_kernel([] {
        StaticTimer_t tb;
        TimerHandle_t t = xTimerCreateStatic("t", 10, pdTRUE, nullptr, [](TimerHandle_t) {
            EXPECT_EQ(xTaskGetCurrentTaskHandle(), xTimerGetTimerDaemonTaskHandle());
            EXPECT_STREQ(pcTaskGetName(nullptr), "TimersSrv");
            fired.push_back(xTaskGetTickCount());
        }, &tb);
        // Given at tick 0, and expiry counts from that tick however late the timer task handles
        // it, hence 10, 20 and 30.
        xTimerStart(t, 0);
        vTaskDelay(35);
        EXPECT_EQ(xTimerIsTimerActive(t), pdTRUE);
        // Sent at tick 35, before the expiry at 40. The 30 ticks that follow would show any
        // further firing.
        xTimerStop(t, portMAX_DELAY);
        vTaskDelay(30);
        EXPECT_EQ(xTimerIsTimerActive(t), pdFALSE);
    });
    EXPECT_EQ(fired, (std::vector<TickType_t>{10, 20, 30}));
}

TEST(HostKernel, NotificationsWakeAWaitingTask) {
    run_kernel([] {
        uint32_t value = 0;
        BaseType_t ok = pdFALSE;
        TaskHandle_t waiter = spawn("waiter", 6, [&] { ok = xTaskNotifyWaitIndexed(2, 0, 0xFFFFFFFF, &value, 50); });
        // The waiter has priority 6, so it is already waiting when notified and has stored its
        // result when this call returns.
        xTaskNotifyIndexed(waiter, 2, 0x5, eSetBits);
        EXPECT_EQ(ok, pdTRUE);
        EXPECT_EQ(value, 0x5u);
        /* A notification given before the wait is kept until the wait. */
        xTaskNotifyIndexed(xTaskGetCurrentTaskHandle(), 1, 0x3, eSetBits);
        // The value is handed over before the exit mask clears 0x1, so the task reads 0x3 and 0x2
        // stays behind.
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0x1, &value, 0), pdTRUE);
        EXPECT_EQ(value, 0x3u);
        // With a mask of 0 this clears nothing and just reads the value; nullptr stands for the
        // calling task.
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(nullptr, 1, 0), 0x2u);
        // The value is still 0x2, but the pending mark was used up by the wait before. A nonzero
        // value alone does not end a wait, so this one times out.
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0, &value, 4), pdFALSE);
    });
}

TEST(HostKernel, CycleCounterSpinsLetVirtualTimePass) {
    run_kernel([] {
        uint32_t start = host_kernel_cycle_counter();
        // Reading the counter is what moves virtual time in this loop. Spinning for 2000 µs takes
        // the clock to tick 2, and the unsigned difference holds even if the counter wraps.
        while(host_kernel_cycle_counter() - start < 2000u * HOST_KERNEL_CYCLES_PER_US) {
        }
        EXPECT_EQ(xTaskGetTickCount(), 2u);
    });
}

TEST(HostKernel, DelayedTaskPreemptsASpinningLowerTask) {
    std::vector<std::string> order;
    run_kernel([&] {
        spawn("sleeper", 9, [&] {
            vTaskDelay(1);
            order.push_back("sleeper woke");
        });
        uint32_t start = host_kernel_cycle_counter();
        // Spins for 3000 µs without blocking, so the sleeper due at tick 1 can run only by
        // preempting this loop.
        while(host_kernel_cycle_counter() - start < 3000u * HOST_KERNEL_CYCLES_PER_US) {
        }
        order.push_back("spin done");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"sleeper woke", "spin done"}));
}

TEST(HostKernel, TaskStopsWhereItWaitsWhenTheKernelStops) {
    // Atomic, and outside the kernel, because it is read after the tasks that could set it are
    // gone.
    std::atomic<bool> reached_after{false};
    run_kernel([&] {
        // Both tasks are above the body's priority and block inside their spawn. The body then
        // ends at once, so the stop finds them waiting, one without limit and one with a far
        // deadline.
        spawn("forever", 6, [&] {
            vTaskDelay(portMAX_DELAY);
            reached_after = true;
        });
        spawn("sleeper", 6, [&] {
            vTaskDelay(1000000);
            reached_after = true;
        });
    });
    EXPECT_FALSE(reached_after);
    /* A second kernel in the same process starts from nothing. */
    run_kernel([] { EXPECT_EQ(xTaskGetTickCount(), 0u); });
}

TEST(HostKernel, AStopAskedForBeforeTheSchedulerStartsEndsItAtOnce) {
    /* A watchdog may give up on a run before its scheduler has made the idle and timer tasks:
     * those, and the tasks made before, leave without ever running. */
    HostKernelConfig config{HostClockVirtual, 0};
    // Set up by hand because run_kernel gives no chance to ask for a stop between creating a task
    // and starting the scheduler.
    host_kernel_configure(&config);
    std::atomic<bool> ran{false};
    spawn("early", 5, [&] { ran = true; });
    host_kernel_request_stop(HostKernelStopRequested, 7);
    const auto started = std::chrono::steady_clock::now();
    vTaskStartScheduler();
    g_slots.clear();
    // Generous for a start that should end at once; it tells a prompt end from one that comes by
    // some long timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(ran);
    EXPECT_EQ(host_kernel_stop_code(), 7);
    // Shows that the early stop leaves nothing behind that would keep the next kernel from
    // running.
    run_kernel([] { EXPECT_EQ(xTaskGetTickCount(), 0u); });
}

TEST(HostKernel, AStopAskedForByAnEventThatATaskPassesTimeForEndsThatTask) {
    /* The task that blocks last runs the event on its thread, the kernel lock let go meanwhile;
     * the stop frees every other task, the idle task's too, so the task must leave rather than
     * hand the processor to one of them. The event waits a little so that the freeing is done
     * when it returns. */
    static StaticSemaphore_t never_buffer;
    static bool stopped_in_event = false;
    static bool ran_on = false;
    // Statics outlive the test body, so they are reset here for the case that the test is repeated
    // in one process.
    stopped_in_event = ran_on = false;
    run_kernel([] {
        SemaphoreHandle_t never = xSemaphoreCreateBinaryStatic(&never_buffer);
        /* Made after the idle task, so that the stop frees that one before this one's thread. */
        spawn("late", 4, [] {
            host_kernel_event_at(
                10000000ull, 9,
                [](void*) {
                    stopped_in_event = true;
                    host_kernel_request_stop(HostKernelStopRequested, 5);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                },
                nullptr);
            vTaskDelay(100);
            ran_on = true;
        });
        // Nobody gives this semaphore, so the body never gets to run_kernel's own stop with code
        // 0, and the code 5 from the event is the one left to check.
        xSemaphoreTake(never, portMAX_DELAY);
    });
    EXPECT_TRUE(stopped_in_event);
    EXPECT_FALSE(ran_on);
    EXPECT_EQ(host_kernel_stop_code(), 5);
}

TEST(HostKernel, SystemStateListsEveryTask) {
    run_kernel([] {
        // Below the body's priority, so it is still ready, not blocked, when the state is taken.
        // It reaches its delay while the body waits a tick.
        spawn("blocked", 3, [] { vTaskDelay(100); });
        TaskStatus_t status[8];
        uint32_t total;
        UBaseType_t n = uxTaskGetSystemState(status, 8, &total);
        // An assertion that leaves the body on failure, so the entries indexed below are known to
        // be filled.
        ASSERT_EQ(n, 4u);
        std::vector<std::string> names;
        for(UBaseType_t i = 0; i < n; i++) names.push_back(status[i].pcTaskName);
        // The order is that of creation: the body's task before the scheduler started, the idle
        // and timer tasks at its start, and the last from the body.
        EXPECT_EQ(names, (std::vector<std::string>{"main", "(-_-)", "TimersSrv", "blocked"}));
        EXPECT_EQ(status[0].eCurrentState, eRunning);
        EXPECT_EQ(status[3].eCurrentState, eReady);
        vTaskDelay(1);
        EXPECT_EQ(eTaskGetState(status[3].xHandle), eBlocked);
        /* The high-water mark is what the task's own frames left of its declared stack. */
        size_t used = host_kernel_task_stack_used(xTaskGetCurrentTaskHandle());
        EXPECT_GT(used, 256u);
        // The usage is in bytes and the mark in 4-byte stack words, hence the division; 4096 is
        // the depth spawn declares.
        EXPECT_EQ(uxTaskGetStackHighWaterMark(nullptr), 4096u - used / 4);
    });
}

namespace {

// Looks the idle task up by its name and returns 0 if the list has none. Callers compare two
// readings, so the start value does not matter.
uint64_t idle_switches_in() {
    HostKernelTaskSwitches tasks[8];
    size_t n = host_kernel_task_switches(tasks, 8);
    for(size_t i = 0; i < n; i++) {
        if(std::string(tasks[i].name) == "(-_-)") return tasks[i].switches_in;
    }
    return 0;
}

/* The idle task's run time in µs, by the system state. */
uint32_t idle_run_time_us() {
    TaskStatus_t status[8];
    uint32_t total;
    UBaseType_t n = uxTaskGetSystemState(status, 8, &total);
    for(UBaseType_t i = 0; i < n; i++) {
        if(std::string(status[i].pcTaskName) == "(-_-)") return status[i].ulRunTimeCounter;
    }
    return 0;
}

} // namespace

/* Under virtual time the task that blocks last moves the clock: the task the deadline readies
 * gets the processor from it straight away, or it runs on itself, with no turn of the idle task
 * in between; the time that passes is the idle task's. */
TEST(HostKernel, TheLastTaskToBlockMovesVirtualTimeWithoutTheIdleTask) {
    run_kernel([] {
        /* The timer task's first turn. */
        vTaskDelay(1);
        /* Alone: each delay ends with the same task running on, no switch at all. */
        uint64_t switches = host_kernel_context_switches();
        // Taken before the delays so that just their share counts: 100 delays of 10 ticks are 1000
        // ms, all of it booked to the idle task.
        uint32_t idle_before = idle_run_time_us();
        TickType_t start = xTaskGetTickCount();
        for(int i = 0; i < 100; i++) vTaskDelay(10);
        EXPECT_EQ(xTaskGetTickCount() - start, 1000u);
        EXPECT_EQ(host_kernel_context_switches(), switches);
        EXPECT_EQ(idle_run_time_us() - idle_before, 1000000u);

        /* Two tasks woken in turn: one hand-off to each, none through the idle task. */
        std::atomic<int> other_runs{0};
        spawn("other", 3, [&] {
            for(int i = 0; i < 50; i++) {
                vTaskDelay(7);
                other_runs++;
            }
        });
        uint64_t idle_in = idle_switches_in();
        // These delays span 330 ticks. The other task wakes every 7 ticks, so it gets 47 turns,
        // the last at tick 329, and its limit of 50 is not reached.
        for(int i = 0; i < 30; i++) vTaskDelay(11);
        EXPECT_EQ(other_runs.load(), 47);
        // Unchanged although both tasks blocked many times, so each wake-up went straight from one
        // task to the other.
        EXPECT_EQ(idle_switches_in(), idle_in);
    });
}

TEST(HostKernel, RealClockDelayTakesRealTime) {
    auto begin = std::chrono::steady_clock::now();
    run_kernel(
        [] {
            TickType_t start = xTaskGetTickCount();
            vTaskDelay(30);
            EXPECT_GE(xTaskGetTickCount() - start, 30u);
        },
        HostClockReal);
    // One less than the 30 ticks asked for, since a delay that begins partway through a tick loses
    // the part already gone.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(29));
}

TEST(HostKernel, InterruptFromAnOutsideThreadWakesTheIdleSystem) {
    run_kernel(
        [] {
            static StaticSemaphore_t sb;
            static SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&sb);
            // Not a kernel task: it may touch the kernel only between host_isr_enter and
            // host_isr_exit, and with the calls meant for interrupts.
            std::thread outside([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                host_isr_enter(3);
                BaseType_t woken = pdFALSE;
                xSemaphoreGiveFromISR(s, &woken);
                portYIELD_FROM_ISR(woken);
                host_isr_exit();
            });
            EXPECT_EQ(xSemaphoreTake(s, 2000), pdPASS);
            // Joined before the body returns, as destroying a std::thread that is still joinable
            // ends the process.
            outside.join();
        },
        HostClockReal);
}

/* Waits (yielding) until the task is blocked: an outside thread's cue that the system is idle. */
void await_blocked(TaskHandle_t task) {
    while(eTaskGetState(task) != eBlocked) std::this_thread::yield();
}

TEST(HostKernel, AnInterruptThatReadiesATaskSwitchesToItWithoutWakingTheIdleTask) {
    run_kernel(
        [] {
            static StaticSemaphore_t sb;
            static SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&sb);
            constexpr int kRounds = 50;
            TaskHandle_t self = xTaskGetCurrentTaskHandle();
            uint64_t wakeups_before = host_kernel_idle_wakeups();
            std::thread outside([self] {
                for(int i = 0; i < kRounds; i++) {
                    // A binary semaphore holds one give, so a second one before the take would be
                    // lost. Waiting until the task blocks again gives each round its own wake-up.
                    await_blocked(self);
                    host_isr_enter(3);
                    BaseType_t woken = pdFALSE;
                    xSemaphoreGiveFromISR(s, &woken);
                    portYIELD_FROM_ISR(woken);
                    host_isr_exit();
                }
            });
            int taken = 0;
            while(taken < kRounds && xSemaphoreTake(s, 5000) == pdPASS) taken++;
            outside.join();
            EXPECT_EQ(taken, kRounds);
            /* The old path woke the idle task's thread for every give, only for it to switch. */
            EXPECT_LT(host_kernel_idle_wakeups() - wakeups_before, 10u);
        },
        HostClockReal);
}

TEST(HostKernel, AnInterruptThatReadiesTwoTasksRunsTheHigherFirst) {
    std::vector<std::string> order;
    run_kernel([&] {
        static StaticSemaphore_t low_b, high_b, done_b;
        static SemaphoreHandle_t low_s = xSemaphoreCreateBinaryStatic(&low_b);
        static SemaphoreHandle_t high_s = xSemaphoreCreateBinaryStatic(&high_b);
        // Counts to 2 because both tasks give it, and the body takes it twice to be sure that both
        // have recorded their name.
        static SemaphoreHandle_t done = xSemaphoreCreateCountingStatic(2, 0, &done_b);
        TaskHandle_t low = spawn("low", 3, [&] {
            xSemaphoreTake(low_s, portMAX_DELAY);
            order.push_back("low");
            xSemaphoreGive(done);
        });
        TaskHandle_t high = spawn("high", 7, [&] {
            xSemaphoreTake(high_s, portMAX_DELAY);
            order.push_back("high");
            xSemaphoreGive(done);
        });
        TaskHandle_t self = xTaskGetCurrentTaskHandle();
        std::thread outside([self, low, high] {
            /* Every task waiting, the timer task's first round included: a task still on its way
             * would get the give while it runs, or pick a task the handler has readied so far. */
            await_blocked(self);
            await_blocked(low);
            await_blocked(high);
            await_blocked(xTimerGetTimerDaemonTaskHandle());
            /* Readied in this order within one interrupt: both are weighed when it ends. */
            host_isr_enter(3);
            BaseType_t woken = pdFALSE;
            xSemaphoreGiveFromISR(low_s, &woken);
            // Given second, yet its task must run first: the order follows priority 7 over 3, not
            // the order of the gives.
            xSemaphoreGiveFromISR(high_s, &woken);
            portYIELD_FROM_ISR(woken);
            host_isr_exit();
        });
        xSemaphoreTake(done, portMAX_DELAY);
        xSemaphoreTake(done, portMAX_DELAY);
        outside.join();
    });
    EXPECT_EQ(order, (std::vector<std::string>{"high", "low"}));
}

/* A pipe whose ends are closed when the test ends. */
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
};

TEST(HostKernel, ATaskInAHostPollCountsAsBlockedAndWakesOnItsDescriptor) {
    std::vector<std::string> order;
    run_kernel([&] {
        Pipe p;
        static StaticSemaphore_t db;
        static SemaphoreHandle_t done = xSemaphoreCreateBinaryStatic(&db);
        TaskHandle_t poller = spawn("poller", 7, [&] {
            pollfd f{p.fd[0], POLLIN, 0};
            int ready = host_kernel_poll(&f, 1, portMAX_DELAY);
            order.push_back("poll " + std::to_string(ready) + ((f.revents & POLLIN) ? " in" : ""));
            xSemaphoreGive(done);
        });
        /* The poller has the higher priority: main runs only because it waits. */
        order.push_back("main runs");
        EXPECT_EQ(eTaskGetState(poller), eBlocked);
        // Makes the descriptor ready; the poller's result is awaited on the semaphore below, by
        // which time it has been recorded.
        EXPECT_EQ(write(p.fd[1], "x", 1), 1);
        EXPECT_EQ(xSemaphoreTake(done, portMAX_DELAY), pdPASS);

        /* The time-out is kernel time: under virtual time it passes at once and exactly. */
        pollfd never{p.fd[0], 0, 0};
        TickType_t start = xTaskGetTickCount();
        EXPECT_EQ(host_kernel_poll(&never, 1, 50), 0);
        EXPECT_EQ(xTaskGetTickCount() - start, 50u);
    });
    EXPECT_EQ(order, (std::vector<std::string>{"main runs", "poll 1 in"}));
}

TEST(HostKernel, AHostPollUnderTheRealClockWakesItsTaskDirectlyAndEndsWithTheKernel) {
    run_kernel(
        [] {
            // Static so that its descriptors stay open after the body returns, when the last task
            // is still polling; that task's lambda also captures nothing.
            static Pipe p;
            constexpr int kRounds = 20;
            std::atomic<int> consumed{0};
            static StaticSemaphore_t db;
            static SemaphoreHandle_t done = xSemaphoreCreateBinaryStatic(&db);
            TaskHandle_t poller = spawn("poller", 7, [&] {
                for(int i = 0; i < kRounds; i++) {
                    pollfd f{p.fd[0], POLLIN, 0};
                    if(host_kernel_poll(&f, 1, portMAX_DELAY) != 1) break;
                    char c;
                    if(read(p.fd[0], &c, 1) != 1) break;
                    // Counted after the read, so the writer sends the next byte only when the pipe
                    // is empty again. Each byte therefore has to end a poll of its own.
                    consumed++;
                }
                xSemaphoreGive(done);
            });
            uint64_t wakeups_before = host_kernel_idle_wakeups();
            std::thread outside([&] {
                for(int i = 0; i < kRounds; i++) {
                    while(consumed.load() != i) std::this_thread::yield();
                    // The count alone does not show that the task is back in its poll; a byte
                    // written earlier would be found without any wake-up.
                    await_blocked(poller);
                    EXPECT_EQ(write(p.fd[1], "x", 1), 1);
                }
            });
            EXPECT_EQ(xSemaphoreTake(done, 5000), pdPASS);
            outside.join();
            EXPECT_EQ(consumed.load(), kRounds);
            // Twenty bytes through the idle task would cost at least 20 wake-ups, so staying under
            // 10 shows that they took the direct way.
            EXPECT_LT(host_kernel_idle_wakeups() - wakeups_before, 10u);

            TickType_t start = xTaskGetTickCount();
            pollfd never{p.fd[0], 0, 0};
            EXPECT_EQ(host_kernel_poll(&never, 1, 20), 0);
            EXPECT_GE(xTaskGetTickCount() - start, 20u);

            /* A task still in its poll when the kernel stops leaves it (no 10 s wait, no exit). */
            spawn("forever", 6, [] {
                pollfd f{p.fd[0], POLLIN, 0};
                host_kernel_poll(&f, 1, portMAX_DELAY);
                ADD_FAILURE() << "the poll ended without a descriptor or a time-out";
            });
        },
        HostClockReal);
}

TEST(HostKernel, ATaskDeletedInItsHostPollLeavesItAndNothingWatchesForIt) {
    run_kernel([] {
        Pipe p;
        // At priority 7 it is already inside its poll when the body goes on to delete it.
        TaskHandle_t poller = spawn("poller", 7, [&] {
            pollfd f{p.fd[0], POLLIN, 0};
            host_kernel_poll(&f, 1, portMAX_DELAY);
            ADD_FAILURE() << "a deleted task ran on";
        });
        vTaskDelete(poller);
        /* Creating a task joins the threads of deleted ones: the poller's has left its poll. */
        static StaticSemaphore_t db;
        static SemaphoreHandle_t done = xSemaphoreCreateBinaryStatic(&db);
        // A value that poll would not give for success or time-out, so a second task that never
        // ran is noticed.
        int ready = -1;
        spawn("second", 7, [&] {
            EXPECT_EQ(write(p.fd[1], "x", 1), 1);
            pollfd f{p.fd[0], POLLIN, 0};
            // Polls the same descriptor the deleted task was waiting on. The byte is written
            // beforehand and must be reported here, not taken up by the old wait.
            ready = host_kernel_poll(&f, 1, 10);
            xSemaphoreGive(done);
        });
        xSemaphoreTake(done, portMAX_DELAY);
        EXPECT_EQ(ready, 1);
    });
}

TEST(HostKernel, ATaskSuspendedInItsHostPollRunsAgainWhenResumed) {
    run_kernel([] {
        Pipe p;
        static StaticSemaphore_t db;
        static SemaphoreHandle_t done = xSemaphoreCreateBinaryStatic(&db);
        TaskHandle_t poller = spawn("poller", 7, [&] {
            pollfd f{p.fd[0], POLLIN, 0};
            /* Resumed without its descriptor ready: the wait ends with nothing to report. */
            EXPECT_EQ(host_kernel_poll(&f, 1, portMAX_DELAY), 0);
            xSemaphoreGive(done);
        });
        // The poller has priority 7 and is blocked in its poll by now, so this suspends a waiting
        // task, not a running one.
        vTaskSuspend(poller);
        EXPECT_EQ(eTaskGetState(poller), eSuspended);
        // Nothing is written to the pipe, so the resume alone has to bring the task out of its
        // poll. Its give is kept by the semaphore even if it comes before the take.
        vTaskResume(poller);
        EXPECT_EQ(xSemaphoreTake(done, portMAX_DELAY), pdPASS);
    });
}
