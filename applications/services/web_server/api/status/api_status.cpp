/* GET on the status sections. */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <initializer_list>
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

// Made once by api_status_alloc and passed back to api_status_callback as its context on each
// request; of the sections, only section_system reads it.
struct StatusCtx {
    int64_t boot_time;
};

/* What a section gave: its object, a failure, or nothing yet because a service it reads has not
 * had its first answer (the request is refused as one to try again). */
enum class Filled { Ok, Failed, Starting };

// Two lowercase digits per byte, high nibble first, so 0xA5 becomes "a5"; a size of 0 gives an
// empty string.
std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for(size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// name is the member written to the JSON object, key the one the value is looked up by in the
// sl_info service.
struct SlInfoField {
    const char* name;
    const char* key;
};

/* The co-processor's values, waited for a moment while they are on their way: false when they
 * are still to come. A co-processor that does not report leaves them out. */
bool add_sl_info(cJSON* object, std::initializer_list<SlInfoField> fields) {
    SlInfo* info = static_cast<SlInfo*>(tizo_record_try_open("sl_info"));
    if(!info) return false;
    // The wait holds up the web server's thread, so it is bounded. Any outcome but
    // SlInfoReadinessComing counts as in, also when there will be no values.
    const bool in = sl_info_wait_ready(info, HTTP_STARTING_WAIT_MS) != SlInfoReadinessComing;
    for(const SlInfoField& field : fields) {
        char value[SL_INFO_VALUE_SIZE];
        // A value that cannot be read is left out of the object without failing the section. While
        // the values are still coming none is asked for.
        if(in && sl_info_get_value(info, field.key, value, sizeof(value)) == SlInfoStatusOk) {
            cJSON_AddStringToObject(object, field.name, value);
        }
    }
    tizo_record_close("sl_info");
    return in;
}

// The identity of the device. Members added before an early return do no harm, since section_text
// prints the object only on Filled::Ok.
Filled section_device(cJSON* object, StatusCtx* ctx) {
    UNUSED(ctx);
    cJSON_AddStringToObject(object, "serial_number", hex(tizo_hal_version_uid(), tizo_hal_version_uid_size()).c_str());
    const uint8_t* mac = tizo_hal_version_get_usb_mac();
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    cJSON_AddStringToObject(object, "usb_mac", text);
    if(!add_sl_info(object, {{"wifi_mac", "sl_wifi_mac"}, {"ble_mac", "sl_ble_mac"}})) return Filled::Starting;
    // All four blocks have to be valid before the model and the timestamp are reported; otherwise
    // the client gets otp_valid as false and neither of the two.
    bool otp_valid = tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp1) && tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp2) &&
                     tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp3) && tizo_hal_version_is_otp_valid(TizoHalOtpBlockOtp4);
    cJSON_AddBoolToObject(object, "otp_valid", otp_valid);
    if(otp_valid) {
        cJSON_AddStringToObject(object, "otp_model", tizo_hal_version_get_model_code());
        cJSON_AddNumberToObject(object, "otp_timestamp", tizo_hal_version_get_hw_timestamp());
    }
    return Filled::Ok;
}

Filled section_firmware(cJSON* object, StatusCtx* ctx) {
    UNUSED(ctx);
    const Version* v = version_get();
    cJSON_AddStringToObject(object, "version", version_get_version(v));
    cJSON_AddNumberToObject(object, "target", version_get_target(v));
    cJSON_AddStringToObject(object, "branch", version_get_gitbranch(v));
    cJSON_AddStringToObject(object, "build_date", version_get_builddate(v));
    std::string hash = version_get_githash(v);
    // A build from a modified tree stays recognisable by its hash: "abc123" becomes
    // "abc123-dirty".
    if(version_get_dirty_flag(v)) hash += "-dirty";
    cJSON_AddStringToObject(object, "commit_hash", hash.c_str());
    return add_sl_info(object, {{"nwp_version", "sl_nwp_firmware"}}) ? Filled::Ok : Filled::Starting;
}

// Needs no other service, so it never returns Filled::Starting. The one text buffer can be reused
// because cJSON copies each string as it is added.
Filled section_system(cJSON* object, StatusCtx* ctx) {
    char text[48];
    snprintf(text, sizeof(text), "%u.%u.%u", API_STATUS_SEMVER_MAJOR, 0u, 0u);
    cJSON_AddStringToObject(object, "api_semver", text);
    // Whole seconds from the 64-bit tick count, which carries on where a 32-bit count would wrap
    // to 0.
    api_status_format_uptime(tizo_get_tick64() / tizo_kernel_get_tick_frequency(), text, sizeof(text));
    cJSON_AddStringToObject(object, "uptime", text);
    // Sent as a decimal string, not as a JSON number. It is the clock's reading from
    // api_status_alloc, so setting the clock later does not change it.
    snprintf(text, sizeof(text), "%" PRId64, ctx->boot_time);
    cJSON_AddStringToObject(object, "boot_time", text);
    return Filled::Ok;
}

