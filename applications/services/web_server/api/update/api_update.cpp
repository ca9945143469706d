/* The update area: the sub-table, the replies, and the bundle upload with its worker thread. */
#include <cJSON.h>

#include <cstring>
#include <new>
#include <string>

#include <core/mutex_guard.h>
#include <fetch.h>
#include <storage.h>
#include <tizo.h>
#include <toolbox.h>

#include "api_update.h"

namespace {

constexpr const char* TAG = "HttpApiUpdate";

const char* const kEventNames[] = {
    "session_start", "session_stop", "action_begin", "action_done", "detail_change", "action_progress", "none"};
const char* const kActionNames[] = {"download", "sha_verification", "unpack", "prepare", "apply", "none"};
const char* const kStatusNames[] = {"ok", "battery_low", "mivo", "download_failure", "download_abort", "sha_mismatch",
    "unpack_staging_dir_failure", "unpack_archive_open_failure", "unpack_archive_unpack_failure",
    "install_manifest_not_found", "install_manifest_invalid", "install_security_mismatch", "install_session_config_failure",
    "install_pointer_setup_failure", "unknown_failure", "download_no_space", "download_timeout"};
const char* const kCheckEventNames[] = {"start", "stop", "none"};
const char* const kCheckResultNames[] = {"available", "not_available", "failure", "none"};

template <size_t N>
const char* name_of(const char* const (&names)[N], size_t value) {
    return value < N ? names[value] : "unknown";
}

Updater* open_updater() {
    return static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
}

void close_updater() {
    tizo_record_close(RECORD_UPDATER);
}

void reply_json(struct mg_connection* c, cJSON* root) {
    char* text = cJSON_Print(root);
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s\n", text ? text : "{}");
    cJSON_free(text);
    cJSON_Delete(root);
}

void reply_status_error(struct mg_connection* c, int code, const char* format, UpdaterStatus status) {
    char text[128];
    snprintf(text, sizeof(text), format, updater_get_status_string(status));
    http_reply_error(c, code, text);
}

/* The available update's version, empty when none is. */
std::string available_version(Updater* updater, TizoString* url = nullptr, TizoString* sha256 = nullptr,
    TizoString* changelog = nullptr) {
    UpdaterCheckState check;
    tizo_state_get(updater_get_check_state(updater), &check);
    if(check.result != UpdaterCheckResultAvailable) return {};
    TizoString* version = tizo_string_alloc();
    UpdateCheckInfo info = {version, url, nullptr, sha256, changelog};
    updater_get_check_info(updater, &info);
    std::string text = tizo_string_get_cstr(version);
    tizo_string_free(version);
    return text;
}

/* The "version" query value against the available update: false once a reply is sent. */
bool version_matches(struct mg_connection* c, struct mg_http_message* hm, const char* log_format, const std::string& available) {
    char version[API_UPDATE_VERSION_MAX_LENGTH + 1];
    if(mg_http_get_var(&hm->query, "version", version, sizeof(version)) <= 0) {
        http_reply_error(c, 400, "Version parameter missing");
        return false;
    }
    TIZO_LOG_I(TAG, log_format, version);
    if(available.empty()) {
        http_reply_error(c, 400, "Update not available");
        return false;
    }
    if(available != version) {
        http_reply_error(c, 400, "Version mismatch");
        return false;
    }
    return true;
}

bool on_check(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    TIZO_LOG_I(TAG, "Received update check request");
    const UpdaterStatus status = updater_check_for_update(open_updater());
    close_updater();
    if(status == UpdaterStatusOk) http_reply_ok(c);
    else reply_status_error(c, status == UpdaterStatusMivo ? 409 : 500, "%s", status);
    return true;
}

bool on_status(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    /* A client polls this at its own rate: not a line of the console each time. */
    TIZO_LOG_D(TAG, "Received update status request");
    Updater* updater = open_updater();
    UpdaterUpdateState state;
    tizo_state_get(updater_get_update_state(updater), &state);
    UpdaterCheckState check;
    tizo_state_get(updater_get_check_state(updater), &check);
    const bool allowed = updater_get_allowance_status(updater) == UpdaterStatusOk;
    const std::string version = available_version(updater);
    close_updater();
    cJSON* root = cJSON_CreateObject();
    cJSON* install = cJSON_AddObjectToObject(root, "install");
    cJSON_AddBoolToObject(install, "is_allowed", allowed);
    cJSON_AddStringToObject(install, "event", api_update_event_name(state.event));
    cJSON_AddStringToObject(install, "action", api_update_action_name(state.action));
    cJSON_AddStringToObject(install, "status", api_update_status_name(state.status));
    state.detail[UPDATER_DETAIL_MAX_LENGTH] = '\0';
    cJSON_AddStringToObject(install, "detail", state.detail);
    cJSON* download = cJSON_AddObjectToObject(install, "download");
    cJSON_AddNumberToObject(download, "speed_bytes_per_sec", state.speed_bytes_per_sec);
    cJSON_AddNumberToObject(download, "received_bytes", (double)state.received_size);
    cJSON_AddNumberToObject(download, "total_bytes", (double)state.total_size);
    cJSON* check_object = cJSON_AddObjectToObject(root, "check");
    cJSON_AddStringToObject(check_object, "available_version", version.c_str());
    cJSON_AddStringToObject(check_object, "event", api_update_check_event_name(check.event));
    cJSON_AddStringToObject(check_object, "status", api_update_check_result_name(check.result));
    check.detail[UPDATER_DETAIL_MAX_LENGTH] = '\0';
    cJSON_AddStringToObject(check_object, "detail", check.detail);
    reply_json(c, root);
    return true;
}

bool on_changelog(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(context);
    if(path[0] != '\0') return false;
    TizoString* changelog = tizo_string_alloc();
    const std::string available = available_version(open_updater(), nullptr, nullptr, changelog);
    close_updater();
    if(version_matches(c, hm, "Received update changelog request for version: %s", available)) {
        cJSON* root = cJSON_CreateObject();
        cJSON_AddStringToObject(root, "changelog", tizo_string_get_cstr(changelog));
        reply_json(c, root);
    }
    tizo_string_free(changelog);
    return true;
}

bool on_install(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(context);
    if(path[0] != '\0') return false;
    Updater* updater = open_updater();
    TizoString* url = tizo_string_alloc();
    TizoString* sha256 = tizo_string_alloc();
    const std::string available = available_version(updater, url, sha256);
    if(version_matches(c, hm, "Received update install request for version: %s", available)) {
        const UpdaterStatus status = updater_session_start(updater);
        if(status == UpdaterStatusOk) {
            updater_install_from_url(updater, tizo_string_get_cstr(url), tizo_string_get_cstr(sha256));
            http_reply_ok(c);
        } else {
            const int code = status == UpdaterStatusBatteryLow ? 503 : status == UpdaterStatusMivo ? 409 : 500;
            reply_status_error(c, code, "%s", status);
        }
    }
    tizo_string_free(sha256);
    tizo_string_free(url);
    close_updater();
    return true;
}

bool on_abort(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    TIZO_LOG_I(TAG, "Received download abort request");
    updater_abort_download(open_updater());
    close_updater();
    http_reply_ok(c);
    return true;
}

/* Replaces *minutes when the key is present; false for a value that is not a time. */
bool read_time(const cJSON* body, const char* key, int* minutes) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(body, key);
    if(!item) return true;
    return json_text(item) && api_update_parse_time(json_text(item), minutes);
}

