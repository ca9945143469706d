/* The display area (/api/display): its sub-table of "draw" and "brightness", each answering only
 * its exact path; the requests themselves are the display API module's. */
#include <api_display.h>
#include <tizo.h>

#include "http_api_areas.h"

namespace {

// Passes display requests on to the display module through a two-row table. The alloc function
// creates the module's context, publishes it in g_display and then adds the rows, which fetch it
// through display_context. Each later request arrives with the area as its context and is matched
// against that table.
struct DisplayArea {
    HttpHandlersList handlers;
    ApiDisplay* display;
};

bool draw_callback(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // Text left over after the row's name means a longer path, which this row declines.
    if(path[0] != '\0') return false;
    ApiDisplay* display = static_cast<ApiDisplay*>(context);
    // The row lists only POST and DELETE, so the other branch stands for DELETE. A method added to
    // the row would also clear the canvas unless it gets a branch here.
    if(method == HttpMethodPost) {
        api_display_canvas_draw(display, c, hm);
    } else {
        api_display_canvas_clear(display, c, hm);
    }
    return true;
}

bool brightness_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    if(path[0] != '\0') return false;
    ApiDisplay* display = static_cast<ApiDisplay*>(context);
    // Here the other branch stands for POST, the only other method in the row.
    if(method == HttpMethodGet) {
        api_display_brightness_get(display, c, hm);
    } else {
        api_display_brightness_set(display, c, hm);
    }
    return true;
}

/* The rows share the area's one display context. */
ApiDisplay* g_display = nullptr;

// Takes no argument, so the constant table can only reach the display through a file-level
// pointer.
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

void* http_api_display_alloc(void) {
    DisplayArea* area = static_cast<DisplayArea*>(tizo_malloc(sizeof(DisplayArea)));
    area->display = api_display_alloc();
    // Set before the rows are added, so that display_context cannot hand them a null pointer.
    g_display = area->display;
    http_handlers_add_table(&area->handlers, handlers_display, COUNT_OF(handlers_display));
    return area;
}

bool http_api_display_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    DisplayArea* area = static_cast<DisplayArea*>(context);
    return http_handle_request(path, method, &area->handlers, c, hm);
}
