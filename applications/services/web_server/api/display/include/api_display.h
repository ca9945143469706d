/* The display area of the REST API (/api/display): "draw" (POST puts canvas elements on the
 * device for a named application at a priority, DELETE clears them) and "brightness" (GET reads,
 * POST sets automatic or manual brightness). Both answer only their exact path.
 *
 * Everything runs on the web server's thread. A draw blocks that thread until the canvas
 * application has taken the elements, starting the application through the desktop first when
 * it is not running (bounded: a canvas that does not come up is answered 503). */
#pragma once

#include <web_rest.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ApiDisplay ApiDisplay;

/* How the area asks for the canvas application when it is not running; true when the request
 * was taken. The default asks the desktop for "canvas". */
typedef bool (*ApiDisplayStartCanvas)(void* context);

/* The area's context (built once, when the server starts). */
ApiDisplay* api_display_alloc(void);
void api_display_free(ApiDisplay* display);
/* Replaces how the canvas application is started (tests and other front ends). */
void api_display_set_start_canvas(ApiDisplay* display, ApiDisplayStartCanvas start, void* context);
/* How long a draw waits for the canvas application to publish its record. */
void api_display_set_canvas_wait_ms(ApiDisplay* display, uint32_t wait_ms);

/* The four requests of the area (each replies): POST and DELETE on "draw", GET and POST on
 * "brightness". */
void api_display_canvas_draw(ApiDisplay* display, struct mg_connection* c, struct mg_http_message* hm);
void api_display_canvas_clear(ApiDisplay* display, struct mg_connection* c, struct mg_http_message* hm);
void api_display_brightness_get(ApiDisplay* display, struct mg_connection* c, struct mg_http_message* hm);
void api_display_brightness_set(ApiDisplay* display, struct mg_connection* c, struct mg_http_message* hm);

/* The "display" row of the API root's table: its context (the area's display context and its
 * sub-table, made once at server start) and its request hook (path below /api/display). */
void* api_display_area_alloc(void);
void api_display_area_free(void* area);
ApiDisplay* api_display_area_display(void* area);
bool api_display_area_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

#ifdef __cplusplus
}
#endif
