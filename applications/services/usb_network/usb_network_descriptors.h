/* The USB network's vendor descriptors as bytes: the BOS that points WebUSB browsers and Windows at
 * the vendor requests, the Microsoft OS 2.0 set that binds the built-in NCM driver, and the answer
 * to a vendor control request. Pure functions; the USB stack's thread calls them. */
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

#define USB_NETWORK_BOS_LEN 64
#define USB_NETWORK_MS_OS_20_SET_LEN 178
#define USB_NETWORK_VENDOR_REQUEST_WEBUSB 1
#define USB_NETWORK_VENDOR_REQUEST_MS_OS_20 2
/* wIndex of the Microsoft OS 2.0 descriptor set request. */
#define USB_NETWORK_MS_OS_20_DESCRIPTOR_INDEX 7

typedef enum {
    UsbNetworkControlStageSetup,
    UsbNetworkControlStageData,
    UsbNetworkControlStageAck,
} UsbNetworkControlStage;

typedef struct {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} UsbNetworkSetup;

#define USB_NETWORK_DEVICE_DESCRIPTOR_LEN 18
#define USB_NETWORK_QUALIFIER_DESCRIPTOR_LEN 10
#define USB_NETWORK_CONFIGURATION_LEN 94
/* A string descriptor: two header bytes and at most 32 UTF-16 characters. */
#define USB_NETWORK_STRING_CHARS_MAX 32
#define USB_NETWORK_STRING_DESCRIPTOR_MAX (2 + 2 * USB_NETWORK_STRING_CHARS_MAX)
#define USB_NETWORK_DESCRIPTOR_TYPE_CONFIGURATION 2
#define USB_NETWORK_DESCRIPTOR_TYPE_OTHER_SPEED 7

/* The device's identity, a build setting. */
typedef struct {
    uint16_t vendor_id;
    uint16_t product_id;
    const char* manufacturer;
    const char* product;
} UsbNetworkIdentity;

/* This build's identity. */
const UsbNetworkIdentity* usb_network_identity(void);

/* The 18-byte device descriptor and the 10-byte device qualifier that matches it. */
void usb_network_device_descriptor(const UsbNetworkIdentity* identity, uint8_t out[USB_NETWORK_DEVICE_DESCRIPTOR_LEN]);
void usb_network_qualifier_descriptor(uint8_t out[USB_NETWORK_QUALIFIER_DESCRIPTOR_LEN]);

/* The 94-byte configuration for a speed (bulk packets of 512 bytes at high speed, 64 at full
 * speed), with descriptor type 2, or 7 for the other-speed configuration. */
void usb_network_configuration_descriptor(bool high_speed, uint8_t type, uint8_t out[USB_NETWORK_CONFIGURATION_LEN]);

/* String descriptor index into out (USB_NETWORK_STRING_DESCRIPTOR_MAX bytes): 0 the language,
 * 1 manufacturer, 2 product, 3 the UID (uid_len bytes) as lower-case hex, 4 the interface's name,
 * 5 the USB MAC as upper-case hex; texts cut at 32 characters. Its length, 0 for no string. */
size_t usb_network_string_descriptor(const UsbNetworkIdentity* identity, uint8_t index, const uint8_t* uid,
                                     size_t uid_len, const uint8_t mac[6], uint8_t* out);

/* Writes the 64-byte BOS descriptor to out. */
void usb_network_bos_descriptor(uint8_t out[USB_NETWORK_BOS_LEN]);

/* Writes the 178-byte Microsoft OS 2.0 descriptor set to out. */
void usb_network_ms_os_20_set(uint8_t out[USB_NETWORK_MS_OS_20_SET_LEN]);

/* A control request of the given stage: returns -1 to refuse it (stall), else the number of bytes
 * of out (cap bytes, at most the request's wLength) to send in the data stage. Only vendor
 * requests are answered, and only at the setup stage; the other stages are accepted with nothing
 * to send. hostname is the USB network's hostname (at most 63 characters). */
int usb_network_vendor_control(UsbNetworkControlStage stage, const UsbNetworkSetup* setup, const char* hostname,
                               uint8_t* out, size_t cap);

#ifdef __cplusplus
}
#endif
