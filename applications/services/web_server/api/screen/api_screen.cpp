/* One frame on request, and the capture and message parsing the stream shares with it. */
#include "api_screen.h"

#include <cmath>
#include <cstring>

#include <toolbox.h>
#include <tizo.h>

namespace {

/* The frame buffers: front RGB888 72 x 16, back L8 160 x 80. */
constexpr size_t kBackPixels = 160u * 80u;

bool wanted_display(struct mg_http_message* hm, uint8_t* display) {
    // Room for two characters and the terminator: "10" gives length 2 and a longer value an error,
    // so only a single character passes the test for 1.
    char text[3];
    if(mg_http_get_var(&hm->query, "display", text, sizeof(text)) != 1) return false;
    if(text[0] != '0' && text[0] != '1') return false;
    *display = static_cast<uint8_t>(text[0] - '0');
    return true;
}

} // namespace

extern "C" {

size_t api_screen_capture(Gui* gui, uint8_t display, uint8_t* raw) {
    tizo_check(gui && raw && display < GuiDisplayIdMax);
    // The lock is held from fetching the frame pointer until the copy is complete; the pointer is
    // not used after the unlock.
    gui_lock(gui);
    const uint8_t* frame = gui_display_get_frame_buffer(gui, static_cast<GuiDisplayId>(display));
    if(display == GuiDisplayIdFront) {
        memcpy(raw, frame, API_SCREEN_FRONT_FRAME_SIZE);
    } else {
        // Four bits a pixel halve the back frame, from 12800 bytes to 6400.
        color_buf_l8_to_l4(raw, frame, kBackPixels);
    }
    gui_unlock(gui);
    return display == GuiDisplayIdFront ? API_SCREEN_FRONT_FRAME_SIZE : API_SCREEN_BACK_FRAME_SIZE;
}

bool api_screen_parse_choice(struct mg_str text, uint8_t* display) {
    double value = 0;
    if(!mg_json_get_num(text, "$.display", &value)) return false;
    /* Only a value an integer can hold is truncated and reduced; beyond that none is 0 or 1. */
    if(!std::isfinite(value) || std::fabs(value) >= 9.0e15) return false;
    // The cast through int64_t drops the fraction and the narrowing keeps the low eight bits: 1.9
    // and 257 both become 1, while -1 becomes 255 and is refused. Converting such a double
    // straight to uint8_t would be undefined.
    uint8_t reduced = static_cast<uint8_t>(static_cast<int64_t>(value));
    if(reduced != GuiDisplayIdFront && reduced != GuiDisplayIdBack) return false;
    *display = reduced;
    return true;
}

bool api_screen_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    // False means nothing was replied and the path is not this handler's; after any reply, errors
    // included, the result is true.
    if(path[0] != '\0') return false;
    if(method != HttpMethodGet) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    uint8_t display = 0;
    if(!wanted_display(hm, &display)) {
        http_reply_error(c, 400, "Wrong display");
        return true;
    }
    uint8_t* raw = static_cast<uint8_t*>(tizo_malloc(API_SCREEN_FRAME_MAX));
    Gui* gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    size_t size = api_screen_capture(gui, display, raw);
    tizo_record_close(RECORD_GUI);
    // %M calls mg_print_base64, which reads an int length and then the pointer from the arguments,
    // hence the cast. The text is formatted into the connection's send buffer during the call, so
    // raw can be freed right after.
    mg_http_reply(c, 200, HTTP_CORS_HEADERS "Content-Type: image/bmp\r\n", "%M\r\n", mg_print_base64, (int)size, raw);
    tizo_free(raw);
    return true;
}

} // extern "C"
