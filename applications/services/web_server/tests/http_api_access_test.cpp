/* The access rules and the version check, on parsed requests and fake connections. */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <http_api_i.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

struct Request {
    std::string text;
    struct mg_http_message hm;
    explicit Request(const std::string& raw) : text(raw) {
        EXPECT_GT(mg_http_parse(text.data(), text.size(), &hm), 0) << raw;
    }
};

struct mg_connection peer_at(const uint8_t rem[4], const uint8_t loc[4]) {
    struct mg_connection c = {};
    memcpy(c.rem.ip, rem, 4);
    memcpy(c.loc.ip, loc, 4);
    return c;
}

struct mg_connection peer(uint8_t last_octet, uint8_t local_last = 1) {
    struct mg_connection c = {};
    const uint8_t rem[4] = {127, 0, 0, last_octet};
    const uint8_t loc[4] = {127, 0, 0, local_last};
    memcpy(c.rem.ip, rem, 4);
    memcpy(c.loc.ip, loc, 4);
    return c;
}

TEST(HttpApiAccess, KeyRuleAndConstantTimeCompare) {
    for(const char* good : {"1234", "0000000000", "987654"}) EXPECT_TRUE(validate_access_key(good)) << good;
    for(const char* bad : {"", "123", "12345678901", "12a4", " 1234", "-1234"}) EXPECT_FALSE(validate_access_key(bad)) << bad;
    EXPECT_TRUE(http_api_key_equal("1234", "1234"));
    EXPECT_FALSE(http_api_key_equal("01234", "1234"));
    EXPECT_FALSE(http_api_key_equal("1234", "12345"));
    EXPECT_FALSE(http_api_key_equal("1235", "1234"));
    EXPECT_FALSE(http_api_key_equal("", "1234"));
    EXPECT_TRUE(http_api_key_equal("", ""));
}

