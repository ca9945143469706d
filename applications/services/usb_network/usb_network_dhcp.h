/* The USB network's DHCP server: three fixed leases next to the device's own address, handed to
 * the computer on the other end of the cable. The packet logic (usb_network_dhcp_reply) knows no
 * sockets; usb_network_dhcp_socket_* carry it over a UDP socket. All calls for one configuration
 * run on one thread (the stack's); nothing here locks. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb_network.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USB_NETWORK_DHCP_ENTRIES 3
#define USB_NETWORK_DHCP_LEASE_S 86400u
#define USB_NETWORK_DHCP_PORT 67
/* Longest request looked at; the rest of a longer datagram is ignored. */
#define USB_NETWORK_DHCP_REQUEST_MAX 516
/* Longest reply built: the fixed header, the cookie and the options of a reply. */
#define USB_NETWORK_DHCP_REPLY_MAX 576

typedef struct {
    uint8_t mac[6]; /* all zero: free */
    UsbNetworkIp addr;
    uint32_t lease; /* seconds */
} dhcp_entry;

typedef struct {
    UsbNetworkIp addr; /* the server identifier: the device's own address */
    UsbNetworkIp netmask;
    UsbNetworkIp router; /* 0.0.0.0: not announced */
    uint16_t port;
    UsbNetworkIp dns; /* 0.0.0.0: not announced */
    const char* domain; /* at most 255 bytes are announced */
    int num_entry;
    dhcp_entry* entries;
} dhcp_config;

/* Fills up to count leases from the device's address: a.b.c with the last octet counting up from
 * d, never d itself, never 0, and never an address outside the device's subnet or its network or
 * broadcast address. Returns how many were filled (fewer only for very small subnets). */
int usb_network_dhcp_fill_leases(const UsbNetworkAddress* address, dhcp_entry* entries, int count);

/* The configuration for the device's address with the given leases: no router, no DNS, domain
 * "usb", port 67. */
void usb_network_dhcp_config_init(dhcp_config* config, const UsbNetworkAddress* address, dhcp_entry* entries,
                                  int num_entry);

/* True when ip is one of the lease addresses, leased or not. */
bool usb_network_dhcp_is_lease_addr(const dhcp_config* config, const uint8_t ip[4]);

/* Handles one request of len bytes: returns the length of the reply written to reply (cap bytes,
 * at least USB_NETWORK_DHCP_REPLY_MAX), or 0 when the request gets no answer. Updates the leases
 * on an ACK. */
size_t usb_network_dhcp_reply(dhcp_config* config, const uint8_t* request, size_t len, uint8_t* reply, size_t cap);

/* A UDP socket bound to the configuration's address and port; -1 on failure (errno set). */
int usb_network_dhcp_socket_open(const dhcp_config* config);

/* Waits up to timeout_ms for one request on fd and answers it. A reply is a broadcast at the
 * client's source port; on the host target, where the link is modelled on loopback, the broadcast
 * reaches the sender's own address. Returns false when nothing came within the time. */
bool usb_network_dhcp_socket_serve(int fd, dhcp_config* config, int timeout_ms);

#ifdef __cplusplus
}
#endif
