/* The display area's requests on the web server's thread. */
#include "api_display.h"

#include <brightness_control.h>
#include <desktop.h>
#include <loader.h>
#include <tizo_hal_rtc.h>
#include <web_rest.h>

#include <cstdio>
#include <cstring>

#include "api_display_draw.h"

namespace {

constexpr const char* TAG = "ApiDisplay";

/* How long a draw waits for the canvas application to come up by default, and how often it
 * looks. */
constexpr uint32_t kCanvasWaitMs = 5000;
/* How long a brightness change waits for its save: a few eMMC retries, never for ever. */
constexpr uint32_t kSaveWaitMs = 3000;
constexpr uint32_t kCanvasPollMs = 10;
/* While the desktop is still on its first application (the power-on screen) a draw waits at most
 * this long in all: the web server's thread serves every other client meanwhile. */
constexpr uint32_t kStartingWaitMs = 600;
constexpr const char* kPowerOnName = "Power On";
/* Tries at a draw that meets a canvas as it ends. */
constexpr int kShowAttempts = 3;

/* The desktop starts after the web server: looked for, never waited on beyond the bound. */
Desktop* open_desktop(uint32_t wait_ms) {
    Desktop* desktop = static_cast<Desktop*>(tizo_record_try_open(RECORD_DESKTOP));
    for(uint32_t waited = 0; !desktop && waited < wait_ms; waited += kCanvasPollMs) {
        tizo_delay_ms(kCanvasPollMs);
        desktop = static_cast<Desktop*>(tizo_record_try_open(RECORD_DESKTOP));
    }
    return desktop;
}

bool start_canvas_through_desktop(void* context) {
    UNUSED(context);
    Desktop* desktop = open_desktop(kStartingWaitMs);
    if(!desktop) return false;
    bool queued = desktop_replace_current_app(desktop, "canvas", "");
    tizo_record_close(RECORD_DESKTOP);
    return queued;
}

/* A draw that gave up on its canvas (held back by the power-on screen, say): the request is taken
 * back, so that no empty canvas comes up later in front of the switch's application. */
void withdraw_canvas() {
    Desktop* desktop = open_desktop(0);
    if(!desktop) return;
    if(!desktop_withdraw_request(desktop, "canvas")) TIZO_LOG_W(TAG, "Desktop queue full, canvas request left");
    tizo_record_close(RECORD_DESKTOP);
}

} // namespace

struct ApiDisplay {
    ApiDisplayStartCanvas start_canvas;
    void* start_context;
    uint32_t canvas_wait_ms;
};

