/* The service's instance and the host target's model of what the TCP/IP stack gives the USB
 * interface: the interface record and pool buffers in chains with the Ethernet pad in front.
 *
 * On the host the firmware's sockets are the computer's, so frames that reach the interface's
 * input are counted on the stack thread and dropped; the DHCP server, the mDNS responder and the
 * iperf server answer on sockets of the computer bound to the interface's address. What only the
 * link carries, the mDNS announcement to the multicast group, goes out through the link output
 * as a whole Ethernet frame. */
#pragma once

#include <tizo.h>

#include "usb_network.h"
#include "usb_network_dhcp.h"
#include "usb_network_mdns.h"

#define USB_NETWORK_TAG "UsbNet"
#define USB_NETWORK_CFG_TAG "UsbNetCfg"
#define USB_NETWORK_STACK_TAG "tUSB"

#define USB_NETIF_MTU 1514
#define USB_NETIF_FLAG_UP 0x01U
#define USB_NETIF_FLAG_BROADCAST 0x02U
#define USB_NETIF_FLAG_LINK_UP 0x04U
#define USB_NETIF_FLAG_ETHARP 0x08U
#define USB_NETIF_FLAG_IGMP 0x20U
#define USB_NETIF_FLAGS 0x2FU
/* The stack's pad in front of every frame, so that the IP header after the 14-byte Ethernet
 * header is word-aligned; it never goes over the link. */
#define USB_NETIF_ETH_PAD 2
#define USB_NETIF_POOL_SIZE 16
#define USB_NETIF_POOL_BUFSIZE 512

#define USB_NETIF_ERR_OK 0
#define USB_NETIF_ERR_MEM (-1)
/* "In use": the link cannot take the frame now. */
#define USB_NETIF_ERR_INPROGRESS (-8)

typedef struct UsbNetif UsbNetif;

/* One buffer of a chain: payload points into data, len bytes of it; tot_len counts this buffer
 * and the rest of the chain. */
typedef struct UsbNetifBuffer {
    struct UsbNetifBuffer* next;
    uint8_t* payload;
    uint16_t len;
    uint16_t tot_len;
    bool used;
    uint8_t data[USB_NETIF_POOL_BUFSIZE];
} UsbNetifBuffer;

typedef int (*UsbNetifInput)(UsbNetifBuffer* p, UsbNetif* netif);
typedef int (*UsbNetifLinkOutput)(UsbNetif* netif, UsbNetifBuffer* p);

struct UsbNetif {
    char name[2];
    uint16_t mtu;
    uint8_t flags;
    uint8_t hwaddr_len;
    uint8_t hwaddr[6];
    UsbNetworkIp ip;
    UsbNetworkIp netmask;
    UsbNetworkIp gateway;
    void* state;
    UsbNetifInput input;
    UsbNetifLinkOutput linkoutput;
    uint32_t frames_in; /* frames the stack thread took (and, on the host, dropped) */
};

/* The pool: a chain of enough buffers for length bytes, or NULL when the pool runs short (none
 * taken then). Any thread. */
UsbNetifBuffer* usb_netif_buffer_alloc(uint16_t length);
void usb_netif_buffer_free(UsbNetifBuffer* p);
/* Buffers of the pool in use. */
int usb_netif_buffers_used(void);
/* Copies length bytes from data over the chain's payloads. */
void usb_netif_buffer_take(UsbNetifBuffer* p, const void* data, uint16_t length);
/* Copies up to length bytes of the chain from offset into dst; how many were copied. */
uint16_t usb_netif_buffer_copy_partial(const UsbNetifBuffer* p, void* dst, uint16_t length, uint16_t offset);
/* Hides (remove) or shows again (add) size bytes at the front of the first buffer. */
bool usb_netif_buffer_remove_header(UsbNetifBuffer* p, uint16_t size);
bool usb_netif_buffer_add_header(UsbNetifBuffer* p, uint16_t size);

/* The stack's input: hands the chain to the stack thread, which takes ownership; ERR_MEM (the
 * caller keeps the chain) when the stack's mailbox is full. */
int usb_netif_tcpip_input(UsbNetifBuffer* p, UsbNetif* netif);

struct UsbNetwork {
    UsbNetif netif_data;
    UsbNetif* netif; /* NULL until the stack thread added the interface */
    ::dhcp_config dhcp_config;
    dhcp_entry dhcp_entries[USB_NETWORK_DHCP_ENTRIES];
    UsbNetworkMdns mdns;
    /* The host's sockets, served by "UsbNetSockets". */
    int dhcp_fd;
    int mdns_fd;
    int iperf_fd;
};

/* The module's instance, NULL before usb_network_init allocated it. Any thread. */
UsbNetwork* usb_network_get(void);

/* The interface's link output: the frame without its pad to the USB stack, or
 * USB_NETIF_ERR_INPROGRESS (the chain untouched) while the device is not mounted, is suspended
 * or the stack cannot take the frame. On the stack thread. */
int usb_network_linkoutput(UsbNetif* netif, UsbNetifBuffer* p);

/* The host's sockets for the DHCP server, the mDNS responder and the iperf server, opened on
 * the interface's address and served on the thread "UsbNetSockets". On the stack thread. */
void usb_network_sockets_start(UsbNetwork* network);

/* Sends the mDNS announcement to the multicast group over the link (the computer at the other
 * end hears it); false when the link output refused it. On the stack thread. */
bool usb_network_mdns_announce(UsbNetwork* network);

/* The iperf server (iperf 2, TCP): what a test connection sends is read and counted. */
#define USB_NETWORK_IPERF_PORT 5001
