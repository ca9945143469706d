/* Who may use the API, and with which API version. */
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include <tizo.h>
#include <usb_network.h>

#include "http_api_i.h"

namespace {

// Judges each API request by open path, then by where the peer connected, then by the configured
// mode, and last by its key. Key checks keep their memory in ApiRootCtx: wrong keys per peer,
// peers that gave the right key, and a ring of wrong-key times over all peers. The Host and Origin
// rules share split_authority and names_device, so they agree on what counts as the device's name.
// The version check stands apart and uses none of that state.
const uint8_t kLoopback[4] = {127, 0, 0, 1};

// The method field is a mask tested with &, so one row can open a path for several methods. The
// path must match whole, not as a prefix.
struct WhitelistEntry {
    const char* path;
    uint32_t method;
};

/* Paths relative to "/api" open to every peer. */
const WhitelistEntry api_access_whitelist[] = {
    {"version", HttpMethodGet},
    {"access", HttpMethodGet},
};

// Three outcomes because each leads to a different verdict: no key is reported as missing, a too
// long one as wrong without being counted, and only a given one is compared.
enum RequestKey { RequestKeyNone, RequestKeyTooLong, RequestKeyGiven };

/* The key a request carries: the query key "x-api-token" for a WebSocket upgrade, else the
 * header "X-API-Token". */
RequestKey request_key(HttpMethod method, struct mg_http_message* hm, char* out, size_t size) {
    if(method == HttpMethodWebSocket) {
        const int n = mg_http_get_var(&hm->query, "x-api-token", out, size);
        if(n >= 0) return RequestKeyGiven;
        // Only -1 is taken as no key at all; any other negative result means a key that could not
        // be put in the buffer.
        return n == -1 ? RequestKeyNone : RequestKeyTooLong;
    }
    struct mg_str* header = mg_http_get_header(hm, "X-API-Token");
    if(header == nullptr) return RequestKeyNone;
    // The header text has no terminator of its own, so one byte is kept for it: with the caller's
    // 11-byte buffer, 10 characters fit and 11 are refused.
    if(header->len >= size) return RequestKeyTooLong;
    memcpy(out, header->buf, header->len);
    out[header->len] = '\0';
    return RequestKeyGiven;
}

} // namespace

bool validate_access_key(const char* key) {
    size_t n = strlen(key);
    // The upper bound matches access_key[11] in the context: 10 digits and the terminator.
    if(n < 4 || n > 10) return false;
    for(size_t i = 0; i < n; i++) {
        if(key[i] < '0' || key[i] > '9') return false;
    }
    return true;
}

// Differences in length and in each byte are gathered in diff with no early return. For "1234" and
// "12345" the lengths already give 4 ^ 5 = 1, so the result is false whatever the bytes add.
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
    // Without the length test, two texts of 16 or more characters that share their first 16 would
    // count as equal.
    return diff == 0 && la < kSpan;
}

