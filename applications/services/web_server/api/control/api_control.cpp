/* The audio, Bluetooth LE, name, time and smart-home areas. The radios' requests (Bluetooth LE,
 * smart home) are started on their services and answered from the web server's loop once done. */
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <audio.h>
#include <ble.h>
#include <cJSON.h>
#include <datetime.h>
#include <device_name.h>
#include <saver.h>
#include <time_service.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <toolbox.h>
#include <utz.h>

#include "api_control.h"

namespace {

// Serves the REST requests for audio, Bluetooth LE, time, device name and smart home. Each area
// but the name has a handler table, built by its alloc function and passed back as the context of
// its callback. Audio, time and name requests are answered before the handler returns. Radio
// requests allocate a target holding the connection's id and start the work on the radio's
// service; its done callback copies the result into mg_wakeup and frees the target, and the
// connection's wakeup hook writes the reply on the web server's thread.
constexpr const char* kUserAssets = "/ext/user_assets";

// The zeroed allocation is the empty list. The caller receives it as an opaque context and passes
// it back with each request.
HttpHandlersList* table(const HttpHandler* handlers, size_t count) {
    HttpHandlersList* list = static_cast<HttpHandlersList*>(tizo_calloc(1, sizeof(HttpHandlersList)));
    http_handlers_add_table(list, handlers, count);
    return list;
}

// DELETE stops the sound and POST plays a file from the user's assets. A missing, overlong or
// refused name and a failed start all end in the same 400, because played stays false.
bool audio_play(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    if(path[0] != '\0') return false;
    Audio* audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    if(method == HttpMethodDelete) {
        audio_stop(audio);
        tizo_record_close(RECORD_AUDIO);
        http_reply_ok(c);
        return true;
    }
    char application[32], file[32];
    int app_len = mg_http_get_var(&hm->query, "application_name", application, sizeof(application));
    int file_len = mg_http_get_var(&hm->query, "path", file, sizeof(file));
    bool played = false;
    /* Both stay inside the user's assets: no way up and no way across. */
    if(app_len > 0 && file_len > 0 && !strchr(application, '/') && strcmp(application, "..") != 0 && strcmp(application, ".") != 0 &&
        !strstr(file, "..")) {
        // Large enough for the longest result: 16 characters of root, two slashes and two names of
        // up to 31 make 80, and the terminator 81.
        char full[96];
        snprintf(full, sizeof(full), "%s/%.*s/%.*s", kUserAssets, app_len, application, file_len, file);
        // The service is enabled just around the start of the file; the disable must follow
        // whether or not the file played.
        audio_enable(audio);
        played = audio_play_file(audio, full);
        audio_disable(audio);
    }
    tizo_record_close(RECORD_AUDIO);
    if(played) {
        http_reply_ok(c);
    } else {
        http_reply_error(c, 400, "Bad Request");
    }
    return true;
}

bool audio_volume(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    if(path[0] != '\0') return false;
    Audio* audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    if(method == HttpMethodGet) {
        const uint8_t volume = audio_volume_percent(audio_get_volume(audio));
        tizo_record_close(RECORD_AUDIO);
        // The key is passed as an argument, quotes and colon included; a volume of 40 gives
        // {"volume":40}.
        mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{%s%lu}\n", "\"volume\":", (unsigned long)volume);
        return true;
    }
    char text[8];
    unsigned volume = 0;
    int len = mg_http_get_var(&hm->query, "volume", text, sizeof(text));
    // A value that does not fit the buffer gives a negative length and ends in the 400 below, as
    // does an empty one.
    if(len > 0 && len <= 4 && api_control_parse_volume(text, &volume)) {
        // The percentage becomes a fraction, so 55 is set as 0.55. False is reported as a failure
        // to save.
        if(audio_set_volume_saved(audio, (float)volume / 100.0f, SAVER_WAIT_MS)) {
            http_reply_ok(c);
        } else {
            http_reply_error(c, 500, "Failed to save the volume");
        }
    } else {
        http_reply_error(c, 400, "Bad Request");
    }
    tizo_record_close(RECORD_AUDIO);
    return true;
}

const HttpHandler kAudio[] = {
    {"play", HttpMethodPost | HttpMethodDelete, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, audio_play,
        nullptr},
    {"volume", HttpMethodGet | HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, audio_volume,
        nullptr},
};

