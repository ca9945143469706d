/* The service as the firmware brings it up: settings from the eMMC, the interface and its
 * frames through the simulated USB port (the computer's end driven by the test), and the DHCP
 * server on a socket of the interface's loopback address. Real time: peers are the computer's. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <host_board.h>
#include <host_board_usb.h>
#include <network.h>
#include <storage_test_support.h>
#include <tinyusb_port.h>
#include <tizo_hal_version.h>

#include "usb_network_i.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* Each run its own address, so a socket of one run still closing never meets the next, and each
 * test program its own range of them (ctest runs several at once, one test case each). */
std::string g_ip;
// SetUp raises it once per test, and its remainder by 50 picks the last byte of the test's
// address.
int g_run = 0;

std::string settings_for(const std::string& ip) {
    return "{\"hostname\": \"desk\", \"ip\": \"" + ip + "\", \"netmask\": \"255.255.255.0\"}";
}

// Looks at the log as it stands and does not wait, so it suits lines that are surely written by
// now; wait_until is for the others.
void log_has(const std::string& text) {
    EXPECT_NE(tizo_test_log_so_far().find(text), std::string::npos) << text;
}

/* The port a server's start-up line names ("WHAT on ADDRESS:PORT"), 0 before it came. */
uint16_t logged_port(const std::string& what) {
    const std::string log = tizo_test_log_so_far();
    // The run's own address is part of the match, so a server that came up on another address does
    // not count.
    const std::string prefix = what + " on " + g_ip + ":";
    const size_t at = log.find(prefix);
    // atoi stops at the first character that is no digit, so the rest of the log behind the port
    // does no harm.
    return at == std::string::npos ? 0 : uint16_t(atoi(log.c_str() + at + prefix.size()));
}

// Polls every 5 ms. The limit counts the sleeps and not the clock: 20000 ms are 4000 polls, which
// take longer when the condition itself is slow or the machine is busy.
bool wait_until(const std::function<bool()>& condition, uint32_t ms = 20000) {
    for(uint32_t waited = 0; waited < ms; waited += 5) {
        if(condition()) return true;
        tizo_delay_ms(5);
    }
    // One last look after the final sleep; with ms = 0 the loop does not run and this is the sole
    // check.
    return condition();
}

/* Boots storage with the settings file (none when text is empty), the stack and "USBSrv",
 * with the USB cable plugged, and runs body with the service's instance. */
TizoTestResult run_usb(const std::string& settings, const std::function<void(UsbNetwork*)>& body) {
    // Made once per process and shared by the later runs in it.
    static const std::string image = storage_test::make_image("usb.img");
    TizoTestOptions options;
    options.virtual_time = false;
    // The tests learn ports and failures by searching the log, so the detailed lines have to reach
    // it too.
    options.log_level = TizoLogLevelTrace;
    /* Real time on a machine that may be busy: the limit only ends a run that went wrong. */
    options.timeout_ms = 90000;
    return storage_test::run_storage(image, [&](Storage* storage) {
        // A run with empty settings needs the file to be absent, whatever was on the image before.
        storage_simply_remove(storage, USB_NETWORK_SETTINGS_PATH);
        if(!settings.empty()) {
            // Outer directory first, as the inner one needs its parent. Only the write that
            // depends on both is checked.
            storage_simply_mkdir(storage, "/ext/data");
            storage_simply_mkdir(storage, "/ext/data/settings");
            EXPECT_TRUE(storage_test::write_text(storage, USB_NETWORK_SETTINGS_PATH, settings));
        }
        // The world is read, changed and set as a whole, so its other fields keep their values.
        // The cable is in before the service starts.
        HostBoardWorld world = host_board_world();
        world.usb_connected = true;
        host_board_set_world(&world);
        // The stack comes up before the thread that runs the service on it.
        network_on_system_start();
        TizoThread* thread = tizo_thread_alloc_service("USBSrv", 4096, usb_srv, nullptr);
        tizo_thread_set_appid(thread, "usb_srv");
        tizo_thread_start(thread);
        // This is the live instance and no copy: tests below replace its netif and the input
        // function, and the service acts on the change.
        UsbNetwork* network = static_cast<UsbNetwork*>(tizo_record_open(RECORD_USB_NETWORK));
        // Having the record does not mean the link is up: the interface and the mount arrive
        // separately, so both are awaited. A failed ASSERT leaves just this lambda, which skips
        // body while run_usb still returns its result.
        ASSERT_TRUE(wait_until([&] { return network->netif != nullptr && tud_mounted(); }));
        /* The servers' thread has opened its sockets (or found the address is not this
         * computer's): what it holds from here on stays for as long as it runs. */
        ASSERT_TRUE(wait_until([] {
            const std::string log = tizo_test_log_so_far();
            return log.find("iperf server") != std::string::npos || log.find("DHCP server not started") != std::string::npos;
        }));
        // Marked after the service and its servers have taken what they hold for the whole run, so
        // that memory lies before the mark and body's own allocations after it.
        tizo_test_heap_mark();
        body(network);
    }, options);
}

