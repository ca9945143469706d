/* netstat: its tables from a fake stack, the host's view of real sockets, and its options. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <host_netstat.h>
#include <lwip_port.h>
#include <network.h>
#include <network_i.h>
#include <tizo_test.h>

namespace {

// Packs an address with its first octet in the top byte, so ip(192, 168, 1, 5) is 0xC0A80105 and
// prints back in the same order. Octets are not masked, so keep each one within 0..255.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Copies at most max rows but returns the full count, 17 here, so a caller that gets back more
// than max knows its array was too short.
size_t fake_tcp(NetstatTcp* out, size_t max) {
    const NetstatTcp rows[] = {
        {0, 0, 0, 0, 0, 5, 6},
        {1, 0, 80, ip(10, 0, 0, 9), 1234, 2, 7},
        {4, ip(192, 168, 1, 5), 80, ip(192, 168, 1, 20), 50000, 10, 20},
        {10, ip(192, 168, 1, 5), 1000, ip(192, 168, 1, 20), 0, 0, 0},
        {11, ip(1, 2, 3, 4), 0, 0, 0, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 2, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 3, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 4, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 5, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 6, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 7, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 8, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 9, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 10, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 11, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 12, 0, 0},
        {4, ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 13, 0, 0},
    };
    size_t n = sizeof(rows) / sizeof(rows[0]);
    for(size_t i = 0; i < n && i < max; i++) out[i] = rows[i];
    return n;
}

size_t fake_udp(NetstatUdp* out, size_t max) {
    // With max 0 nothing is written and the caller still learns the count.
    if(max > 0) out[0] = {0, 5353, 0, 0};
    return 1;
}

size_t fake_pools(NetstatPool* out, size_t max) {
    // Name, used, total, watermark and errors. 3 of 16 is 18.75 %, which the table shows as 18;
    // the pool with a total of 0 must give 0 % rather than a division by zero.
    const NetstatPool rows[] = {{"TCP_PCB", 3, 16, 5, 1}, {"EMPTY", 0, 0, 0, 0}};
    for(size_t i = 0; i < 2 && i < max; i++) out[i] = rows[i];
    return 2;
}

const NetstatStack kFake = {fake_tcp, fake_udp, fake_pools};

// Runs one formatter inside the test environment and hands its text out as a std::string. A run
// that does not finish is recorded as a failure without stopping the test, so the caller's own
// checks still run on whatever text there is.
std::string text_of(void (*format)(const NetstatStack*, TizoString*), const NetstatStack* stack) {
    std::string result;
    TizoTestResult r = tizo_test_run([&] {
        TizoString* out = tizo_string_alloc();
        format(stack, out);
        // The text has to be copied before the TizoString that holds it is freed.
        result = tizo_string_get_cstr(out);
        tizo_string_free(out);
    });
    EXPECT_TRUE(r.finished) << r.log;
    return result;
}

TEST(Netstat, ConnectionTableFromTheStack) {
    std::string t = text_of(netstat_format_connections, &kFake);
    // Position 0 demands that the header comes first; the later checks accept their row anywhere.
    // The escape at each line's end clears the rest of the terminal line.
    EXPECT_EQ(t.find("Proto  Recv-Q Send-Q Local Address          Foreign Address        State\033[0K\r\n"), 0u) << t;
    // The row in state 0 carries 5 and 6 as queue figures, yet both columns must read 0.
    EXPECT_NE(t.find("TCP    0      0      *                      *:*                    CLOSED\033[0K\r\n"), std::string::npos) << t;
    /* A listener: its backlog as Recv-Q, nothing sent, no peer. */
    EXPECT_NE(t.find("TCP    2      0      *                      *:*                    LISTEN\033[0K\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("TCP    10     20     192.168.1.5:80         192.168.1.20:50000     ESTABLISHED\033[0K\r\n"),
        std::string::npos) << t;
    // A remote port of 0 is printed as "*" after the address.
    EXPECT_NE(t.find("192.168.1.20:*         TIME-WAIT\033[0K"), std::string::npos) << t;
    // State 11 has no name in the table and must come out as UNKNOWN.
    EXPECT_NE(t.find("1.2.3.4:*              *                      UNKNOWN\033[0K"), std::string::npos) << t;
    /* More connections than the first collection holds are all there. */
    EXPECT_NE(t.find("10.0.0.2:13 "), std::string::npos) << t;
    // The local address is 0, so "*" stands for the whole local end and port 5353 does not appear.
    EXPECT_NE(t.find("UDP    0      0      *                      *                     \033[0K\r\n"), std::string::npos)
        << t;
}

TEST(Netstat, PoolTable) {
    std::string t = text_of(netstat_format_pools, &kFake);
    EXPECT_EQ(t,
        "Pool                   Used  Total Watermark Errors  %Util\033[0K\r\n"
        "TCP_PCB                   3     16         5      1     18\033[0K\r\n"
        "EMPTY                     0      0         0      0      0\033[0K\r\n");
    std::string host = text_of(netstat_format_pools, &host_netstat_stack);
    // Sixteen line ends are the header and fifteen pools.
    EXPECT_EQ(std::count(host.begin(), host.end(), '\n'), 16) << host;
}

// The kernel completes both handshakes without accept being called, so the connections stay in the
// listener's queue, and that queue is what Recv-Q must show.
TEST(Netstat, HostListenerWithTwoConnectionsNotYetAcceptedShowsRecvQTwo) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0, so bind picks a free one; getsockname then writes it into the same
    // structure, which both connect calls use.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(l, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    unsigned port = ntohs(a.sin_port);
    int c1 = socket(AF_INET, SOCK_STREAM, 0), c2 = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c1, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(connect(c2, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    std::string t = text_of(netstat_format_connections, &host_netstat_stack);
    char address[32], line[128];
    snprintf(address, sizeof(address), "127.0.0.1:%u", port);
    snprintf(line, sizeof(line), "TCP    2      0      %-22s %-22s LISTEN\033[0K", address, "*:*");
    EXPECT_NE(t.find(line), std::string::npos) << t;
    /* The two clients' own ends. */
    snprintf(line, sizeof(line), "%-22s ESTABLISHED", address);
    // The pattern has the listener's address directly before the state, so it matches rows whose
    // foreign end is the listener: the clients' ends. The accepting ends show a client's port
    // there. The second search starts one character later, so it needs a second row.
    size_t first = t.find(line);
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_NE(t.find(line, first + 1), std::string::npos) << t;
    close(c1);
    close(c2);
    close(l);
}

std::string run_command(const char* args) {
    // The output callback is a lambda without captures, which can reach this string only because
    // it is static. It is cleared on each call, since it outlives the previous one.
    static std::string out;
    out.clear();
    TizoTestResult r = tizo_test_run([&] {
        tizo_thread_set_stdout_callback([](const char* data, size_t size, void*) { out.append(data, size); }, nullptr);
        TizoString* a = tizo_string_alloc_set_str(args);
        netstat_cli_command_entry(nullptr, a, nullptr);
        tizo_string_free(a);
        // Flushed before the run ends, so that text still buffered reaches the callback.
        tizo_thread_stdout_flush();
    });
    EXPECT_TRUE(r.finished) << r.log;
    return out;
}

TEST(Netstat, OptionsAndUsage) {
    const std::string usage = "Usage: netstat [options]\r\nPrint network stack state.\r\nOptions:\r\n"
                              "  -c, --continuous    Continuous output mode (refresh every 1s)\r\n"
                              "  -s, --stats         Show lwIP buffer statistics\r\n"
                              "  -h, --help          Show this help message\r\n";
    EXPECT_EQ(run_command("-x"), "Unknown argument: -x\r\n" + usage);
    EXPECT_EQ(run_command("--help"), usage);
    // Help wins over the option after it: no statistics may follow the usage text.
    EXPECT_EQ(run_command("-h -s"), usage);
}

} // namespace