namespace {

// A count of 0 marks a free row, whose address bytes may be left over from an earlier peer and
// must not match.
bool tries_match(const ApiKeyTries* row, const struct mg_connection* c) {
    return row->wrong_keys > 0 && row->is_ip6 == c->rem.is_ip6 && memcmp(row->ip, c->rem.ip, sizeof(row->ip)) == 0;
}

const ApiKeyTries* find_tries(const ApiRootCtx* ctx, const struct mg_connection* c) {
    for(const ApiKeyTries& row : ctx->key_tries) {
        if(tries_match(&row, c)) return &row;
    }
    return nullptr;
}

bool same_peer(const uint8_t ip[16], bool is_ip6, const struct mg_connection* c) {
    return is_ip6 == c->rem.is_ip6 && memcmp(ip, c->rem.ip, 16) == 0;
}

// The lockout runs from the last wrong key. If the fifth came at 2000 ms, the peer is locked out
// up to 11999 ms and may try again at 12000.
bool locked_out(const ApiKeyTries* row, uint64_t now) {
    return row->wrong_keys >= API_ACCESS_KEY_TRIES && now - row->last_wrong_key_ms < API_ACCESS_KEY_LOCKOUT_MS;
}

/* The peer's row, made for a first wrong key: a free row, else the one idle longest that is not
 * locked out; none when every row is (the wrong key still counts over all peers). */
ApiKeyTries* tries_for_wrong_key(ApiRootCtx* ctx, const struct mg_connection* c, uint64_t now) {
    ApiKeyTries* found = const_cast<ApiKeyTries*>(find_tries(ctx, c));
    if(found != nullptr) return found;
    ApiKeyTries* oldest = nullptr;
    for(ApiKeyTries& row : ctx->key_tries) {
        if(row.wrong_keys == 0) {
            oldest = &row;
            break;
        }
        // Reusing a locked row would erase that peer's lockout, so such rows are passed over even
        // when they are the oldest.
        if(locked_out(&row, now)) continue;
        if(oldest == nullptr || row.last_wrong_key_ms < oldest->last_wrong_key_ms) oldest = &row;
    }
    if(oldest == nullptr) return nullptr;
    // The count is left at 0, so the row still looks free until count_wrong_key raises it to 1.
    memset(oldest, 0, sizeof(*oldest));
    memcpy(oldest->ip, c->rem.ip, sizeof(oldest->ip));
    oldest->is_ip6 = c->rem.is_ip6;
    return oldest;
}

ApiKeyOwner* find_owner(ApiRootCtx* ctx, const struct mg_connection* c) {
    for(ApiKeyOwner& row : ctx->key_owners) {
        if(row.used && same_peer(row.ip, row.is_ip6, c)) return &row;
    }
    return nullptr;
}

/* Only the right key makes a row, so wrong-key peers can never push an owner out. */
void remember_owner(ApiRootCtx* ctx, const struct mg_connection* c, uint64_t now) {
    // A known peer only gets its time refreshed. A new one takes a free row, or else replaces the
    // peer whose last right key is the oldest.
    ApiKeyOwner* row = find_owner(ctx, c);
    if(row == nullptr) {
        row = &ctx->key_owners[0];
        for(ApiKeyOwner& candidate : ctx->key_owners) {
            if(!candidate.used) {
                row = &candidate;
                break;
            }
            if(candidate.last_right_key_ms < row->last_right_key_ms) row = &candidate;
        }
        memcpy(row->ip, c->rem.ip, sizeof(row->ip));
        row->is_ip6 = c->rem.is_ip6;
        row->used = true;
    }
    row->last_right_key_ms = now;
}

// Once the ring is full, the slot to be written next holds the oldest of the last ten wrong keys.
// With a count of 13 that is slot 3, written by the fourth key; if it is less than 10 seconds old,
// all ten fell within the window.
bool wrong_keys_at_ceiling(const ApiRootCtx* ctx, uint64_t now) {
    if(ctx->wrong_keys_all < API_ACCESS_KEY_TRIES_ALL) return false;
    const uint64_t oldest = ctx->wrong_key_ms[ctx->wrong_keys_all % API_ACCESS_KEY_TRIES_ALL];
    return now - oldest < API_ACCESS_KEY_LOCKOUT_MS;
}

void count_wrong_key(ApiRootCtx* ctx, const struct mg_connection* c, uint64_t now) {
    ctx->wrong_key_ms[ctx->wrong_keys_all % API_ACCESS_KEY_TRIES_ALL] = now;
    /* Once the ring is full only the place in it matters. */
    const uint32_t next = ctx->wrong_keys_all + 1;
    // Going from 19 the count would reach 20 and becomes 10 instead: the same slot 0 comes next,
    // and the value stays at or above 10, so the ring still counts as full.
    ctx->wrong_keys_all = next < 2 * API_ACCESS_KEY_TRIES_ALL ? next : next - API_ACCESS_KEY_TRIES_ALL;
    ApiKeyTries* tries = tries_for_wrong_key(ctx, c, now);
    if(tries == nullptr) return;
    tries->wrong_keys++;
    tries->last_wrong_key_ms = now;
}

} // namespace

// All of it goes together: an owner row kept over a key change would still exempt from the ceiling
// a peer that only knew the old key.
void http_api_key_tries_reset(ApiRootCtx* ctx) {
    memset(ctx->key_tries, 0, sizeof(ctx->key_tries));
    memset(ctx->key_owners, 0, sizeof(ctx->key_owners));
    memset(ctx->wrong_key_ms, 0, sizeof(ctx->wrong_key_ms));
    ctx->wrong_keys_all = 0;
}