// Gives each test its address before the body runs; the settings, the expected log lines and the
// peers' sockets all take it from g_ip.
class UsbNetworkSrv : public ::testing::Test {
protected:
    void SetUp() override {
        // Process 1234 gets 127.7.235.x (1234 % 250 = 234, plus 1). The last byte runs 20, 24, 28
        // up to 216, then starts over. Steps of 4 leave room for the device and its three leases:
        // 20 is followed by 21 to 23, and the next run begins at 24.
        g_ip = "127.7." + std::to_string(1 + getpid() % 250) + "." + std::to_string(20 + 4 * (g_run++ % 50));
    }
};

// Follows the values of one settings file to the places they end up in: the interface, the lease
// table, the mDNS name, the log and the addresses the servers bind.
TEST_F(UsbNetworkSrv, SettingsSetUpTheInterfaceItsLeasesAndItsServers) {
    TizoTestResult r = run_usb(settings_for(g_ip), [](UsbNetwork* network) {
        const UsbNetif* netif = network->netif;
        EXPECT_EQ(std::string(netif->name, 2), "EX");
        EXPECT_EQ(netif->mtu, 1514);
        EXPECT_EQ(netif->flags, 0x2F);
        Bytes mac(tizo_hal_version_get_usb_mac(), tizo_hal_version_get_usb_mac() + 6);
        EXPECT_EQ(Bytes(usb_network_settings_get_mac_address(), usb_network_settings_get_mac_address() + 6), mac);
        // The two ends of the link need different MAC addresses. The interface's differs from the
        // configured one in the lowest bit of the last byte: 0x04 becomes 0x05, and 0x05 becomes
        // 0x04.
        mac[5] ^= 1;
        EXPECT_EQ(Bytes(netif->hwaddr, netif->hwaddr + 6), mac);
        char ip[16];
        snprintf(ip, sizeof(ip), "%u.%u.%u.%u", netif->ip.addr[0], netif->ip.addr[1], netif->ip.addr[2], netif->ip.addr[3]);
        EXPECT_EQ(ip, g_ip);
        EXPECT_STREQ(usb_network_settings_get_hostname(), "desk");
        EXPECT_STREQ(network->mdns.hostname, "desk");
        // Leases are counted up from the device's address, so the third entry (index 2) is the
        // address plus 3.
        EXPECT_EQ(network->dhcp_entries[2].addr.addr[3], netif->ip.addr[3] + 3);
        // The colour reset sits between tag and text in the log, so it has to be part of the
        // match.
        log_has("[UsbNetCfg] \033[0mHostname: desk");
        log_has("[UsbNetCfg] \033[0mIP: " + g_ip);
        log_has("[UsbNetCfg] \033[0mNetmask: 255.255.255.0");
        log_has("[tUSB] \033[0mUSBD init on port 0");
        /* What the computer found when it enumerated the device. */
        log_has("[tUSB] \033[0mUSBD mounted 1209:0001 \"MIVO Bar USB Ethernet\", configuration of 94 bytes");
        log_has("[tUSB] \033[0mUSBD landing page http://desk.local");
        // run_usb also goes on when the servers could not start; the word "on" makes sure that
        // here one was really bound.
        EXPECT_TRUE(wait_until([] { return tizo_test_log_so_far().find("iperf server on") != std::string::npos; }));
        // The DHCP port is only known from the log and just has to be there, while mDNS has its
        // standard port.
        EXPECT_NE(logged_port("DHCP server"), 0);
        EXPECT_EQ(logged_port("mDNS responder"), 5353);
    });
    // The checks in the body report for themselves; this one catches a run that did not come to
    // its end and prints its log.
    EXPECT_TRUE(r.finished) << r.log;
}

