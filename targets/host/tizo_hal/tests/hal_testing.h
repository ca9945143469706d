/* Test support for the hardware layer and the code above it: a fresh data folder per test, a
 * fresh layer on a fresh simulated board inside a test run, and the board's resets, power-offs
 * and jumps recorded instead of ending the test process. */
#pragma once

#include <string>

#include <tizo_test.h>

/* A new empty data folder, set as the board's, removed at the end of the scope. */
class HalTestDataDir {
public:
    HalTestDataDir();
    ~HalTestDataDir();
    const std::string& path() const { return path_; }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* Inside a test run: the layer's state forgotten and the board powered on with the data folder
 * as set; the board's reset, power-off and jump then stop the run and are recorded. */
void hal_test_board_on();
/* The same followed by the early bring-up (as main does before the scheduler). */
void hal_test_board_up();

/* What ended the last run through the board: "" (nothing), "reset", "power off: REASON" or
 * "jump 0xADDRESS". Cleared by hal_test_board_on. */
std::string hal_test_board_event();

/* Runs a body (see tizo_test_run) with the log at debug level. */
TizoTestResult hal_test_run(std::function<void()> body, TizoTestOptions options = {});
/* The same with hal_test_board_up before the body. */
TizoTestResult hal_test_run_on_board(std::function<void()> body, TizoTestOptions options = {});