// Shared by the Bluetooth LE and the smart-home replies.
constexpr const char* kRadioNotReady = "Radio not ready";
/* A request that waited behind one the radio left unanswered, and was not asked. */
constexpr const char* kNotAnswering = "not answering: the radio did not answer its last request";

/* The radio's answer comes later, to the connection's wakeup: the web server's thread never waits
 * for a radio. Where it goes: the connection, by id only; owned by the request, freed when it is
 * done, whether or not the connection is still there. */
enum class BleKind : uint8_t { Enable, Disable, Status, Pairing };

// Allocated by ble_request and freed by on_ble_done, or by ble_request itself when the service
// does not take the request.
struct BleTarget {
    struct mg_mgr* mgr;
    // An id and not a pointer, since the connection may be gone when the radio answers.
    unsigned long connection_id;
    BleKind kind;
    Ble* ble;
};

// Travels through mg_wakeup as raw bytes, so it must hold values and no pointers to memory that
// the sender frees.
struct BleReply {
    BleKind kind;
    BleRequestResult result;
    bool saved; /* the choice of Enable or Disable reached its file */
    BleState state;
};

/* On "BleSrv": only copies and wakes the connection. */
void on_ble_done(BleRequestResult result, const BleState* state, void* context) {
    BleTarget* target = static_cast<BleTarget*>(context);
    BleReply reply = {};
    reply.kind = target->kind;
    reply.result = result;
    // Read when the request is done, so that it tells about the choice this request made;
    // on_ble_wakeup looks at it for Enable and Disable alone.
    reply.saved = ble_is_setting_saved(target->ble);
    if(state) reply.state = *state;
    if(!mg_wakeup(target->mgr, target->connection_id, &reply, sizeof(reply))) {
        TIZO_LOG_W("HttpBle", "The answer to connection %lu was not handed over", target->connection_id);
    }
    // Freed whether or not the wakeup was handed over; the reply carries its own copy of what it
    // needs.
    tizo_free(target);
}

// An error state is answered with a 400 and its text. Otherwise the status goes out as JSON, with
// the peer's address added while one is connected.
void reply_ble_status(struct mg_connection* c, BleState& state) {
    if(state.status == BleServiceStatusError) {
        http_reply_error(c, 400, ble_service_status_get_text(state.status));
        return;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "status", ble_service_status_get_text(state.status));
    if(state.status == BleServiceStatusConnected) {
        // Makes sure that the text ends within its array before it is read as a C string; this is
        // why the state is taken by a non-const reference.
        state.remote_device_address[sizeof(state.remote_device_address) - 1] = '\0';
        cJSON_AddStringToObject(root, "address", state.remote_device_address);
    }
    char* text = cJSON_Print(root);
    if(text) {
        mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", text);
    } else {
        http_reply_error(c, 500, "Internal Server Error");
    }
    cJSON_free(text);
    cJSON_Delete(root);
}

void on_ble_wakeup(struct mg_connection* c, const void* data, size_t size) {
    // A message of another size is not a BleReply and must not be copied into one.
    if(size != sizeof(BleReply)) return;
    // One request gets one answer: with the hook cleared, a later wakeup does not write a second
    // reply.
    http_connection_context(c)->on_wakeup = nullptr;
    BleReply reply;
    memcpy(&reply, data, sizeof(reply));
    if(reply.result == BleRequestResultNotReady) {
        http_reply_error(c, 503, kRadioNotReady);
        return;
    }
    if(reply.result == BleRequestResultNotAnswering) {
        http_reply_error_detail(c, 503, kRadioNotReady, kNotAnswering);
        return;
    }
    // What Ok leads to depends on the request. For Enable and Disable the radio's success is not
    // enough: if the choice did not reach its file, the client gets a 500.
    const bool ok = reply.result == BleRequestResultOk;
    switch(reply.kind) {
    case BleKind::Enable:
    case BleKind::Disable:
        if(ok && reply.saved) {
            http_reply_ok(c);
        } else if(ok) {
            http_reply_error(c, 500, "Failed to save the Bluetooth settings");
        } else {
            http_reply_error(c, 503, reply.kind == BleKind::Enable ? "Unable to start BLE" : "Unable to stop BLE");
        }
        break;
    case BleKind::Status:
        if(ok) {
            reply_ble_status(c, reply.state);
        } else {
            http_reply_error(c, 400, "Bad Request");
        }
        break;
    case BleKind::Pairing:
        if(ok) {
            http_reply_ok(c);
        } else {
            http_reply_error(c, 503, "Unable to remove pairing");
        }
        break;
    }
}

