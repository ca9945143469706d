/* GET on the status sections. */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <cJSON.h>
#include <power.h>
#include <sl_info.h>
#include <core/tick64.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <version.h>

#include "api_status.h"

namespace {

struct StatusCtx {
    int64_t boot_time;
};

std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for(size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

void add_sl_info(cJSON* object, const char* name, const char* key) {
    if(!tizo_record_exists("sl_info")) return;
    SlInfo* info = static_cast<SlInfo*>(tizo_record_open("sl_info"));
    char value[SL_INFO_VALUE_SIZE];
    if(sl_info_get_value(info, key, value, sizeof(value)) == SlInfoStatusOk) cJSON_AddStringToObject(object, name, value);
    tizo_record_close("sl_info");
}

bool section_device(cJSON* object, StatusCtx* ctx) {
    UNUSED(ctx);
    cJSON_AddStringToObject(object, "serial_number", hex(tizo_hal_version_uid(), tizo_hal_version_uid_size()).c_str());
    const uint8_t* mac = tizo_hal_version_get_usb_mac();
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    cJSON_AddStringToObject(object, "usb_mac", text);
    add_sl_info(object, "wifi_mac", "sl_wifi_mac");
    add_sl_info(object, "ble_mac", "sl_ble_mac");
    bool otp_valid = tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp1) && tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp2) &&
                     tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp3) && tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp4);
    cJSON_AddBoolToObject(object, "otp_valid", otp_valid);
    if(otp_valid) {
        cJSON_AddStringToObject(object, "otp_model", tizo_hal_version_get_model_code());
        cJSON_AddNumberToObject(object, "otp_timestamp", tizo_hal_version_get_hw_timestamp());
    }
    return true;
}

bool section_firmware(cJSON* object, StatusCtx* ctx) {
    UNUSED(ctx);
    const Version* v = version_get();
    cJSON_AddStringToObject(object, "version", version_get_version(v));
    cJSON_AddNumberToObject(object, "target", version_get_target(v));
    cJSON_AddStringToObject(object, "branch", version_get_gitbranch(v));
    cJSON_AddStringToObject(object, "build_date", version_get_builddate(v));
    std::string hash = version_get_githash(v);
    if(version_get_dirty_flag(v)) hash += "-dirty";
    cJSON_AddStringToObject(object, "commit_hash", hash.c_str());
    add_sl_info(object, "nwp_version", "sl_nwp_firmware");
    return true;
}

bool section_system(cJSON* object, StatusCtx* ctx) {
    char text[48];
    snprintf(text, sizeof(text), "%u.%u.%u", API_STATUS_SEMVER_MAJOR, 0u, 0u);
    cJSON_AddStringToObject(object, "api_semver", text);
    api_status_format_uptime(tizo_get_tick64() / tizo_kernel_get_tick_frequency(), text, sizeof(text));
    cJSON_AddStringToObject(object, "uptime", text);
    snprintf(text, sizeof(text), "%" PRId64, ctx->boot_time);
    cJSON_AddStringToObject(object, "boot_time", text);
    return true;
}

bool section_power(cJSON* object, StatusCtx* ctx) {
    UNUSED(ctx);
    if(!tizo_record_exists(RECORD_POWER)) return false;
    PowerInfo info;
    power_get_info(static_cast<Power*>(tizo_record_open(RECORD_POWER)), &info);
    tizo_record_close(RECORD_POWER);
    const char* state = info.is_charging && info.is_full_charged ? "charged" : info.is_charging ? "charging" : "discharging";
    cJSON_AddStringToObject(object, "state", state);
    cJSON_AddNumberToObject(object, "battery_charge", info.charge);
    cJSON_AddNumberToObject(object, "battery_voltage", info.voltage_battery > 0 ? (uint32_t)info.voltage_battery : 0);
    cJSON_AddNumberToObject(object, "battery_current", info.current_battery);
    cJSON_AddNumberToObject(object, "usb_voltage", info.voltage_usb > 0 ? (uint32_t)info.voltage_usb : 0);
    return true;
}

struct Section {
    const char* name;
    bool (*fill)(cJSON* object, StatusCtx* ctx);
};

const Section status_handlers[] = {
    {"device", section_device},
    {"firmware", section_firmware},
    {"system", section_system},
    {"power", section_power},
};

/* The section as JSON text, or empty when it failed. */
std::string section_text(const Section& section, StatusCtx* ctx) {
    cJSON* object = cJSON_CreateObject();
    std::string text;
    if(object && section.fill(object, ctx)) {
        char* printed = cJSON_PrintUnformatted(object);
        if(printed) text = printed;
        cJSON_free(printed);
    }
    cJSON_Delete(object);
    return text;
}

} // namespace

extern "C" {

void api_status_format_uptime(uint64_t seconds, char* out, size_t size) {
    snprintf(out, size, "%02lud %02luh %02lum %02lus", (unsigned long)(seconds / 86400), (unsigned long)(seconds / 3600 % 24),
        (unsigned long)(seconds / 60 % 60), (unsigned long)(seconds % 60));
}

void* api_status_alloc(void) {
    StatusCtx* ctx = new(tizo_malloc(sizeof(StatusCtx))) StatusCtx();
    ctx->boot_time = (int64_t)tizo_hal_rtc_get_timestamp();
    return ctx;
}

bool api_status_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(hm);
    StatusCtx* ctx = static_cast<StatusCtx*>(context);
    const Section* only = nullptr;
    if(path[0] != '\0') {
        for(const Section& s : status_handlers) {
            if(strcmp(path, s.name) == 0) only = &s;
        }
        if(!only) return false;
    }
    if(method != HttpMethodGet) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    std::string body;
    if(only) {
        body = section_text(*only, ctx);
        if(body.empty()) return http_reply_error(c, 500, "Failed to get status"), true;
    } else {
        body = "{";
        for(const Section& s : status_handlers) {
            std::string text = section_text(s, ctx);
            if(text.empty()) return http_reply_error(c, 500, "Failed to get status"), true;
            if(body.size() > 1) body += ",";
            body += std::string("\"") + s.name + "\":" + text;
        }
        body += "}";
    }
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s\n", body.c_str());
    return true;
}

} // extern "C"
