/* The body of a draw request of the display API (POST /api/display/draw) read into canvas
 * elements: the owner's name, the priority and the element list, every value checked before it
 * becomes part of a record. Pure parsing on the caller's thread; the records live on the runtime
 * heap. */
#pragma once

#include <canvas_app.h>
#include <mongoose.h>

#ifdef __cplusplus
extern "C" {
#endif

#define API_DISPLAY_DEFAULT_PRIORITY 50
#define API_DISPLAY_USER_ASSETS_DIR "/ext/user_assets"
#define API_DISPLAY_STOCK_IMAGES_DIR "/ext/shared/images"
#define API_DISPLAY_STOCK_ANIMATIONS_DIR "/ext/shared/animations"

typedef enum {
    ApiDisplayDrawOk = 0,
    ApiDisplayDrawMissingApplicationName, /* 400 "Missing application_name" */
    ApiDisplayDrawPriorityTooLow, /* 400 "Priority must be >= 1" */
    ApiDisplayDrawPriorityTooHigh, /* 400 "Priority must be <= 100" */
    ApiDisplayDrawInvalidElementsArray, /* 400 "Missing or invalid elements array" */
    ApiDisplayDrawInvalidElement, /* 400 "Bad Request" */
    ApiDisplayDrawNoElements, /* 400 "Elements array is empty" */
    ApiDisplayDrawNotJson, /* 400 "Bad Request" */
    ApiDisplayDrawTooManyElements, /* 413 "Payload Too Large": more than canvas_elements_limit() */
} ApiDisplayDrawStatus;

typedef struct {
    char* application_name; /* owned */
    size_t priority;
    CanvasElementsArray elements;
    /* For InvalidElement, NotJson and TooManyElements: which element and key, and the rule it
     * breaks. */
    char detail[192];
} ApiDisplayDrawRequest;

/* Fills request (which owns nothing yet) from a JSON body. On any status but Ok the request
 * holds nothing; on Ok clear it with api_display_draw_request_clear. */
ApiDisplayDrawStatus api_display_draw_parse(struct mg_str body, ApiDisplayDrawRequest* request);
void api_display_draw_request_clear(ApiDisplayDrawRequest* request);
/* The error text of a status (Ok: "OK"), and its HTTP status code. */
const char* api_display_draw_status_text(ApiDisplayDrawStatus status);
int api_display_draw_status_code(ApiDisplayDrawStatus status);

/* True when an element would show at now_s: no removal time, or one still ahead (a timeout
 * does not matter). */
bool api_display_element_is_visible(const CanvasElement* element, int64_t now_s);

#ifdef __cplusplus
}
#endif