TEST(HttpApiAccess, PeersAreJudgedByTheirInterface) {
    TizoTestResult r = tizo_test_run([] {
    ApiRootCtx ctx = {};
    ctx.access_mode = ApiAccessDisabled;
    Request get("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    struct mg_connection local = peer(1), wifi = peer(2);
    EXPECT_EQ(http_api_peer_interface(&local), HttpPeerLoopback);
    EXPECT_EQ(http_api_peer_interface(&wifi), HttpPeerWifi);
    EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &local, &get.hm), ApiAccessAllowed);
    EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &get.hm), ApiAccessForbidden);
    /* 127.0.0.1 reaching the device through another interface's address is not the local host. */
    struct mg_connection spoofed = peer(1, 2);
    EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &spoofed, &get.hm), ApiAccessForbidden);
    /* The whitelist: GET only. */
    EXPECT_EQ(http_api_is_access_allowed(&ctx, "version", HttpMethodGet, &wifi, &get.hm), ApiAccessAllowed);
    EXPECT_EQ(http_api_is_access_allowed(&ctx, "access", HttpMethodGet, &wifi, &get.hm), ApiAccessAllowed);
    EXPECT_EQ(http_api_is_access_allowed(&ctx, "access", HttpMethodPost, &wifi, &get.hm), ApiAccessForbidden);
    EXPECT_EQ(http_api_is_access_allowed(&ctx, "versionx", HttpMethodGet, &wifi, &get.hm), ApiAccessForbidden);
    ctx.access_mode = ApiAccessEnabled;
    EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &get.hm), ApiAccessAllowed);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HttpApiAccess, ALeaseAddressIsNoUsbComputerWithoutTheUsbNetwork) {
    /* Which connections the USB network takes for its computer is tested with the network
     * running; here, without it, no address of its subnet at any local end is let in. */
    TizoTestResult r = tizo_test_run([] {
        ApiRootCtx ctx = {};
        ctx.access_mode = ApiAccessDisabled;
        Request get("GET /api/status HTTP/1.1\r\nHost: 10.0.4.20\r\n\r\n");
        const uint8_t device[4] = {10, 0, 4, 20}, lease[4] = {10, 0, 4, 21}, local_host[4] = {127, 0, 0, 1};
        for(const uint8_t* local : {device, local_host}) {
            struct mg_connection conn = peer_at(lease, local);
            EXPECT_EQ(http_api_peer_interface(&conn), HttpPeerWifi) << int(local[0]);
            EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &conn, &get.hm), ApiAccessForbidden);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HttpApiAccess, KeyModeTakesTheHeaderOrTheWebSocketQueryAndThrottlesWrongKeys) {
    /* The lock-out runs on the kernel's clock. */
    TizoTestResult result = tizo_test_run([] {
        ApiRootCtx ctx = {};
        ctx.access_mode = ApiAccessKeyRequired;
        strcpy(ctx.access_key, "4321");
        struct mg_connection wifi = peer(2);
        Request right("GET /api/status HTTP/1.1\r\nX-API-Token: 4321\r\n\r\n");
        Request padded("GET /api/status HTTP/1.1\r\nX-API-Token: 04321\r\n\r\n");
        Request none("GET /api/status HTTP/1.1\r\n\r\n");
        Request ws_query("GET /api/screen/ws?x-api-token=4321 HTTP/1.1\r\nSec-WebSocket-Key: x\r\n\r\n");
        Request ws_header("GET /api/screen/ws HTTP/1.1\r\nSec-WebSocket-Key: x\r\nX-API-Token: 4321\r\n\r\n");
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &right.hm), ApiAccessAllowed);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &none.hm), ApiAccessKeyMissing);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "screen/ws", HttpMethodWebSocket, &wifi, &ws_query.hm), ApiAccessAllowed);
        EXPECT_EQ(
            http_api_is_access_allowed(&ctx, "screen/ws", HttpMethodWebSocket, &wifi, &ws_header.hm), ApiAccessKeyMissing);
        /* A request without a key is no wrong key. Wrong keys in a row lock that peer's key
         * attempts out, its right key included, until the lock-out time has passed since its last
         * wrong one; every other peer with the right key is served all along. */
        struct mg_connection owner = peer(3);
        for(int i = 0; i < API_ACCESS_KEY_TRIES; i++) {
            EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &padded.hm), ApiAccessKeyWrong);
        }
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &right.hm), ApiAccessThrottled);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &owner, &right.hm), ApiAccessAllowed);
        tizo_delay_ms(API_ACCESS_KEY_LOCKOUT_MS / 2);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &right.hm), ApiAccessThrottled);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &owner, &padded.hm), ApiAccessKeyWrong);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &owner, &right.hm), ApiAccessAllowed);
        EXPECT_EQ(http_api_key_tries_of(&ctx, &owner), 0u);
        tizo_delay_ms(API_ACCESS_KEY_LOCKOUT_MS);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &right.hm), ApiAccessAllowed);
        EXPECT_EQ(http_api_key_tries_of(&ctx, &wifi), 0u);
        Request too_long("GET /api/status HTTP/1.1\r\nX-API-Token: 43210000000\r\n\r\n");
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &owner, &too_long.hm), ApiAccessKeyWrong);
    });
    EXPECT_TRUE(result.finished) << result.log;
}

