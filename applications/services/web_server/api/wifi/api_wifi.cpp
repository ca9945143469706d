/* The Wi-Fi area: its sub-table, the connect body and the replies. */
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <cJSON.h>
#include <tizo.h>
#include <toolbox.h>

#include "api_wifi.h"

namespace {

// Serves the Wi-Fi requests on the web server's thread. A scan, connect or disconnect runs in two
// halves: its handler checks the radio, allocates a ReplyTarget, sets the connection's on_wakeup
// hook and starts the operation. Later on_done, on the service's thread, packs the outcome into a
// WifiReply and posts it with mg_wakeup, and on_wakeup writes the HTTP reply back in the server's
// loop. A status request is answered within its handler. The "wifi" record is held only around
// single calls, never across the wait.
constexpr const char* TAG = "HttpWiFi";

// Indexed by info.state, so the order of the names must follow the enum's values.
const char* const kStates[] = {"unknown", "disconnected", "connected", "connecting", "disconnecting", "reconnecting"};
// Read in both directions: name_of turns a mode into its name for replies, and
// api_wifi_parse_connect takes the position of a matching name as the mode. "WPA2" stands at 2 and
// is stored as mode 2, so a reordering changes what a connect asks for.
const char* const security_modes[] = {"Open", "WPA", "WPA2", "WEP", "WPA/WPA2", "WPA3", "WPA2/WPA3", "Unsupported"};
const char* const wifi_ip_method[] = {"static", "dhcp"};
const char* const wifi_ip_type[] = {"ipv4", "ipv6"};

// N comes from the array itself, so the bound follows the table: index 6 into the six entries of
// kStates gives "unknown" instead of a read past the end.
template <size_t N>
const char* name_of(const char* const (&names)[N], size_t index) {
    return index < N ? names[index] : "unknown";
}

// Opens the record anew on each call; the caller owes a tizo_record_close("wifi") once it is done
// with the pointer.
Wifi* wifi() {
    return static_cast<Wifi*>(tizo_record_open("wifi"));
}

void reply_status(struct mg_connection* c, WifiStatus status) {
    if(const char* detail = wifi_status_get_detail(status)) {
        http_reply_error_detail(c, wifi_status_get_http_code(status), wifi_status_get_text(status), detail);
        return;
    }
    // A value outside the enum is logged as it came, then replaced, so the code and text below are
    // looked up for WifiStatusError.
    if(status >= WifiStatusMax) {
        TIZO_LOG_W(TAG, "Unknown wifi status: %d, return generic error", (int)status);
        status = WifiStatusError;
    }
    if(status == WifiStatusOk) return http_reply_ok(c);
    mg_http_reply(c, wifi_status_get_http_code(status), HTTP_JSON_HEADERS, "{\"error\":\"%s\"}\n", wifi_status_get_text(status));
}

/* A join or a forget that took effect but whose change of the saved network did not reach its
 * file. */
void reply_saved_status(struct mg_connection* c, Wifi* instance, WifiStatus status) {
    // WifiStatusAlreadyDisconnected counts as success here, because a forget can change the saved
    // network with no link up. Any other status is reported as itself, since the failed operation
    // matters more than the file.
    if((status == WifiStatusOk || status == WifiStatusAlreadyDisconnected) && !wifi_is_setting_saved(instance)) {
        http_reply_error(c, 500, "Failed to save the Wi-Fi network");
        return;
    }
    reply_status(c, status);
}

// Takes ownership of root, which the caller must not touch afterwards. A null text means that
// printing failed, and the client gets a 500. The text is freed only after mg_http_reply has
// formatted it into the connection's send buffer.
void reply_json(struct mg_connection* c, cJSON* root) {
    char* text = cJSON_Print(root);
    if(text) {
        mg_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", text);
    } else {
        http_reply_error(c, 500, "Generic error");
    }
    cJSON_free(text);
    cJSON_Delete(root);
}

// Travels from the handler through ReplyTarget and WifiReply, so that on_wakeup knows which form
// of reply is due.
enum class Kind : uint8_t { Scan, Connect, Disconnect };

/* Where "WifiSrv" hands a request's end: the waiting connection, by id only. Owned by the
 * request, freed when it is done, whether or not the connection is still there. */
struct ReplyTarget {
    struct mg_mgr* mgr;
    unsigned long connection_id;
    Kind kind;
};

/* What the connection gets: the status and a scan's results, copied. */
struct WifiReply {
    Kind kind;
    WifiStatus status;
    // Overrides status in on_wakeup: the client gets a 503 instead of the operation's own error.
    bool radio_not_ready;
    uint8_t count;
    // A fixed array keeps the reply one flat block without pointers, which can cross threads as
    // bytes and has the one size that on_wakeup accepts.
    WifiScanResult results[API_WIFI_SCAN_MAX];
};

/* On "WifiSrv": only copies and wakes the connection. */
void on_done(WifiStatus status, const WifiScanResult* results, size_t count, void* context) {
    ReplyTarget* target = static_cast<ReplyTarget*>(context);
    // Zeroed, so the entries beyond count, and all of them when there are no results, go over as
    // zeros.
    WifiReply reply = {};
    reply.kind = target->kind;
    reply.status = status;
    /* A request that waited for the radio's start and found it never came. */
    if(status != WifiStatusOk) {
        WifiInfo info = {};
        wifi_get_info(wifi(), &info);
        tizo_record_close("wifi");
        reply.radio_not_ready = info.state == WifiStateUnknown;
    }
    if(results) {
        // Keeps the copy inside reply.results and the narrowing to uint8_t exact: 25 networks
        // would be cut to 20.
        if(count > API_WIFI_SCAN_MAX) count = API_WIFI_SCAN_MAX;
        memcpy(reply.results, results, count * sizeof(*results));
        reply.count = (uint8_t)count;
    }
    // The bytes themselves are sent, so reply can live on this stack. A failure is only logged,
    // because the connection belongs to the web server's thread and must not be touched from here.
    if(!mg_wakeup(target->mgr, target->connection_id, &reply, sizeof(reply))) {
        TIZO_LOG_W(TAG, "The answer to connection %lu was not handed over", target->connection_id);
    }
    tizo_free(target);
}

// A scan that found nothing is still a success and gives a count of 0 with an empty "networks"
// array.
void reply_scan(struct mg_connection* c, const WifiReply& reply) {
    if(reply.status != WifiStatusOk) {
        reply_status(c, reply.status);
        return;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "count", (double)reply.count);
    cJSON* list = cJSON_AddArrayToObject(root, "networks");
    for(size_t i = 0; i < reply.count; i++) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "ssid", reply.results[i].ssid);
        cJSON_AddStringToObject(item, "security", name_of(security_modes, reply.results[i].security_mode));
        cJSON_AddNumberToObject(item, "rssi", reply.results[i].rssi);
        // The list owns the item from here on, so deleting root in reply_json frees it too.
        cJSON_AddItemToArray(list, item);
    }
    reply_json(c, root);
}

