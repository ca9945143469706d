/* The "/api" row: CORS pre-flight, access rules and the API version in the header phase; the
 * "access" and "version" paths; every other path handed to the table of API areas. */
#include <cstring>
#include <new>

#include <api_account.h>
#include <api_control.h>
#include <api_display.h>
#include <api_screen.h>
#include <api_status.h>
#include <api_update.h>
#include <api_wifi.h>
#include <toolbox.h>
#include <tizo.h>

#include "http_api_areas.h"
#include "http_api_i.h"

// Routes and guards requests below "/api" around one ApiRootCtx, which the alloc callback builds
// and the other callbacks receive. The header callback decides first: it answers a pre-flight,
// refuses a request that fails the access or version check, and otherwise passes it to the header
// hooks of the areas. The request callback then serves the access settings itself or searches the
// area table. Those settings live in the context, and a saver carries them to and from a JSON
// file. Flags in the context mark what a client has set, so that a late read of the file does not
// undo it.
#define TAG "HttpApi"

namespace {

// Besides being reported to clients, the major number is what the header callback gives to the
// version check, so a change here also affects which requests are let in.
constexpr unsigned kApiMajor = 17;
constexpr unsigned kApiMinor = 0;
constexpr unsigned kApiPatch = 0;
constexpr const char* kAccessFile = "/data/access.json";

// Returns false when something follows "version" in the path, leaving the request to the caller.
// The reply at present is {"api_semver":"17.0.0"}.
bool http_api_version_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)method, (void)hm, (void)context;
    if(path[0] != '\0') return false;
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"api_semver\":\"%u.%u.%u\"}\n", kApiMajor, kApiMinor, kApiPatch);
    return true;
}

/* The API areas, in routing order. */
const HttpHandler handlers_api_root[] = {
    {"version", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, http_api_version_callback,
        nullptr},
    {"assets", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_assets_alloc, nullptr,
        http_api_assets_callback, http_api_assets_hdr_callback},
    {"storage", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_storage_alloc, nullptr,
        http_api_storage_callback, http_api_storage_hdr_callback},
    {"display", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, api_display_area_alloc, nullptr,
        api_display_area_callback, nullptr},
    {"input", HttpMethodPost | HttpMethodWebSocket, HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_input_alloc,
        nullptr, http_api_input_callback, nullptr},
    {"screen", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_screen_callback,
        nullptr},
    {"screen/ws", HttpMethodWebSocket, HttpHandlerCustom, nullptr, nullptr, nullptr, api_screen_ws_alloc, nullptr,
        api_screen_ws_callback, nullptr},
    {"status", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, api_status_alloc, nullptr,
        api_status_callback, nullptr},
    {"status/ws", HttpMethodWebSocket, HttpHandlerCustom, nullptr, nullptr, nullptr, api_status_ws_alloc, nullptr,
        api_status_ws_callback, nullptr},
    {"wifi", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, api_wifi_alloc, nullptr, api_wifi_callback,
        nullptr},
    {"audio", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, api_audio_alloc, nullptr, api_audio_callback,
        nullptr},
    {"ble", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, api_ble_alloc, nullptr, api_ble_callback,
        nullptr},
    {"name", HttpMethodGet | HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr,
        api_name_callback, nullptr},
    {"time", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, api_time_alloc, nullptr, api_time_callback,
        nullptr},
    {"smart_home", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, api_smart_home_alloc, nullptr,
        api_smart_home_callback, nullptr},
    {"mivo", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_mivo_alloc, nullptr,
        http_api_mivo_callback, nullptr},
    {"account", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, api_account_alloc, nullptr,
        api_account_callback, nullptr},
    {"update", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, api_update_alloc, nullptr, api_update_callback,
        api_update_hdr_callback},
};

// The words match those access_post accepts, so a client can send back what it read. Any other
// value reads as "disabled".
const char* mode_name(ApiAccessMode mode) {
    switch(mode) {
    case ApiAccessEnabled: return "enabled";
    case ApiAccessKeyRequired: return "key";
    default: return "disabled";
    }
}

/* The mode and key from the file, but for a mode or key set in this run; false (nothing
 * changed) when the file could not be read. */
