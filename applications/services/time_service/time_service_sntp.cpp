/* The SNTP client: one UDP request to the configured server, its reply checked before the clock
 * may be set from it. */
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <mg_audit.h>
#include <mongoose.h>

#include "time_service_i.h"

namespace {

constexpr size_t kPacketSize = 48;
/* Seconds from 1900-01-01 (the protocol's era) to 1970-01-01. */
constexpr uint64_t kEraOffset = 2208988800ULL;
constexpr uint64_t kYear2000Ms = 946684800000ULL;
// The first moment refused: the accepted range excludes it.
constexpr uint64_t kYear2100Ms = 4102444800000ULL;
constexpr uint8_t kModeClient = 3;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapUnsynchronised = 3;

uint32_t be32(const uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* "udp://" host ":" port, nothing else. */
bool parse_url(const char* url, std::string* host, std::string* port) {
    const char* scheme = "udp://";
    if(strncmp(url, scheme, strlen(scheme)) != 0) return false;
    std::string rest = url + strlen(scheme);
    size_t colon = rest.rfind(':');
    if(colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
    *host = rest.substr(0, colon);
    *port = rest.substr(colon + 1);
    if(host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    for(char c : *port) {
        if(c < '0' || c > '9') return false;
    }
    return port->size() <= 5;
}

} // namespace

extern "C" {

bool time_sntp_parse_reply(const uint8_t* data, size_t size, uint64_t* unix_ms) {
    // Longer packets pass, but only the first 48 bytes count.
    if(size < kPacketSize) return false;
    uint8_t leap = data[0] >> 6;
    uint8_t version = (data[0] >> 3) & 7;
    uint8_t mode = data[0] & 7;
    uint8_t stratum = data[1];
    if(mode != kModeServer || version < 1 || leap == kLeapUnsynchronised || stratum < 1 || stratum > 15) return false;
    uint64_t seconds = be32(data + 40);
    uint64_t fraction = be32(data + 44);
    /* A zero transmit time is a server that does not know the time, not a moment of 2036. */
    if(seconds == 0 && fraction == 0) return false;
    /* Up to 2036 the era's seconds have their top bit set; after it they wrap into era 1. */
    if(!(seconds & 0x80000000ULL)) seconds += 0x100000000ULL;
    // Seconds with the top bit set start in 1968, so a value may still lie before 1970; the
    // unsigned subtraction below would wrap.
    if(seconds < kEraOffset) return false;
    // For 2030 the field holds 4102444800, which less the offset is 1893456000 s. A fraction of
    // 0x40000000 times 1000, shifted down by 32, adds 250 ms.
    uint64_t ms = (seconds - kEraOffset) * 1000 + ((fraction * 1000) >> 32);
    if(ms < kYear2000Ms || ms >= kYear2100Ms) return false;
    *unix_ms = ms;
    return true;
}

// Resolves the server, connects a UDP socket to the first address found, then sends a request
// every 3 s until a reply passes, an error occurs or 30 s are over. It blocks the calling thread
// throughout, and unix_ms is written only on success.
TimeSntpResult time_sntp_query(const char* url, uint64_t* unix_ms) {
    std::string host, port;
    if(!parse_url(url, &host, &port)) {
        TIZO_LOG_E(TIME_UPDATE_TAG, "TIME error: %s", "bad server address");
        return TimeSntpResultError;
    }
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    /* The network layer's watch over a test run sees this client's lookups and sends too. */
    if(!mg_audit_name(host.c_str()) || getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        TIZO_LOG_E(TIME_UPDATE_TAG, "TIME error: %s", "cannot resolve the server");
        return TimeSntpResultError;
    }
    if(!mg_audit_address(found->ai_addr, found->ai_addrlen)) {
        TIZO_LOG_E(TIME_UPDATE_TAG, "TIME error: %s", "the server is beyond this computer's loopback");
        freeaddrinfo(found);
        return TimeSntpResultError;
    }
    int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket sends nothing. It limits reception to datagrams from this server and
    // lets a refused port show up as an error from send or recv.
    bool connected = fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if(!connected) {
        TIZO_LOG_E(TIME_UPDATE_TAG, "TIME error: %s", strerror(errno));
        if(fd >= 0) close(fd);
        return TimeSntpResultError;
    }
    TimeSntpResult result = TimeSntpResultTimeout;
    uint32_t start = tizo_get_tick();
    // Unsigned differences stay right when the tick counter wraps. The limit is checked between
    // requests, so the last one still gets its full wait.
    while(result == TimeSntpResultTimeout && tizo_get_tick() - start < TIME_SNTP_TIMEOUT_MS) {
        uint8_t request[kPacketSize] = {};
        // 0x23: version 4, client mode. The rest of the request stays zero.
        request[0] = (4 << 3) | kModeClient;
        if(send(fd, request, sizeof(request), 0) != (ssize_t)sizeof(request)) {
            TIZO_LOG_E(TIME_UPDATE_TAG, "TIME error: %s", strerror(errno));
            result = TimeSntpResultError;
            break;
        }
        uint32_t opened = tizo_get_tick();
        while(tizo_get_tick() - opened < TIME_SNTP_EXCHANGE_MS) {
            pollfd p = {fd, POLLIN, 0};
            // Waits in slices of at most a second, then looks at the time again.
            if(mg_poll_wait(&p, 1, TIME_SNTP_POLL_MS) <= 0) continue;
            uint8_t reply[128];
            ssize_t n = recv(fd, reply, sizeof(reply), 0);
            if(n < 0) {
                // Woken without a datagram to read: the same request keeps waiting.
                if(errno == EAGAIN || errno == EINTR) continue;
                TIZO_LOG_E(TIME_UPDATE_TAG, "TIME error: %s", strerror(errno));
                result = TimeSntpResultError;
                // Leaves the inner loop; the changed result ends the outer one.
                break;
            }
            if(time_sntp_parse_reply(reply, (size_t)n, unix_ms)) {
                result = TimeSntpResultOk;
                break;
            }
            // A refused reply does not end the wait, since a good one may follow it. An empty
            // datagram has no bytes to show, hence the zeros.
            TIZO_LOG_W(TIME_UPDATE_TAG, "Refused an SNTP reply of %d bytes (mode %u, stratum %u)", (int)n,
                n > 0 ? reply[0] & 7 : 0, n > 1 ? reply[1] : 0);
        }
    }
    if(result == TimeSntpResultTimeout) TIZO_LOG_W(TIME_UPDATE_TAG, "SNTP time update timeout");
    close(fd);
    return result;
}

} // extern "C"
