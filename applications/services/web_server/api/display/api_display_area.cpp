/* The display area's row of the API root's table: its sub-table of "draw" and "brightness", each
 * answering only its exact path. */
#include <tizo.h>
#include <web_rest.h>

#include "api_display.h"

namespace {

// Owns both members: the sub-table the requests are looked up in, and the display object its rows
// work on. The area itself is the context pointer handed back to the functions below.
struct DisplayArea {
    HttpHandlersList handlers;
    ApiDisplay* display;
};

// The row takes only POST and DELETE, so anything that is not POST is handled as a clear; a
// further method on the row would need its own branch here.
bool draw_callback(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    if(path[0] != '\0') return false;
    ApiDisplay* display = static_cast<ApiDisplay*>(context);
    if(method == HttpMethodPost) {
        api_display_canvas_draw(display, c, hm);
    } else {
        api_display_canvas_clear(display, c, hm);
    }
    return true;
}

bool brightness_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // A non-empty rest of the path means something below "brightness" was asked for; false leaves
    // it unanswered here.
    if(path[0] != '\0') return false;
    ApiDisplay* display = static_cast<ApiDisplay*>(context);
    if(method == HttpMethodGet) {
        api_display_brightness_get(display, c, hm);
    } else {
        api_display_brightness_set(display, c, hm);
    }
    return true;
}

/* The rows share the area's one display context. */
ApiDisplay* g_display = nullptr;

void* display_context(void) {
    return g_display;
}

const HttpHandler handlers_display[] = {
    {"draw", HttpMethodPost | HttpMethodDelete, HttpHandlerCustom, nullptr, nullptr, nullptr, display_context, nullptr,
        draw_callback, nullptr},
    {"brightness", HttpMethodGet | HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, display_context,
        nullptr, brightness_callback, nullptr},
};

} // namespace

extern "C" {

void* api_display_area_alloc(void) {
    DisplayArea* area = static_cast<DisplayArea*>(tizo_malloc(sizeof(DisplayArea)));
    area->display = api_display_alloc();
    // Set before the table is added, so that display_context never hands the new rows a null
    // display.
    g_display = area->display;
    http_handlers_add_table(&area->handlers, handlers_display, COUNT_OF(handlers_display));
    return area;
}

void api_display_area_free(void* context) {
    DisplayArea* area = static_cast<DisplayArea*>(context);
    tizo_check(area);
    // The rows go before the display they act on.
    http_handlers_free(&area->handlers);
    // An area allocated later may have put its own display here; that one is left alone.
    if(g_display == area->display) g_display = nullptr;
    api_display_free(area->display);
    tizo_free(area);
}

// The display stays owned by the area, so the pointer is good only until api_display_area_free.
ApiDisplay* api_display_area_display(void* area) {
    tizo_check(area);
    return static_cast<DisplayArea*>(area)->display;
}

bool api_display_area_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    DisplayArea* area = static_cast<DisplayArea*>(context);
    return http_handle_request(path, method, &area->handlers, c, hm);
}

} // extern "C"
