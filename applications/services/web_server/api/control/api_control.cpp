/* The audio, name and smart-home areas. */
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <audio.h>
#include <cJSON.h>
#include <device_name.h>
#include <tizo.h>
#include <tizo_hal.h>

#include "api_control.h"

namespace {

constexpr const char* kUserAssets = "/ext/user_assets";

HttpHandlersList* table(const HttpHandler* handlers, size_t count) {
    HttpHandlersList* list = static_cast<HttpHandlersList*>(tizo_calloc(1, sizeof(HttpHandlersList)));
    http_handlers_add_table(list, handlers, count);
    return list;
}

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
        char full[96];
        snprintf(full, sizeof(full), "%s/%.*s/%.*s", kUserAssets, app_len, application, file_len, file);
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
        float volume = audio_get_volume(audio);
        tizo_record_close(RECORD_AUDIO);
        mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{%s%lu}\n", "\"volume\":", (unsigned long)(volume * 100.0f));
        return true;
    }
    char text[8];
    unsigned volume = 0;
    int len = mg_http_get_var(&hm->query, "volume", text, sizeof(text));
    if(len > 0 && len <= 4 && api_control_parse_volume(text, &volume)) {
        audio_set_volume(audio, (float)volume / 100.0f);
        http_reply_ok(c);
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

const char* name_error(DeviceNameError error) {
    switch(error) {
    case DeviceNameErrorEmpty: return "Name is empty";
    case DeviceNameErrorTooLong: return "Name is too long";
    case DeviceNameErrorIllegalChar: return "Name contains disallowed character";
    case DeviceNameErrorOnlySpaces: return "Name consists of only spaces";
    default: return "Name could not be saved";
    }
}

Matter* matter() {
    return static_cast<Matter*>(tizo_record_open(RECORD_MATTER));
}

void unavailable(struct mg_connection* c) {
    http_reply_error(c, 503, "Smart home unavailable");
}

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

const char* const kPairingStatus[] = {"never_started", "started", "completed_successfully", "failed"};

bool pairing(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    Matter* m = matter();
    if(method == HttpMethodGet) {
        MatterCommissionedFabrics fabrics = {};
        MatterStatus status = matter_get_commissioned_fabrics(m, &fabrics);
        tizo_record_close(RECORD_MATTER);
        if(status != MatterStatusOk) return unavailable(c), true;
        cJSON* root = cJSON_CreateObject();
        cJSON_AddNumberToObject(root, "fabric_count", fabrics.count);
        cJSON* latest = cJSON_AddObjectToObject(root, "latest_pairing_status");
        cJSON_AddStringToObject(latest, "value", kPairingStatus[fabrics.last_status < 4 ? fabrics.last_status : 0]);
        if(fabrics.last_status_at != 0) cJSON_AddNumberToObject(latest, "timestamp", (double)(fabrics.last_status_at / 1000));
        reply_compact(c, root);
    } else if(method == HttpMethodPost) {
        MatterCommissioningInfo info = {};
        MatterStatus status = matter_enable_commissioning(m, &info);
        tizo_record_close(RECORD_MATTER);
        if(status != MatterStatusOk) return unavailable(c), true;
        char until[24];
        snprintf(until, sizeof(until), "%llu",
            (unsigned long long)(tizo_hal_rtc_get_timestamp_ms() + (uint64_t)info.window_duration_s * 1000ULL));
        cJSON* root = cJSON_CreateObject();
        cJSON_AddStringToObject(root, "available_until", until);
        cJSON_AddStringToObject(root, "qr_code", info.qr_code);
        cJSON_AddStringToObject(root, "manual_code", info.manual_code);
        reply_compact(c, root);
    } else {
        MatterStatus status = matter_factory_reset(m);
        tizo_record_close(RECORD_MATTER);
        if(status != MatterStatusOk) return unavailable(c), true;
        http_reply_ok(c);
    }
    return true;
}

bool switch_(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    if(path[0] != '\0') return false;
    Matter* m = matter();
    if(method == HttpMethodGet) {
        MatterSwitchState state = MatterSwitchStateUnknown;
        tizo_state_get(matter_get_switch_state(m), &state);
        tizo_record_close(RECORD_MATTER);
        if(state == MatterSwitchStateUnknown) return unavailable(c), true;
        cJSON* root = cJSON_CreateObject();
        cJSON_AddBoolToObject(root, "state", state == MatterSwitchStateOn);
        reply_compact(c, root);
        return true;
    }
    bool has_state = false, state = false, has_startup = false;
    MatterSwitchStartupMode startup = MatterSwitchStartupModeOff;
    if(!api_control_parse_switch(hm->body.buf, hm->body.len, &has_state, &state, &has_startup, &startup)) {
        tizo_record_close(RECORD_MATTER);
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    bool ok = true;
    if(has_state) ok = matter_set_switch_state(m, state ? MatterSwitchStateOn : MatterSwitchStateOff) == MatterStatusOk;
    if(ok && has_startup) ok = matter_set_switch_startup_mode(m, startup) == MatterStatusOk;
    tizo_record_close(RECORD_MATTER);
    if(!ok) return unavailable(c), true;
    http_reply_ok(c);
    return true;
}

const HttpHandler kSmartHome[] = {
    {"pairing", HttpMethodGet | HttpMethodPost | HttpMethodDelete, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr,
        nullptr, pairing, nullptr},
    {"switch", HttpMethodGet | HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, switch_,
        nullptr},
};

} // namespace

extern "C" {

bool api_control_parse_volume(const char* text, unsigned* volume) {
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

bool api_control_parse_switch(const char* body, size_t size, bool* has_state, bool* state, bool* has_startup,
    MatterSwitchStartupMode* startup) {
    cJSON* root = cJSON_ParseWithLength(body, size);
    bool ok = false;
    if(cJSON_IsObject(root)) {
        const cJSON* s = cJSON_GetObjectItemCaseSensitive(root, "state");
        const cJSON* u = cJSON_GetObjectItemCaseSensitive(root, "startup");
        *has_state = cJSON_IsBool(s);
        *state = cJSON_IsTrue(s);
        *has_startup = cJSON_IsString(u);
        if(*has_startup) {
            const char* text = u->valuestring;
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

bool api_name_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(context);
    if(path[0] != '\0') return false;
    DeviceName* device_name = static_cast<DeviceName*>(tizo_record_open("device_name"));
    TizoString* name = tizo_string_alloc();
    if(method == HttpMethodGet) {
        device_name_get(device_name, name);
        mg_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"name\":%m}\n", MG_ESC(tizo_string_get_cstr(name)));
    } else {
        cJSON* root = cJSON_ParseWithLength(hm->body.buf, hm->body.len);
        const cJSON* text = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "name") : nullptr;
        if(!cJSON_IsString(text)) {
            http_reply_error(c, 400, "Bad Request");
        } else {
            tizo_string_set_str(name, text->valuestring);
            DeviceNameError error = device_name_set(device_name, name);
            if(error == DeviceNameErrorNone) {
                http_reply_ok(c);
            } else {
                http_reply_error(c, 400, name_error(error));
            }
        }
        cJSON_Delete(root);
    }
    tizo_string_free(name);
    tizo_record_close("device_name");
    return true;
}

void* api_smart_home_alloc(void) {
    return table(kSmartHome, COUNT_OF(kSmartHome));
}

bool api_smart_home_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    if(!tizo_record_exists(RECORD_MATTER)) return unavailable(c), true;
    return http_handle_request(path, method, static_cast<HttpHandlersList*>(context), c, hm);
}

} // extern "C"