bool load_access(ApiRootCtx* ctx) {
    JsonConfig* config = json_config_alloc();
    const JsonConfigStatus opened = json_config_open(config, kAccessFile);
    if(opened == JsonConfigStatusOk) {
        // Starts as disabled, so an entry that yields no value does not open access.
        int32_t stored = ApiAccessDisabled;
        json_config_read_int(config, "access_mode", &stored, nullptr);
        TizoString* text = tizo_string_alloc();
        // Stays empty unless the file holds a string that fits with its terminator; a longer one
        // is dropped whole, not cut.
        char key[sizeof(ctx->access_key)] = "";
        if(json_config_read_str(config, "access_key", text, nullptr) == JsonConfigStatusOk &&
            tizo_string_size(text) < sizeof(key)) {
            strcpy(key, tizo_string_get_cstr(text));
        }
        tizo_string_free(text);
        // The key is settled before the mode, because the check for key mode below looks at the
        // key that will really be in force, be it from the file or from a client.
        if(!ctx->access_key_unsaved) strcpy(ctx->access_key, key);
        if(!ctx->access_mode_set) {
            ApiAccessMode mode = ApiAccessDisabled;
            // A number that is neither of these two modes counts as disabled. Key mode without a
            // valid key falls back to disabled as well.
            if(stored == ApiAccessEnabled || stored == ApiAccessKeyRequired) mode = (ApiAccessMode)stored;
            if(mode == ApiAccessKeyRequired && !validate_access_key(ctx->access_key)) mode = ApiAccessDisabled;
            ctx->access_mode = mode;
        }
    }
    json_config_free(config);
    // Only the error status asks for another read. With any other status that is not Ok the
    // context keeps its values and the read counts as done.
    return opened != JsonConfigStatusError;
}

// Gives load_access the untyped signature that the saver calls.
bool read_access(void* context) {
    return load_access(static_cast<ApiRootCtx*>(context));
}

// The saver calls this to store the settings. The file is opened first, so the new values go into
// its present content.
bool write_access(void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    JsonConfig* config = json_config_alloc();
    /* A file that cannot be read is not written over: it may hold the key. */
    if(json_config_open(config, kAccessFile) == JsonConfigStatusError) {
        json_config_free(config);
        return false;
    }
    // With no new key in memory the key entry is left alone, and only the mode is written.
    if(ctx->access_key_unsaved) json_config_write_str(config, "access_key", ctx->access_key);
    json_config_write_int(config, "access_mode", (int32_t)ctx->access_mode);
    // The result of the save comes from json_config_free. The flag is cleared only on success, so
    // after a failure the key is written again at the next try and load_access still cannot
    // replace it.
    const bool saved = json_config_free(config) == JsonConfigStatusOk;
    if(saved) ctx->access_key_unsaved = false;
    return saved;
}

// Runs on a repeating timer that stays until http_api_root_free, so it is also called after a save
// has succeeded.
void on_access_retry(void* context) {
    saver_retry(static_cast<ApiRootCtx*>(context)->access_saver);
}

// Tells whether a valid key is set, but never the key itself.
void access_get(ApiRootCtx* ctx, struct mg_connection* c) {
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"mode\":\"%s\",\"key_valid\":%s}\n", mode_name(ctx->access_mode),
        validate_access_key(ctx->access_key) ? "true" : "false");
}

// All checks come before the first change, so a refused request leaves mode and key as they were.
void access_post(ApiRootCtx* ctx, struct mg_connection* c, struct mg_http_message* hm) {
    // Room for ten characters and the terminator. The longest mode word, "disabled", takes eight.
    char mode_text[11], key[11];
    int mode_len = mg_http_get_var(&hm->query, "mode", mode_text, sizeof(mode_text));
    int key_len = mg_http_get_var(&hm->query, "key", key, sizeof(key));
    ApiAccessMode mode;
    if(mode_len < 0 || key_len < -1) return http_reply_error(c, 400, "Bad Request");
    if(strcmp(mode_text, "disabled") == 0) mode = ApiAccessDisabled;
    else if(strcmp(mode_text, "enabled") == 0) mode = ApiAccessEnabled;
    else if(strcmp(mode_text, "key") == 0) mode = ApiAccessKeyRequired;
    else return http_reply_error(c, 400, "Bad Request");
    bool with_key = key_len >= 0;
    // Key mode needs the key in the same request, even when a valid one is already stored.
    if(mode == ApiAccessKeyRequired && !with_key) return http_reply_error(c, 400, "Bad Request");
    if(with_key && !validate_access_key(key)) return http_reply_error(c, 400, "Bad Request");
    // A key sent along with another mode is kept too.
    if(with_key) {
        strcpy(ctx->access_key, key);
        ctx->access_key_unsaved = true;
    }
    ctx->access_mode = mode;
    // Stays set for the life of the context: from here on a read of the file no longer changes the
    // mode.
    ctx->access_mode_set = true;
    http_api_key_tries_reset(ctx);
    // The new settings are already in force here. A failed save answers 500 but does not take them
    // back; the timer keeps trying to store them.
    if(saver_save(ctx->access_saver)) return http_reply_ok(c);
    // One timer serves all failed saves. Its manager is kept because http_api_root_free needs that
    // manager's timer list to unlink it.
    if(ctx->access_retry == nullptr) {
        ctx->access_retry = mg_timer_add(c->mgr, SAVER_RETRY_MS, MG_TIMER_REPEAT, on_access_retry, ctx);
        ctx->access_retry_mgr = c->mgr;
    }
    http_reply_error(c, 500, "Failed to save the access settings");
}