void on_wakeup(struct mg_connection* c, const void* data, size_t size) {
    ConnectionContext* hooks = http_connection_context(c);
    // Data of any other size is no WifiReply; it is dropped and the hook stays set for the real
    // answer.
    if(size != sizeof(WifiReply)) return;
    // One request gets one answer, so the hook goes before any reply is written.
    hooks->on_wakeup = nullptr;
    WifiReply reply;
    // A copy of its own, since data is read-only, has no promised alignment, and the next lines
    // write to the reply.
    memcpy(&reply, data, sizeof(reply));
    // The count bounds the loop in reply_scan, and cJSON reads each ssid up to its terminator, so
    // both are limited before use.
    if(reply.count > API_WIFI_SCAN_MAX) reply.count = API_WIFI_SCAN_MAX;
    for(WifiScanResult& result : reply.results) result.ssid[WIFI_SSID_SIZE - 1] = '\0';
    if(reply.radio_not_ready) {
        http_reply_error(c, 503, "Radio not ready");
        return;
    }
    if(reply.kind == Kind::Scan) {
        reply_scan(c, reply);
        return;
    }
    // Connect and disconnect both end here. The record is opened again because
    // wifi_is_setting_saved has to be asked now, after the operation has ended.
    reply_saved_status(c, wifi(), reply.status);
    tizo_record_close("wifi");
}

