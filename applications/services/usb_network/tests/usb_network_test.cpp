/* The USB network's settings and its DHCP server: leases from the settings, crafted requests
 * through the packet logic, and exchanges over a UDP socket on loopback. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "usb_network_dhcp.h"

namespace {

using Mac = std::array<uint8_t, 6>;
using Bytes = std::vector<uint8_t>;

// Four clients for three leases: A, B and C can fill the table and D is left over. They differ in
// the last byte only, so a comparison that stops short would mix them up.
const Mac kHostA = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const Mac kHostB = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
const Mac kHostC = {0x02, 0x11, 0x22, 0x33, 0x44, 0x03};
const Mac kHostD = {0x02, 0x11, 0x22, 0x33, 0x44, 0x04};

std::string ip_text(const uint8_t* ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

/* A BOOTP request with the DHCP cookie; options are appended raw so tests can craft them. */
Bytes request(const Mac& mac, uint32_t xid, const Bytes& options) {
    // 236 bytes of fixed BOOTP fields and 4 of cookie come first, so options begin at 240. No end
    // option is added; a test that wants one passes it.
    Bytes p(240 + options.size(), 0);
    p[0] = 1;
    p[1] = 1;
    p[2] = 6;
    // High byte first: 0xA1B2C3D4 puts 0xA1 at byte 4 and 0xD4 at byte 7, and decode reads it back
    // the same way.
    p[4] = uint8_t(xid >> 24);
    p[5] = uint8_t(xid >> 16);
    p[6] = uint8_t(xid >> 8);
    p[7] = uint8_t(xid);
    p[8] = 0x12; /* secs, cleared in the reply */
    p[10] = 0x80; /* broadcast flag, cleared in the reply */
    memcpy(&p[28], mac.data(), 6);
    const uint8_t cookie[4] = {0x63, 0x82, 0x53, 0x63};
    memcpy(&p[236], cookie, 4);
    std::copy(options.begin(), options.end(), p.begin() + 240);
    return p;
}

// Option 53, length 1, value 1 is a discover; 255 ends the options.
Bytes discover(const Mac& mac, uint32_t xid = 1) {
    return request(mac, xid, {53, 1, 1, 255});
}

// Message type 3 is a request, and option 50 with its 4 bytes names the address the client wants.
Bytes dhcp_request(const Mac& mac, std::array<uint8_t, 4> ip, uint32_t xid = 2) {
    return request(mac, xid, {53, 1, 3, 50, 4, ip[0], ip[1], ip[2], ip[3], 255});
}

// secs and flags start at 1, so a test that finds 0 knows it came from the packet. codes keeps the
// order of the options and any repeats, while the map gives access to a value by its code.
struct Reply {
    bool answered = false;
    uint8_t op = 0;
    uint32_t xid = 0;
    uint16_t secs = 1, flags = 1;
    std::string yiaddr;
    Mac chaddr{};
    std::vector<uint8_t> codes;
    std::map<uint8_t, Bytes> options;
    bool ended = false;
};

// Turns a reply into fields and checks its form on the way. A size of 0 is how the packet logic
// says it does not answer, and leaves answered false.
Reply decode(const uint8_t* p, size_t n) {
    Reply r;
    if(n == 0) return r;
    // 240 bytes before the options and at least the end option.
    EXPECT_GE(n, 241u);
    r.answered = true;
    r.op = p[0];
    r.xid = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    r.secs = uint16_t(p[8] << 8 | p[9]);
    r.flags = uint16_t(p[10] << 8 | p[11]);
    r.yiaddr = ip_text(p + 16);
    memcpy(r.chaddr.data(), p + 28, 6);
    EXPECT_EQ(Bytes(p + 236, p + 240), (Bytes{0x63, 0x82, 0x53, 0x63}));
    size_t i = 240;
    while(i < n) {
        // The end option has no length byte and must be the last byte of the reply; ended stays
        // false when the options run out without it.
        if(p[i] == 255) {
            r.ended = true;
            EXPECT_EQ(i + 1, n) << "bytes after the end option";
            break;
        }
        EXPECT_LT(i + 1, n);
        size_t l = p[i + 1];
        EXPECT_LE(i + 2 + l, n);
        r.codes.push_back(p[i]);
        r.options[p[i]] = Bytes(p + i + 2, p + i + 2 + l);
        // Code, length and value are stepped over together: 53, 1, 2 at 240 takes 2 + 1 bytes, so
        // the next option is at 243.
        i += 2 + l;
    }
    return r;
}

