/*
 * Carries DHCP requests from a UDP socket to usb_network_dhcp_reply and sends the answer back to
 * the sender. Serving needs a socket that is already bound; each call handles at most one
 * datagram, and the leases live in the caller's configuration, not here.
 */
#include "usb_network_dhcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int usb_network_dhcp_socket_open(const dhcp_config* config) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(config->port);
    memcpy(&sa.sin_addr, config->addr.addr, 4);
    if(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        // close may set errno itself, so the reason bind failed is kept across it for the caller.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool usb_network_dhcp_socket_serve(int fd, dhcp_config* config, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms);
    } while(r < 0 && errno == EINTR);
    if(r <= 0) return false;
    uint8_t request[USB_NETWORK_DHCP_REQUEST_MAX];
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(fd, request, sizeof(request), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    // True means the wait ended with the socket ready, not that a reply went out.
    if(n <= 0) return true;
    uint8_t reply[USB_NETWORK_DHCP_REPLY_MAX];
    size_t len = usb_network_dhcp_reply(config, request, size_t(n), reply, sizeof(reply));
    if(len > 0) {
        sendto(fd, reply, len, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
    return true;
}
