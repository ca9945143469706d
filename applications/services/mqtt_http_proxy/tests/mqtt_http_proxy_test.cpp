/* The tunnel's checks on the raw requests the cloud sends; the replay itself is checked end to
 * end by the system test (test_cloud.py). */
#include <gtest/gtest.h>

#include <string>

#include <mqtt_http_proxy.h>
#include <tizo_test.h>

namespace {

TEST(MqttHttpProxy, WhichRequestsAreReplayed) {
    struct Case {
        const char* request;
        bool valid;
    };
    const Case cases[] = {
        {"GET /api/update/status HTTP/1.1\r\n\r\n", true},
        {"GET /api/name HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true},
        {"DELETE /api/account HTTP/1.1\r\n\r\n", true},
        {"POST /api/update HTTP/1.1\r\n\r\n", false},
        {"POST /api/update/ HTTP/1.1\r\n\r\n", false},
        {"POST /api/update?force=1 HTTP/1.1\r\n\r\n", false},
        /* The server reads the method without regard to case. */
        {"post /api/update HTTP/1.1\r\n\r\n", false},
        {"PoSt /api/update/ HTTP/1.1\r\n\r\n", false},
        /* The bundle upload alone: the update area's other calls, and paths the server does not
         * route to the upload ("updatefile" reaches the area with a remainder), are the cloud's. */
        {"POST /api/updatefile HTTP/1.1\r\n\r\n", true},
        {"POST /api/update/check HTTP/1.1\r\n\r\n", true},
        {"POST /api/update/install HTTP/1.1\r\n\r\n", true},
        {"POST /api/update/abort_download HTTP/1.1\r\n\r\n", true},
        {"POST /api/update/autoupdate HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", true},
        {"POST /api/update// HTTP/1.1\r\n\r\n", true},
        {"GET /api/update HTTP/1.1\r\n\r\n", true},
        {"POST /api/mivo/snapshot HTTP/1.1\r\n\r\n", true},
        {"GET /api/ HTTP/1.1\r\n\r\n", false},
        {"GET /api HTTP/1.1\r\n\r\n", false},
        {"GET /index.html HTTP/1.1\r\n\r\n", false},
        {"GET /api/status/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
        {"GET /api/status/ws HTTP/1.1\r\nConnection: keep-alive, upgrade\r\nUpgrade: websocket\r\n\r\n", false},
        {"GET /api/status/ws HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", false},
        {"GET /api/name HTTP/1.1\r\nConnection: upgraded\r\n\r\n", true},
        {"GET /api/name HTTP/1.1\r\n", false},
        {"", false},
        /* One request and nothing more: the server would take what follows as the next request
         * on the same connection, past every check here. */
        {"POST /api/name HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", true},
        {"POST /api/name HTTP/1.1\r\ncontent-length: 0\r\n\r\n", true},
        {"GET /api/name HTTP/1.1\r\n\r\nPOST /api/update HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", false},
        {"GET /api/name HTTP/1.1\r\nContent-Length: 0\r\n\r\nPOST /api/update HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd",
            false},
        {"POST /api/name HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdGET /api/name HTTP/1.1\r\n\r\n", false},
        {"GET /api/name HTTP/1.1\r\n\r\n\r\n", false},
        {"POST /api/name HTTP/1.1\r\nContent-Length: 9\r\n\r\nabcd", false},
        {"POST /api/name HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", false},
        {"POST /api/name HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: identity\r\n\r\nabcd", false},
        {"POST /api/name HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nabcd", false},
        {"POST /api/name HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", false},
        {"POST /api/name HTTP/1.1\r\nContent-Length: x\r\n\r\n", false},
    };
    TizoTestResult r = tizo_test_run([&] {
        for(const Case& c : cases) {
            std::string request = c.request;
            EXPECT_EQ(mqtt_http_proxy_is_valid_request(request.data(), request.size()), c.valid) << c.request;
        }
    });
    EXPECT_TRUE(r.finished);
}

} // namespace
