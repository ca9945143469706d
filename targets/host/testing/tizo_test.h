/* Test harness: boots a fresh core runtime (heap, log, record registry, kernel) for one test
 * case, runs a body on a runtime thread, and shuts everything down again, so test cases do not
 * share state. A crash inside the body is reported in the result instead of ending the process.
 *
 *     TizoTestResult r = tizo_test_run([] { ... kernel calls ... });
 *     EXPECT_TRUE(r.finished);
 *     EXPECT_TIZO_CRASH(tizo_check(false), "tizo_check failed");
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <core/log.h>

struct TizoTestOptions {
    bool virtual_time = true;
    uint32_t initial_tick = 0;
    /* Real-time limit for the whole run (four times as long under the sanitizers); a body still
     * running then fails the test. A run that cannot be stopped within 15 s after that ends the
     * test program with status 124. It is there to end a hang, not to time a body: a loaded
     * machine (the whole suite on two cores) may take several times as long as an idle one. */
    uint32_t timeout_ms = 60000;
    /* Virtual-time limit (ticks) after which the run stops; 0 = none. */
    uint32_t stop_after_ticks = 0;
    TizoLogLevel log_level = TizoLogLevelInfo;
    /* Also copy the log to standard output as it is written. */
    bool echo_log = false;
    /* Keeps only about the last log_limit bytes of the log (0: all of it), for a run that logs
     * without end (a fuzzer's runtime kept for millions of inputs). */
    size_t log_limit = 0;
    /* Name and priority of the thread that runs the body. */
    const char* thread_name = "Test";
    uint8_t priority = 16;
    /* Runs the body on "Init" itself, before anything else, instead of on its own thread. */
    bool run_on_init = false;
};

struct TizoTestResult {
    bool finished = false; /* the body returned */
    bool crashed = false;
    bool timed_out = false; /* real-time limit reached */
    std::string crash_message; /* the crash report's message text */
    std::string log; /* everything the log handlers received, crash report included */
    size_t heap_leaked = 0; /* bytes the body left on the firmware heap */
};

/* A body that returns must leave the firmware heap holding no more than when it began (or than
 * at its last tizo_test_heap_mark): what its work left behind is a leak, and fails the test with
 * the blocks it left. Threads still ending are given a moment (of kernel time) first. */
TizoTestResult tizo_test_run(std::function<void()> body, const TizoTestOptions& options = {});

/* From inside a body: what the heap holds now is set-up that stays (services that never end,
 * records); the leak check counts from here. Outside a run it does nothing. */
void tizo_test_heap_mark();

/* The log of the run in progress so far (from inside a body). */
std::string tizo_test_log_so_far();

/* From inside a body: runs peer on a host thread of its own (it may block in the computer's
 * sockets, as an outside peer does) and waits for it in 5 ms kernel delays, so the runtime goes
 * on meanwhile. */
void tizo_test_run_as_peer(const std::function<void()>& peer);

/* Runs statement in a fresh runtime and expects it to crash with exactly this message text. */
#define EXPECT_TIZO_CRASH(statement, message) \
    do { \
        TizoTestResult tizo_crash_result_ = tizo_test_run([&] { statement; }); \
        EXPECT_TRUE(tizo_crash_result_.crashed) << "no crash from: " #statement; \
        EXPECT_EQ(tizo_crash_result_.crash_message, message); \
    } while(0)
