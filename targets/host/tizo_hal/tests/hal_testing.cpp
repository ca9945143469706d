/*
 * Lets a test run against the simulated board and learn afterwards how the board ended it.
 * prepare() installs three handlers, and each of them goes through stop_run, which stores a short
 * text in g_event and then asks the host kernel to stop. hal_test_board_event reads that text once
 * the run is over. Each new board setup clears it first, so a result has to be read before the
 * next setup.
 */
#include "hal_testing.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <host_board.h>
#include <host_kernel.h>
#include <tizo.h>
#include <tizo_hal.h>

#include "tizo_hal_i.h"

namespace {

std::mutex g_mutex;
std::string g_event;

// The inner scope releases g_mutex before parking. The park call never returns, so a lock still
// held there would block hal_test_board_event forever.
[[noreturn]] void stop_run(const std::string& event) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_event = event;
    }
    while(host_kernel_irq_masked()) host_irq_enable();
    host_kernel_request_stop(HostKernelStopRequested, 0);
    host_kernel_park_forever();
}

void on_reset() {
    stop_run("reset");
}

void on_power_off(const char* reason) {
    stop_run(std::string("power off: ") + (reason ? reason : ""));
}

void on_jump(uint32_t address) {
    char text[32];
    // A jump to 0x08000000 is recorded as "jump 0x08000000", with leading zeros kept.
    snprintf(text, sizeof(text), "jump 0x%08X", (unsigned)address);
    stop_run(text);
}

} // namespace

HalTestDataDir::HalTestDataDir() {
    char pattern[] = "/tmp/tavrik-hal-XXXXXX";
    /* Without a folder of its own the destructor would remove whatever path_ named. */
    if(!mkdtemp(pattern)) {
        perror("HalTestDataDir: mkdtemp");
        abort();
    }
    path_ = pattern;
    host_board_set_data_dir(path_.c_str());
}

HalTestDataDir::~HalTestDataDir() {
    // With an error code, a failed removal is not thrown as a filesystem error, which would
    // terminate the process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

void prepare() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_event.clear();
    }
    host_board_set_reset_handler(on_reset);
    host_board_set_power_off_handler(on_power_off);
    host_board_set_jump_handler(on_jump);
    tizo_hal_host_forget();
}

} // namespace

void hal_test_board_on() {
    prepare();
    host_board_power_on();
    tizo_test_heap_mark();
}

void hal_test_board_up() {
    prepare();
    /* The early bring-up takes the log level from the persistent record: keep the test's. */
    TizoLogLevel level = tizo_log_get_level();
    tizo_hal_init_early();
    tizo_log_set_level(level);
    /* The board's own objects stay for as long as it runs. */
    tizo_test_heap_mark();
}

std::string hal_test_board_event() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_event;
}

TizoTestResult hal_test_run(std::function<void()> body, TizoTestOptions options) {
    // Replaces whatever log level the caller put in the options.
    options.log_level = TizoLogLevelDebug;
    return tizo_test_run(std::move(body), options);
}

TizoTestResult hal_test_run_on_board(std::function<void()> body, TizoTestOptions options) {
    return hal_test_run(
        [&] {
            hal_test_board_up();
            body();
        },
        options);
}