// The packet logic without a socket. The config works on the entries array beside it, which is why
// holder_of sees a grant made through ask. A copied Server would therefore still use the leases of
// the first one.
struct Server {
    UsbNetworkSettings settings;
    dhcp_entry entries[USB_NETWORK_DHCP_ENTRIES];
    dhcp_config config;

    // The order matters: defaults, then the JSON on top of them, then leases from the address that
    // results, then the config from all of it. A null json keeps the defaults.
    explicit Server(const char* json = nullptr) {
        usb_network_settings_default(&settings);
        if(json) usb_network_settings_parse(&settings, json, strlen(json));
        int n = usb_network_dhcp_fill_leases(&settings.address, entries, USB_NETWORK_DHCP_ENTRIES);
        usb_network_dhcp_config_init(&config, &settings.address, entries, n);
    }

    // One packet in, one reply or none out. Grants stay in the entries, so several calls on one
    // Server form a history.
    Reply ask(const Bytes& req) {
        uint8_t out[USB_NETWORK_DHCP_REPLY_MAX];
        size_t n = usb_network_dhcp_reply(&config, req.data(), req.size(), out, sizeof(out));
        return decode(out, n);
    }

    std::string holder_of(const Mac& mac) {
        // A narrow netmask can fill fewer entries than the array has, so only the first num_entry
        // are looked at. The first match is returned, and an empty text means the client holds
        // nothing.
        for(int i = 0; i < config.num_entry; i++) {
            if(memcmp(entries[i].mac, mac.data(), 6) == 0) return ip_text(entries[i].addr.addr);
        }
        return "";
    }
};

// Also checks what is the same for each fresh lease: 86400 seconds, which is one day, and an
// all-zero MAC for one that nobody holds.
std::vector<std::string> leases_for(const char* ip, const char* mask) {
    UsbNetworkAddress a{};
    EXPECT_TRUE(usb_network_ip_parse(ip, &a.ip));
    EXPECT_TRUE(usb_network_ip_parse(mask, &a.netmask));
    dhcp_entry e[USB_NETWORK_DHCP_ENTRIES];
    int n = usb_network_dhcp_fill_leases(&a, e, USB_NETWORK_DHCP_ENTRIES);
    std::vector<std::string> out;
    for(int i = 0; i < n; i++) {
        out.push_back(ip_text(e[i].addr.addr));
        EXPECT_EQ(e[i].lease, 86400u);
        EXPECT_EQ(Mac{}, (Mac{e[i].mac[0], e[i].mac[1], e[i].mac[2], e[i].mac[3], e[i].mac[4], e[i].mac[5]}));
    }
    return out;
}

} // namespace

