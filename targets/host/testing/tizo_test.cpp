#include "tizo_test.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <FreeRTOS.h>
#include <host_kernel.h>
#include <host_sanitizers.h>
#include <task.h>

#include <core/host_crash.h>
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

int32_t test_thread(void* context) {
    Run* run = static_cast<Run*>(context);
    run->body();
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->finished = true;
    }
    host_kernel_request_stop(HostKernelStopRequested, 0);
    return 0;
}

int32_t init_thread(void* context) {
    Run* run = static_cast<Run*>(context);
    if(run->options->run_on_init) {
        test_thread(run);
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
    memmgr_host_reset();
    tizo_host_set_crash_halt(halt);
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
    tizo_host_set_crash_halt(nullptr);
    g_run = nullptr;

    TizoTestResult result;
    std::lock_guard<std::mutex> lock(run.mutex);
    result.finished = run.finished;
    result.crashed = run.crashed;
    result.timed_out = timed_out;
    result.crash_message = run.crash_message;
    result.log = run.log;
    /* Assertions that fail inside the run print on the runtime's own streams: show them. */
    if(::testing::Test::HasFailure() || result.timed_out) {
        fprintf(stdout, "---- runtime log of the failed run ----\n%s\n---- end of runtime log ----\n", run.log.c_str());
        fflush(stdout);
    }
    return result;
}

std::string tizo_test_log_so_far() {
    Run* run = g_run;
    if(!run) return {};
    std::lock_guard<std::mutex> lock(run->mutex);
    return run->log;
}