TEST(HttpApiAccess, WrongKeysOfAllPeersTogetherHaveACeilingThatTheOwnerPassesAndAFloodCannotLift) {
    TizoTestResult result = tizo_test_run([] {
        ApiRootCtx ctx = {};
        ctx.access_mode = ApiAccessKeyRequired;
        strcpy(ctx.access_key, "4321");
        Request right("GET /api/status HTTP/1.1\r\nX-API-Token: 4321\r\n\r\n");
        Request wrong("GET /api/status HTTP/1.1\r\nX-API-Token: 1111\r\n\r\n");
        auto verdict = [&](uint8_t octet, const Request& r) {
            struct mg_connection c = peer(octet);
            return http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &c, const_cast<mg_http_message*>(&r.hm));
        };
        EXPECT_EQ(verdict(3, right), ApiAccessAllowed); /* the owner */
        for(int i = 0; i < API_ACCESS_KEY_TRIES; i++) EXPECT_EQ(verdict(2, wrong), ApiAccessKeyWrong);
        /* Four fresh addresses for every row of the table, one wrong key each: only what is left
         * under the ceiling is tried; the locked-out peer stays locked out, the owner served. */
        int tried = 0;
        for(int i = 0; i < 4 * API_ACCESS_KEY_PEERS; i++) {
            ApiAccessVerdict v = verdict((uint8_t)(10 + i), wrong);
            EXPECT_TRUE(v == ApiAccessKeyWrong || v == ApiAccessThrottled) << v;
            tried += v == ApiAccessKeyWrong;
            EXPECT_EQ(verdict(3, right), ApiAccessAllowed) << i;
        }
        EXPECT_EQ(tried, API_ACCESS_KEY_TRIES_ALL - API_ACCESS_KEY_TRIES);
        EXPECT_EQ(verdict(2, right), ApiAccessThrottled);
        /* Under the ceiling a newcomer's right key cannot be told from a guess. */
        EXPECT_EQ(verdict(9, right), ApiAccessThrottled);
        tizo_delay_ms(API_ACCESS_KEY_LOCKOUT_MS);
        EXPECT_EQ(verdict(9, right), ApiAccessAllowed);
        EXPECT_EQ(verdict(2, right), ApiAccessAllowed);
        EXPECT_EQ(verdict(100, wrong), ApiAccessKeyWrong);
        /* A new key forgets owners and counts alike. */
        http_api_key_tries_reset(&ctx);
        for(int i = 0; i < API_ACCESS_KEY_TRIES_ALL; i++) EXPECT_EQ(verdict((uint8_t)(110 + i), wrong), ApiAccessKeyWrong);
        EXPECT_EQ(verdict(3, right), ApiAccessThrottled);
    });
    EXPECT_TRUE(result.finished) << result.log;
}

