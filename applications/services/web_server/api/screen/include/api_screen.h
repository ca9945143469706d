/* The screen area of the REST API: "screen" (GET /api/screen?display=0|1 answers one raw frame
 * of the front or back display as base64 text) and "screen/ws" (a WebSocket on which up to four
 * clients each choose a display with {"display": 0 or 1} and then receive its run-length encoded
 * frames, about ten a second, as binary messages; PINGs every 10 s close a client that stops
 * answering).
 *
 * The rows' hooks run on the web server's thread. While at least one stream client is connected
 * the thread "FrameUpd" captures frames under gui_lock, encodes them once for every client of
 * that display and wakes those clients' connections; the web server's thread sends. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <gui.h>
#include <web_rest.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raw frames: front RGB888 in the GUI frame buffer's byte order, back 4 bits per pixel with the
 * even pixel in the low nibble. */
#define API_SCREEN_FRONT_FRAME_SIZE (72u * 16u * 3u)
#define API_SCREEN_BACK_FRAME_SIZE (160u * 80u / 2u)
#define API_SCREEN_FRAME_MAX API_SCREEN_BACK_FRAME_SIZE
/* Run-length blocks: one front pixel, four back pixels. */
#define API_SCREEN_FRONT_BLOCK 3u
#define API_SCREEN_BACK_BLOCK 2u
/* Encoded frames that do not fit are not sent. */
#define API_SCREEN_ENCODED_MAX 7000u

/* The display a stream client has chosen; none until its first choice. */
#define API_SCREEN_DISPLAY_NONE 2u

/* The raw frame of display (GuiDisplayIdFront or GuiDisplayIdBack) copied into raw (at least
 * API_SCREEN_FRAME_MAX bytes) under gui_lock; returns its size. Any thread but Gui. */
size_t api_screen_capture(Gui* gui, uint8_t display, uint8_t* raw);

/* A stream client's text message {"display": N}: true with N taken modulo 256 when it is 0 or
 * 1; false for anything else (not one JSON object, no number under "display", another value). */
bool api_screen_parse_choice(struct mg_str text, uint8_t* display);

/* The "screen" row (no context): GET on the exact path; declines every longer path. */
bool api_screen_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

/* The "screen/ws" row: its context (made once, at server start) and the upgrade on the exact
 * path. */
void* api_screen_ws_alloc(void);
bool api_screen_ws_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

#ifdef __cplusplus
}
#endif
