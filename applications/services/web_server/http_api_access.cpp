/* Who may use the API, and with which API version. */
#include <cstdio>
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

namespace {

bool tries_match(const ApiKeyTries* row, const struct mg_connection* c) {
    return row->wrong_keys > 0 && row->is_ip6 == c->rem.is_ip6 && memcmp(row->ip, c->rem.ip, sizeof(row->ip)) == 0;
}

const ApiKeyTries* find_tries(const ApiRootCtx* ctx, const struct mg_connection* c) {
    for(const ApiKeyTries& row : ctx->key_tries) {
        if(tries_match(&row, c)) return &row;
    }
    return nullptr;
}

/* The peer's row, made for a first wrong key: a free row, else the one idle longest. */
ApiKeyTries* tries_for_wrong_key(ApiRootCtx* ctx, const struct mg_connection* c) {
    ApiKeyTries* found = const_cast<ApiKeyTries*>(find_tries(ctx, c));
    if(found != nullptr) return found;
    ApiKeyTries* oldest = &ctx->key_tries[0];
    for(ApiKeyTries& row : ctx->key_tries) {
        if(row.wrong_keys == 0) {
            oldest = &row;
            break;
        }
        if(row.last_wrong_key_ms < oldest->last_wrong_key_ms) oldest = &row;
    }
    memset(oldest, 0, sizeof(*oldest));
    memcpy(oldest->ip, c->rem.ip, sizeof(oldest->ip));
    oldest->is_ip6 = c->rem.is_ip6;
    return oldest;
}

} // namespace

void http_api_key_tries_reset(ApiRootCtx* ctx) {
    memset(ctx->key_tries, 0, sizeof(ctx->key_tries));
}

uint32_t http_api_key_tries_of(const ApiRootCtx* ctx, const struct mg_connection* c) {
    const ApiKeyTries* row = find_tries(ctx, c);
    return row != nullptr ? row->wrong_keys : 0;
}

HttpPeerInterface http_api_peer_interface(const struct mg_connection* c) {
    if(c->loc.is_ip6 || c->rem.is_ip6) return HttpPeerWifi;
    if(memcmp(c->loc.ip, kLoopback, 4) == 0 && memcmp(c->rem.ip, kLoopback, 4) == 0) return HttpPeerLoopback;
    if(usb_network_is_usb_computer(c->loc.ip, c->rem.ip)) return HttpPeerUsb;
    return HttpPeerWifi;
}

bool http_api_host_is_device(const struct mg_connection* c, struct mg_str host) {
    /* Without the port: after the last ':' unless it is inside an IPv6 literal's brackets. */
    for(size_t i = host.len; i > 0; i--) {
        char ch = host.buf[i - 1];
        if(ch == ']') break;
        if(ch == ':') {
            host.len = i - 1;
            break;
        }
    }
    if(host.len > 0 && host.buf[host.len - 1] == '.') host.len--;
    if(host.len == 0 || host.len > 80) return false;
    char text[96];
    if(mg_strcasecmp(host, mg_str("localhost")) == 0) return true;
    struct mg_addr local = c->loc;
    local.port = 0;
    mg_ntoa(&local, text, sizeof(text));
    if(mg_strcasecmp(host, mg_str(text)) == 0) return true;
    if(local.is_ip6) {
        char bracketed[100];
        snprintf(bracketed, sizeof(bracketed), "[%s]", text);
        if(mg_strcasecmp(host, mg_str(bracketed)) == 0) return true;
    }
    const uint8_t* usb = usb_network_settings_get_address()->ip.addr;
    snprintf(text, sizeof(text), "%u.%u.%u.%u", usb[0], usb[1], usb[2], usb[3]);
    if(mg_strcasecmp(host, mg_str(text)) == 0) return true;
    snprintf(text, sizeof(text), "%s.local", usb_network_settings_get_hostname());
    return mg_strcasecmp(host, mg_str(text)) == 0;
}

bool http_api_host_allowed(const struct mg_connection* c, struct mg_http_message* hm) {
    struct mg_str* host = mg_http_get_header(hm, "Host");
    return host == nullptr || http_api_host_is_device(c, *host);
}

bool http_api_origin_is_foreign(const struct mg_connection* c, struct mg_http_message* hm) {
    struct mg_str* origin = mg_http_get_header(hm, "Origin");
    if(origin == nullptr) return false;
    static const struct mg_str kScheme = mg_str("http://");
    if(origin->len <= kScheme.len || mg_ncasecmp(origin->buf, kScheme.buf, kScheme.len) != 0) return true;
    struct mg_str host = mg_str_n(origin->buf + kScheme.len, origin->len - kScheme.len);
    if(memchr(host.buf, '/', host.len) != nullptr) return true;
    return !http_api_host_is_device(c, host);
}

ApiAccessVerdict http_api_is_access_allowed(
    ApiRootCtx* ctx, const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm) {
    for(const WhitelistEntry& entry : api_access_whitelist) {
        if(strcmp(path, entry.path) == 0 && (entry.method & method) != 0) return ApiAccessAllowed;
    }
    HttpPeerInterface interface = http_api_peer_interface(c);
    /* An address alone proves nothing: a Wi-Fi peer can claim a USB lease or 127.0.0.1. */
    bool by_address = interface == HttpPeerUsb || interface == HttpPeerLoopback;
    if(by_address && !http_api_origin_is_foreign(c, hm)) {
        if(interface == HttpPeerUsb) http_connection_context(c)->by_usb_cable = true;
        return ApiAccessAllowed;
    }
    if(ctx->access_mode == ApiAccessEnabled) return ApiAccessAllowed;
    if(ctx->access_mode != ApiAccessKeyRequired) return ApiAccessForbidden;
    char key[11];
    if(!request_key(method, hm, key, sizeof(key))) return ApiAccessForbidden;
    uint64_t now = mg_millis();
    ApiKeyTries* tries = const_cast<ApiKeyTries*>(find_tries(ctx, c));
    if(tries != nullptr && tries->wrong_keys >= API_ACCESS_KEY_TRIES) {
        if(now - tries->last_wrong_key_ms < API_ACCESS_KEY_LOCKOUT_MS) return ApiAccessThrottled;
        tries->wrong_keys = 0;
    }
    if(http_api_key_equal(key, ctx->access_key)) {
        if(tries != nullptr) tries->wrong_keys = 0;
        return ApiAccessAllowed;
    }
    tries = tries_for_wrong_key(ctx, c);
    tries->wrong_keys++;
    tries->last_wrong_key_ms = now;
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