bool on_autoupdate(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    if(path[0] != '\0') return false;
    Updater* updater = open_updater();
    UpdaterSettings settings;
    updater_get_settings(updater, &settings);
    if(method == HttpMethodGet) {
        TIZO_LOG_I(TAG, "Received autoupdate settings get request");
        char start[24], end[24];
        snprintf(start, sizeof(start), "%02d:%02d", settings.autoupdate_interval_start / 60, settings.autoupdate_interval_start % 60);
        snprintf(end, sizeof(end), "%02d:%02d", settings.autoupdate_interval_end / 60, settings.autoupdate_interval_end % 60);
        cJSON* root = cJSON_CreateObject();
        cJSON_AddBoolToObject(root, "is_enabled", settings.autoupdate_enabled);
        cJSON_AddStringToObject(root, "interval_start", start);
        cJSON_AddStringToObject(root, "interval_end", end);
        reply_json(c, root);
        close_updater();
        return true;
    }
    TIZO_LOG_I(TAG, "Received autoupdate settings set request");
    const bool ok = api_update_parse_autoupdate(hm->body.buf, hm->body.len, &settings);
    if(!ok) http_reply_error(c, 400, "Bad Request");
    else if(updater_set_settings(updater, &settings)) http_reply_ok(c);
    else http_reply_error(c, 500, "Failed to apply updater settings");
    close_updater();
    return true;
}

} // namespace