// The count outlasts the lockout itself: it stays at its last value until the peer's next key
// attempt clears it or its row is given to another peer.
uint32_t http_api_key_tries_of(const ApiRootCtx* ctx, const struct mg_connection* c) {
    const ApiKeyTries* row = find_tries(ctx, c);
    return row != nullptr ? row->wrong_keys : 0;
}

// IPv6 is sorted out first because the comparisons after it look at IPv4 bytes only. Loopback
// comes before USB because the USB network's own address may be a loopback one too.
HttpPeerInterface http_api_peer_interface(const struct mg_connection* c) {
    if(c->loc.is_ip6 || c->rem.is_ip6) return HttpPeerWifi;
    if(memcmp(c->loc.ip, kLoopback, 4) == 0 && memcmp(c->rem.ip, kLoopback, 4) == 0) return HttpPeerLoopback;
    if(usb_network_is_usb_computer(c->loc.ip, c->rem.ip)) return HttpPeerUsb;
    return HttpPeerWifi;
}

namespace {

/* An authority "host[:port]" (an IPv6 literal in brackets) split in two; port is 0 when none is
 * given. False when what follows the host is not a port: "127.0.0.1:80@evil" names no host of
 * ours, whatever its first part says. */
bool split_authority(struct mg_str authority, struct mg_str* host, unsigned* port) {
    // For "[::1]:8080" the host is "[::1]", brackets included, and the port 8080. The colons
    // inside the brackets are why a literal is searched for its closing bracket instead.
    size_t host_end = 0;
    if(authority.len > 0 && authority.buf[0] == '[') {
        const char* close = static_cast<const char*>(memchr(authority.buf, ']', authority.len));
        if(close == nullptr) return false;
        host_end = (size_t)(close - authority.buf) + 1;
    } else {
        while(host_end < authority.len && authority.buf[host_end] != ':') host_end++;
    }
    *host = mg_str_n(authority.buf, host_end);
    *port = 0;
    if(host_end == authority.len) return true;
    if(authority.buf[host_end] != ':') return false;
    const size_t digits = authority.len - host_end - 1;
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    // A colon with no digits after it passes as port 0, the same as no port.
    if(digits > 5) return false;
    for(size_t i = host_end + 1; i < authority.len; i++) {
        if(authority.buf[i] < '0' || authority.buf[i] > '9') return false;
        *port = *port * 10 + (unsigned)(authority.buf[i] - '0');
    }
    return *port <= 65535;
}

bool names_device(const struct mg_connection* c, struct mg_str host) {
    // A trailing dot is the fully qualified spelling of the same DNS name. The struct is passed by
    // value, so shortening it leaves the caller's text as it was.
    if(host.len > 0 && host.buf[host.len - 1] == '.') host.len--;
    if(host.len == 0 || host.len > 80) return false;
    char text[96];
    if(mg_strcasecmp(host, mg_str("localhost")) == 0) return true;
    struct mg_addr local = c->loc;
    local.port = 0;
    mg_ntoa(&local, text, sizeof(text));
    if(mg_strcasecmp(host, mg_str(text)) == 0) return true;
    // split_authority leaves the brackets on an IPv6 host, so the address is compared in that form
    // as well.
    if(local.is_ip6) {
        char bracketed[100];
        snprintf(bracketed, sizeof(bracketed), "[%s]", text);
        if(mg_strcasecmp(host, mg_str(bracketed)) == 0) return true;
    }
    // The USB address and the ".local" name are accepted whichever interface the connection came
    // in on.
    const uint8_t* usb = usb_network_settings_get_address()->ip.addr;
    snprintf(text, sizeof(text), "%u.%u.%u.%u", usb[0], usb[1], usb[2], usb[3]);
    if(mg_strcasecmp(host, mg_str(text)) == 0) return true;
    snprintf(text, sizeof(text), "%s.local", usb_network_settings_get_hostname());
    return mg_strcasecmp(host, mg_str(text)) == 0;
}

} // namespace

