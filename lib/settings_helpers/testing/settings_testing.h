// Fixture of the settings applications' tests, on the GUI fixture (recording displays, the
// build's fonts, storage on an eMMC image): a desktop that records what it is asked, running an
// application on its own thread, keys, and the texts on show read back from the widget tree.
#pragma once

#include "gui_test_support.h"

#include <app_desc.h>
#include <core/thread.h>

#include <string>
#include <vector>

namespace settings_test {

struct DesktopRequest {
    std::string name;
    std::string args; /* "" for none */
};
/* What the desktop was asked, in order. */
std::vector<DesktopRequest>& desktop_requests();
/* How many requests the desktop refuses (queue full) before it takes one again. */
int& desktop_refusals();

/* Runs body on the GUI fixture with storage and the record "desktop"; the requests are cleared
 * first. Fails the test when the body does not finish or something crashed. */
void with_settings_world(const std::function<void(Gui*)>& body, TizoTestOptions options = {});

/* Starts entry with arg on a thread named like the loader would, with that appid, and lets it
 * settle. */
TizoThread* start_app(const char* name, const char* appid, TizoThreadCallback entry, void* arg = nullptr,
    size_t stack = 4096);
/* Signal 0, as the loader stops an application; true once the thread ended (it is freed). */
bool stop_app(TizoThread* thread);
/* True once the thread has ended by itself within ms (it is then freed). */
bool ended_by_itself(TizoThread* thread, uint32_t ms = 500);

/* A short press of the key, then time for the application to act. */
void press(InputKey key, uint32_t settle_ms = 100);

/* The text of every visible label on the display's Main layer (or System layer), in tree order. */
std::vector<std::string> texts(Gui* gui, GuiDisplayId display, GuiLayerId layer = GuiLayerIdMain);
/* True when one of them is the text; the screen it is found on is then checked for texts that
 * cannot be read (gui_test::expect_texts_fit on that display), so every screen a test looks
 * for is. */
bool shows(Gui* gui, GuiDisplayId display, const std::string& text, GuiLayerId layer = GuiLayerIdMain);
/* All texts of a display joined by " | ", for failure messages. */
std::string joined(Gui* gui, GuiDisplayId display, GuiLayerId layer = GuiLayerIdMain);

/* The descriptor an entry fills in when asked to describe itself. */
struct Described {
    std::string front_title, back_title, menu_extra, front_icon, back_icon;
    bool display_in_menu;
};
Described describe(TizoThreadCallback entry);

#if defined(GUI_TEST_DIR) && defined(GUI_TEST_OUT_DIR)
/* Both displays against tests/golden/<prefix>_front.png and _back.png (of the calling test
 * program's folder), with their texts. */
using gui_test::expect_screens;
#endif

} // namespace settings_test