TEST(HttpApiAccess, TheDevicesOwnHostAndOrigin) {
    /* The device serves at 127.0.0.1, port 8080 here: its own origin is that scheme, host and
     * port; a Host names it by one of its names, with a port or without. */
    struct Case {
        const char* header;
        bool host_ok; /* as the Host header */
        bool origin_own; /* as the Origin header */
    };
    const Case cases[] = {
        {"127.0.0.1", true, false},
        {"127.0.0.1:8080", true, false},
        {"http://127.0.0.1:8080", false, true},
        {"http://LOCALHOST:8080", false, true},
        {"http://darevur.local:8080", false, true},
        {"http://127.0.0.1", false, false},
        {"http://127.0.0.1:80", false, false},
        {"http://localhost:3000", false, false},
        {"http://127.0.0.1:8080/", false, false},
        {"http://127.0.0.1:8080@evil", false, false},
        {"http://127.0.0.1:080800", false, false},
        {"https://127.0.0.1:8080", false, false},
        {"localhost:8080", true, false},
        {"localhost:", true, false},
        {"127.0.0.1:80@evil", false, false},
        {"127.0.0.1:80:80", false, false},
        {"127.0.0.1:99999", false, false},
        {"127.0.0.1:8 0", false, false},
        {"evil:80", false, false},
        {"[::1]:8080", false, false},
    };
    TizoTestResult r = tizo_test_run([&] {
        struct mg_connection c = peer(1);
        c.loc.port = htons(8080);
        for(const Case& k : cases) {
            Request host(std::string("GET /api/status HTTP/1.1\r\nHost: ") + k.header + "\r\n\r\n");
            EXPECT_EQ(http_api_host_allowed(&c, &host.hm), k.host_ok) << k.header;
            Request origin(std::string("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ") + k.header + "\r\n\r\n");
            EXPECT_EQ(http_api_origin_is_foreign(&c, &origin.hm), !k.origin_own) << k.header;
        }
        /* Admitted by its address: a request with the device's Host and no Origin or its own. A
         * request naming no host is not let in by its address. */
        ApiRootCtx ctx = {};
        ctx.access_mode = ApiAccessDisabled;
        Request own("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n\r\n");
        Request other_port("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://localhost:5173\r\n\r\n");
        Request no_host("DELETE /api/storage/remove?path=/ext/x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &c, &own.hm), ApiAccessAllowed);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &c, &other_port.hm), ApiAccessForbidden);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "storage", HttpMethodDelete, &c, &no_host.hm), ApiAccessForbidden);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HttpApiAccess, VersionHeaderAndWebSocketQuery) {
    struct Case {
        const char* request;
        HttpMethod method;
        ApiVersionVerdict verdict;
    };
    const Case cases[] = {
        {"GET /api/status HTTP/1.1\r\n\r\n", HttpMethodGet, ApiVersionAllowed},
        {"GET /api/status HTTP/1.1\r\nX-API-Sem-Ver: 17.9.3\r\n\r\n", HttpMethodGet, ApiVersionAllowed},
        {"GET /api/status HTTP/1.1\r\nX-API-Sem-Ver: 17\r\n\r\n", HttpMethodGet, ApiVersionAllowed},
        {"GET /api/status HTTP/1.1\r\nX-API-Sem-Ver: 017.1\r\n\r\n", HttpMethodGet, ApiVersionAllowed},
        {"GET /api/status HTTP/1.1\r\nX-API-Sem-Ver: 16.0.0\r\n\r\n", HttpMethodGet, ApiVersionIncompatible},
        {"GET /api/status HTTP/1.1\r\nX-API-Sem-Ver: 255\r\n\r\n", HttpMethodGet, ApiVersionIncompatible},
        {"GET /api/status HTTP/1.1\r\nX-API-Sem-Ver: v17.0.0\r\n\r\n", HttpMethodGet, ApiVersionBad},
        {"GET /api/status HTTP/1.1\r\nX-API-Sem-Ver: 300.0.0\r\n\r\n", HttpMethodGet, ApiVersionBad},
        {"GET /api/status HTTP/1.1\r\nX-API-Sem-Ver: .1\r\n\r\n", HttpMethodGet, ApiVersionBad},
        {"GET /api/status HTTP/1.1\r\nX-API-Sem-Ver: 1000000000017\r\n\r\n", HttpMethodGet, ApiVersionBad},
        {"GET /api/version HTTP/1.1\r\nX-API-Sem-Ver: 16.0.0\r\n\r\n", HttpMethodGet, ApiVersionAllowed},
        {"GET /api/version HTTP/1.1\r\nX-API-Sem-Ver: junk\r\n\r\n", HttpMethodGet, ApiVersionAllowed},
        {"GET /api/ws?x-api-sem-ver=17.0.0 HTTP/1.1\r\n\r\n", HttpMethodWebSocket, ApiVersionAllowed},
        {"GET /api/ws?x-api-sem-ver=16.0.0 HTTP/1.1\r\n\r\n", HttpMethodWebSocket, ApiVersionIncompatible},
        {"GET /api/ws?x-api-sem-ver=17.0.0.0 HTTP/1.1\r\n\r\n", HttpMethodWebSocket, ApiVersionBad},
        /* A WebSocket upgrade takes the query, not the header. */
        {"GET /api/ws HTTP/1.1\r\nX-API-Sem-Ver: 16.0.0\r\n\r\n", HttpMethodWebSocket, ApiVersionAllowed},
    };
    for(const Case& c : cases) {
        Request r(c.request);
        EXPECT_EQ(http_api_is_version_allowed(c.method, &r.hm, 17), c.verdict) << c.request;
    }
}

TEST(HttpRouting, MethodNames) {
    struct Case {
        const char* request;
        HttpMethod method;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", HttpMethodGet},
        {"get / HTTP/1.1\r\n\r\n", HttpMethodGet},
        {"GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n", HttpMethodWebSocket},
        {"POST / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n", HttpMethodPost},
        {"Patch / HTTP/1.1\r\n\r\n", HttpMethodPatch},
        {"OPTIONS / HTTP/1.1\r\n\r\n", HttpMethodOptions},
        {"TRACE / HTTP/1.1\r\n\r\n", HttpMethodTrace},
        {"BREW / HTTP/1.1\r\n\r\n", HttpMethodUnknown},
        {"GETS / HTTP/1.1\r\n\r\n", HttpMethodUnknown},
    };
    for(const Case& c : cases) {
        Request r(c.request);
        EXPECT_EQ(http_method_from_str(&r.hm), c.method) << c.request;
    }
}

} // namespace