namespace {

size_t running_priority() {
    Loader* loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
    size_t priority = loader_get_priority(loader);
    tizo_record_close(RECORD_LOADER);
    return priority;
}

/* app none: whether any application runs. */
bool running_app_is(const char* app) {
    Loader* loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
    TizoString* name = tizo_string_alloc();
    bool running = loader_get_application_name(loader, name) && (!app || tizo_string_equal_str(name, app));
    tizo_string_free(name);
    tizo_record_close(RECORD_LOADER);
    return running;
}

bool canvas_is_running() {
    return running_app_is("Canvas");
}

/* The canvas application's record, opened, once it exists; null when it did not appear within
 * wait_ms. */
CanvasApp* open_canvas(uint32_t wait_ms) {
    for(uint32_t waited = 0; !tizo_record_exists(RECORD_CANVAS); waited += kCanvasPollMs) {
        if(waited >= wait_ms) return nullptr;
        tizo_delay_ms(kCanvasPollMs);
    }
    return static_cast<CanvasApp*>(tizo_record_open(RECORD_CANVAS));
}

bool any_visible(const CanvasElementsArray* elements) {
    int64_t now = static_cast<int64_t>(tizo_hal_rtc_get_timestamp());
    for(size_t i = 0; i < canvas_elements_array_size(elements); i++) {
        if(api_display_element_is_visible(canvas_elements_array_get(elements, i), now)) return true;
    }
    return false;
}

/* A draw the canvas took, or why not: past the canvas's bounds nothing was drawn. */
void reply_shown(struct mg_connection* c, CanvasShowStatus shown) {
    char detail[192];
    switch(shown) {
    case CanvasShowOk: http_reply_ok(c); return;
    case CanvasShowTooManyElements:
        snprintf(detail, sizeof(detail),
            "the canvas would show more than the %u elements it shows at once; nothing was drawn",
            (unsigned)canvas_elements_limit());
        http_reply_error_detail(c, 413, "Payload Too Large", detail);
        return;
    case CanvasShowTooLarge:
        snprintf(detail, sizeof(detail),
            "the canvas's elements would need more than the %u bytes of memory they may have; nothing was drawn",
            (unsigned)canvas_heap_limit());
        http_reply_error_detail(c, 413, "Payload Too Large", detail);
        return;
    default: http_reply_error(c, 400, "Bad Request"); return;
    }
}

/* Whether the canvas application's record has gone within wait_ms: an application that was
 * ending as a request came has done so. */
bool canvas_gone(uint32_t wait_ms) {
    for(uint32_t waited = 0; tizo_record_exists(RECORD_CANVAS); waited += kCanvasPollMs) {
        if(waited >= wait_ms) return false;
        tizo_delay_ms(kCanvasPollMs);
    }
    return true;
}

/* One try at showing the elements: the canvas that runs, or one started for them. False with the
 * reply not yet made when the canvas was ending as they came. */
bool show(ApiDisplay* display, struct mg_connection* c, const ApiDisplayDrawRequest& request) {
    if(request.priority < running_priority()) {
        http_reply_error(c, 409, "Not drawn due to low priority");
        return true;
    }
    if(!tizo_record_exists(RECORD_CANVAS) && !any_visible(&request.elements)) {
        http_reply_error(c, 400, "Nothing to display");
        return true;
    }
    /* The desktop starts the canvas once the application in front has gone. At start-up (no
     * application yet, or the power-on screen) the whole draw waits a short while: the power-on
     * screen goes as soon as it is asked at an ordinary boot, but the first boot's waits for Start. */
    const uint32_t began = tizo_get_tick();
    const bool starting = !running_app_is(nullptr) || running_app_is(kPowerOnName);
    const uint32_t budget_ms =
        starting && display->canvas_wait_ms > kStartingWaitMs ? kStartingWaitMs : display->canvas_wait_ms;
    if(!tizo_record_exists(RECORD_CANVAS) && !display->start_canvas(display->start_context)) {
        http_reply_error(c, 503, "Failed to load canvas app");
        return true;
    }
    const uint32_t spent_ms = (tizo_get_tick() - began) * 1000u / tizo_kernel_get_tick_frequency();
    CanvasApp* canvas = open_canvas(spent_ms < budget_ms ? budget_ms - spent_ms : 0);
    if(!canvas) {
        /* Its caller is answered now: a canvas that came later would stand empty in front. */
        withdraw_canvas();
        if(running_app_is(kPowerOnName)) {
            TIZO_LOG_W(TAG, "Canvas held back by the power-on screen");
            http_reply_error_detail(c, 503, "Failed to load canvas app",
                "the power-on screen is still in front (a fresh device's waits for Start): try again once it has gone");
        } else {
            TIZO_LOG_W(TAG, "Canvas did not start");
            http_reply_error_detail(c, 503, "Failed to load canvas app",
                "the canvas application did not come up in time: the screen in front did not give way");
        }
        return true;
    }
    const CanvasShowStatus shown =
        canvas_show_elements_status(canvas, request.application_name, request.priority, &request.elements);
    tizo_record_close(RECORD_CANVAS);
    if(shown != CanvasShowEnded) {
        reply_shown(c, shown);
    } else if(!canvas_gone(display->canvas_wait_ms)) {
        TIZO_LOG_W(TAG, "Canvas did not end");
        http_reply_error_detail(c, 503, "Failed to load canvas app",
            "the canvas application was ending as the elements came and did not end in time");
    } else {
        TIZO_LOG_D(TAG, "Canvas ended as the elements came: starting it again");
        return false;
    }
    return true;
}

void draw(ApiDisplay* display, struct mg_connection* c, struct mg_http_message* hm) {
    ApiDisplayDrawRequest request;
    ApiDisplayDrawStatus status = api_display_draw_parse(hm->body, &request);
    if(status != ApiDisplayDrawOk) {
        const int code = api_display_draw_status_code(status);
        if(request.detail[0]) {
            http_reply_error_detail(c, code, api_display_draw_status_text(status), request.detail);
        } else {
            http_reply_error(c, code, api_display_draw_status_text(status));
        }
        return;
    }
    /* A canvas that ends as the elements come (its last element gone, a clear from another
     * client) shows nothing: once it has gone a new one is started for them, as for a draw that
     * found none. Two applications drawing and clearing can end it again and again: a few tries. */
    bool replied = false;
    for(int attempt = 0; attempt < kShowAttempts && !replied; attempt++) replied = show(display, c, request);
    if(!replied) {
        http_reply_error_detail(c, 503, "Failed to load canvas app",
            "the canvas application ended each time before it could show the elements");
    }
    api_display_draw_request_clear(&request);
}

void clear(struct mg_connection* c, struct mg_http_message* hm) {
    char name[64];
    bool named = mg_http_get_var(&hm->query, "application_name", name, sizeof(name)) >= 0;
    /* The record is only looked at while it exists: a canvas that just ended is not waited for. */
    if(canvas_is_running() && tizo_record_exists(RECORD_CANVAS)) {
        CanvasApp* canvas = static_cast<CanvasApp*>(tizo_record_open(RECORD_CANVAS));
        canvas_delete_elements(canvas, named ? name : nullptr);
        tizo_record_close(RECORD_CANVAS);
    }
    http_reply_ok(c);
}

void brightness_get(struct mg_connection* c) {
    BrightnessControl* control = static_cast<BrightnessControl*>(tizo_record_open(RECORD_BRIGHTNESS_CONTROL));
    BrightnessControlState state;
    tizo_state_get(brightness_control_get_state(control), &state);
    tizo_record_close(RECORD_BRIGHTNESS_CONTROL);
    if(state.mode == BrightnessControlBrightnessModeAuto) {
        mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{%s}\n", "\"value\":\"auto\"");
    } else {
        mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"value\":\"%hhu\"}\n", state.brightness_setting);
    }
}

