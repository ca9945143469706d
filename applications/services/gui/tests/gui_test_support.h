// Fixture of the GUI tests: a runtime with the GUI service on recording displays, the build's
// fonts, and a hand-made "input_events" channel.
#pragma once

#include <gtest/gtest.h>

#include <gui.h>
#include <lvgl_testing.h>
#include <tizo.h>
#include <tizo_test.h>

#include <functional>
#include <string>
#include <vector>

#include "../gui_i.h"

namespace gui_test {

/* What the recording display services received. */
struct Frames {
    int front_draws = 0;
    int back_draws = 0;
    std::vector<uint8_t> front; /* last frame, RGB888 */
    std::vector<uint8_t> back; /* last frame, L8 */
};
Frames& frames();

/* Boots a runtime, starts "Gui" and runs body with the record "gui" (on a thread of priority
 * Normal, like an application). The library is stopped at the end. */
TizoTestResult run_gui(const std::function<void(Gui*)>& body, TizoTestOptions options = {});

/* The same with the storage service running on a formatted eMMC image (one per test program,
 * kept between runs), for widgets that read files through storage. */
TizoTestResult run_gui_with_storage(const std::function<void(Gui*)>& body, TizoTestOptions options = {});

/* The same on an eMMC image of the caller's (storage_test::make_image), which it may have
 * prepared or damaged. */
TizoTestResult run_gui_on_image(const std::string& image, const std::function<void(Gui*)>& body,
    TizoTestOptions options = {});

/* The Main layer's root on that display. */
Widget* main_root(Gui* gui, GuiDisplayId display);

/* For a module's free, under gui_lock: each entry allocates its object under a parent that
 * also holds a sibling and frees it again; the free must give back all the heap the object
 * took and leave the sibling the parent's only child. */
struct AllocAndFree {
    const char* module;
    void (*run)(Widget* parent);
};
void expect_free_takes_only_its_object(Widget* root, const std::vector<AllocAndFree>& modules);

/* Publishes on "input_events" from the calling thread, as the input service does. */
void publish(InputKey key, InputType type);
/* Lets the Gui thread run for ms of virtual time (dispatch, timers, refreshes). */
void settle(uint32_t ms = 40);

/* A copy of the display's live frame buffer, read under gui_lock. */
std::vector<uint8_t> display_frame(Gui* gui, GuiDisplayId display);

/* What keeps a text on show on the display from being read whole, one line per label: its text
 * is cut by its own box, by a container that does not scroll to it or by the edge of the display,
 * wraps out of the row it shares with others, or lies under an object drawn after it on its
 * layer. The layout is brought up to date first. Empty when every text can be read. */
std::vector<std::string> text_faults(Gui* gui, GuiDisplayId display);
/* The same with gui_lock held by the caller. */
std::vector<std::string> text_faults_locked(Gui* gui, GuiDisplayId display);
/* Fails the running test (without stopping it) with the display's text faults. */
void expect_texts_fit(Gui* gui, GuiDisplayId display);

/* Compares a frame with <golden_dir>/golden/<name>.png; GUI_GOLDEN_UPDATE=<name> (or all) writes
 * the fixture instead (look at it before checking it in). A frame that differs is written to
 * <out_dir>/<name>.actual.png. */
::testing::AssertionResult matches_golden_in(const char* golden_dir, const char* out_dir,
    const std::vector<uint8_t>& frame, int width, int height, bool grey, const std::string& name);

#if defined(GUI_TEST_DIR) && defined(GUI_TEST_OUT_DIR)
/* The same in the calling test program's folders. */
inline ::testing::AssertionResult matches_golden(
    const std::vector<uint8_t>& frame, int width, int height, bool grey, const std::string& name) {
    return matches_golden_in(GUI_TEST_DIR, GUI_TEST_OUT_DIR, frame, width, height, grey, name);
}
#endif

} // namespace gui_test
