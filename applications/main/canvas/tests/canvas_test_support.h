// Fixture of the canvas tests: the GUI on recording displays with the storage service, the loader
// with the canvas application in its table, and builders for element records.
#pragma once

#include <gui_test_support.h>

#include <functional>
#include <string>

#include "../canvas_app_i.h"

namespace canvas_test {

/* Runs body with the GUI, storage and the loader up; "/ext/shared/images" holds the test images.
 * The canvas application is not started. */
TizoTestResult run_canvas(const std::function<void(Gui*, Loader*)>& body, TizoTestOptions options = {});

/* Starts "Canvas" through the loader and waits for its record (held until release_canvas). */
CanvasApp* start_canvas(Loader* loader);
void release_canvas();
/* Waits (virtual time) until no application runs; false when one still runs after limit_ms. */
bool wait_app_ended(Loader* loader, uint32_t limit_ms = 2000);

/* Element builders: the records own copies of every text. */
void make_text(CanvasElement* element, const char* id, const char* text, const char* font, int16_t x, int16_t y,
    Align align, GuiDisplayId display = GuiDisplayIdFront);
void make_image(CanvasElement* element, const char* id, const char* path, int16_t x, int16_t y, Align align,
    GuiDisplayId display = GuiDisplayIdFront);
/* The "default" section in a loop. */
void make_animation(CanvasElement* element, const char* id, const char* path, int16_t x, int16_t y, Align align,
    GuiDisplayId display = GuiDisplayIdFront);
void make_countdown(CanvasElement* element, const char* id, int64_t timestamp, int16_t x, int16_t y, Align align,
    GuiDisplayId display = GuiDisplayIdFront);

/* One request of the listed elements (each filled by its builder) from app_id. */
bool show(CanvasApp* canvas, const char* app_id, size_t priority,
    std::initializer_list<std::function<void(CanvasElement*)>> builders);

/* One request from app_id (priority 10) of count elements, the i-th filled by build(element, i). */
CanvasShowStatus show_list(CanvasApp* canvas, const char* app_id, size_t count,
    const std::function<void(CanvasElement*, size_t)>& build);

/* The widget shown for an id, or null; its area on its display (x1, y1, x2, y2 inclusive). */
const CanvasWidget* find_widget(CanvasApp* canvas, const char* id);
lv_area_t widget_area(Gui* gui, const CanvasWidget* widget);
bool mirror_visible(Gui* gui, CanvasApp* canvas);

} // namespace canvas_test