/* "auto", or a whole decimal number 0..100. */
bool parse_brightness(const char* text, bool* automatic, int* value) {
    *automatic = strcmp(text, "auto") == 0;
    if(*automatic) return true;
    unsigned number = 0;
    if(!mg_str_to_num(mg_str(text), 10, &number, sizeof(number)) || number > 100) return false;
    *value = static_cast<int>(number);
    return true;
}

void brightness_set(struct mg_connection* c, struct mg_http_message* hm) {
    char text[5];
    bool automatic = false;
    int value = 0;
    if(mg_http_get_var(&hm->query, "value", text, sizeof(text)) <= 0 || !parse_brightness(text, &automatic, &value)) {
        http_reply_error(c, 400, "Bad Request");
        return;
    }
    BrightnessControl* control = static_cast<BrightnessControl*>(tizo_record_open(RECORD_BRIGHTNESS_CONTROL));
    const bool saved = automatic ? brightness_control_set_auto_brightness_saved(control, kSaveWaitMs)
                                 : brightness_control_set_manual_brightness_saved(control, value, kSaveWaitMs);
    tizo_record_close(RECORD_BRIGHTNESS_CONTROL);
    if(saved) {
        http_reply_ok(c);
    } else {
        /* The new brightness holds; the service saves it once storage is back. */
        http_reply_error(c, 500, "Failed to save the brightness settings");
    }
}

} // namespace

extern "C" {

ApiDisplay* api_display_alloc(void) {
    ApiDisplay* display = static_cast<ApiDisplay*>(tizo_malloc(sizeof(ApiDisplay)));
    display->start_canvas = start_canvas_through_desktop;
    display->canvas_wait_ms = kCanvasWaitMs;
    return display;
}

void api_display_free(ApiDisplay* display) {
    tizo_check(display);
    tizo_free(display);
}

void api_display_set_start_canvas(ApiDisplay* display, ApiDisplayStartCanvas start, void* context) {
    tizo_check(display && start);
    display->start_canvas = start;
    display->start_context = context;
}

void api_display_canvas_draw(ApiDisplay* display, struct mg_connection* c, struct mg_http_message* hm) {
    tizo_check(display && c && hm);
    draw(display, c, hm);
}

void api_display_canvas_clear(ApiDisplay* display, struct mg_connection* c, struct mg_http_message* hm) {
    tizo_check(display && c && hm);
    clear(c, hm);
}

void api_display_brightness_get(ApiDisplay* display, struct mg_connection* c, struct mg_http_message* hm) {
    tizo_check(display && c && hm);
    brightness_get(c);
}

void api_display_brightness_set(ApiDisplay* display, struct mg_connection* c, struct mg_http_message* hm) {
    tizo_check(display && c && hm);
    brightness_set(c, hm);
}

void api_display_set_canvas_wait_ms(ApiDisplay* display, uint32_t wait_ms) {
    tizo_check(display);
    display->canvas_wait_ms = wait_ms;
}

} // extern "C"
