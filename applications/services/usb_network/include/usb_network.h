/* USB network: the device's side of the USB Ethernet link, its address settings and the small
 * DHCP server that gives the computer on the other end an address. The settings are read once at
 * start and never change afterwards, so they are read without a lock from any thread. */
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_USB_NETWORK "usb_network"

/* Four bytes a.b.c.d in that order. */
typedef struct {
    uint8_t addr[4];
} UsbNetworkIp;

typedef struct {
    UsbNetworkIp ip;
    UsbNetworkIp netmask;
    UsbNetworkIp gateway;
} UsbNetworkAddress;

#define USB_NETWORK_HOSTNAME_MAX 63

typedef struct {
    char hostname[USB_NETWORK_HOSTNAME_MAX + 1];
    UsbNetworkAddress address;
} UsbNetworkSettings;

#define USB_NETWORK_SETTINGS_PATH "/ext/data/settings/usb_network_settings.json"

typedef struct UsbNetwork UsbNetwork;

/* The service thread "USBSrv": sets up the network side (usb_network_init), starts the USB
 * device stack and runs it for ever at priority High. */
int32_t usb_srv(void* context);

/* Reads the settings, waits for the TCP/IP stack, has the stack thread set up the interface,
 * its DHCP server, the mDNS responder and the iperf server, and creates the record
 * RECORD_USB_NETWORK. On "USBSrv". */
void usb_network_init(void);

/* True when ip is one of the three addresses the DHCP server hands out, leased or not. Any
 * thread. */
bool usb_network_is_dhcp_addr(const UsbNetwork* network, const uint8_t ip[4]);

/* Whether a connection that arrived at local_ip from remote_ip comes from the computer on the
 * USB cable, the peer trusted without a key: the connection arrived on the USB interface (its
 * local end is the USB network's own address), its remote end is one of the lease addresses,
 * and the device is mounted and not suspended at the moment of asking. An address alone proves
 * nothing: a peer elsewhere may claim a lease address. False before usb_network_init. Any
 * thread. */
bool usb_network_is_usb_computer(const uint8_t local_ip[4], const uint8_t remote_ip[4]);

/* The settings as read at start (the defaults before). Any thread. */
const UsbNetworkAddress* usb_network_settings_get_address(void);
const char* usb_network_settings_get_hostname(void);
/* The USB MAC of the device identity as stored (the computer's end of the link uses it). */
const uint8_t* usb_network_settings_get_mac_address(void);

/* The built-in settings: hostname "darevur", 10.0.4.20/255.255.255.0, no gateway. */
void usb_network_settings_default(UsbNetworkSettings* settings);

/* Reads the settings file's text (not NUL-terminated, len bytes) over the defaults already in
 * settings: each key that is a string holding a valid value replaces its default, anything else
 * keeps it. Text that is not a JSON object changes nothing. */
void usb_network_settings_parse(UsbNetworkSettings* settings, const char* text, size_t len);

/* "a.b.c.d" with four decimal numbers of at most 255 and nothing else; false leaves ip alone. */
bool usb_network_ip_parse(const char* text, UsbNetworkIp* ip);

#ifdef __cplusplus
}
#endif