bool api_update_parse_autoupdate(const char* body, size_t size, UpdaterSettings* settings) {
    tizo_check(settings);
    if(!body) return false;
    UpdaterSettings next = *settings;
    cJSON* root = nullptr;
    json_parse(body, size, nullptr, &root);
    bool ok = cJSON_IsObject(root);
    if(ok) {
        const cJSON* enabled = cJSON_GetObjectItemCaseSensitive(root, "is_enabled");
        if(enabled && !cJSON_IsBool(enabled)) ok = false;
        else if(enabled) next.autoupdate_enabled = cJSON_IsTrue(enabled);
        ok = ok && read_time(root, "interval_start", &next.autoupdate_interval_start) &&
             read_time(root, "interval_end", &next.autoupdate_interval_end);
    }
    cJSON_Delete(root);
    if(ok) *settings = next;
    return ok;
}

namespace {

bool on_other(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(path), UNUSED(method), UNUSED(hm), UNUSED(context);
    http_reply_error(c, 400, "Bad Request");
    return true;
}

/* Bundle upload. The worker that unpacks and prepares and the connection that asked for it share
 * one job; whichever learns last that the bundle is prepared and the connection gone applies it,
 * so the reply is on its way out before the device restarts and a client that left early does
 * not leave a session open. */

struct UploadResult {
    uint8_t step; /* 0 prepared, 1 unpack failed, 2 preparation failed */
    UpdaterStatus status;
};

struct UploadJob {
    TizoMutex* mutex;
    int refs;
    struct mg_mgr* mgr;
    unsigned long connection_id;
    Updater* updater;
    bool connection_open;
    bool prepared;
};

void job_release(UploadJob* job) {
    bool last;
    {
        TizoMutexGuard guard(job->mutex);
        last = --job->refs == 0;
    }
    if(!last) return;
    tizo_mutex_free(job->mutex);
    tizo_free(job);
}

struct HttpUpdateHandlerCtx {
    Updater* updater;
    FetchFileSave* saver;
    size_t expected;
    size_t received;
    bool complete;
    UploadJob* job;
    /* Looks at the upload's pace while its body comes in. */
    struct mg_mgr* mgr;
    struct mg_timer* pace_timer;
    ApiUpdateUploadClock clock;
};

constexpr uint64_t kPaceCheckMs = 500;

HttpUpdateHandlerCtx* upload_of(struct mg_connection* c) {
    return static_cast<HttpUpdateHandlerCtx*>(http_connection_context(c)->context);
}

int32_t upload_worker(void* context) {
    UploadJob* job = static_cast<UploadJob*>(context);
    UploadResult result = {0, UpdaterStatusOk};
    result.status = updater_unpack(job->updater, UPDATER_BUNDLE_PATH, nullptr, nullptr, true);
    if(result.status != UpdaterStatusOk) {
        result.step = 1;
    } else {
        result.status = updater_installation_prepare(job->updater, nullptr, true);
        if(result.status != UpdaterStatusOk) result.step = 2;
    }
    if(result.step != 0) updater_session_stop(job->updater);
    bool open;
    {
        TizoMutexGuard guard(job->mutex);
        job->prepared = result.step == 0;
        open = job->connection_open;
    }
    if(open) mg_wakeup(job->mgr, job->connection_id, &result, sizeof(result));
    else if(result.step == 0) updater_installation_apply(job->updater, false);
    job_release(job);
    return 0;
}

void on_worker_state(TizoThread* thread, TizoThreadState state, void* context) {
    UNUSED(context);
    if(state == TizoThreadStateStopped) tizo_thread_free(thread);
}

void stop_pace_timer(HttpUpdateHandlerCtx* ctx) {
    if(ctx->pace_timer) mg_timer_free(&ctx->mgr->timers, ctx->pace_timer);
    ctx->pace_timer = nullptr;
}

void drop_upload(struct mg_connection* c, int code, const char* text) {
    HttpUpdateHandlerCtx* ctx = upload_of(c);
    if(ctx) stop_pace_timer(ctx);
    if(ctx && ctx->saver) {
        fetch_file_save_remove(ctx->saver);
        fetch_file_save_free(ctx->saver);
        ctx->saver = nullptr;
        updater_session_stop(ctx->updater);
    }
    http_reply_error(c, code, text);
    c->recv.len = 0;
    c->is_draining = 1;
}

void start_processing(struct mg_connection* c, HttpUpdateHandlerCtx* ctx) {
    TIZO_LOG_I(TAG, "File upload complete. Processing update package.");
    UploadJob* job = static_cast<UploadJob*>(tizo_calloc(1, sizeof(UploadJob)));
    job->mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    job->refs = 2;
    job->mgr = c->mgr;
    job->connection_id = c->id;
    job->updater = ctx->updater;
    job->connection_open = true;
    ctx->job = job;
    TizoThread* thread = tizo_thread_alloc_ex("UpdateUpload", 2048, upload_worker, job);
    tizo_thread_set_state_callback(thread, on_worker_state);
    tizo_thread_start(thread);
}

void on_data(struct mg_connection* c, struct mg_iobuf* recv) {
    HttpUpdateHandlerCtx* ctx = upload_of(c);
    if(ctx && ctx->complete) {
        /* The body is in and being processed; anything more is not part of it. */
        recv->len = 0;
        return;
    }
    if(!ctx || !ctx->saver || c->is_draining) {
        if(!c->is_draining) {
            TIZO_LOG_E(TAG, "on_data: Context or file saver invalid/closed. Draining.");
            c->is_draining = 1;
        }
        recv->len = 0;
        return;
    }
    if(recv->len == 0) return;
    TIZO_LOG_T(TAG, "on_data: Received %zu bytes. Total received: %zu / %zu", recv->len, ctx->received + recv->len, ctx->expected);
    if(recv->len > ctx->expected - ctx->received) {
        TIZO_LOG_E(TAG, "on_data: Received more data than expected. Expected %zu, got %zu more.", ctx->expected,
            recv->len - (ctx->expected - ctx->received));
        drop_upload(c, 413, "Payload Too Large");
        return;
    }
    if(!fetch_file_save_write(ctx->saver, recv->buf, recv->len)) {
        TIZO_LOG_E(TAG, "on_data: Failed to write data to temp TAR file. Wrote %zu bytes.", ctx->received);
        drop_upload(c, 500, "Failed to save update package (write error).");
        return;
    }
    ctx->received += recv->len;
    recv->len = 0;
    if(ctx->received < ctx->expected) return;
    TIZO_LOG_I(TAG, "on_data: All data received (%zu bytes)", ctx->received);
    stop_pace_timer(ctx);
    ctx->complete = true;
    /* The whole body is in: only now does it replace the bundle, in one rename. The last flush
     * (the tail sector and the size) can fail too: the body counts once closed and in place. */
    const bool saved = fetch_file_save_commit(ctx->saver);
    fetch_file_save_free(ctx->saver);
    ctx->saver = nullptr;
    if(!saved) {
        TIZO_LOG_E(TAG, "on_data: package handling failed.");
        updater_session_stop(ctx->updater);
        http_reply_error(c, 500, "Failed to save update package (write error).");
        c->is_draining = 1;
        return;
    }
    start_processing(c, ctx);
}

void on_wakeup(struct mg_connection* c, const void* data, size_t size) {
    HttpUpdateHandlerCtx* ctx = upload_of(c);
    if(!ctx || !ctx->job || size != sizeof(UploadResult)) return;
    UploadResult result;
    memcpy(&result, data, sizeof(result));
    if(result.step == 0) {
        TIZO_LOG_I(TAG, "Device will reboot...");
        mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n");
    } else {
        TIZO_LOG_E(TAG, "on_data: package handling failed.");
        reply_status_error(c, 400, result.step == 1 ? "Update bundle unpack failed: %s" : "Update installation preparation failed: %s",
            result.status);
    }
    /* The connection closes once the reply is out; the close applies a prepared bundle. */
    c->is_draining = 1;
}

/* A body too slow is answered once and ends the upload: its file goes, the session is free. */
void on_pace_timer(void* arg) {
    struct mg_connection* c = static_cast<struct mg_connection*>(arg);
    HttpUpdateHandlerCtx* ctx = upload_of(c);
    if(!ctx || !ctx->saver || c->is_draining) return;
    const ApiUpdateUploadPace pace = api_update_upload_clock_check(&ctx->clock, ctx->received, mg_millis());
    if(pace == ApiUpdateUploadPaceOk) return;
    if(pace == ApiUpdateUploadPaceStalled) {
        TIZO_LOG_W(TAG, "on_data: Upload stalled at %zu of %zu bytes", ctx->received, ctx->expected);
        drop_upload(c, 408, "Upload stalled");
    } else {
        TIZO_LOG_W(TAG, "on_data: Upload too slow, %zu of %zu bytes in time", ctx->received, ctx->expected);
        drop_upload(c, 408, "Upload took too long");
    }
}

void on_close(struct mg_connection* c) {
    ConnectionContext* hooks = http_connection_context(c);
    HttpUpdateHandlerCtx* ctx = static_cast<HttpUpdateHandlerCtx*>(hooks->context);
    TIZO_LOG_D(TAG, "on_close");
    if(ctx) {
        stop_pace_timer(ctx);
        if(ctx->saver) {
            /* The body never completed: its temporary file goes, the bundle stays as it was. */
            fetch_file_save_remove(ctx->saver);
            fetch_file_save_free(ctx->saver);
            updater_session_stop(ctx->updater);
        }
        if(ctx->job) {
            UploadJob* job = ctx->job;
            bool prepared;
            {
                TizoMutexGuard guard(job->mutex);
                job->connection_open = false;
                prepared = job->prepared;
            }
            if(prepared) updater_installation_apply(job->updater, false);
            job_release(job);
        }
        close_updater();
        ctx->~HttpUpdateHandlerCtx();
        tizo_free(ctx);
    }
    hooks->on_data = nullptr;
    hooks->on_close = nullptr;
    hooks->on_wakeup = nullptr;
    hooks->context = nullptr;
}

/* A refusal that comes before the body: the body is read and dropped, and the connection closes
 * after it. Closed at once, the rest of the body would meet a reset, and a client still sending
 * it would see the reset, not the refusal. */
struct RefusedBody {
    size_t left;
};

void on_refused_data(struct mg_connection* c, struct mg_iobuf* recv) {
    RefusedBody* body = static_cast<RefusedBody*>(http_connection_context(c)->context);
    const size_t n = recv->len < body->left ? recv->len : body->left;
    body->left -= n;
    recv->len = 0;
    if(body->left == 0) c->is_draining = 1;
}

void on_refused_close(struct mg_connection* c) {
    ConnectionContext* hooks = http_connection_context(c);
    tizo_free(hooks->context);
    hooks->context = nullptr;
    hooks->on_data = nullptr;
    hooks->on_close = nullptr;
}

void refuse_before_body(struct mg_connection* c, struct mg_http_message* hm, size_t length, int code, const char* text) {
    http_reply_error(c, code, text);
    http_take_over(c, hm);
    RefusedBody* body = static_cast<RefusedBody*>(tizo_malloc(sizeof(RefusedBody)));
    body->left = length;
    ConnectionContext* hooks = http_connection_context(c);
    hooks->context = body;
    hooks->on_data = on_refused_data;
    hooks->on_close = on_refused_close;
    on_refused_data(c, &c->recv);
}

bool content_length(struct mg_http_message* hm, size_t* length) {
    struct mg_str* header = mg_http_get_header(hm, "Content-Length");
    uint64_t value = 0;
    if(!header || !mg_str_to_num(*header, 10, &value, sizeof(value)) || value == 0) return false;
    *length = value > (uint64_t)SIZE_MAX ? SIZE_MAX : (size_t)value;
    return true;
}

bool on_upload_headers(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    if(path[0] != '\0') return false;
    TIZO_LOG_I(TAG, "on_headers: Received update request for URI: %.*s", (int)hm->uri.len, hm->uri.buf);
    if(method != HttpMethodPost) {
        http_refuse(c, hm, 405, "Method Not Allowed");
        return true;
    }
    size_t length = 0;
    if(!content_length(hm, &length)) {
        TIZO_LOG_W(TAG, "on_headers: Content-Length is 0 or missing/invalid. No file to upload?");
        http_refuse(c, hm, 400, "Bad Request");
        return true;
    }
    if(length > API_UPDATE_UPLOAD_MAX) {
        TIZO_LOG_E(TAG, "on_headers: File size %zu exceeds max %u.", length, API_UPDATE_UPLOAD_MAX);
        http_refuse(c, hm, 413, "Payload Too Large");
        return true;
    }
    /* The session comes first: while another installation runs, its bundle is left alone. */
    Updater* updater = open_updater();
    const UpdaterStatus status = updater_session_start(updater);
    if(status != UpdaterStatusOk) {
        close_updater();
        TIZO_LOG_E(TAG, "on_headers: Update not allowed: %s", updater_get_status_string(status));
        char text[128];
        snprintf(text, sizeof(text), "Update not allowed: %s", updater_get_status_string(status));
        refuse_before_body(c, hm, length, status == UpdaterStatusMivo ? 409 : 400, text);
        return true;
    }
    TIZO_LOG_I(TAG, "on_headers: Expecting file of size: %zu bytes", length);
    /* Each upload its own temporary file beside the bundle, which only a complete one replaces. */
    FetchFileSave* saver = fetch_file_save_alloc(UPDATER_BUNDLE_PATH);
    if(!saver) {
        TIZO_LOG_E(TAG, "on_headers: Failed to initialize file saver for: %s", UPDATER_BUNDLE_PATH);
        updater_session_stop(updater);
        close_updater();
        refuse_before_body(c, hm, length, 500, "Failed to save update package (file init error).");
        return true;
    }
    HttpUpdateHandlerCtx* ctx = new(tizo_malloc(sizeof(HttpUpdateHandlerCtx))) HttpUpdateHandlerCtx();
    ctx->updater = updater;
    ctx->expected = length;
    ctx->saver = saver;
    ConnectionContext* hooks = http_connection_context(c);
    hooks->context = ctx;
    hooks->on_close = on_close;
    hooks->on_wakeup = on_wakeup;
    hooks->on_data = on_data;
    TIZO_LOG_I(TAG, "on_headers: Initialized file saver for: %s", UPDATER_BUNDLE_PATH);
    ctx->mgr = c->mgr;
    api_update_upload_clock_start(&ctx->clock, length, mg_millis());
    ctx->pace_timer = mg_timer_add(c->mgr, kPaceCheckMs, MG_TIMER_REPEAT, on_pace_timer, c);
    http_take_over(c, hm);
    on_data(c, &c->recv);
    return true;
}

const HttpHandler kRows[] = {
    {"check", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, on_check, nullptr},
    {"status", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, on_status, nullptr},
    {"changelog", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, on_changelog, nullptr},
    {"install", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, on_install, nullptr},
    {"abort_download", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, on_abort, nullptr},
    {"autoupdate", HttpMethodGet | HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr,
        on_autoupdate, nullptr},
    {"", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, on_other, on_upload_headers},
};

struct ApiUpdateCtx {
    HttpHandlersList handlers;
};

} // namespace