/* The service's answer comes later, to on_wakeup: the web server's thread never waits for the
 * radio. Answered at once when too many requests already wait. */
ReplyTarget* wait_for_answer(struct mg_connection* c, Kind kind) {
    // Call this before the start: on_done runs on another thread and may use and free the target
    // before the start call has returned, so target and hook must be complete by then.
    ReplyTarget* target = static_cast<ReplyTarget*>(tizo_malloc(sizeof(ReplyTarget)));
    *target = {c->mgr, c->id, kind};
    http_connection_context(c)->on_wakeup = on_wakeup;
    return target;
}

/* A radio that cannot be reached is said to be so at once, whatever the request; one whose start
 * is still awaited on a working link is waited for (the request queues behind the start). */
bool radio_not_ready(struct mg_connection* c) {
    // True means that the 503 has already been sent, and the handler only has to return.
    const bool ready = wifi_is_radio_ready(wifi());
    tizo_record_close("wifi");
    if(!ready) http_reply_error(c, 503, "Radio not ready");
    return !ready;
}

// Settles who owns the target after a start. Once queued it belongs to on_done and may already be
// freed, so it is not touched here. When refused, it is freed, the hook is removed and the client
// is answered at once.
void started(struct mg_connection* c, ReplyTarget* target, bool queued) {
    if(queued) return;
    tizo_free(target);
    http_connection_context(c)->on_wakeup = nullptr;
    http_reply_error(c, 503, "Too many Wi-Fi requests waiting");
}

bool networks(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    // False with nothing sent declines a path that goes on after the name; true means that the
    // reply was sent or will come through on_wakeup.
    if(path[0] != '\0') return false;
    if(radio_not_ready(c)) return true;
    ReplyTarget* target = wait_for_answer(c, Kind::Scan);
    started(c, target, wifi_scan_start(wifi(), API_WIFI_SCAN_MAX, on_done, target));
    tizo_record_close("wifi");
    return true;
}

bool connect(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(context);
    if(path[0] != '\0') return false;
    WifiCredentials credentials = {};
    WifiIpConfig ip_config = {};
    char error[96];
    // The body is judged before the radio, so a malformed request gets its 400 even while the
    // radio is not ready.
    bool ok = api_wifi_parse_connect(hm->body.buf, hm->body.len, &credentials, &ip_config, error, sizeof(error));
    if(!ok) {
        memset(&credentials, 0, sizeof(credentials));
        http_reply_error(c, 400, error);
        return true;
    }
    if(radio_not_ready(c)) {
        memset(&credentials, 0, sizeof(credentials));
        return true;
    }
    ReplyTarget* target = wait_for_answer(c, Kind::Connect);
    started(c, target, wifi_connect_start(wifi(), &credentials, &ip_config, on_done, target));
    // The join may still be pending here, so this relies on wifi_connect_start needing neither
    // local once it has returned.
    memset(&credentials, 0, sizeof(credentials));
    tizo_record_close("wifi");
    return true;
}

bool disconnect(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    if(radio_not_ready(c)) return true;
    ReplyTarget* target = wait_for_answer(c, Kind::Disconnect);
    started(c, target, wifi_disconnect_start(wifi(), on_done, target));
    tizo_record_close("wifi");
    return true;
}

