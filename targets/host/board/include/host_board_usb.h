/* The USB high-speed port's data side (the controller as the device stack sees it) and the
 * computer at the other end of the cable, which enumerates the device and exchanges Ethernet
 * frames with its network function.
 *
 * The device is mounted while the stack has connected it (host_usb_connect) and the world has
 * USB connected; the computer may suspend the bus. Every change of either and every frame from
 * the computer raise the controller's interrupt (line 73). Frames wait in a queue each way
 * (HOST_USB_QUEUE_FRAMES deep); unplugging drops both. Power-on clears everything. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_USB_IRQ 73
/* The longest frame either side takes: an Ethernet frame of MTU 1500 with its header. */
#define HOST_USB_FRAME_MAX 1514
#define HOST_USB_QUEUE_FRAMES 16

/* What changed since the controller was last asked (host_usb_take_events). */
typedef enum {
    HostUsbEventState = 1u << 0, /* mounted or suspended changed */
    HostUsbEventRx = 1u << 1, /* a frame from the computer waits */
    HostUsbEventUnmounted = 1u << 2, /* the device was unmounted (and may be mounted again since) */
} HostUsbEvent;

/* Device end: the stack's calls. Any context. */
void host_usb_connect(bool connected);
bool host_usb_mounted(void);
bool host_usb_suspended(void);
uint32_t host_usb_take_events(void);
/* The oldest waiting frame from the computer into out (cap bytes); its length, 0 when none. */
size_t host_usb_receive(uint8_t* out, size_t cap);
/* Whether a frame of len bytes can go to the computer now (mounted, awake, room in the queue). */
bool host_usb_can_transmit(size_t len);
/* Queues a frame for the computer; false (nothing sent) when host_usb_can_transmit says no. */
bool host_usb_transmit(const uint8_t* frame, size_t len);

/* Computer end: tests and the control command "usb suspend|resume". Any thread. */
void host_usb_set_suspended(bool suspended);
/* Sends a frame of 1..HOST_USB_FRAME_MAX bytes to the device; false when it is not mounted, is
 * suspended or its queue is full. */
bool host_usb_computer_send(const uint8_t* frame, size_t len);
/* The oldest frame the device sent into out (cap bytes); its length, 0 when none. */
size_t host_usb_computer_receive(uint8_t* out, size_t cap);

#ifdef __cplusplus
}
#endif