// Each row starts from the defaults and parses one text over them. A value that is not accepted
// leaves its default in place, and a document that is no object or is cut short changes nothing.
TEST(UsbNetworkSettings, KeysReplaceDefaultsOnlyWhenValid) {
    const struct {
        const char* json;
        const char* hostname;
        const char* ip;
        const char* netmask;
    } cases[] = {
        {nullptr, "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"hostname\":\"desk\",\"ip\":\"192.168.7.1\",\"netmask\":\"255.255.0.0\"}", "desk", "192.168.7.1",
         "255.255.0.0"},
        {"{\"ip\":\"10.0.4.256\"}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"10.0.4\"}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"10.0.4.1.\"}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\" 10.0.4.1\"}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"10.0.-4.1\"}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"10.0.0004.1\"}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":167773204}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"netmask\":\"255.0.255.0\"}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"hostname\":7}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"hostname\":\"\"}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"hostname\":\"a b\"}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"hostname\":\"x/../y\"}", "darevur", "10.0.4.20", "255.255.255.0"},
        {"[\"hostname\",\"desk\"]", "darevur", "10.0.4.20", "255.255.255.0"},
        {"{\"hostname\":\"desk\"", "darevur", "10.0.4.20", "255.255.255.0"},
    };
    for(const auto& c : cases) {
        // The first row has no text, and a null pointer must not reach the trace or strlen.
        SCOPED_TRACE(c.json ? c.json : "(no file)");
        UsbNetworkSettings s;
        usb_network_settings_default(&s);
        if(c.json) usb_network_settings_parse(&s, c.json, strlen(c.json));
        EXPECT_STREQ(s.hostname, c.hostname);
        EXPECT_EQ(ip_text(s.address.ip.addr), c.ip);
        EXPECT_EQ(ip_text(s.address.netmask.addr), c.netmask);
        // No row sets a gateway, so it stays zero throughout.
        EXPECT_EQ(ip_text(s.address.gateway.addr), "0.0.0.0");
    }
    UsbNetworkSettings s;
    usb_network_settings_default(&s);
    // 64 characters are too many. The name is refused as a whole and not cut to fit, so the
    // default remains.
    std::string long_name = "{\"hostname\":\"" + std::string(64, 'a') + "\"}";
    usb_network_settings_parse(&s, long_name.data(), long_name.size());
    EXPECT_STREQ(s.hostname, "darevur");
}

TEST(UsbNetworkDhcp, LeasesFollowTheAddressAndSkipItsOwnTheNetworkAndBroadcast) {
    EXPECT_EQ(leases_for("10.0.4.20", "255.255.255.0"), (std::vector<std::string>{"10.0.4.21", "10.0.4.22", "10.0.4.23"}));
    // Counting on from 253 gives 254; 255 is the broadcast and 0 the network, so it continues with
    // 1 and 2.
    EXPECT_EQ(leases_for("10.0.4.253", "255.255.255.0"), (std::vector<std::string>{"10.0.4.254", "10.0.4.1", "10.0.4.2"}));
    EXPECT_EQ(leases_for("10.0.4.254", "255.255.255.0"), (std::vector<std::string>{"10.0.4.1", "10.0.4.2", "10.0.4.3"}));
    EXPECT_EQ(leases_for("10.0.4.255", "255.255.0.0"), (std::vector<std::string>{"10.0.4.1", "10.0.4.2", "10.0.4.3"}));
    // The mask leaves hosts 1 to 126. The device has 126 and 127 is the broadcast, so the leases
    // start again at 1.
    EXPECT_EQ(leases_for("10.0.4.126", "255.255.255.128"), (std::vector<std::string>{"10.0.4.1", "10.0.4.2", "10.0.4.3"}));
    // Only hosts 1 and 2 exist here and the device is 1, so the result is a single lease and not a
    // full table.
    EXPECT_EQ(leases_for("10.0.4.1", "255.255.255.252"), (std::vector<std::string>{"10.0.4.2"}));
    EXPECT_EQ(leases_for("127.0.4.20", "255.255.255.0"), (std::vector<std::string>{"127.0.4.21", "127.0.4.22", "127.0.4.23"}));

    Server s("{\"ip\":\"192.168.9.7\"}");
    // The last address would be a lease under the defaults; it must be unknown once the settings
    // have moved the network.
    const uint8_t lease[4] = {192, 168, 9, 8}, own[4] = {192, 168, 9, 7}, old[4] = {10, 0, 4, 21};
    EXPECT_TRUE(usb_network_dhcp_is_lease_addr(&s.config, lease));
    EXPECT_FALSE(usb_network_dhcp_is_lease_addr(&s.config, own));
    EXPECT_FALSE(usb_network_dhcp_is_lease_addr(&s.config, old));
    EXPECT_EQ(s.ask(discover(kHostA)).yiaddr, "192.168.9.8");
}

