/* The Mivo timer area (/api/mivo): its sub-table of "snapshot" and "profiles"; the documents and
 * the timer calls are the Mivo API module's. */
#include <api_mivo.h>
#include <tizo.h>

#include "http_api_areas.h"

namespace {

/* Both rows share the area's one timer. */
MivoTimer* g_mivo_timer = nullptr;

void* mivo_context(void) {
    return g_mivo_timer;
}

/* The document as the body, without a trailing newline. */
void reply_json(struct mg_connection* c, char* json) {
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", json);
    tizo_free(json);
}

void reply_status(struct mg_connection* c, ApiMivoStatus status) {
    if(status == ApiMivoOk) return http_reply_ok(c);
    int code = 400;
    if(status == ApiMivoSaveFailed) code = 500;
    if(status == ApiMivoStaleSnapshot || status == ApiMivoStaleProfile) code = 409;
    http_reply_error(c, code, api_mivo_status_text(status));
}

/* Whatever follows "snapshot" in the path is served like the exact path. */
bool snapshot_callback(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)path;
    MivoTimer* timer = static_cast<MivoTimer*>(context);
    if(method == HttpMethodGet) {
        reply_json(c, api_mivo_snapshot_get(timer));
    } else {
        reply_status(c, api_mivo_snapshot_put(timer, hm->body.buf, hm->body.len));
    }
    return true;
}

bool profiles_callback(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    MivoTimer* timer = static_cast<MivoTimer*>(context);
    if(method == HttpMethodGet) {
        char* json = nullptr;
        ApiMivoStatus status = api_mivo_profile_get(timer, path, &json);
        if(status == ApiMivoOk) reply_json(c, json);
        else reply_status(c, status);
    } else {
        reply_status(c, api_mivo_profile_put(timer, path, hm->body.buf, hm->body.len));
    }
    return true;
}

const HttpHandler handlers_mivo[] = {
    {"snapshot", HttpMethodGet | HttpMethodPut, HttpHandlerCustom, nullptr, nullptr, nullptr, mivo_context, nullptr,
        snapshot_callback, nullptr},
    {"profiles", HttpMethodGet | HttpMethodPut, HttpHandlerCustom, nullptr, nullptr, nullptr, mivo_context, nullptr,
        profiles_callback, nullptr},
};

} // namespace

void* http_api_mivo_alloc(void) {
    HttpHandlersList* handlers = static_cast<HttpHandlersList*>(tizo_malloc(sizeof(HttpHandlersList)));
    g_mivo_timer = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
    http_handlers_add_table(handlers, handlers_mivo, COUNT_OF(handlers_mivo));
    return handlers;
}

bool http_api_mivo_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_request(path, method, static_cast<HttpHandlersList*>(context), c, hm);
}
