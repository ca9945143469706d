/* The USB network's mDNS responder: answers for "<hostname>.local" (A) and for the web server
 * as the service instance "httpd" of type "_http._tcp" (PTR, SRV, TXT "path=/"), and lists the
 * service type to service enumeration. Pure packet logic; the stack thread calls it. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb_network.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USB_NETWORK_MDNS_PORT 5353
/* Longest query looked at and longest reply built. */
#define USB_NETWORK_MDNS_PACKET_MAX 1500
#define USB_NETWORK_MDNS_SERVICE_NAME "httpd"
#define USB_NETWORK_MDNS_SERVICE_TXT "path=/"

typedef struct {
    char hostname[USB_NETWORK_HOSTNAME_MAX + 1];
    UsbNetworkIp ip;
    uint16_t service_port;
    char service_txt[64]; /* one TXT item */
    bool service_added;
} UsbNetworkMdns;

/* The responder for hostname (a DNS label) at ip, without its service yet. */
void usb_network_mdns_init(UsbNetworkMdns* mdns, const char* hostname, const UsbNetworkIp* ip);
/* Adds the "httpd" service on port with one TXT item of 1..63 bytes; false when it does not fit. */
bool usb_network_mdns_add_service(UsbNetworkMdns* mdns, uint16_t port, const char* txt);

/* The answer to a query of len bytes, written to out (cap bytes); 0 when it asks nothing this
 * responder knows (or is no query). A legacy unicast query (from a port other than 5353) gets
 * its id and questions back and short lifetimes, as a unicast DNS client expects. */
size_t usb_network_mdns_reply(
    const UsbNetworkMdns* mdns, const uint8_t* query, size_t len, bool legacy_unicast, uint8_t* out, size_t cap);

/* The unsolicited response that announces every record; its length in out. */
size_t usb_network_mdns_announcement(const UsbNetworkMdns* mdns, uint8_t* out, size_t cap);

#ifdef __cplusplus
}
#endif