// Common path of the Bluetooth LE handlers. It refuses at once when the radio is not ready;
// otherwise it installs the wakeup hook, starts the request and returns true with the reply still
// to come.
bool ble_request(const char* path, BleKind kind, BleRequest request, struct mg_connection* c) {
    if(path[0] != '\0') return false;
    Ble* instance = static_cast<Ble*>(tizo_record_open(RECORD_BLE));
    if(!ble_is_radio_ready(instance)) {
        tizo_record_close(RECORD_BLE);
        http_reply_error(c, 503, kRadioNotReady);
        return true;
    }
    BleTarget* target = static_cast<BleTarget*>(tizo_malloc(sizeof(BleTarget)));
    *target = {c->mgr, c->id, kind, instance};
    http_connection_context(c)->on_wakeup = on_ble_wakeup;
    // Once started, the target belongs to on_ble_done, which may already have freed it on the
    // service's thread, so it must not be touched after a success. When refused, the target and
    // the hook are taken back here.
    if(!ble_request_start(instance, request, on_ble_done, target)) {
        tizo_free(target);
        http_connection_context(c)->on_wakeup = nullptr;
        http_reply_error(c, 503, "Too many Bluetooth LE requests waiting");
    }
    tizo_record_close(RECORD_BLE);
    return true;
}

// This handler and the next three differ in two values: the request tells the service what to do,
// the kind tells on_ble_wakeup how to word the answer. The two have to match.
bool ble_enable(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    return ble_request(path, BleKind::Enable, BleRequestStart, c);
}

bool ble_disable(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    return ble_request(path, BleKind::Disable, BleRequestStop, c);
}

bool ble_status(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    return ble_request(path, BleKind::Status, BleRequestGetState, c);
}

bool ble_pairing(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    return ble_request(path, BleKind::Pairing, BleRequestForget, c);
}

// The handlers ignore the method they are given, so the method column is where each path is tied
// to its verb.
const HttpHandler kBle[] = {
    {"enable", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, ble_enable, nullptr},
    {"disable", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, ble_disable, nullptr},
    {"status", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, ble_status, nullptr},
    {"pairing", HttpMethodDelete, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, ble_pairing, nullptr},
};

constexpr const char* kRecordTime = "time";
constexpr const char* kTimeTag = "HttpTime";

// Opens the record; each caller has to close it by kRecordTime once it is done with the service.
Time* time_service() {
    return static_cast<Time*>(tizo_record_open(kRecordTime));
}

/* The UTC date-time now, for the zones' offsets on the current date. */
DateTime utc_now() {
    // The timestamp is in milliseconds, while the conversion takes seconds.
    return datetime_timestamp_to_datetime(time_get_timestamp_ms() / 1000);
}

// Its row accepts any method, so the 405 is sent from here. A longer path is declined and goes on
// to the rows below it.
bool time_now(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    if(method != HttpMethodGet) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    const LocalTime now = time_get_local_time(time_service());
    tizo_record_close(kRecordTime);
    char text[DATETIME_TIMESTAMP_TEXT_SIZE];
    datetime_format_timestamp(&now, text, sizeof(text));
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"timestamp\":\"%s\"}\n", text);
    return true;
}