// Does not go through radio_not_ready, so the state can be read even when the other requests are
// turned away with a 503.
bool status(const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method), UNUSED(hm), UNUSED(context);
    if(path[0] != '\0') return false;
    WifiInfo info = {};
    WifiStatus result = wifi_get_info(wifi(), &info);
    tizo_record_close("wifi");
    if(result != WifiStatusOk) {
        reply_status(c, result);
        return true;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "state", name_of(kStates, info.state));
    // The network's details are added only when connected; while joining, the whole reply is
    // {"state": "connecting"}.
    if(info.state == WifiStateConnected) {
        // One string serves the BSSID and then the address, which works because cJSON copies the
        // text it is given.
        TizoString* text = tizo_string_alloc();
        cJSON_AddStringToObject(root, "ssid", info.ssid);
        cJSON_AddStringToObject(root, "security", name_of(security_modes, info.security_mode));
        wifi_format_bssid(info.bssid, text);
        cJSON_AddStringToObject(root, "bssid", tizo_string_get_cstr(text));
        cJSON_AddNumberToObject(root, "channel", info.channel);
        cJSON_AddNumberToObject(root, "rssi", info.rssi);
        cJSON* ip = cJSON_AddObjectToObject(root, "ip_config");
        cJSON_AddStringToObject(ip, "ip_method", name_of(wifi_ip_method, info.ip_config.mgmt));
        cJSON_AddStringToObject(ip, "ip_type", name_of(wifi_ip_type, info.ip_config.type));
        if(info.ip_config.type == WifiIpTypeV6) {
            wifi_format_ipv6(&info.ip_config.ip6.global, text);
        } else {
            wifi_format_ipv4(&info.ip_config.ip4.address, text);
        }
        cJSON_AddStringToObject(ip, "address", tizo_string_get_cstr(text));
        tizo_string_free(text);
    }
    reply_json(c, root);
    return true;
}

// api_wifi_alloc puts this table into the list that api_wifi_callback receives as its context. A
// new request needs a row here and a handler with the same signature.
const HttpHandler kHandlers[] = {
    {"networks", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, networks, nullptr},
    {"connect", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, connect, nullptr},
    {"disconnect", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, disconnect, nullptr},
    {"status", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, status, nullptr},
};

// Returns false so that a helper can report and give up in one statement. The format must take
// exactly one string. snprintf cuts a long value to the buffer: with the 96 bytes of connect, at
// most 95 characters and the terminator remain.
bool fail(char* error, size_t size, const char* format, const char* value) {
    snprintf(error, size, format, value);
    return false;
}

// Callers take null as a missing key. Use the text before the tree is freed.
const char* text_of(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return json_text(item);
}

bool parse_ipv4(const cJSON* config, const char* key, WifiIpv4* out, char* error, size_t size) {
    const char* text = text_of(config, key);
    if(!text) return fail(error, size, "Key %s is missing", key);
    uint8_t v6[16];
    if(inet_pton(AF_INET, text, out->addr) == 1) return true;
    // The second attempt only picks the better message, and v6 is discarded: "fe80::1" is reported
    // as not IPv4, "1.2.3" as unparsable. Both messages name the key, not the value.
    if(inet_pton(AF_INET6, text, v6) == 1) return fail(error, size, "Address %s is not IPv4", key);
    return fail(error, size, "Unable to parse %s as a valid ip", key);
}

} // namespace

