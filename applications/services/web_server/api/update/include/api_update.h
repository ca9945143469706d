/* The update area of the REST API ("/api/update"): bundle upload and installation, checks, the
 * updater's progress, the available version's changelog and installation, download abort, and
 * the automatic update's window. The updater does the work. Nothing here waits for the updater
 * on the web server's thread: an uploaded bundle is unpacked and prepared on a thread of its own,
 * which wakes the connection with the result. */
#pragma once

#include <updater.h>
#include <web_rest.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest bundle accepted. */
#define API_UPDATE_UPLOAD_MAX 104857600u
/* Query values longer than this are refused. */
#define API_UPDATE_VERSION_MAX_LENGTH 63u
/* An upload holds the update session, so it must keep moving: within every window at least the
 * bytes below (or the rest of the body) arrive, and the whole body within a time that grows with
 * its size at a modest rate. The window is shorter than the server's own stall time-out, so the
 * upload is answered before the server would close it without a word. */
#define API_UPDATE_UPLOAD_WINDOW_MS 5000u
#define API_UPDATE_UPLOAD_WINDOW_MIN_BYTES 4096u
#define API_UPDATE_UPLOAD_DEADLINE_BASE_MS 60000u
#define API_UPDATE_UPLOAD_RATE_MIN_BYTES_PER_S 32768u

typedef enum : uint8_t {
    ApiUpdateUploadPaceOk = 0,
    ApiUpdateUploadPaceStalled = 1, /* too little came within a window */
    ApiUpdateUploadPaceOverdue = 2, /* the whole body is late */
} ApiUpdateUploadPace;

/* How an upload has moved so far (times in ms of one clock). */
typedef struct {
    uint64_t started_ms;
    uint64_t window_started_ms;
    size_t window_received;
    size_t expected;
} ApiUpdateUploadClock;

/* The time a body of expected bytes gets in all. Pure. */
uint64_t api_update_upload_deadline_ms(size_t expected);
void api_update_upload_clock_start(ApiUpdateUploadClock* clock, size_t expected, uint64_t now_ms);
/* With the bytes received so far, whether the upload still keeps its pace; a window that has
 * passed with enough in it starts the next. Pure. */
ApiUpdateUploadPace api_update_upload_clock_check(ApiUpdateUploadClock* clock, size_t received, uint64_t now_ms);

/* The names of the status reply; "unknown" beyond each table. Pure. */
const char* api_update_event_name(UpdaterUpdateEvent event);
const char* api_update_action_name(UpdaterUpdateAction action);
const char* api_update_status_name(UpdaterStatus status);
const char* api_update_check_event_name(UpdaterCheckEvent event);
const char* api_update_check_result_name(UpdaterCheckResult result);
/* "H:M" with hours 0..23 and minutes 0..59 (one or two digits each) into minutes of the day;
 * false for anything else. Pure. */
bool api_update_parse_time(const char* text, int* minutes);
/* The automatic update's settings from a request body ({"is_enabled": bool, "interval_start" and
 * "interval_end": "H:M"}, every key optional) laid over *settings; false, *settings untouched, for
 * a body that is not such an object. */
bool api_update_parse_autoupdate(const char* body, size_t size, UpdaterSettings* settings);

/* The "update" row: its context (the sub-table), the request and the header phase. */
void* api_update_alloc(void);
bool api_update_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool api_update_hdr_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

#ifdef __cplusplus
}
#endif
