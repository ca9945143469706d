/*
 * Builds the surroundings a canvas test runs in and gives it short ways to drive and inspect the
 * application. run_canvas maps a temporary host folder to "/ext", starts the loader as a service
 * thread and then calls the test body, which starts the application through start_canvas. Requests
 * are made by filling records in a local array with the make_ functions and handing it over
 * through show or show_list, which clear the array afterwards. The inspection helpers read the
 * application's own state, taking the GUI lock where they touch widgets or the mirror. A body
 * should pair start_canvas with release_canvas before it returns, because the loader is shut down
 * after it.
 */
#include "canvas_test_support.h"

#include <applications.h>
#include <lvgl_testing.h>

#include <cstdlib>
#include <filesystem>

namespace canvas_test {

namespace {

/* "/ext" as the tests see it: the build's fonts and the test images under the device's names.
 * The path is never destroyed: the exit handler that removes the folder runs after the static
 * destructors of objects made after it was registered. */
const std::string& ext_dir() {
    // The initialiser runs on the first call only, so all runs in one test process share a single
    // folder.
    static const std::string& dir = *new std::string([] {
        char pattern[] = "/tmp/canvas_test_ext_XXXXXX";
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        std::string made = mkdtemp(pattern);
        std::filesystem::create_directories(made + "/shared");
        std::filesystem::create_directory_symlink(lvgl_test_assets_dir() + "/shared/fonts", made + "/shared/fonts");
        std::filesystem::create_directory_symlink(
            std::string(TAVRIK_TEST_ASSETS_DIR) + "/image", made + "/shared/images");
        // remove_all deletes the symbolic links themselves and does not follow them, so the fonts
        // and images they point to stay in place.
        std::atexit([] { std::filesystem::remove_all(ext_dir()); });
        return made;
    }());
    return dir;
}

char* dup(const char* text) {
    return tizo_strdup(text);
}

// Overwrites the id without freeing an earlier one, so the element has to be a freshly pushed
// record. The make_ functions call this first and then fill the fields of their type.
void place(CanvasElement* element, const char* id, CanvasElementType type, int16_t x, int16_t y, Align align,
    GuiDisplayId display) {
    element->id = dup(id);
    element->type = type;
    element->x = x;
    element->y = y;
    element->align = align;
    element->display = display;
}

} // namespace

TizoTestResult run_canvas(const std::function<void(Gui*, Loader*)>& body, TizoTestOptions options) {
    // Called before the run begins, so the folder and its links exist by the time the drive is
    // mapped. The lambda can hold a reference because the string is never destroyed.
    const std::string& ext = ext_dir();
    return gui_test::run_gui_with_storage([&](Gui* gui) {
        lvgl_test_host_drive("/ext", ext);
        TizoThread* service = tizo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
        tizo_thread_set_appid(service, "loader");
        tizo_thread_start(service);
        Loader* loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
        // Set once the loader is up, so what its start allocated comes before the mark and what
        // the body allocates comes after it.
        tizo_test_heap_mark();
        body(gui, loader);
        // A body may return with the application still running. It is stopped and waited for here,
        // while the loader's record is still open.
        if(loader_is_locked(loader)) {
            loader_stop(loader);
            wait_app_ended(loader);
        }
        tizo_record_close(RECORD_LOADER);
    }, options);
}

CanvasApp* start_canvas(Loader* loader) {
    EXPECT_EQ(loader_start(loader, "Canvas", nullptr, nullptr), LoaderStatusOk);
    return static_cast<CanvasApp*>(tizo_record_open(RECORD_CANVAS));
}

void release_canvas() {
    tizo_record_close(RECORD_CANVAS);
}

bool wait_app_ended(Loader* loader, uint32_t limit_ms) {
    // Polls in steps of 10 ms, so the limit is rounded up: 25 gives three waits, 30 ms in all. The
    // check after the loop catches an application that ended during the last wait, and is the only
    // check when the limit is 0.
    for(uint32_t waited = 0; waited < limit_ms; waited += 10) {
        if(!loader_is_locked(loader)) return true;
        tizo_delay_ms(10);
    }
    return !loader_is_locked(loader);
}

void make_text(CanvasElement* element, const char* id, const char* text, const char* font, int16_t x, int16_t y,
    Align align, GuiDisplayId display) {
    place(element, id, CanvasElementTypeText, x, y, align, display);
    element->text.text_str = dup(text);
    element->text.font_path = dup(font);
    element->text.color = Color{0xFF, 0xFF, 0xFF, 0xFF};
}

void make_image(CanvasElement* element, const char* id, const char* path, int16_t x, int16_t y, Align align,
    GuiDisplayId display) {
    place(element, id, CanvasElementTypeImage, x, y, align, display);
    element->image.file_path = tizo_string_alloc_set_str(path);
}

void make_animation(CanvasElement* element, const char* id, const char* path, int16_t x, int16_t y, Align align,
    GuiDisplayId display) {
    place(element, id, CanvasElementTypeAnimPlayer, x, y, align, display);
    element->anim.file_path = tizo_string_alloc_set_str(path);
    element->anim.section = tizo_string_alloc_set_str("default");
    element->anim.flags = AnimFilePlayFlagLoop;
}

void make_countdown(CanvasElement* element, const char* id, int64_t timestamp, int16_t x, int16_t y, Align align,
    GuiDisplayId display) {
    place(element, id, CanvasElementTypeCountdown, x, y, align, display);
    element->countdown.timestamp = timestamp;
    element->countdown.color = Color{0x20, 0xC0, 0xFF, 0xFF};
    element->countdown.direction = CountdownDirectionTimeLeft;
    element->countdown.hours = CountdownShowHourWhenNonZero;
}

CanvasShowStatus show_list(CanvasApp* canvas, const char* app_id, size_t count,
    const std::function<void(CanvasElement*, size_t)>& build) {
    CanvasElementsArray elements;
    canvas_elements_array_init(&elements);
    for(size_t i = 0; i < count; i++) build(canvas_elements_array_push_new(&elements), i);
    CanvasShowStatus status = canvas_show_elements_status(canvas, app_id, 10, &elements);
    // The records still belong to this function after the request, so they are cleared whatever
    // the status was.
    canvas_elements_array_clear(&elements);
    return status;
}

bool show(CanvasApp* canvas, const char* app_id, size_t priority,
    std::initializer_list<std::function<void(CanvasElement*)>> builders) {
    CanvasElementsArray elements;
    canvas_elements_array_init(&elements);
    for(const auto& build : builders) build(canvas_elements_array_push_new(&elements));
    bool result = canvas_show_elements(canvas, app_id, priority, &elements);
    canvas_elements_array_clear(&elements);
    return result;
}

const CanvasWidget* find_widget(CanvasApp* canvas, const char* id) {
    auto it = canvas->widgets->find(CanvasKey(id));
    // The pointer leads into the canvas's own map and is good only while that element stays in it.
    return it == canvas->widgets->end() ? nullptr : &it->second;
}

lv_area_t widget_area(Gui* gui, const CanvasWidget* widget) {
    gui_lock(gui);
    // Any type not named here is taken for an animation, so a new element type needs its own
    // branch.
    Widget* base = widget->type == CanvasElementTypeText    ? label_get_base(widget->label)
                   : widget->type == CanvasElementTypeImage ? image_get_base(widget->image)
                   : widget->type == CanvasElementTypeCountdown
                       ? countdown_get_base(widget->countdown)
                       : anim_player_get_base(widget->anim_player);
    // LVGL computes positions lazily; without this the coordinates could be those from before the
    // latest change.
    lv_obj_update_layout(&base->obj);
    lv_area_t area;
    lv_obj_get_coords(&base->obj, &area);
    gui_unlock(gui);
    return area;
}

bool mirror_visible(Gui* gui, CanvasApp* canvas) {
    gui_lock(gui);
    bool visible = widget_is_visible(display_mirror_get_base(canvas->display_mirror));
    gui_unlock(gui);
    return visible;
}

} // namespace canvas_test

/* The loader's tables for these tests: the canvas application as the firmware lists it. */
extern "C" {
// The name has to match the "Canvas" that start_canvas asks the loader for.
const TavrikInternalApplication TAVRIK_APPS[] = {
    {canvas_app, "Canvas", "canvas", 2048, TavrikInternalApplicationFlagDefault},
};
const size_t TAVRIK_APPS_COUNT = COUNT_OF(TAVRIK_APPS);
// Arrays without elements are a compiler extension; the count of 0 beside each tells a reader to
// take nothing from it.
const TavrikInternalApplication TAVRIK_SYSTEM_APPS[] = {};
const size_t TAVRIK_SYSTEM_APPS_COUNT = 0;
const TavrikInternalApplication TAVRIK_SETTINGS_APPS[] = {};
const size_t TAVRIK_SETTINGS_APPS_COUNT = 0;
const TavrikInternalApplication TAVRIK_DEBUG_APPS[] = {};
const size_t TAVRIK_DEBUG_APPS_COUNT = 0;
const char* const TAVRIK_AUTORUN_APP_NAME = "";
}
