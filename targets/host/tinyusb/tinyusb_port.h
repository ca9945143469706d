/* The USB device stack on the host target: what the firmware calls and the callbacks it
 * provides. The stack's work happens in tud_task on the thread that runs it; the interrupt
 * entry only notes what the controller reported and wakes that thread. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the device role on the port (automatic speed) and shows the device on the bus. Once
 * per boot, on the thread that will run tud_task. */
bool tud_init(uint8_t rhport);
bool tud_inited(void);
/* The controller's interrupt: interrupt context only. */
void tud_int_handler(uint8_t rhport);
/* Waits up to timeout_ms (UINT32_MAX: for ever) for work and does it. */
void tud_task_ext(uint32_t timeout_ms, bool in_isr);
static inline void tud_task(void) {
    tud_task_ext(UINT32_MAX, false);
}

/* Any thread. */
bool tud_mounted(void);
bool tud_suspended(void);

/* NCM: whether a frame of size bytes can be sent now; sending calls tud_network_xmit_cb on the
 * caller's thread to copy the frame, so ref must stay valid for the call only. */
bool tud_network_can_xmit(uint16_t size);
void tud_network_xmit(void* ref, uint16_t arg);
/* Lets the next received frame through (after each tud_network_recv_cb). On the stack's thread. */
void tud_network_recv_renew(void);

/* Provided by the application. */
/* A received frame (size > 0) on the stack's thread; no further frame arrives until renewed. */
bool tud_network_recv_cb(const uint8_t* src, uint16_t size);
/* Copies the frame ref into dst (room for the size asked of tud_network_can_xmit); its length. */
uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t arg);
/* The stack's log output, one formatted piece at a time; lines end in "\r\n". */
int tud_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* The device's descriptors, asked when the computer enumerates it (on the stack's thread); the
 * bytes stay valid until the next call. Strings come as UTF-16 descriptors (NULL: no string). */
const uint8_t* tud_descriptor_device_cb(void);
const uint8_t* tud_descriptor_configuration_cb(uint8_t index);
const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t langid);
const uint8_t* tud_descriptor_bos_cb(void);

/* A control request of the vendor type. */
typedef struct {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} tud_control_request_t;
#define TUD_CONTROL_STAGE_SETUP 1
#define TUD_CONTROL_STAGE_DATA 2
#define TUD_CONTROL_STAGE_ACK 3
/* The application answers a request by handing its data to tud_control_xfer (false: stall). */
bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage, const tud_control_request_t* request);
bool tud_control_xfer(uint8_t rhport, const tud_control_request_t* request, void* buffer, uint16_t len);

/* Optional (weak) application callbacks, on the stack's thread. */
void tud_mount_cb(void);
void tud_umount_cb(void);
void tud_suspend_cb(bool remote_wakeup_en);
void tud_resume_cb(void);

#ifdef __cplusplus
}
#endif
