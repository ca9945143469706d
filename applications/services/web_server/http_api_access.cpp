/* Who may use the API, and with which API version. */
#include <cstring>

#include <tizo.h>
#include <usb_network.h>

#include "http_api_i.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};

struct WhitelistEntry {
    const char* path;
    uint32_t method;
};

/* Paths relative to "/api" open to every peer. */
const WhitelistEntry api_access_whitelist[] = {
    {"version", HttpMethodGet},
    {"access", HttpMethodGet},
};

/* The key a request carries: the query key "x-api-token" for a WebSocket upgrade, else the
 * header "X-API-Token". False when there is none or it is longer than a key can be. */
bool request_key(HttpMethod method, struct mg_http_message* hm, char* out, size_t size) {
    if(method == HttpMethodWebSocket) return mg_http_get_var(&hm->query, "x-api-token", out, size) >= 0;
    struct mg_str* header = mg_http_get_header(hm, "X-API-Token");
    if(header == nullptr || header->len >= size) return false;
    memcpy(out, header->buf, header->len);
    out[header->len] = '\0';
    return true;
}

} // namespace

bool validate_access_key(const char* key) {
    size_t n = strlen(key);
    if(n < 4 || n > 10) return false;
    for(size_t i = 0; i < n; i++) {
        if(key[i] < '0' || key[i] > '9') return false;
    }
    return true;
}

bool http_api_key_equal(const char* a, const char* b) {
    /* Both are at most 10 characters: compare the whole buffers' worth every time. */
    constexpr size_t kSpan = 16;
    size_t la = strnlen(a, kSpan), lb = strnlen(b, kSpan);
    unsigned diff = (unsigned)(la ^ lb);
    for(size_t i = 0; i < kSpan; i++) {
        unsigned char x = i < la ? (unsigned char)a[i] : 0;
        unsigned char y = i < lb ? (unsigned char)b[i] : 0;
        diff |= (unsigned)(x ^ y);
    }
    return diff == 0 && la < kSpan;
}

HttpPeerInterface http_api_peer_interface(const struct mg_connection* c) {
    if(c->loc.is_ip6 || c->rem.is_ip6) return HttpPeerWifi;
    if(memcmp(c->loc.ip, kLoopback, 4) == 0 && memcmp(c->rem.ip, kLoopback, 4) == 0) return HttpPeerLoopback;
    if(usb_network_is_usb_computer(c->loc.ip, c->rem.ip)) return HttpPeerUsb;
    return HttpPeerWifi;
}

ApiAccessVerdict http_api_is_access_allowed(
    ApiRootCtx* ctx, const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm) {
    for(const WhitelistEntry& entry : api_access_whitelist) {
        if(strcmp(path, entry.path) == 0 && (entry.method & method) != 0) return ApiAccessAllowed;
    }
    HttpPeerInterface interface = http_api_peer_interface(c);
    /* An address alone proves nothing: a Wi-Fi peer can claim a USB lease or 127.0.0.1. */
    if(interface == HttpPeerUsb || interface == HttpPeerLoopback) return ApiAccessAllowed;
    if(ctx->access_mode == ApiAccessEnabled) return ApiAccessAllowed;
    if(ctx->access_mode != ApiAccessKeyRequired) return ApiAccessForbidden;
    char key[11];
    if(!request_key(method, hm, key, sizeof(key))) return ApiAccessForbidden;
    uint64_t now = mg_millis();
    if(ctx->wrong_keys >= API_ACCESS_KEY_TRIES) {
        if(now - ctx->last_wrong_key_ms < API_ACCESS_KEY_LOCKOUT_MS) return ApiAccessThrottled;
        ctx->wrong_keys = 0;
    }
    if(http_api_key_equal(key, ctx->access_key)) {
        ctx->wrong_keys = 0;
        return ApiAccessAllowed;
    }
    ctx->wrong_keys++;
    ctx->last_wrong_key_ms = now;
    return ApiAccessForbidden;
}

ApiVersionVerdict http_api_is_version_allowed(HttpMethod method, struct mg_http_message* hm, unsigned major) {
    char version[64];
    if(method == HttpMethodWebSocket) {
        int n = mg_http_get_var(&hm->query, "x-api-sem-ver", version, 8);
        if(n == -1) return ApiVersionAllowed;
        if(n < 0) return ApiVersionBad;
    } else {
        struct mg_str* header = mg_http_get_header(hm, "X-API-Sem-Ver");
        if(header == nullptr) return ApiVersionAllowed;
        size_t n = header->len < sizeof(version) - 1 ? header->len : sizeof(version) - 1;
        memcpy(version, header->buf, n);
        version[n] = '\0';
    }
    /* Any URI that ends in "/version" answers whatever version is asked for. */
    static const struct mg_str kVersionTail = mg_str("/version");
    if(hm->uri.len >= kVersionTail.len &&
        memcmp(hm->uri.buf + hm->uri.len - kVersionTail.len, kVersionTail.buf, kVersionTail.len) == 0) {
        return ApiVersionAllowed;
    }
    const char* dot = strchr(version, '.');
    size_t digits = dot ? (size_t)(dot - version) : strlen(version);
    if(digits == 0 || digits > 3) return ApiVersionBad;
    unsigned value = 0;
    for(size_t i = 0; i < digits; i++) {
        if(version[i] < '0' || version[i] > '9') return ApiVersionBad;
        value = value * 10 + (unsigned)(version[i] - '0');
    }
    if(value > 255) return ApiVersionBad;
    return value == major ? ApiVersionAllowed : ApiVersionIncompatible;
}
