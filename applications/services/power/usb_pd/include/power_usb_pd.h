/* The USB Power Delivery sink engine on the UCPD port: Type-C attach detection, the current the
 * source advertises by its CC level, a minimal PD sink (capabilities, requests, the answers a
 * sink owes, PPS keep-alive, hard-reset recovery and the fall-back to passive Type-C current).
 * It has no thread: its queue is served by the power service's event loop on "PowerSrv", and
 * every new contract is reported through the callback its owner gives (the power service). The UCPD
 * interrupt and the engine's kernel timers only post messages. Logs under "UsbPD". */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_USB_PD_CAPS_MAX 7

typedef struct {
    uint32_t voltage_min; /* mV */
    uint32_t voltage_max; /* mV */
    uint32_t current_max; /* mA */
    uint8_t pdo_id; /* position in the source's list, from 1 */
    bool is_fixed;
} PowerUsbPdCapabilityItem;

typedef struct {
    uint32_t passive_mode_current; /* mA, from the CC level */
    uint8_t cap_number;
    uint8_t cc_line; /* 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id_current; /* the accepted capability, 0 none */
    PowerUsbPdCapabilityItem cap[POWER_USB_PD_CAPS_MAX];
} PowerUsbPdCapability;

typedef struct PowerUsbPd PowerUsbPd;

/* A new contract or passive level (mV, mA). On the engine's thread; it must not wait for that
 * thread. */
typedef void (*PowerUsbPdContractCallback)(void* context, uint32_t voltage_mv, uint32_t current_ma);

/* The engine with its queue, timers, semaphore and mutex; queue_out receives the queue, which
 * the caller subscribes to its event loop with power_usb_pd_msg_handler. Every contract goes to
 * on_contract with context. */
PowerUsbPd* power_usb_pd_alloc(TizoMessageQueue** queue_out, PowerUsbPdContractCallback on_contract, void* context);
/* Posts Start (waiting for queue space); the engine starts once, a second Start is a crash. */
void power_usb_pd_start(PowerUsbPd* pd);
/* Posts a request for a voltage (mV) and current (mA, 0: the capability's maximum). */
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);
/* Copies the source's capabilities as last seen. Any thread. */
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);
/* The event-loop callback: handles one message. On the engine's thread. */
void power_usb_pd_msg_handler(void* object, void* context);

#ifdef __cplusplus
}
#endif