void* http_api_root_alloc(void) {
    ApiRootCtx* ctx = new(tizo_malloc(sizeof(ApiRootCtx))) ApiRootCtx();
    http_handlers_add_table(&ctx->handlers, handlers_api_root, COUNT_OF(handlers_api_root));
    ctx->access_mode = ApiAccessDisabled;
    ctx->access_key[0] = '\0';
    // The saver has to exist before the first read, since a failed read is handed to it for later.
    // Until a read succeeds the mode is disabled and the key empty, unless a client sets them.
    ctx->access_saver = saver_alloc(nullptr, TAG, "the access settings", write_access, ctx);
    if(!load_access(ctx)) saver_read_later(ctx->access_saver, read_access);
    return ctx;
}

void http_api_root_free(void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    // The timer goes first: its callback uses both the saver and the context freed below.
    if(ctx->access_retry) mg_timer_free(&ctx->access_retry_mgr->timers, ctx->access_retry);
    saver_free(ctx->access_saver);
    tizo_free(ctx);
}

// Returns true once it has answered or refused the request itself; otherwise the result is that of
// the area's header hook.
bool http_api_root_hdr_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    // Settings that could not be read at start are tried again before the access check, so this
    // request is already judged by them if the read succeeds.
    if(saver_is_unread(ctx->access_saver)) saver_retry(ctx->access_saver);
    /* The query is never logged: it may carry the access key. */
    TIZO_LOG_D(TAG, "%.*s %.*s", (int)hm->method.len, hm->method.buf, (int)hm->uri.len, hm->uri.buf);
    // Comes before the access check because browsers send a pre-flight without the access key
    // header.
    if(method == HttpMethodOptions) {
        mg_http_reply(c, 200, HTTP_CORS_HEADERS, "");
        http_take_over(c, hm);
        // Drops whatever has already arrived; draining then sends the reply out before the
        // connection closes.
        c->recv.len = 0;
        c->is_draining = 1;
        return true;
    }
    // Browsers cannot add headers to a WebSocket handshake, so the hints below name the query key
    // for it instead of the header.
    const bool ws = method == HttpMethodWebSocket;
    switch(http_api_is_access_allowed(ctx, path, method, c, hm)) {
    case ApiAccessAllowed: break;
    case ApiAccessThrottled: http_refuse(c, hm, 429, "Too Many Requests"); return true;
    case ApiAccessKeyMissing:
        http_refuse_detail(c, hm, 403, "Forbidden",
            ws ? "No access key: give it in the query key x-api-token" : "No access key: give it in the header X-API-Token");
        return true;
    case ApiAccessKeyWrong:
        http_refuse_detail(c, hm, 403, "Forbidden",
            ws ? "Wrong access key in the query key x-api-token" : "Wrong access key in the header X-API-Token");
        return true;
    // Any other verdict is refused, so a value added to the access check stays closed until it
    // gets a case here.
    default: http_refuse(c, hm, 403, "Forbidden"); return true;
    }
    // Checked after access, so a client without access learns nothing here about the version.
    switch(http_api_is_version_allowed(method, hm, kApiMajor)) {
    case ApiVersionAllowed: break;
    case ApiVersionIncompatible: http_refuse(c, hm, 405, "Incompatible API version"); return true;
    default: http_refuse(c, hm, 400, "Bad Request"); return true;
    }
    return http_handle_headers(path, method, &ctx->handlers, c, hm);
}

bool http_api_root_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    // The whole remaining path must match: "access/x" goes on to the area table.
    if(strcmp(path, "access") == 0) {
        if(method == HttpMethodGet) access_get(ctx, c);
        else if(method == HttpMethodPost) access_post(ctx, c, hm);
        else http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    return http_handle_request(path, method, &ctx->handlers, c, hm);
}

} // namespace

// A const at namespace scope is private to its source file by default; extern "C" gives this row
// external linkage, so other sources can refer to it.
extern "C" const HttpHandler http_api_root_handler = {"/api", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr,
    nullptr, http_api_root_alloc, http_api_root_free, http_api_root_callback, http_api_root_hdr_callback};
