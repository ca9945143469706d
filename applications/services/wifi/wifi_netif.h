/* The host target's model of the TCP/IP stack's side of the Wi-Fi interface: the interface
 * record (name, MTU, flags, hardware address, IPv4 addresses, link and up state), its frame
 * buffer pool, its input, the core lock and an address client in place of DHCP.
 *
 * The firmware's sockets are the computer's own, so no frame reaches a stack here: input takes
 * the address lease (Ethernet frames of ethertype 0x88B5: "TVLS", operation 1 request / 2 grant,
 * then address, mask and gateway in network order) and drops every other frame. The lease client
 * asks once when started and reports through the status callback, on the thread that delivered
 * the grant, as the stack's DHCP client reports on its own thread. */
#pragma once

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_NETIF_MTU 1005
#define WIFI_NETIF_ETH_HEADER 14
/* The stack's Ethernet pad in front of every frame buffer; it never goes over the link. */
#define WIFI_NETIF_ETH_PAD 2
#define WIFI_NETIF_FRAME_MAX (WIFI_NETIF_MTU + WIFI_NETIF_ETH_HEADER)
#define WIFI_NETIF_POOL_SIZE 8

#define WIFI_NETIF_FLAG_UP 0x01U
#define WIFI_NETIF_FLAG_BROADCAST 0x02U
#define WIFI_NETIF_FLAG_LINK_UP 0x04U
#define WIFI_NETIF_FLAG_ETHARP 0x08U
#define WIFI_NETIF_FLAG_IGMP 0x20U

#define WIFI_NETIF_LEASE_ETHERTYPE 0x88B5

#define WIFI_NETIF_ERR_OK 0
#define WIFI_NETIF_ERR_IF (-12)

typedef struct WifiNetif WifiNetif;

/* A frame buffer: the pad, then the frame. */
typedef struct {
    uint8_t payload[WIFI_NETIF_ETH_PAD + WIFI_NETIF_FRAME_MAX];
    size_t len; /* pad included */
    bool used;
} WifiNetifBuffer;

typedef int (*WifiNetifLinkOutput)(WifiNetif* netif, WifiNetifBuffer* buffer);
typedef void (*WifiNetifStatusCallback)(WifiNetif* netif);

struct WifiNetif {
    char name[2];
    uint16_t mtu;
    uint8_t flags;
    uint8_t hwaddr_len;
    uint8_t hwaddr[6];
    uint8_t ip4_address[4];
    uint8_t ip4_mask[4];
    uint8_t ip4_gateway[4];
    bool is_default;
    void* state;
    WifiNetifLinkOutput linkoutput;
    WifiNetifStatusCallback status_callback;
    bool dhcp_started;
    bool dhcp_supplied;
    TizoMutex* core_lock;
    WifiNetifBuffer pool[WIFI_NETIF_POOL_SIZE];
    uint32_t frames_in;
    uint32_t frames_dropped;
};

/* Creates the core lock and records the interface with all-zero addresses, the flags 0x2A
 * (broadcast, ARP, IGMP: not up, link down). Threads only. */
void wifi_netif_add(WifiNetif* netif, void* state, WifiNetifLinkOutput linkoutput);
void wifi_netif_lock_core(WifiNetif* netif);
void wifi_netif_unlock_core(WifiNetif* netif);

/* Under the core lock. */
void wifi_netif_set_addr(WifiNetif* netif, const uint8_t address[4], const uint8_t mask[4], const uint8_t gateway[4]);
void wifi_netif_set_up(WifiNetif* netif);
void wifi_netif_set_down(WifiNetif* netif);
void wifi_netif_set_link_up(WifiNetif* netif);
void wifi_netif_set_link_down(WifiNetif* netif);
void wifi_netif_set_status_callback(WifiNetif* netif, WifiNetifStatusCallback callback);
/* Starts the lease client: one request over the link output. False when the interface is down. */
bool wifi_netif_dhcp_start(WifiNetif* netif);
/* Stops it and clears the addresses it supplied. */
void wifi_netif_dhcp_release_and_stop(WifiNetif* netif);
bool wifi_netif_dhcp_supplied_address(const WifiNetif* netif);

/* The pool; NULL when every buffer is taken. Any thread. */
WifiNetifBuffer* wifi_netif_buffer_alloc(WifiNetif* netif, size_t len);
void wifi_netif_buffer_free(WifiNetif* netif, WifiNetifBuffer* buffer);
/* The stack's input: takes the buffer (freed here whatever the result); 0 when taken. */
int wifi_netif_input(WifiNetif* netif, WifiNetifBuffer* buffer);

#ifdef __cplusplus
}
#endif
