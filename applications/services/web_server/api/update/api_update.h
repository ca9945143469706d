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