// Two questions are kept apart: whether an address is a lease depends on the table alone, while
// being the USB computer also takes the device's own address as the local end and a link that is
// mounted and awake.
TEST_F(UsbNetworkSrv, TheUsbComputerIsALeaseAtTheNetworksOwnAddressWhileMountedAndAwake) {
    TizoTestResult r = run_usb(settings_for(g_ip), [](UsbNetwork* network) {
        uint8_t device[4];
        inet_pton(AF_INET, g_ip.c_str(), device);
        const uint8_t local_host[4] = {127, 0, 0, 1};
        const uint8_t wifi_peer[4] = {127, 0, 0, 2};
        // Adds to the last byte only. There is no overflow: SetUp goes up to 216, and the largest
        // offset is 4.
        auto at = [&](int offset) {
            return std::vector<uint8_t>{device[0], device[1], device[2], uint8_t(device[3] + offset)};
        };
        struct Case {
            // usb_computer is the answer expected while the link is up; check turns it into false
            // for the other states.
            std::vector<uint8_t> local, remote;
            bool lease, usb_computer;
        } cases[] = {
            {at(0), at(1), true, true},
            {at(0), at(3), true, true},
            {at(0), at(0), false, false}, /* the device's own address */
            {at(0), at(4), false, false}, /* on the link, never leased */
            {at(0), {wifi_peer, wifi_peer + 4}, false, false},
            /* A lease address that reached another interface did not come over the cable. */
            {{local_host, local_host + 4}, at(1), true, false},
            {{wifi_peer, wifi_peer + 4}, at(2), true, false},
            {at(1), at(2), true, false},
        };
        // lease is expected unchanged in each state, since losing the link does not empty the
        // table. For the first row is_dhcp_addr is true in all five rounds, and is_usb_computer in
        // three: mounted, resumed and plugged again.
        auto check = [&](bool trusted_now, const char* when) {
            for(const Case& c : cases) {
                EXPECT_EQ(usb_network_is_dhcp_addr(network, c.remote.data()), c.lease) << when << " " << int(c.remote[3]);
                EXPECT_EQ(usb_network_is_usb_computer(c.local.data(), c.remote.data()), c.usb_computer && trusted_now)
                    << when << " " << int(c.local[3]) << " <- " << int(c.remote[3]);
            }
        };
        check(true, "mounted");
        host_usb_set_suspended(true);
        // The switch acts on the simulated port and the stack notices later, so each change is
        // awaited before the table is checked again.
        ASSERT_TRUE(wait_until([] { return tud_suspended(); }));
        check(false, "suspended");
        host_usb_set_suspended(false);
        ASSERT_TRUE(wait_until([] { return !tud_suspended(); }));
        check(true, "resumed");
        HostBoardWorld world = host_board_world();
        world.usb_connected = false;
        host_board_set_world(&world);
        ASSERT_TRUE(wait_until([] { return !tud_mounted(); }));
        check(false, "unplugged");
        world.usb_connected = true;
        host_board_set_world(&world);
        ASSERT_TRUE(wait_until([] { return tud_mounted(); }));
        check(true, "plugged again");
        // A null network is a valid argument with no leases, even though at(1) is a lease of the
        // running one.
        EXPECT_FALSE(usb_network_is_dhcp_addr(nullptr, at(1).data())) << "no network yet";
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The empty text means no settings file, so the service uses 10.0.4.20. The test counts on a
// computer that does not have this address itself.
TEST_F(UsbNetworkSrv, WithoutSettingsTheDefaultsHoldAndNoServerBindsAForeignAddress) {
    TizoTestResult r = run_usb("", [](UsbNetwork* network) {
        EXPECT_STREQ(usb_network_settings_get_hostname(), "darevur");
        // The default address plus 1. The lease table is filled from the settings alone and so
        // exists although no server could be bound.
        const uint8_t lease[4] = {10, 0, 4, 21};
        EXPECT_TRUE(usb_network_is_dhcp_addr(network, lease));
        EXPECT_TRUE(wait_until([] {
            return tizo_test_log_so_far().find("DHCP server not started: 10.0.4.20 is not an address of this computer") !=
                   std::string::npos;
        }));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST_F(UsbNetworkSrv, DhcpServerAnswersOnTheInterfaceAddress) {
    TizoTestResult r = run_usb(settings_for(g_ip), [](UsbNetwork*) {
        ASSERT_TRUE(wait_until([] { return logged_port("DHCP server") != 0; }));
        const uint16_t port = logged_port("DHCP server");
        // Declared outside the peer's function, which fills it by reference, so the reply can be
        // checked after the socket is closed. 600 bytes is the room for receiving; it is cut to
        // the real size below.
        Bytes reply(600);
        tizo_test_run_as_peer([&] {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            /* The reply is awaited as long as the test may take: only a server that never answers
             * ends the wait. */
            timeval timeout = {60, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            // 236 bytes of fixed BOOTP fields, 4 of cookie and 4 of options make 244. Fields not
            // set here stay zero.
            Bytes p(244, 0);
            // These three say a request (1) over Ethernet (1) with hardware addresses of 6 bytes.
            p[0] = 1;
            p[1] = 1;
            p[2] = 6;
            // First and last byte of the client's address, 02:00:00:00:00:07. It must not be all
            // zero, as the server gives such a client no answer.
            p[28] = 0x02;
            p[33] = 0x07;
            // The DHCP cookie, then option 53 (message type) of length 1 with value 1, a discover,
            // and 255 as the end.
            const uint8_t cookie_and_discover[] = {0x63, 0x82, 0x53, 0x63, 53, 1, 1, 255};
            memcpy(&p[236], cookie_and_discover, sizeof(cookie_and_discover));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            // The port from the log and not the standard one, since the server says there where it
            // really listens.
            to.sin_port = htons(port);
            inet_pton(AF_INET, g_ip.c_str(), &to.sin_addr);
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
            // recv gives -1 on a timeout or error; the reply is then empty and the size check
            // below ends the test before a byte is read.
            reply.resize(n > 0 ? size_t(n) : 0);
            close(fd);
        });
        ASSERT_GE(reply.size(), 244u);
        uint8_t offered[4];
        inet_pton(AF_INET, g_ip.c_str(), offered);
        offered[3]++;
        EXPECT_EQ(reply[0], 2);
        // Bytes 16 to 19 are the address the reply gives the client.
        EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 20), Bytes(offered, offered + 4));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* The frames the interface's input received, pad included. */
std::vector<Bytes> g_received;
// What capture_input answers next. It is set by the test, so a refusal can be switched on and off
// while the service runs.
int g_input_result = USB_NETIF_ERR_OK;

// Follows the ownership rule of an interface's input: with OK it has taken the buffer and frees
// it, with an error it leaves the buffer to the caller, which must free it.
int capture_input(UsbNetifBuffer* p, UsbNetif*) {
    if(g_input_result != USB_NETIF_ERR_OK) return g_input_result;
    Bytes frame(p->tot_len);
    // A long frame is spread over a chain of buffers; tot_len covers the whole chain, and the copy
    // makes one flat frame of it.
    usb_netif_buffer_copy_partial(p, frame.data(), p->tot_len, 0);
    g_received.push_back(frame);
    usb_netif_buffer_free(p);
    return USB_NETIF_ERR_OK;
}

// Byte i is seed + 7 * i, cut to 8 bits: seed 2 gives 2, 9, 16. As 7 is odd, 256 bytes in a row
// all differ, so a shifted or swapped piece shows up.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for(size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
    return b;
}

TEST_F(UsbNetworkSrv, FramesFromTheComputerReachTheInputBehindThePadOneAfterAnother) {
    TizoTestResult r = run_usb(settings_for(g_ip), [](UsbNetwork* network) {
        // Both globals outlive a test, so they are reset before capture_input can be called.
        g_received.clear();
        g_input_result = USB_NETIF_ERR_OK;
        network->netif->input = capture_input;
        /* One byte, a small frame, a full one that takes a chain of buffers. */
        const std::vector<Bytes> frames = {pattern(1, 1), pattern(60, 2), pattern(1514, 3)};
        // Sent without waiting in between, so a frame may come while the one before is still being
        // handled; none may be lost or overtake another.
        for(const Bytes& f : frames) ASSERT_TRUE(host_usb_computer_send(f.data(), f.size()));
        ASSERT_TRUE(wait_until([] { return g_received.size() == 3; }));
        for(size_t i = 0; i < frames.size(); i++) {
            // The size is checked first, because the comparison skips the pad and needs it to be
            // there.
            ASSERT_EQ(g_received[i].size(), frames[i].size() + USB_NETIF_ETH_PAD) << i;
            EXPECT_EQ(Bytes(g_received[i].begin() + USB_NETIF_ETH_PAD, g_received[i].end()), frames[i]) << i;
        }
        EXPECT_EQ(usb_netif_buffers_used(), 0);
        // One byte above the limit is already refused at the computer's end.
        EXPECT_FALSE(host_usb_computer_send(pattern(1515, 4).data(), 1515)) << "longer than a frame";
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Makes reception fail in three ways (input refuses, no buffer, no interface) and after each sends
// another frame, which arrives only if the callback has asked for more in spite of the failure.
TEST_F(UsbNetworkSrv, AFrameThatCannotBeTakenIsDroppedAndReceptionGoesOn) {
    TizoTestResult r = run_usb(settings_for(g_ip), [](UsbNetwork* network) {
        g_received.clear();
        network->netif->input = capture_input;
        const Bytes frame = pattern(100, 9);

        // This value is the -1 in the awaited log line.
        g_input_result = USB_NETIF_ERR_MEM;
        ASSERT_TRUE(host_usb_computer_send(frame.data(), frame.size()));
        ASSERT_TRUE(wait_until([] { return tizo_test_log_so_far().find("netif->input failed with error: -1") != std::string::npos; }));
        // capture_input returns before its own free when it refuses, so the receive callback has
        // to do it.
        EXPECT_EQ(usb_netif_buffers_used(), 0) << "the refused chain is freed";

        g_input_result = USB_NETIF_ERR_OK;
        // One chain as large as the whole pool leaves no buffer for the next frame.
        UsbNetifBuffer* hoard = usb_netif_buffer_alloc(USB_NETIF_POOL_SIZE * USB_NETIF_POOL_BUFSIZE);
        ASSERT_NE(hoard, nullptr);
        ASSERT_TRUE(host_usb_computer_send(frame.data(), frame.size()));
        ASSERT_TRUE(wait_until([] { return tizo_test_log_so_far().find("cannot receive frame, pbuf_alloc failed") != std::string::npos; }));
        // Given back before the next step, which would otherwise fail for want of buffers and not
        // for the missing interface.
        usb_netif_buffer_free(hoard);

        UsbNetif* netif = network->netif;
        // The pointer is taken from the running service to reach the callback's null check; the
        // saved copy is put back once the log line has come.
        network->netif = nullptr;
        ASSERT_TRUE(host_usb_computer_send(frame.data(), frame.size()));
        ASSERT_TRUE(wait_until([] { return tizo_test_log_so_far().find("usb_network->netif is NULL in recv_cb") != std::string::npos; }));
        network->netif = netif;
        EXPECT_EQ(usb_netif_buffers_used(), 0);

        ASSERT_TRUE(host_usb_computer_send(frame.data(), frame.size()));
        // Exactly one: the three failed frames never got as far as g_received.
        ASSERT_TRUE(wait_until([] { return g_received.size() == 1; })) << "reception was renewed after each failure";
        EXPECT_EQ(Bytes(g_received[0].begin() + USB_NETIF_ETH_PAD, g_received[0].end()), frame);

        /* On the host the stack's own input counts the frame on its thread and lets it go. */
        netif->input = usb_netif_tcpip_input;
        ASSERT_TRUE(host_usb_computer_send(frame.data(), frame.size()));
        // The stack's own input raises this count and capture_input does not, so of the five
        // frames sent only the last one is in it.
        ASSERT_TRUE(wait_until([&] { return netif->frames_in == 1; }));
        EXPECT_TRUE(wait_until([] { return usb_netif_buffers_used() == 0; }));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

bool is_mdns_group_frame(const Bytes& f) {
    return f.size() > 6 && Bytes(f.begin(), f.begin() + 6) == Bytes{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
}

/* The next frame the computer got: an mDNS announcement when announcement says so, else the
 * next other frame (announcements skipped); empty when none came. */
Bytes computer_receive(bool announcement) {
    // Frames of the other kind are taken from the queue and lost, so a test cannot ask for them
    // afterwards. An empty frame ends the loop.
    for(;;) {
        Bytes f(2000);
        f.resize(host_usb_computer_receive(f.data(), f.size()));
        if(f.empty() || is_mdns_group_frame(f) == announcement) return f;
    }
}

// Network byte order, high byte first; at + 1 must still lie within b.
uint16_t be16(const Bytes& b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}

// The Internet checksum's sum: 16-bit words, with carries added back in, so 0x1FFFE becomes
// 0xFFFF. Data that includes its own correct checksum gives 0xFFFF. sum takes over what was added
// before, here the UDP pseudo header.
uint16_t ones_complement_sum(const Bytes& b, size_t from, size_t len, uint32_t sum = 0) {
    // An odd last byte counts as the high half of a word: 01 02 03 is 0x0102 + 0x0300 = 0x0402.
    for(size_t i = 0; i < len; i += 2) sum += uint32_t(b[from + i] << 8 | (i + 1 < len ? b[from + i + 1] : 0));
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

TEST_F(UsbNetworkSrv, TheComputerHearsTheAnnouncementOnEveryMount) {
    TizoTestResult r = run_usb(settings_for(g_ip), [](UsbNetwork* network) {
        for(int mount = 0; mount < 2; mount++) {
            Bytes f;
            // Nothing may have been sent yet, so an empty result means try again; f keeps the
            // announcement that ended the wait.
            ASSERT_TRUE(wait_until([&] { return !(f = computer_receive(true)).empty(); })) << "mount " << mount;
            EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes(network->netif->hwaddr, network->netif->hwaddr + 6));
            EXPECT_EQ(be16(f, 12), 0x0800);
            // The Ethernet header has 14 bytes and the IP header 20 (0x45 is version 4 with five
            // 32-bit words), so UDP begins at 34.
            const size_t ip = 14, udp = 34;
            EXPECT_EQ(f[ip], 0x45);
            EXPECT_EQ(f[ip + 8], 255) << "time to live";
            EXPECT_EQ(f[ip + 9], 17);
            EXPECT_EQ(ones_complement_sum(f, ip, 20), 0xFFFF) << "header checksum";
            EXPECT_EQ(Bytes(f.begin() + ip + 12, f.begin() + ip + 16), Bytes(network->netif->ip.addr, network->netif->ip.addr + 4));
            EXPECT_EQ(Bytes(f.begin() + ip + 16, f.begin() + ip + 20), (Bytes{224, 0, 0, 251}));
            // The IP length reaches exactly to the end of the frame, so there is no padding behind
            // it.
            EXPECT_EQ(be16(f, ip + 2), f.size() - ip);
            EXPECT_EQ(be16(f, udp), 5353);
            EXPECT_EQ(be16(f, udp + 2), 5353);
            const uint16_t udp_len = be16(f, udp + 4);
            // An ASSERT, because the checksum below reads udp_len bytes of the frame.
            ASSERT_EQ(udp_len, f.size() - udp);
            /* The pseudo header (addresses, protocol, length) and the datagram sum to all ones. */
            uint32_t pseudo = ones_complement_sum(f, ip + 12, 8) + 17u + udp_len;
            EXPECT_EQ(ones_complement_sum(f, udp, udp_len, pseudo), 0xFFFF) << "UDP checksum";
            const std::string payload(f.begin() + udp + 8, f.end());
            // DNS names carry each label's length in front: 4 for "desk", 5 for "local". The
            // literals are split because "d" and "e" are hex digits and would be read as part of
            // the \x04 escape.
            EXPECT_NE(payload.find("\x04" "desk" "\x05" "local"), std::string::npos);
            EXPECT_NE(payload.find("\x06" "path=/"), std::string::npos);
            HostBoardWorld world = host_board_world();
            // Pulling the cable and plugging it in again gives the next round a new mount. The
            // unmount is awaited in between, else the device might not notice the change.
            world.usb_connected = false;
            host_board_set_world(&world);
            ASSERT_TRUE(wait_until([] { return !tud_mounted(); }));
            world.usb_connected = true;
            host_board_set_world(&world);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The rows run on one service, in order: after a frame that is too long and two states that
// refuse, the last row shows that sending works again.
TEST_F(UsbNetworkSrv, LinkOutputSendsOnlyWhileMountedAndAwakeAndKeepsThePad) {
    TizoTestResult r = run_usb(settings_for(g_ip), [](UsbNetwork* network) {
        UsbNetif* netif = network->netif;
        struct Case {
            const char* state;
            size_t frame;
            int result;
        } cases[] = {
            {"mounted", 1514, USB_NETIF_ERR_OK},
            {"mounted", 1515, USB_NETIF_ERR_INPROGRESS},
            {"suspended", 60, USB_NETIF_ERR_INPROGRESS},
            {"unplugged", 60, USB_NETIF_ERR_INPROGRESS},
            {"mounted", 60, USB_NETIF_ERR_OK},
        };
        for(const Case& c : cases) {
            HostBoardWorld world = host_board_world();
            // Cable and suspension are both set for each row, so nothing of the row before
            // remains; "mounted" is simply neither of the other two names.
            world.usb_connected = strcmp(c.state, "unplugged") != 0;
            host_board_set_world(&world);
            host_usb_set_suspended(strcmp(c.state, "suspended") == 0);
            const bool suspended = strcmp(c.state, "suspended") == 0;
            ASSERT_TRUE(wait_until([&] { return tud_mounted() == world.usb_connected && tud_suspended() == suspended; }))
                << c.state;

            // The length also serves as the seed, cut to 8 bits: 1514 starts the pattern at 234,
            // 1515 at 235.
            const Bytes frame = pattern(c.frame, uint8_t(c.frame));
            // 0xEE marks the pad, so a pad byte that went out would stand at the front of what the
            // computer gets.
            Bytes padded(frame.size() + USB_NETIF_ETH_PAD, 0xEE);
            std::copy(frame.begin(), frame.end(), padded.begin() + USB_NETIF_ETH_PAD);
            UsbNetifBuffer* p = usb_netif_buffer_alloc(uint16_t(padded.size()));
            ASSERT_NE(p, nullptr);
            usb_netif_buffer_take(p, padded.data(), uint16_t(padded.size()));
            // linkoutput only borrows the chain, whatever it returns; the test checks it
            // afterwards and frees it.
            EXPECT_EQ(netif->linkoutput(netif, p), c.result) << c.state << " " << c.frame;
            // Sending hides the pad by moving the payload pointer. It has to be moved back on
            // refusal as well, so this is checked in each row.
            EXPECT_EQ(p->payload, p->data) << "the pad is in front again";
            EXPECT_EQ(p->tot_len, padded.size());
            usb_netif_buffer_free(p);

            // Mounting again also sends announcements; skipping them leaves only the frame of this
            // row, or nothing when it was refused.
            const Bytes got = computer_receive(false);
            if(c.result == USB_NETIF_ERR_OK) {
                EXPECT_EQ(got, frame) << c.state << " " << c.frame;
            } else {
                EXPECT_TRUE(got.empty()) << c.state << " " << c.frame;
            }
        }
        log_has("[tUSB] \033[0mUSBD suspended");
        log_has("[tUSB] \033[0mUSBD unmounted");
        // The stack's message ends its own line; an extra line end in the log would mean it was
        // passed on untrimmed.
        EXPECT_EQ(tizo_test_log_so_far().find("USBD unmounted\r\n\r\n"), std::string::npos) << "line ends trimmed";
    });
    EXPECT_TRUE(r.finished) << r.log;
}

} // namespace
