/* The host's sockets for the interface's UDP and TCP services. On the board the DHCP server, the
 * mDNS responder and the iperf server are callbacks of the stack thread; here one runtime thread
 * waits for the computer's sockets and handles each datagram or connection under the stack's
 * core lock, so the servers' state is touched exactly as the stack thread would touch it. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <lwip_port.h>
#include <mongoose.h>
#include <network.h>

#include "usb_network_i.h"

#define TAG USB_NETWORK_TAG

namespace {

constexpr uint32_t kSocketsStack = 2048;
constexpr uint32_t kRetryMs = 1000;
constexpr int kIperfClients = 4;
constexpr size_t kIperfChunk = 4096;

struct IperfClient {
    int fd = -1;
    uint64_t bytes = 0;
    uint32_t start_tick = 0;
};

struct Sockets {
    UsbNetwork* network;
    IperfClient iperf[kIperfClients];
};

void address_text(const UsbNetworkIp& ip, char* out, size_t size) {
    snprintf(out, size, "%u.%u.%u.%u", ip.addr[0], ip.addr[1], ip.addr[2], ip.addr[3]);
}

/* A socket bound to the interface's address at port, else (when the port is privileged or taken
 * on this computer) at a free one; -1 with errno when the address is not this computer's or
 * the socket cannot be made. */
int open_bound(int type, const UsbNetworkIp& ip, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if(fd < 0) return -1;
    /* Only a listening socket takes its port back from connections still closing; on a UDP
     * socket the option would let a second program bind the same address and port and take
     * the datagrams meant for this one. */
    if(type == SOCK_STREAM) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    memcpy(&sa.sin_addr, ip.addr, 4);
    int r = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if(r != 0 && (errno == EACCES || errno == EADDRINUSE)) {
        sa.sin_port = 0;
        r = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    if(r == 0 && type == SOCK_STREAM) r = listen(fd, kIperfClients);
    if(r != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

uint16_t bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

/* Opens one service's socket, retrying while the reason may pass; false when the address is
 * not one of this computer's (the host has no such link then). */
bool open_service(const char* what, int type, const UsbNetworkIp& ip, uint16_t port, int* fd) {
    char text[16];
    address_text(ip, text, sizeof(text));
    for(;;) {
        *fd = open_bound(type, ip, port);
        if(*fd >= 0) break;
        if(errno == EADDRNOTAVAIL) {
            TIZO_LOG_I(TAG, "%s not started: %s is not an address of this computer", what, text);
            return false;
        }
        TIZO_LOG_E(TAG, "%s not started: %s, retrying", what, strerror(errno));
        tizo_delay_ms(kRetryMs);
    }
    TIZO_LOG_I(TAG, "%s on %s:%u", what, text, (unsigned)bound_port(*fd));
    return true;
}

void serve_mdns(UsbNetwork* network) {
    uint8_t query[USB_NETWORK_MDNS_PACKET_MAX];
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = recvfrom(network->mdns_fd, query, sizeof(query), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if(n <= 0) return;
    uint8_t reply[USB_NETWORK_MDNS_PACKET_MAX];
    /* A query from the mDNS port itself would be answered to the group; the group is not
     * reachable on the host's loopback, so every answer goes back to the asker. */
    const bool legacy = ntohs(from.sin_port) != USB_NETWORK_MDNS_PORT;
    const size_t len = usb_network_mdns_reply(&network->mdns, query, size_t(n), legacy, reply, sizeof(reply));
    if(len > 0) sendto(network->mdns_fd, reply, len, 0, reinterpret_cast<sockaddr*>(&from), from_len);
}

void accept_iperf(Sockets* s) {
    for(;;) {
        const int fd = accept4(s->network->iperf_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if(fd < 0) return;
        IperfClient* slot = nullptr;
        for(IperfClient& c : s->iperf) {
            if(c.fd < 0) {
                slot = &c;
                break;
            }
        }
        if(slot == nullptr) {
            close(fd);
            continue;
        }
        *slot = IperfClient{fd, 0, tizo_get_tick()};
    }
}

void serve_iperf(IperfClient* c) {
    static uint8_t sink[kIperfChunk];
    for(;;) {
        const ssize_t n = recv(c->fd, sink, sizeof(sink), MSG_DONTWAIT);
        if(n > 0) {
            c->bytes += uint64_t(n);
            continue;
        }
        if(n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        const uint32_t ms = tizo_get_tick() - c->start_tick;
        TIZO_LOG_I(TAG, "iperf: %llu bytes in %lu ms", (unsigned long long)c->bytes, (unsigned long)ms);
        close(c->fd);
        c->fd = -1;
        return;
    }
}

int32_t sockets_thread(void* context) {
    Sockets* s = static_cast<Sockets*>(context);
    UsbNetwork* network = s->network;
    network_init_current_thread(nullptr);
    const UsbNetworkIp& ip = network->dhcp_config.addr;
    if(!open_service("DHCP server", SOCK_DGRAM, ip, network->dhcp_config.port, &network->dhcp_fd)) {
        /* Nothing of the link exists on this computer, so there is nothing to wait for. */
        tizo_thread_suspend(tizo_thread_get_current_id());
    }
    open_service("mDNS responder", SOCK_DGRAM, ip, USB_NETWORK_MDNS_PORT, &network->mdns_fd);
    open_service("iperf server", SOCK_STREAM, ip, USB_NETWORK_IPERF_PORT, &network->iperf_fd);
    for(;;) {
        pollfd fds[3 + kIperfClients];
        int n = 0;
        fds[n++] = {network->dhcp_fd, POLLIN, 0};
        fds[n++] = {network->mdns_fd, POLLIN, 0};
        fds[n++] = {network->iperf_fd, POLLIN, 0};
        for(const IperfClient& c : s->iperf) fds[n++] = {c.fd, POLLIN, 0};
        if(mg_poll_wait(fds, (unsigned long)n, -1) <= 0) continue;
        LOCK_TCPIP_CORE();
        if(fds[0].revents & POLLIN) usb_network_dhcp_socket_serve(network->dhcp_fd, &network->dhcp_config, 0);
        if(fds[1].revents & POLLIN) serve_mdns(network);
        if(fds[2].revents & POLLIN) accept_iperf(s);
        for(int i = 0; i < kIperfClients; i++) {
            if(fds[3 + i].fd >= 0 && fds[3 + i].revents != 0 && s->iperf[i].fd == fds[3 + i].fd) serve_iperf(&s->iperf[i]);
        }
        UNLOCK_TCPIP_CORE();
    }
}

} // namespace

void usb_network_sockets_start(UsbNetwork* network) {
    Sockets* s = new(tizo_malloc(sizeof(Sockets))) Sockets{network, {}};
    TizoThread* thread = tizo_thread_alloc_service("UsbNetSockets", kSocketsStack, sockets_thread, s);
    tizo_thread_start(thread);
}
