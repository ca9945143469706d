/* The access rules and the version check, on parsed requests and fake connections. */
#include <gtest/gtest.h>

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
    Request get("GET /api/status HTTP/1.1\r\n\r\n");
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
        Request get("GET /api/status HTTP/1.1\r\n\r\n");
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
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &none.hm), ApiAccessForbidden);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "screen/ws", HttpMethodWebSocket, &wifi, &ws_query.hm), ApiAccessAllowed);
        EXPECT_EQ(
            http_api_is_access_allowed(&ctx, "screen/ws", HttpMethodWebSocket, &wifi, &ws_header.hm), ApiAccessForbidden);
        /* A request without a key is no wrong key. Wrong keys in a row lock that peer's key
         * attempts out, its right key included, until the lock-out time has passed since its last
         * wrong one; every other peer with the right key is served all along. */
        struct mg_connection owner = peer(3);
        for(int i = 0; i < API_ACCESS_KEY_TRIES; i++) {
            EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &padded.hm), ApiAccessForbidden);
        }
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &right.hm), ApiAccessThrottled);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &owner, &right.hm), ApiAccessAllowed);
        tizo_delay_ms(API_ACCESS_KEY_LOCKOUT_MS / 2);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &right.hm), ApiAccessThrottled);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &owner, &padded.hm), ApiAccessForbidden);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &owner, &right.hm), ApiAccessAllowed);
        EXPECT_EQ(http_api_key_tries_of(&ctx, &owner), 0u);
        tizo_delay_ms(API_ACCESS_KEY_LOCKOUT_MS);
        EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &wifi, &right.hm), ApiAccessAllowed);
        EXPECT_EQ(http_api_key_tries_of(&ctx, &wifi), 0u);
        /* More peers than the table holds: the newest wrong-key peer still gets its row. */
        for(uint8_t octet = 10; octet < 10 + API_ACCESS_KEY_PEERS + 4; octet++) {
            struct mg_connection other = peer(octet);
            EXPECT_EQ(http_api_is_access_allowed(&ctx, "status", HttpMethodGet, &other, &padded.hm), ApiAccessForbidden);
            EXPECT_EQ(http_api_key_tries_of(&ctx, &other), 1u);
        }
    });
    EXPECT_TRUE(result.finished) << result.log;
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