extern "C" {

// The checks run in order and the first failure sets the error. Each leaves by break rather than
// return, so the wipe and the free at the end run on every path. The outputs are written only
// after the last check, so a refused body leaves them as they were.
bool api_wifi_parse_connect(const char* body, size_t size, WifiCredentials* credentials, WifiIpConfig* ip_config,
    char* error, size_t error_size) {
    cJSON* root = nullptr;
    json_parse(body, size, nullptr, &root);
    bool ok = false;
    do {
        // root stays null when the body does not parse, and cJSON_IsObject is false for null, so
        // broken JSON and a valid "[1]" get the same answer.
        if(!cJSON_IsObject(root)) {
            snprintf(error, error_size, "Bad Request");
            break;
        }
        const char* ssid = text_of(root, "ssid");
        if(!ssid) { fail(error, error_size, "Key %s is missing", "ssid"); break; }
        if(ssid[0] == '\0') { fail(error, error_size, "%s must not be empty", "ssid"); break; }
        /* The service needs both texts terminated inside their fields. */
        if(strlen(ssid) > WIFI_SSID_MAX_LENGTH) { fail(error, error_size, "%s is too long", "ssid"); break; }
        const char* password = text_of(root, "password");
        if(!password) { fail(error, error_size, "Key %s is missing", "password"); break; }
        // Unlike the ssid, the pass-phrase may be empty, as an open network needs, but the key
        // must be there.
        if(strlen(password) > WIFI_PASSPHRASE_MAX_LENGTH) { fail(error, error_size, "%s is too long", "password"); break; }
        const char* security = text_of(root, "security");
        if(!security) { fail(error, error_size, "Key %s is missing", "security"); break; }
        int mode = -1;
        // Stops before the last name, so "Unsupported" appears in replies but is refused as input.
        // The match is exact: "wpa2" leaves mode at -1.
        for(int i = 0; i < (int)WifiSecurityModeUnsupported; i++) {
            if(strcmp(security, security_modes[i]) == 0) mode = i;
        }
        if(mode < 0) { fail(error, error_size, "%s is not valid security mode", security); break; }
        const cJSON* config = cJSON_GetObjectItemCaseSensitive(root, "ip_config");
        // Required for DHCP as well, where {"ip_method": "dhcp"} is enough and the address keys
        // are not read.
        if(!cJSON_IsObject(config)) { fail(error, error_size, "%s is missing", "ip_config"); break; }
        const char* method = text_of(config, "ip_method");
        if(!method) { fail(error, error_size, "Key %s is missing", "ip_method"); break; }
        bool is_static = strcmp(method, "static") == 0;
        if(!is_static && strcmp(method, "dhcp") != 0) { fail(error, error_size, "%s is not valid ip_method", method); break; }
        WifiIpConfig ip = {};
        ip.mgmt = is_static ? WifiIpManagementStatic : WifiIpManagementDynamic;
        ip.type = WifiIpTypeV4;
        if(is_static) {
            if(!text_of(config, "ip_type")) { fail(error, error_size, "Key %s is missing", "ip_type"); break; }
            if(!parse_ipv4(config, "address", &ip.ip4.address, error, error_size)) break;
            if(!parse_ipv4(config, "mask", &ip.ip4.mask, error, error_size)) break;
            if(!parse_ipv4(config, "gateway", &ip.ip4.gateway, error, error_size)) break;
        }
        // The copies below leave out the terminator; the zeros written here supply it. With
        // "home", four bytes are copied and the fifth stays 0. The length checks above guarantee
        // that room.
        memset(credentials, 0, sizeof(*credentials));
        memcpy(credentials->ssid, ssid, strlen(ssid));
        memcpy(credentials->passphrase, password, strlen(password));
        credentials->security_mode = (WifiSecurityMode)mode;
        *ip_config = ip;
        ok = true;
    } while(false);
    /* The pass-phrase stays in the parsed tree until it is freed: wipe it first. */
    const cJSON* password = root ? cJSON_GetObjectItemCaseSensitive(root, "password") : nullptr;
    // Looked up afresh, because a break may have come before the password was read, and a refused
    // body can hold one too.
    if(cJSON_IsString(password)) memset(password->valuestring, 0, json_string_length(password));
    cJSON_Delete(root);
    return ok;
}

// The list starts zeroed, and the pointer returned is the context that api_wifi_callback expects.
void* api_wifi_alloc(void) {
    HttpHandlersList* list = static_cast<HttpHandlersList*>(tizo_calloc(1, sizeof(HttpHandlersList)));
    http_handlers_add_table(list, kHandlers, COUNT_OF(kHandlers));
    return list;
}

bool api_wifi_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // Asked before any dispatch, because the handlers open the record without checking that it
    // exists.
    if(!tizo_record_exists("wifi")) {
        http_reply_error(c, 503, "WiFi service not available");
        return true;
    }
    return http_handle_request(path, method, static_cast<HttpHandlersList*>(context), c, hm);
}

} // extern "C"