// Walks through a whole exchange: the offer, the request for the offered address, and what both
// clients are offered after that.
TEST(UsbNetworkDhcp, OfferAndAckWithoutSettings) {
    Server s;
    Reply offer = s.ask(discover(kHostA, 0xA1B2C3D4));
    ASSERT_TRUE(offer.answered);
    EXPECT_EQ(offer.op, 2);
    EXPECT_EQ(offer.xid, 0xA1B2C3D4u);
    EXPECT_EQ(offer.secs, 0);
    EXPECT_EQ(offer.flags, 0);
    EXPECT_EQ(offer.chaddr, kHostA);
    EXPECT_EQ(offer.yiaddr, "10.0.4.21");
    // Type, server, lease time, netmask and domain name, in this order. There is no router (3) and
    // no DNS server (6), so the computer gets neither from this link.
    EXPECT_EQ(offer.codes, (std::vector<uint8_t>{53, 54, 51, 1, 15}));
    EXPECT_TRUE(offer.ended);
    EXPECT_EQ(offer.options[53], Bytes{2});
    EXPECT_EQ(offer.options[54], (Bytes{10, 0, 4, 20}));
    // 86400 seconds are 0x00015180, high byte first.
    EXPECT_EQ(offer.options[51], (Bytes{0x00, 0x01, 0x51, 0x80}));
    EXPECT_EQ(offer.options[1], (Bytes{255, 255, 255, 0}));
    EXPECT_EQ(offer.options[15], (Bytes{'u', 's', 'b'}));
    EXPECT_EQ(s.holder_of(kHostA), "") << "an offer reserves nothing";

    Reply ack = s.ask(dhcp_request(kHostA, {10, 0, 4, 21}, 77));
    ASSERT_TRUE(ack.answered);
    EXPECT_EQ(ack.xid, 77u);
    EXPECT_EQ(ack.yiaddr, "10.0.4.21");
    // Type 5 is the acknowledgement; the entry is taken here and not at the offer, as the next
    // check of the holder shows.
    EXPECT_EQ(ack.options[53], Bytes{5});
    EXPECT_EQ(ack.codes, (std::vector<uint8_t>{53, 54, 51, 1, 15}));
    EXPECT_EQ(s.holder_of(kHostA), "10.0.4.21");
    EXPECT_EQ(s.ask(discover(kHostA)).yiaddr, "10.0.4.21") << "a known client is offered its lease";
    // A holds the first lease by now, so B is offered the next free one.
    EXPECT_EQ(s.ask(discover(kHostB)).yiaddr, "10.0.4.22");
}

// Fills the table and then tries the ways a client could ask for something it must not get; a
// refusal is silence, not a negative reply.
TEST(UsbNetworkDhcp, LeasesAreKeptAgainstOtherClients) {
    Server s;
    ASSERT_TRUE(s.ask(dhcp_request(kHostA, {10, 0, 4, 21})).answered);
    ASSERT_TRUE(s.ask(dhcp_request(kHostB, {10, 0, 4, 22})).answered);
    ASSERT_TRUE(s.ask(dhcp_request(kHostC, {10, 0, 4, 23})).answered);
    EXPECT_FALSE(s.ask(discover(kHostD)).answered) << "a fourth host gets no offer";
    // A direct request for a held address fails as well, so leaving out the discover gains a
    // client nothing.
    EXPECT_FALSE(s.ask(dhcp_request(kHostD, {10, 0, 4, 22})).answered);

    /* A held address asked for by another client: no answer, and the asker keeps its own lease. */
    EXPECT_FALSE(s.ask(dhcp_request(kHostA, {10, 0, 4, 22})).answered);
    // The refused request must not have released the asker's own lease or changed the holder's.
    EXPECT_EQ(s.holder_of(kHostA), "10.0.4.21");
    EXPECT_EQ(s.holder_of(kHostB), "10.0.4.22");
    /* Neither the device's own address nor the broadcast nor one outside the leases is granted. */
    EXPECT_FALSE(s.ask(dhcp_request(kHostA, {10, 0, 4, 20})).answered);
    // 255 is the broadcast and 24 the first address behind the three leases 21 to 23; neither has
    // an entry that could match.
    EXPECT_FALSE(s.ask(dhcp_request(kHostA, {10, 0, 4, 255})).answered);
    EXPECT_FALSE(s.ask(dhcp_request(kHostA, {10, 0, 4, 24})).answered);
    EXPECT_EQ(s.holder_of(kHostA), "10.0.4.21");

    /* After a reconnect the client asks for its own address again. */
    EXPECT_EQ(s.ask(discover(kHostA)).yiaddr, "10.0.4.21");
    // The holder's own MAC on the entry does not block it: the same client may take its lease
    // again.
    EXPECT_TRUE(s.ask(dhcp_request(kHostA, {10, 0, 4, 21})).answered);
    EXPECT_EQ(s.holder_of(kHostA), "10.0.4.21");
}

