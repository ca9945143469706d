#include "tizo_test.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <FreeRTOS.h>
#include <host_kernel.h>
#include <host_sanitizers.h>
#include <task.h>
#include <tizo_port_host.h>

#include <core/memmgr_harness.h>
#include <tizo.h>

namespace {

struct Run {
    std::mutex mutex;
    std::string log;
    std::string crash_message;
    bool crashed = false;
    bool finished = false;
    bool echo = false;
    size_t log_limit = 0;
    std::function<void()> body;
    const TizoTestOptions* options = nullptr;
    /* The leak check's starting point: the heap's free bytes and blocks then. */
    size_t free_at_mark = 0;
    std::set<std::pair<const void*, size_t>> blocks_at_mark;
    size_t heap_leaked = 0;
    std::string leaked_blocks;
};

Run* g_run = nullptr;

/* How long a run that timed out may take to stop, and how the test program ends when it can't. */
constexpr uint32_t kStopGraceMs = 15000;
constexpr uint64_t kSanitizerSlowdown = HOST_ADDRESS_SANITIZER ? 4 : 1;
constexpr int kHungExitStatus = 124;

void capture(const uint8_t* data, size_t size, void* context) {
    Run* run = static_cast<Run*>(context);
    std::lock_guard<std::mutex> lock(run->mutex);
    run->log.append(reinterpret_cast<const char*>(data), size);
    /* Cut by half the limit at a time, not on every line. */
    if(run->log_limit && run->log.size() > run->log_limit + run->log_limit / 2) {
        run->log.erase(0, run->log.size() - run->log_limit);
    }
    if(run->echo) {
        ssize_t ignored = write(STDOUT_FILENO, data, size);
        (void)ignored;
    }
}

void halt(const char* message) {
    Run* run = g_run;
    if(!run || !host_kernel_current_is_task()) {
        /* A crash outside the kernel's tasks cannot be contained: end the process loudly. */
        fprintf(stderr, "\ncrash outside a kernel task: %s\n", message ? message : "");
        fflush(stderr);
        _exit(TIZO_CRASH_EXIT_STATUS);
    }
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        if(!run->crashed) {
            run->crashed = true;
            run->crash_message = message ? message : "";
        }
    }
    while(host_kernel_irq_masked()) host_irq_enable();
    host_kernel_request_stop(HostKernelStopCrash, 0);
    host_kernel_park_forever();
}

using Blocks = std::set<std::pair<const void*, size_t>>;

Blocks allocated_blocks() {
    Blocks blocks;
    memmgr_harness_for_each_allocated(
        [](const void* pointer, size_t size, void* context) {
            static_cast<Blocks*>(context)->emplace(pointer, size);
        },
        &blocks);
    return blocks;
}

void mark_heap(Run* run) {
    run->blocks_at_mark = allocated_blocks();
    run->free_at_mark = memmgr_get_free_heap();
}

/* The first bytes of a block, to tell what it was: the heap says which of them were asked for
 * only to itself, so the sanitizer is not asked. */
#if HOST_ADDRESS_SANITIZER
__attribute__((no_sanitize_address))
#endif
std::string describe_block(const void* pointer, size_t size) {
    char line[160];
    int n = snprintf(line, sizeof(line), "  %zu bytes at %p:", size, pointer);
    std::string text(line, n > 0 ? (size_t)n : 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(pointer);
    std::string printable;
    for(size_t i = 0; i < size && i < 24; i++) {
        snprintf(line, sizeof(line), " %02x", bytes[i]);
        text += line;
        printable += bytes[i] >= 0x20 && bytes[i] < 0x7f ? (char)bytes[i] : '.';
    }
    return text + "  |" + printable + "|\n";
}

/* Blocks freed by threads that are still ending (a session that frees itself once its thread
 * has stopped) are waited for, in kernel time; then whatever the body left is a leak. The wait
 * is long enough for a loaded machine: it costs only a test that leaks. */
void check_heap(Run* run) {
    constexpr uint32_t kSettleMs = 10000;
    constexpr uint32_t kStepMs = 5;
    for(uint32_t waited = 0; memmgr_get_free_heap() < run->free_at_mark && waited < kSettleMs; waited += kStepMs) {
        tizo_delay_ms(kStepMs);
    }
    const size_t free_now = memmgr_get_free_heap();
    if(free_now >= run->free_at_mark) return;
    std::string blocks;
    size_t listed = 0;
    for(const auto& [pointer, size] : allocated_blocks()) {
        if(run->blocks_at_mark.count({pointer, size})) continue;
        if(listed++ < 32) blocks += describe_block(pointer, size);
    }
    std::lock_guard<std::mutex> lock(run->mutex);
    run->heap_leaked = run->free_at_mark - free_now;
    run->leaked_blocks = blocks;
}

/* After the body: the leak check, then the end of the run. */
int32_t finish_run(void* context) {
    Run* run = static_cast<Run*>(context);
    check_heap(run);
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->finished = true;
    }
    host_kernel_request_stop(HostKernelStopRequested, 0);
    return 0;
}

int32_t test_thread(void* context) {
    Run* run = static_cast<Run*>(context);
    mark_heap(run);
    run->body();
    return finish_run(run);
}