// The port must be well formed but its value is ignored here; only the Origin rule compares ports.
bool http_api_host_is_device(const struct mg_connection* c, struct mg_str host) {
    struct mg_str name;
    unsigned port;
    return split_authority(host, &name, &port) && names_device(c, name);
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
    struct mg_str authority = mg_str_n(origin->buf + kScheme.len, origin->len - kScheme.len);
    struct mg_str name;
    unsigned port;
    if(!split_authority(authority, &name, &port) || !names_device(c, name)) return true;
    /* Another port of the same host is another site: any local web server's page. */
    return (port != 0 ? port : 80u) != ntohs(c->loc.port);
}

ApiAccessVerdict http_api_is_access_allowed(
    ApiRootCtx* ctx, const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm) {
    for(const WhitelistEntry& entry : api_access_whitelist) {
        if(strcmp(path, entry.path) == 0 && (entry.method & method) != 0) return ApiAccessAllowed;
    }
    HttpPeerInterface interface = http_api_peer_interface(c);
    /* An address alone proves nothing: a Wi-Fi peer can claim a USB lease or 127.0.0.1. */
    bool by_address = interface == HttpPeerUsb || interface == HttpPeerLoopback;
    // A request that fails this test is not refused; it falls through to the mode and key rules
    // like one from Wi-Fi.
    if(by_address && mg_http_get_header(hm, "Host") != nullptr && !http_api_origin_is_foreign(c, hm)) {
        // Set only when the address itself let the request in: a USB peer admitted through the
        // mode or a key does not get the mark from here.
        if(interface == HttpPeerUsb) http_connection_context(c)->by_usb_cable = true;
        return ApiAccessAllowed;
    }
    if(ctx->access_mode == ApiAccessEnabled) return ApiAccessAllowed;
    // Disabled ends here, and so would any value outside the enum, so an unknown mode keeps the
    // API closed.
    if(ctx->access_mode != ApiAccessKeyRequired) return ApiAccessForbidden;
    char key[11];
    switch(request_key(method, hm, key, sizeof(key))) {
    case RequestKeyNone: return ApiAccessKeyMissing;
    /* No key is that long: nothing is learnt from it, so it is no try either. */
    case RequestKeyTooLong: return ApiAccessKeyWrong;
    case RequestKeyGiven: break;
    }
    uint64_t now = mg_millis();
    ApiKeyTries* tries = const_cast<ApiKeyTries*>(find_tries(ctx, c));
    // Judged before the key is compared, so even the right key is throttled during a lockout, and
    // the attempt does not prolong it.
    if(tries != nullptr && tries->wrong_keys >= API_ACCESS_KEY_TRIES) {
        if(locked_out(tries, now)) return ApiAccessThrottled;
        // The lockout has run out: a count of 0 frees the row, and a wrong key now starts again at
        // 1, giving the peer five fresh tries.
        tries->wrong_keys = 0;
        tries = nullptr;
    }
    const bool owner = find_owner(ctx, c) != nullptr;
    // At the ceiling a peer without an owner row is turned away with its key neither compared nor
    // counted, so these attempts do not keep the window full.
    if(!owner && wrong_keys_at_ceiling(ctx, now)) return ApiAccessThrottled;
    if(http_api_key_equal(key, ctx->access_key)) {
        if(tries != nullptr) tries->wrong_keys = 0;
        remember_owner(ctx, c, now);
        return ApiAccessAllowed;
    }
    count_wrong_key(ctx, c, now);
    return ApiAccessKeyWrong;
}

ApiVersionVerdict http_api_is_version_allowed(HttpMethod method, struct mg_http_message* hm, unsigned major) {
    char version[64];
    if(method == HttpMethodWebSocket) {
        // The size of 8 leaves room for 7 characters in the query; a longer version fails to fit
        // and is bad.
        int n = mg_http_get_var(&hm->query, "x-api-sem-ver", version, 8);
        if(n == -1) return ApiVersionAllowed;
        if(n < 0) return ApiVersionBad;
    } else {
        struct mg_str* header = mg_http_get_header(hm, "X-API-Sem-Ver");
        if(header == nullptr) return ApiVersionAllowed;
        // Cutting a long header cannot change the verdict: without a dot in the first 63
        // characters there are more than three digits, which is bad anyway.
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
    // Only the part before the first dot is read: "17.2" gives two digits and the value 17, while
    // text after the dot is ignored. An empty version or one that starts with a dot has no digits
    // and is bad.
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
