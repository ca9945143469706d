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