TEST(UsbNetworkDhcp, MovingToAFreeLeaseReleasesTheOldOne) {
    Server s;
    ASSERT_TRUE(s.ask(dhcp_request(kHostA, {10, 0, 4, 21})).answered);
    ASSERT_TRUE(s.ask(dhcp_request(kHostA, {10, 0, 4, 23})).answered);
    // holder_of returns the first match, so an entry for 21 that still carried A's MAC would show
    // here.
    EXPECT_EQ(s.holder_of(kHostA), "10.0.4.23");
    // The released 21 comes before 22 in the table and is thus the first free lease for B.
    EXPECT_EQ(s.ask(discover(kHostB)).yiaddr, "10.0.4.21");
}

// Each row varies only the options of an otherwise valid request, so the answer depends on the
// walk: a pad (0) is one byte without a length, 255 ends it, and any other code is stepped over by
// its length.
TEST(UsbNetworkDhcp, OptionWalkIsBoundedAndKnowsPadAndEnd) {
    const struct {
        const char* what;
        Bytes options;
        bool answered;
    } cases[] = {
        {"pads before the type", {0, 0, 0, 53, 1, 1, 255}, true},
        {"other options first", {12, 4, 'h', 'o', 's', 't', 61, 7, 1, 2, 0x11, 0x22, 0x33, 0x44, 1, 53, 1, 1, 255}, true},
        {"no end option", {53, 1, 1}, true},
        {"type after the end", {255, 53, 1, 1}, false},
        {"type hidden in another option's value", {12, 3, 53, 1, 1, 255}, false},
        {"length runs past the packet", {12, 200, 53, 1, 1}, false},
        {"type cut short", {53, 1}, false},
        {"code without a length", {53}, false},
        {"type of length 2", {53, 2, 1, 0, 255}, false},
        {"only pads", Bytes(276, 0), false},
        {"no options", {}, false},
        {"an unknown type", {53, 1, 8, 255}, false},
        {"a release", {53, 1, 7, 255}, false},
        {"a request without a requested address", {53, 1, 3, 255}, false},
        {"a requested address of length 3", {53, 1, 3, 50, 3, 10, 0, 4, 255}, false},
        {"a requested address cut by the packet", {53, 1, 3, 50, 4, 10, 0, 4}, false},
        {"a requested address after pads", {53, 1, 3, 0, 0, 50, 4, 10, 0, 4, 21, 255}, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each row, since a row that is answered may take a lease.
        Server s;
        EXPECT_EQ(s.ask(request(kHostA, 5, c.options)).answered, c.answered);
    }

    Server s;
    Bytes bad_cookie = discover(kHostA);
    // The last byte of the cookie; one wrong byte is enough for silence.
    bad_cookie[239] = 0x64;
    EXPECT_FALSE(s.ask(bad_cookie).answered);
    Bytes reply_op = discover(kHostA);
    // 2 marks a reply, which a server must not answer.
    reply_op[0] = 2;
    EXPECT_FALSE(s.ask(reply_op).answered);
    // An all-zero MAC is what a free entry carries, so a client with this address could not be
    // told from no client.
    EXPECT_FALSE(s.ask(discover(Mac{})).answered);
    Bytes shortened = discover(kHostA);
    // Cut within the cookie, one byte short of the 240 that come before the options.
    shortened.resize(239);
    EXPECT_FALSE(s.ask(shortened).answered);

    /* Only the first 516 bytes count: a type placed beyond them is not seen. */
    Bytes long_options(284, 0);
    // Options begin at 240, so the type lands at byte 520, behind the 516 that are read; only pads
    // come before it.
    std::copy_n(Bytes{53, 1, 1, 255}.begin(), 4, long_options.begin() + 280);
    Bytes long_request = request(kHostA, 5, long_options);
    EXPECT_FALSE(s.ask(long_request).answered);
    Bytes within_options(276, 0);
    // 240 + 272 = 512, so the four bytes are 512 to 515, the last ones within the limit. The two
    // cases together pin down where reading stops.
    std::copy_n(Bytes{53, 1, 1, 255}.begin(), 4, within_options.begin() + 272);
    Bytes within = request(kHostA, 5, within_options);
    EXPECT_EQ(within.size(), 516u);
    EXPECT_TRUE(s.ask(within).answered);
}

// One thread plays both ends: a request waits in the server's socket until the serve call takes
// it, and the reply waits in the client's.
TEST(UsbNetworkDhcp, ExchangeOverUdpOnLoopback) {
    Server s("{\"ip\":\"127.0.4.20\"}");
    // Port 0 lets the system choose a free one, so the test needs no rights for the DHCP port and
    // does not collide with another server. It has to be set before the socket is opened.
    s.config.port = 0;
    int server = usb_network_dhcp_socket_open(&s.config);
    ASSERT_GE(server, 0) << strerror(errno);
    sockaddr_in server_addr{};
    socklen_t len = sizeof(server_addr);
    // The chosen port is only known now; the client sends to the address read here.
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&server_addr), &len), 0);
    EXPECT_EQ(ip_text(reinterpret_cast<const uint8_t*>(&server_addr.sin_addr)), "127.0.4.20");

    int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in client_addr{};
    client_addr.sin_family = AF_INET;
    client_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&client_addr), sizeof(client_addr)), 0);

    // Sends one datagram and serves one. Serving reports true for a datagram that was taken even
    // when it got no answer, which the refused requests below rely on.
    auto exchange = [&](const Bytes& req) {
        EXPECT_EQ(sendto(client, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&server_addr),
                         sizeof(server_addr)),
                  ssize_t(req.size()));
        EXPECT_TRUE(usb_network_dhcp_socket_serve(server, &s.config, 10000));
    };
    // poll does the waiting, up to 10 seconds; the recv after it does not block, so a missing
    // reply fails the test and does not hang it.
    auto receive = [&]() {
        pollfd p{client, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1);
        uint8_t buf[1500];
        ssize_t n = recv(client, buf, sizeof(buf), MSG_DONTWAIT);
        EXPECT_GT(n, 0);
        return decode(buf, n > 0 ? size_t(n) : 0);
    };

    exchange(discover(kHostA, 1));
    Reply offer = receive();
    EXPECT_EQ(offer.xid, 1u);
    EXPECT_EQ(offer.yiaddr, "127.0.4.21");
    EXPECT_EQ(offer.options[54], (Bytes{127, 0, 4, 20}));
    exchange(dhcp_request(kHostA, {127, 0, 4, 21}, 2));
    Reply ack = receive();
    EXPECT_EQ(ack.xid, 2u);
    EXPECT_EQ(ack.options[53], Bytes{5});

    /* Refused requests send nothing: the next datagram the client sees answers the last request. */
    exchange(dhcp_request(kHostB, {127, 0, 4, 21}, 3));
    // Option 53 without a length or value that fits; it is dropped like the request for A's
    // address before it.
    exchange(request(kHostB, 4, {53, 1}));
    exchange(discover(kHostB, 5));
    Reply next = receive();
    // Had request 3 or 4 been answered, its reply would be first in the queue and its number would
    // show here.
    EXPECT_EQ(next.xid, 5u);
    // A still holds 21, so B is offered the second lease.
    EXPECT_EQ(next.yiaddr, "127.0.4.22");

    // With a limit of 0 the call returns at once; false means each datagram sent was taken by its
    // own exchange.
    EXPECT_FALSE(usb_network_dhcp_socket_serve(server, &s.config, 0)) << "nothing left to serve";
    close(client);
    close(server);
}