extern "C" {

const char* api_update_event_name(UpdaterUpdateEvent event) {
    return name_of(kEventNames, event);
}

const char* api_update_action_name(UpdaterUpdateAction action) {
    return name_of(kActionNames, action);
}

const char* api_update_status_name(UpdaterStatus status) {
    return name_of(kStatusNames, status);
}

const char* api_update_check_event_name(UpdaterCheckEvent event) {
    return name_of(kCheckEventNames, event);
}

const char* api_update_check_result_name(UpdaterCheckResult result) {
    return name_of(kCheckResultNames, result);
}

uint64_t api_update_upload_deadline_ms(size_t expected) {
    return API_UPDATE_UPLOAD_DEADLINE_BASE_MS + (uint64_t)expected * 1000u / API_UPDATE_UPLOAD_RATE_MIN_BYTES_PER_S;
}

void api_update_upload_clock_start(ApiUpdateUploadClock* clock, size_t expected, uint64_t now_ms) {
    clock->started_ms = now_ms;
    clock->window_started_ms = now_ms;
    clock->window_received = 0;
    clock->expected = expected;
}

ApiUpdateUploadPace api_update_upload_clock_check(ApiUpdateUploadClock* clock, size_t received, uint64_t now_ms) {
    if(now_ms - clock->started_ms >= api_update_upload_deadline_ms(clock->expected)) return ApiUpdateUploadPaceOverdue;
    if(now_ms - clock->window_started_ms < API_UPDATE_UPLOAD_WINDOW_MS) return ApiUpdateUploadPaceOk;
    const size_t rest = clock->expected > clock->window_received ? clock->expected - clock->window_received : 0;
    const size_t needed = rest < API_UPDATE_UPLOAD_WINDOW_MIN_BYTES ? rest : API_UPDATE_UPLOAD_WINDOW_MIN_BYTES;
    if(received - clock->window_received < needed) return ApiUpdateUploadPaceStalled;
    clock->window_started_ms = now_ms;
    clock->window_received = received;
    return ApiUpdateUploadPaceOk;
}

bool api_update_parse_time(const char* text, int* minutes) {
    int parts[2] = {0, 0};
    const char* p = text;
    for(int i = 0; i < 2; i++) {
        int digits = 0;
        while(*p >= '0' && *p <= '9' && digits < 3) {
            parts[i] = parts[i] * 10 + (*p++ - '0');
            digits++;
        }
        if(digits == 0 || digits > 2) return false;
        if(i == 0 && *p++ != ':') return false;
    }
    if(*p != '\0' || parts[0] > 23 || parts[1] > 59) return false;
    *minutes = parts[0] * 60 + parts[1];
    return true;
}

void* api_update_alloc(void) {
    ApiUpdateCtx* ctx = new(tizo_malloc(sizeof(ApiUpdateCtx))) ApiUpdateCtx();
    http_handlers_add_table(&ctx->handlers, kRows, COUNT_OF(kRows));
    return ctx;
}

bool api_update_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_request(path, method, &static_cast<ApiUpdateCtx*>(context)->handlers, c, hm);
}

bool api_update_hdr_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_headers(path, method, &static_cast<ApiUpdateCtx*>(context)->handlers, c, hm);
}

} // extern "C"