bool time_timestamp(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(context);
    if(path[0] != '\0') return false;
    char text[DATETIME_TIMESTAMP_TEXT_SIZE];
    const int length = mg_http_get_var(&hm->query, "timestamp", text, sizeof(text));
    // Covers a missing, an empty and an overlong value.
    if(length <= 0) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    DateTime parsed = {};
    if(!datetime_parse_timestamp(text, &parsed)) {
        TIZO_LOG_E(kTimeTag, "Error parsing timestamp: %s", text);
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    // The parsed text supplies whole seconds; the milliseconds are set to zero.
    const DateTimeMs value = {parsed, 0};
    // A timestamp can be well formed and still lie outside the years the clock can hold, so this
    // is checked before the clock is set.
    if(!tizo_hal_rtc_holds(&value)) {
        TIZO_LOG_E(kTimeTag, "Timestamp outside the clock's years 2000-2099 (UTC): %s", text);
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    tizo_hal_rtc_set_datetime(&value);
    http_reply_ok(c);
    return true;
}

/* {"name":..,"offset":"+hh:mm","abbr":..} of a zone of the built-in table; the abbreviation is
 * the zone's formatter with the letters in force put for its "%s". */
void print_zone(TizoString* out, const TzutilTzInfo* info) {
    char offset[DATETIME_OFFSET_TEXT_SIZE];
    datetime_format_offset(info->offset, offset, sizeof(offset));
    TizoString* abbr = tizo_string_alloc_set_str(info->abbr_formatter ? info->abbr_formatter : "");
    // With the formatter "CE%sT" the letter "S" gives "CEST" and no letter gives "CET". A
    // formatter without "%s" is used as it stands.
    tizo_string_replace_str(abbr, "%s", info->abbr_param ? info->abbr_param : "", 0);
    tizo_string_cat_printf(out, "{\"name\":\"%s\",\"offset\":\"%s\",\"abbr\":\"%s\"}", info->name, offset,
        tizo_string_get_cstr(abbr));
    tizo_string_free(abbr);
}

bool time_zone(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    if(path[0] != '\0') return false;
    Time* time = time_service();
    TimeSettingsV1 settings;
    // Read for both methods: GET reports the zone, and POST changes the zone alone and writes the
    // other settings back as they were.
    time_get_settings(time, &settings);
    if(method == HttpMethodGet) {
        tizo_record_close(kRecordTime);
        const DateTime now = utc_now();
        TzutilTzInfo info = {};
        // The offset and abbreviation are worked out for the current date, so they follow daylight
        // saving time. A zone that is not set or not known gives a 400.
        if(!settings.timezone.name || !tzutil_get_info_by_name(settings.timezone.name, &now, &info)) {
            http_reply_error(c, 400, "Bad Request");
            return true;
        }
        TizoString* out = tizo_string_alloc();
        print_zone(out, &info);
        mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", tizo_string_get_cstr(out));
        tizo_string_free(out);
        return true;
    }
    char name[48];
    const int length = mg_http_get_var(&hm->query, "timezone", name, sizeof(name));
    // The lookup writes the zone straight into the settings copy; an unknown name returns before
    // anything is stored.
    if(length <= 0 || !utz_get_zone_by_name(name, &settings.timezone)) {
        tizo_record_close(kRecordTime);
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    TIZO_LOG_D(kTimeTag, "Set timezone %s", name);
    const bool saved = time_set_settings(time, &settings);
    tizo_record_close(kRecordTime);
    if(saved) {
        http_reply_ok(c);
    } else {
        http_reply_error(c, 500, "The time settings could not be saved");
    }
    return true;
}

bool time_zone_list(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    // Taken once, so that the whole list shows the offsets of the same moment.
    const DateTime now = utc_now();
    TizoString* out = tizo_string_alloc_set_str("{\"list\":[");
    bool first = true;
    for(const char* name = utz_next_zone_name(nullptr); name; name = utz_next_zone_name(name)) {
        TzutilTzInfo info = {};
        // Skipped before the comma is written, so a zone without data leaves no gap in the JSON
        // list.
        if(!tzutil_get_info_by_name(name, &now, &info)) continue;
        if(!first) tizo_string_push_back(out, ',');
        first = false;
        print_zone(out, &info);
    }
    tizo_string_cat_str(out, "]}");
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", tizo_string_get_cstr(out));
    tizo_string_free(out);
    return true;
}

// The empty row comes first, which works because time_now declines a path that is not empty.
const HttpHandler kTime[] = {
    {"", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, time_now, nullptr},
    {"timestamp", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, time_timestamp,
        nullptr},
    {"timezone", HttpMethodGet | HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr,
        time_zone, nullptr},
    {"tzlist", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, time_zone_list, nullptr},
};

const char* name_error(DeviceNameError error) {
    switch(error) {
    case DeviceNameErrorEmpty: return "Name is empty";
    case DeviceNameErrorTooLong: return "Name is too long";
    case DeviceNameErrorIllegalChar: return "Name contains disallowed character";
    case DeviceNameErrorOnlySpaces: return "Name consists of only spaces";
    // A failed save lands here, as does any error without a text of its own.
    default: return "Name could not be saved";
    }
}

// Opens the record; the caller closes RECORD_MATTER when it is done.
Matter* matter() {
    return static_cast<Matter*>(tizo_record_open(RECORD_MATTER));
}

void unavailable(struct mg_connection* c) {
    http_reply_error(c, 503, "Smart home unavailable");
}

/* A request's status as the client hears it: sent and not confirmed is not an OK. */
void reply_matter_status(struct mg_connection* c, MatterStatus status) {
    if(status == MatterStatusOk) return http_reply_ok(c);
    if(status == MatterStatusNotConfirmed) return http_reply_error(c, 503, "Smart home request sent, not confirmed");
    // The same 503 as for an unavailable service, with a detail saying that an earlier request is
    // still unanswered.
    if(status == MatterStatusNotAnswering) return http_reply_error_detail(c, 503, "Smart home unavailable", kNotAnswering);
    unavailable(c);
}

// Takes over root and deletes it on both paths, so callers must not use it afterwards. If the text
// cannot be built, the client gets a 500.
void reply_compact(struct mg_connection* c, cJSON* root) {
    char* text = cJSON_PrintUnformatted(root);
    if(text) {
        mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", text);
    } else {
        http_reply_error(c, 500, "Internal Server Error");
    }
    cJSON_free(text);
    cJSON_Delete(root);
}

// Indexed by the last pairing status, and the next table by the window's state; the order has to
// follow those enums. The pairing handler falls back to entry 0 for a value outside the table.
const char* const kPairingStatus[] = {"never_started", "started", "completed_successfully", "failed"};
const char* const kWindowStates[] = {"closed", "open", "closed_by_restart"};

/* As the Bluetooth LE requests: answered later on the connection's wakeup. A switch body with both
 * fields is two requests, the state and then the power-on mode, each answered before the next. */
enum class MatterKind : uint8_t { Commission, Reset, SwitchState, SwitchStartup };

struct MatterTarget {
    struct mg_mgr* mgr;
    unsigned long connection_id;
    MatterKind kind;
    // Tells on_matter_wakeup to send the power-on mode, kept in startup, once the switch state has
    // been confirmed.
    bool then_startup;
    MatterSwitchStartupMode startup;
};

struct MatterReply {
    // A copy, since on_matter_done frees the target before the web server's thread reads the
    // reply.
    MatterTarget target;
    MatterStatus status;
    MatterCommissioningInfo info;
};

/* On "MatterSrv": only copies and wakes the connection. */
void on_matter_done(MatterStatus status, const MatterCommissioningInfo* info, void* context) {
    MatterTarget* target = static_cast<MatterTarget*>(context);
    MatterReply reply = {};
    reply.target = *target;
    reply.status = status;
    if(info) reply.info = *info;
    if(!mg_wakeup(target->mgr, target->connection_id, &reply, sizeof(reply))) {
        TIZO_LOG_W("HttpMatter", "The answer to connection %lu was not handed over", target->connection_id);
    }
    tizo_free(target);
}

// Declared ahead because start_matter installs it and it calls start_matter in turn for the second
// half of a switch request.
void on_matter_wakeup(struct mg_connection* c, const void* data, size_t size);

/* Starts one request for the connection; false (answered) when too many wait. */
bool start_matter(struct mg_connection* c, const MatterTarget& what, MatterRequest request, uint8_t value) {
    MatterTarget* target = static_cast<MatterTarget*>(tizo_malloc(sizeof(MatterTarget)));
    *target = what;
    // Set for each request, the second of a pair included, because on_matter_wakeup clears it when
    // an answer arrives.
    http_connection_context(c)->on_wakeup = on_matter_wakeup;
    Matter* m = matter();
    const bool started = matter_request_start(m, request, value, on_matter_done, target);
    tizo_record_close(RECORD_MATTER);
    // From here on the target belongs to on_matter_done, which may already have run.
    if(started) return true;
    tizo_free(target);
    http_connection_context(c)->on_wakeup = nullptr;
    http_reply_error(c, 503, "Too many smart home requests waiting");
    return false;
}

void reply_commissioning(struct mg_connection* c, MatterReply& reply) {
    // Without an Ok there are no codes to show, so just the status is answered.
    if(reply.status != MatterStatusOk) return reply_matter_status(c, reply.status);
    // The two codes are closed off within their arrays before they are read as C strings.
    reply.info.qr_code[sizeof(reply.info.qr_code) - 1] = '\0';
    reply.info.manual_code[sizeof(reply.info.manual_code) - 1] = '\0';
    /* The window's end as the service holds it, the one GET reports; a window already over (or
     * closed) by now ends its length from now, as the back end said. */
    MatterCommissioningWindow window = {};
    matter_get_commissioning_window(matter(), &window);
    tizo_record_close(RECORD_MATTER);
    // In the fallback, a window of 180 s at clock time 1700000000000 ms ends at 1700000180000. The
    // product is computed in 64 bits.
    const uint64_t end = window.state == MatterWindowStateOpen
                             ? window.open_until_ms
                             : tizo_hal_rtc_get_timestamp_ms() + (uint64_t)reply.info.window_duration_s * 1000ULL;
    // Room for the longest 64-bit number, 20 digits and the terminator. The time is sent as a JSON
    // string, the form the GET reply uses too.
    char until[24];
    snprintf(until, sizeof(until), "%llu", (unsigned long long)end);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "available_until", until);
    cJSON_AddStringToObject(root, "qr_code", reply.info.qr_code);
    cJSON_AddStringToObject(root, "manual_code", reply.info.manual_code);
    reply_compact(c, root);
}

void on_matter_wakeup(struct mg_connection* c, const void* data, size_t size) {
    if(size != sizeof(MatterReply)) return;
    // Must be cleared before the switch below: start_matter may install the hook again for the
    // second request, and clearing it afterwards would lose that answer.
    http_connection_context(c)->on_wakeup = nullptr;
    MatterReply reply;
    memcpy(&reply, data, sizeof(reply));
    switch(reply.target.kind) {
    case MatterKind::Commission: reply_commissioning(c, reply); break;
    case MatterKind::SwitchState:
        // The power-on mode follows only a confirmed state; after any other status it is not sent
        // and that status is the answer.
        if(reply.status == MatterStatusOk && reply.target.then_startup) {
            MatterTarget next = reply.target;
            next.kind = MatterKind::SwitchStartup;
            // The result can be ignored: if too many requests wait, start_matter has already
            // replied. The SwitchStartup branch does not look at then_startup, so the chain ends
            // after this step.
            start_matter(c, next, MatterRequestSetSwitchStartupMode, next.startup);
            break;
        }
        reply_matter_status(c, reply.status);
        break;
    case MatterKind::Reset:
    case MatterKind::SwitchStartup: reply_matter_status(c, reply.status); break;
    }
}

bool pairing(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    Matter* m = matter();
    const bool ready = matter_is_ready(m);
    MatterCommissionedFabrics fabrics = {};
    // The fabrics are asked for by GET alone. If they cannot be had now, GET answers 503, while
    // POST and DELETE are not held back by it.
    const bool cached = method == HttpMethodGet && matter_get_commissioned_fabrics_now(m, &fabrics);
    MatterCommissioningWindow window = {};
    matter_get_commissioning_window(m, &window);
    // Everything needed from the service has been copied by now; start_matter opens the record
    // again for itself.
    tizo_record_close(RECORD_MATTER);
    if(!ready || (method == HttpMethodGet && !cached)) {
        http_reply_error(c, 503, kRadioNotReady);
        return true;
    }
    if(method == HttpMethodGet) {
        cJSON* root = cJSON_CreateObject();
        cJSON_AddNumberToObject(root, "fabric_count", fabrics.count);
        cJSON* latest = cJSON_AddObjectToObject(root, "latest_pairing_status");
        cJSON_AddStringToObject(latest, "value", kPairingStatus[fabrics.last_status < 4 ? fabrics.last_status : 0]);
        // Stored in milliseconds and sent in seconds; zero means there is no time to report, and
        // the field is left out.
        if(fabrics.last_status_at != 0) cJSON_AddNumberToObject(latest, "timestamp", (double)(fabrics.last_status_at / 1000));
        /* What the back end did with the window: a request that timed out may have opened it, a
         * restart of the co-processor may have closed it. */
        cJSON* open = cJSON_AddObjectToObject(root, "commissioning_window");
        cJSON_AddStringToObject(open, "state", kWindowStates[window.state < 3 ? window.state : 0]);
        if(window.state == MatterWindowStateOpen) {
            char until[24];
            snprintf(until, sizeof(until), "%llu", (unsigned long long)window.open_until_ms);
            cJSON_AddStringToObject(open, "available_until", until);
        }
        reply_compact(c, root);
    } else if(method == HttpMethodPost) {
        start_matter(c, MatterTarget{c->mgr, c->id, MatterKind::Commission, false, MatterSwitchStartupModeOff},
            MatterRequestStartCommissioning, 0);
    } else {
        // DELETE removes the pairings by a factory reset of the smart-home side, answered later
        // like POST.
        start_matter(c, MatterTarget{c->mgr, c->id, MatterKind::Reset, false, MatterSwitchStartupModeOff}, MatterRequestFactoryReset, 0);
    }
    return true;
}

// GET reports the switch from the service's held state. POST starts one or two radio requests:
// {"state":true,"startup":"last"} sets the state, then the mode, and gets one reply, while
// {"startup":"on"} goes straight to the mode.
bool switch_(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    if(path[0] != '\0') return false;
    Matter* m = matter();
    const bool ready = matter_is_ready(m);
    MatterSwitchState state = MatterSwitchStateUnknown;
    tizo_state_get(matter_get_switch_state(m), &state);
    tizo_record_close(RECORD_MATTER);
    bool has_state = false, on = false, has_startup = false;
    MatterSwitchStartupMode startup = MatterSwitchStartupModeOff;
    // The body is checked before the radio's readiness, so a malformed one gets a 400 even while
    // the radio is not ready.
    if(method != HttpMethodGet && !api_control_parse_switch(hm->body.buf, hm->body.len, &has_state, &on, &has_startup, &startup)) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    if(!ready) {
        http_reply_error(c, 503, kRadioNotReady);
        return true;
    }
    if(method == HttpMethodGet) {
        // Until a state is known there is nothing true to report, so the answer is 503 and not
        // "off".
        if(state == MatterSwitchStateUnknown) return unavailable(c), true;
        cJSON* root = cJSON_CreateObject();
        cJSON_AddBoolToObject(root, "state", state == MatterSwitchStateOn);
        reply_compact(c, root);
        return true;
    }
    if(has_state) {
        // Both parts of the body travel in the target; has_startup becomes then_startup.
        start_matter(c, MatterTarget{c->mgr, c->id, MatterKind::SwitchState, has_startup, startup}, MatterRequestSetSwitchState,
            on ? MatterSwitchStateOn : MatterSwitchStateOff);
    } else {
        start_matter(c, MatterTarget{c->mgr, c->id, MatterKind::SwitchStartup, false, startup}, MatterRequestSetSwitchStartupMode,
            startup);
    }
    return true;
}

const HttpHandler kSmartHome[] = {
    {"pairing", HttpMethodGet | HttpMethodPost | HttpMethodDelete, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr,
        nullptr, pairing, nullptr},
    {"switch", HttpMethodGet | HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, switch_,
        nullptr},
};

/* The server's thread waits this long for the device name service (which may be saving its file). */
constexpr uint32_t kDeviceNameWaitMs = 5000;
// Sent when the name service did not answer within kDeviceNameWaitMs.
constexpr const char* kDeviceNameBusy = "Device name service busy";

} // namespace

extern "C" {

// Accepts one to four digits with a value up to 100: "55" gives 55 and "0100" gives 100, while
// "101", "-5" and "50%" fail. The volume is written on success alone.
bool api_control_parse_volume(const char* text, unsigned* volume) {
    // Looking at no more than 5 characters is enough to see that a text is too long, and the limit
    // of 4 digits keeps the value at 9999 or less, so it cannot overflow.
    size_t length = strnlen(text, 5);
    if(length == 0 || length > 4) return false;
    unsigned value = 0;
    for(size_t i = 0; i < length; i++) {
        if(text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (unsigned)(text[i] - '0');
    }
    if(value > 100) return false;
    *volume = value;
    return true;
}

// Needs at least one usable field. A state that is not a boolean counts as absent, so
// {"state":"on"} alone fails. The outputs are written only when the body is a JSON object, so the
// caller must set them beforehand.
bool api_control_parse_switch(const char* body, size_t size, bool* has_state, bool* state, bool* has_startup,
    MatterSwitchStartupMode* startup) {
    cJSON* root = nullptr;
    json_parse(body, size, nullptr, &root);
    bool ok = false;
    // After a failed parse root is still null, which cJSON_IsObject and cJSON_Delete both accept.
    if(cJSON_IsObject(root)) {
        const cJSON* s = cJSON_GetObjectItemCaseSensitive(root, "state");
        const cJSON* u = cJSON_GetObjectItemCaseSensitive(root, "startup");
        *has_state = cJSON_IsBool(s);
        *state = cJSON_IsTrue(s);
        const char* text = json_text(u);
        *has_startup = text != nullptr;
        // "on", "toggle" and "last" pick their modes; any other text, "off" included, means off.
        if(*has_startup) {
            *startup = strcmp(text, "on") == 0       ? MatterSwitchStartupModeOn
                       : strcmp(text, "toggle") == 0 ? MatterSwitchStartupModeToggle
                       : strcmp(text, "last") == 0   ? MatterSwitchStartupModeLast
                                                     : MatterSwitchStartupModeOff;
        }
        ok = *has_state || *has_startup;
    }
    cJSON_Delete(root);
    return ok;
}

void* api_audio_alloc(void) {
    return table(kAudio, COUNT_OF(kAudio));
}

bool api_audio_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_request(path, method, static_cast<HttpHandlersList*>(context), c, hm);
}

// GET returns the name and the other methods set it from a JSON body. Both calls to the name
// service are limited in time, so a busy service leads to a 503 and does not block the server's
// thread for good. The string, the parsed body and the record are released on one common way out.
bool api_name_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    if(path[0] != '\0') return false;
    DeviceName* device_name = static_cast<DeviceName*>(tizo_record_open("device_name"));
    TizoString* name = tizo_string_alloc();
    if(method == HttpMethodGet) {
        if(device_name_get_within(device_name, name, kDeviceNameWaitMs)) {
            // MG_ESC adds the quotes and escapes the name for JSON.
            mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"name\":%m}\n", MG_ESC(tizo_string_get_cstr(name)));
        } else {
            http_reply_error(c, 503, kDeviceNameBusy);
        }
    } else {
        cJSON* root = nullptr;
        json_parse(hm->body.buf, hm->body.len, nullptr, &root);
        const cJSON* text = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "name") : nullptr;
        if(!cJSON_IsString(text)) {
            http_reply_error(c, 400, "Bad Request");
        } else {
            /* Whole, NULs included: the name's own rule refuses a NUL, a C string would hide it. */
            tizo_string_set_str(name, "");
            // The length is taken from the JSON string itself; strlen would stop at an embedded
            // NUL.
            const size_t length = json_string_length(text);
            for(size_t i = 0; i < length; i++) tizo_string_push_back(name, text->valuestring[i]);
            DeviceNameError error = DeviceNameErrorNone;
            // The two results mean different things: false says that the service did not answer in
            // time, while true says that it did and error holds its verdict.
            if(!device_name_set_within(device_name, name, kDeviceNameWaitMs, &error)) {
                http_reply_error(c, 503, kDeviceNameBusy);
            } else if(error == DeviceNameErrorNone) {
                http_reply_ok(c);
            } else {
                /* A name that could not be saved was a good one: the storage failed, not the client. */
                http_reply_error(c, error == DeviceNameErrorSaveFailed ? 500 : 400, name_error(error));
            }
        }
        cJSON_Delete(root);
    }
    tizo_string_free(name);
    tizo_record_close("device_name");
    return true;
}