Filled section_power(cJSON* object, StatusCtx* ctx) {
    UNUSED(ctx);
    /* The power service publishes its record with its first reading in it. */
    Power* power = static_cast<Power*>(tizo_record_try_open(RECORD_POWER));
    if(!power) return Filled::Starting;
    // The readings are copied into info, so the record can be closed before they are used.
    PowerInfo info;
    power_get_info(power, &info);
    tizo_record_close(RECORD_POWER);
    // Full counts only together with charging: a full battery that is not being charged reports
    // "discharging".
    const char* state = info.is_charging && info.is_full_charged ? "charged" : info.is_charging ? "charging" : "discharging";
    cJSON_AddStringToObject(object, "state", state);
    cJSON_AddNumberToObject(object, "battery_charge", info.charge);
    // A reading below zero is reported as 0 and never reaches the unsigned cast; the current below
    // is passed on unclamped.
    cJSON_AddNumberToObject(object, "battery_voltage", info.voltage_battery > 0 ? (uint32_t)info.voltage_battery : 0);
    cJSON_AddNumberToObject(object, "battery_current", info.current_battery);
    cJSON_AddNumberToObject(object, "usb_voltage", info.voltage_usb > 0 ? (uint32_t)info.voltage_usb : 0);
    return Filled::Ok;
}

// One row of the status area. fill adds members to an object that section_text owns, and must not
// delete it.
struct Section {
    const char* name;
    Filled (*fill)(cJSON* object, StatusCtx* ctx);
    /* Who the section waits for at start-up, as the refusal names it. */
    const char* source;
};

// The names serve both as the path after "status" and as the members of the full answer, in this
// order. They are written there unescaped, so they must not need JSON escaping. A row whose fill
// can return Filled::Starting needs a source; section_system cannot, hence its nullptr.
const Section status_handlers[] = {
    {"device", section_device, "The co-processor's information"},
    {"firmware", section_firmware, "The co-processor's information"},
    {"system", section_system, nullptr},
    {"power", section_power, "The power service"},
};

/* The section as JSON text into text. */
Filled section_text(const Section& section, StatusCtx* ctx, std::string* text) {
    // Without an object the fill is not called and the section counts as failed. text is written
    // only on Filled::Ok, and the object is deleted on every outcome.
    cJSON* object = cJSON_CreateObject();
    Filled filled = object ? section.fill(object, ctx) : Filled::Failed;
    if(filled == Filled::Ok) {
        char* printed = cJSON_PrintUnformatted(object);
        if(printed) *text = printed;
        else filled = Filled::Failed;
        cJSON_free(printed);
    }
    cJSON_Delete(object);
    return filled;
}

/* A section that could not be filled answers for the whole request; true when it did. */
bool reply_unfilled(struct mg_connection* c, const Section& section, Filled filled) {
    if(filled == Filled::Ok) return false;
    if(filled == Filled::Starting) http_reply_starting(c, section.source);
    else http_reply_error(c, 500, "Failed to get status");
    return true;
}

} // namespace

extern "C" {

// Only the days are unbounded; the other fields wrap at 24 and 60. 200000 seconds give 200000 /
// 86400 = 2 days, 55 % 24 = 7 hours, 3333 % 60 = 33 minutes and 20 seconds: "02d 07h 33m 20s".
// Output longer than size is cut and still terminated.
void api_status_format_uptime(uint64_t seconds, char* out, size_t size) {
    snprintf(out, size, "%02lud %02luh %02lum %02lus", (unsigned long)(seconds / 86400), (unsigned long)(seconds / 3600 % 24),
        (unsigned long)(seconds / 60 % 60), (unsigned long)(seconds % 60));
}

void* api_status_alloc(void) {
    StatusCtx* ctx = new(tizo_malloc(sizeof(StatusCtx))) StatusCtx();
    ctx->boot_time = (int64_t)tizo_hal_rtc_get_timestamp();
    return ctx;
}

// An empty path asks for all sections, a section's name for that one alone. False leaves the
// request unanswered, for the caller to deal with.
bool api_status_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(hm);
    StatusCtx* ctx = static_cast<StatusCtx*>(context);
    const Section* only = nullptr;
    if(path[0] != '\0') {
        for(const Section& s : status_handlers) {
            if(strcmp(path, s.name) == 0) only = &s;
        }
        // Checked before the method, so an unknown path is declined whatever the method, while a
        // known one answers 405 to anything but GET.
        if(!only) return false;
    }
    if(method != HttpMethodGet) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    std::string body;
    if(only) {
        if(reply_unfilled(c, *only, section_text(*only, ctx, &body))) return true;
    } else {
        body = "{";
        // The text is gathered in full before anything is sent, so a section that fails late can
        // still turn the whole answer into an error. The first such section ends the loop, and
        // later ones are not waited for.
        for(const Section& s : status_handlers) {
            std::string text;
            if(reply_unfilled(c, s, section_text(s, ctx, &text))) return true;
            // The opening brace alone has size 1, so the comma comes before every section but the
            // first.
            if(body.size() > 1) body += ",";
            body += std::string("\"") + s.name + "\":" + text;
        }
        body += "}";
    }
    // The body goes through "%s" so that a percent sign in a value is not taken for a format.
    mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s\n", body.c_str());
    return true;
}

} // extern "C"