int32_t init_thread(void* context) {
    Run* run = static_cast<Run*>(context);
    if(run->options->run_on_init) {
        /* Threads that end are reaped here, on "Init": the check waits for them on a thread of its
         * own, made before the body so that it is none of the body's blocks. */
        TizoThread* finisher = tizo_thread_alloc_ex("TestEnd", 4096, finish_run, run);
        tizo_thread_set_priority(finisher, TizoThreadPriorityLowest);
        mark_heap(run);
        run->body();
        tizo_thread_start(finisher);
    } else {
        TizoThread* thread = tizo_thread_alloc_ex(run->options->thread_name, 16384, test_thread, run);
        tizo_thread_set_priority(thread, (TizoThreadPriority)run->options->priority);
        tizo_thread_start(thread);
    }
    tizo_background();
}

void stop_after(void*) {
    host_kernel_request_stop(HostKernelStopRequested, 1);
}

} // namespace

TizoTestResult tizo_test_run(std::function<void()> body, const TizoTestOptions& options) {
    Run run;
    run.body = std::move(body);
    run.options = &options;
    run.echo = options.echo_log;
    run.log_limit = options.log_limit;
    g_run = &run;

    /* The watchdog starts before anything that could wait on what an earlier run left behind.
     * A run that does not stop after its time-out ends the test program with a failure rather
     * than hanging the suite. */
    std::atomic<bool> done{false};
    std::atomic<bool> timed_out{false};
    std::mutex watchdog_mutex;
    std::condition_variable watchdog_cv;
    /* The limit catches a hang, not a slow machine: the sanitizers run the same work several
     * times slower, and more so beside a whole parallel test run. */
    const uint64_t limit_ms = (uint64_t)options.timeout_ms * kSanitizerSlowdown;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(watchdog_mutex);
        if(watchdog_cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return done.load(); })) {
            return;
        }
        timed_out = true;
        /* The stop itself may wait on a kernel that is stuck. */
        std::thread stopper([] { host_kernel_request_stop(HostKernelStopRequested, 2); });
        if(watchdog_cv.wait_for(lock, std::chrono::milliseconds(kStopGraceMs), [&] { return done.load(); })) {
            stopper.join();
            return;
        }
        fprintf(stderr, "\ntizo_test_run: the run did not stop %u ms after its %llu ms time-out\n",
            (unsigned)kStopGraceMs, (unsigned long long)limit_ms);
        if(run.mutex.try_lock()) {
            fprintf(stderr, "---- runtime log of the hung run ----\n%s\n---- end of runtime log ----\n", run.log.c_str());
            run.mutex.unlock();
        }
        fflush(stderr);
        _exit(kHungExitStatus);
    });

    HostKernelConfig config{options.virtual_time ? HostClockVirtual : HostClockReal, options.initial_tick};
    host_kernel_configure(&config);
    memmgr_harness_reset();
    host_port_set_crash_halt(halt);
    tizo_init();
    tizo_log_set_level(options.log_level);
    tizo_log_add_handler(capture, &run);

    TizoThread* init = tizo_thread_alloc_ex("Init", 4096, init_thread, &run);
    tizo_thread_set_priority(init, TizoThreadPriorityInit);
    tizo_thread_start(init);
    if(options.stop_after_ticks) {
        host_kernel_event_at((uint64_t)options.stop_after_ticks * 1000000ull, 0, stop_after, nullptr);
    }

    vTaskStartScheduler();

    {
        std::lock_guard<std::mutex> lock(watchdog_mutex);
        done = true;
    }
    watchdog_cv.notify_all();
    watchdog.join();
    /* The run's log state is left behind with the heap; nothing may write into this run any more. */
    tizo_log_remove_handler(capture, &run);
    host_port_set_crash_halt(nullptr);
    g_run = nullptr;

    TizoTestResult result;
    std::lock_guard<std::mutex> lock(run.mutex);
    result.finished = run.finished;
    result.crashed = run.crashed;
    result.timed_out = timed_out;
    result.crash_message = run.crash_message;
    result.log = run.log;
    result.heap_leaked = run.heap_leaked;
    if(run.heap_leaked > 0 && !run.crashed && !timed_out) {
        ADD_FAILURE() << "the test body left " << run.heap_leaked
                      << " bytes on the firmware heap; blocks new since its start (or its last mark):\n"
                      << run.leaked_blocks;
    }
    /* Assertions that fail inside the run print on the runtime's own streams: show them. */
    if(::testing::Test::HasFailure() || result.timed_out) {
        fprintf(stdout, "---- runtime log of the failed run ----\n%s\n---- end of runtime log ----\n", run.log.c_str());
        fflush(stdout);
    }
    return result;
}

void tizo_test_heap_mark() {
    /* Set-up helpers also run before any kernel (a board powered on outside a run). */
    Run* run = g_run;
    if(run == nullptr || !host_kernel_current_is_task()) return;
    mark_heap(run);
}

std::string tizo_test_log_so_far() {
    Run* run = g_run;
    if(!run) return {};
    std::lock_guard<std::mutex> lock(run->mutex);
    return run->log;
}

void tizo_test_run_as_peer(const std::function<void()>& peer) {
    std::atomic<bool> done{false};
    std::thread host([&] {
        peer();
        done = true;
    });
    while(!done) tizo_delay_ms(5);
    host.join();
}