void* api_ble_alloc(void) {
    return table(kBle, COUNT_OF(kBle));
}

/* A service that never started must not hold the server thread in the record's open. */
bool api_ble_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // The comma expression sends the reply and then yields true, which marks the request as
    // handled.
    if(!tizo_record_exists(RECORD_BLE)) return http_reply_error(c, 503, "Bluetooth LE unavailable"), true;
    return http_handle_request(path, method, static_cast<HttpHandlersList*>(context), c, hm);
}

void* api_time_alloc(void) {
    return table(kTime, COUNT_OF(kTime));
}

bool api_time_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // The same guard as for Bluetooth LE: time_service would otherwise wait for a record that may
    // never appear.
    if(!tizo_record_exists(kRecordTime)) return http_reply_error(c, 503, "Time service unavailable"), true;
    return http_handle_request(path, method, static_cast<HttpHandlersList*>(context), c, hm);
}

void* api_smart_home_alloc(void) {
    return table(kSmartHome, COUNT_OF(kSmartHome));
}

bool api_smart_home_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // The check comes before the table is searched, so while the service is missing, unknown paths
    // get the 503 as well.
    if(!tizo_record_exists(RECORD_MATTER)) return unavailable(c), true;
    return http_handle_request(path, method, static_cast<HttpHandlersList*>(context), c, hm);
}

} // extern "C"
