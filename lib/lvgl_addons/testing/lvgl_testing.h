/* Test support for the modules over the graphics library: start and stop the library inside a
 * test run of the core runtime, and a drive C over a host folder. Linking this module wraps
 * lv_thread_delete (the operating-system layer does not delete threads) so that the library can
 * be stopped at the end of each run: the render thread has ended by then. */
#pragma once

#include <gtest/gtest.h>
#include <lvgl.h>
#include <tizo_test.h>

#include <cstdio>
#include <string>
#include <unistd.h>

/* The assets the build made, laid out as on "/ext". */
std::string lvgl_test_assets_dir();

/* lv_init on the heap of the running test, with the runtime's tick and the log bridged to the
 * runtime's log (tag "Gui"). */
void lvgl_test_library_start();
/* lv_deinit; every display, driver and timer goes. */
void lvgl_test_library_stop();

/* Registers drive C: a path that begins with device_prefix is the host file host_dir followed
 * by the rest of the path; any other path does not exist. */
void lvgl_test_host_drive(const char* device_prefix, const std::string& host_dir);
/* Files opened through that drive since it was registered. */
int lvgl_test_host_drive_opens();

/* A regular expression that matches text literally. */
std::string lvgl_test_literal(const std::string& text);

/* A crash inside a run that has started the library leaves the library's state behind, so such
 * runs go to a child process (a death test) instead: run_expression yields the TizoTestResult,
 * which must be a crash with exactly this message. */
#define EXPECT_LVGL_CRASH(run_expression, message) \
    do { \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        EXPECT_EXIT( \
            { \
                TizoTestResult lvgl_crash_result_ = (run_expression); \
                fprintf(stderr, "crash message: [%s]\n", lvgl_crash_result_.crash_message.c_str()); \
                fflush(stderr); \
                _exit(lvgl_crash_result_.crashed ? 0 : 1); \
            }, \
            ::testing::ExitedWithCode(0), "crash message: \\[" + lvgl_test_literal(message) + "\\]"); \
    } while(0)
