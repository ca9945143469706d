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
