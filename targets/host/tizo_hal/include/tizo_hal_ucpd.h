/* The USB Type-C / Power Delivery port (UCPD1) as a PHY for the Power Delivery sink engine:
 * the peripheral set-up, the CC lines and their detectors, message reception and transmission
 * by DMA, hard resets. What arrives is reported through callbacks in interrupt context. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIZO_HAL_UCPD_RX_SIZE 32

typedef enum {
    TizoHalUcpdOrderedSetSop = 0,
    TizoHalUcpdOrderedSetSop1 = 1,
    TizoHalUcpdOrderedSetSop2 = 2,
    TizoHalUcpdOrderedSetHardReset = 3,
} TizoHalUcpdOrderedSet;

typedef struct {
    /* A Type-C event with both lines' voltage states (0..3); the detectors are off after it. */
    void (*typec_event)(uint8_t cc1, uint8_t cc2, void* context);
    /* The ordered set of the message being received. */
    void (*rx_ordered_set)(uint8_t ordered_set, void* context);
    /* A message has ended: its bytes (the receive buffer), or error on a receive error. */
    void (*rx_message)(const uint8_t* data, size_t size, bool error, void* context);
    /* A hard reset from the source. */
    void (*rx_hard_reset)(void* context);
    /* The transmission has left (sent) or was discarded or aborted (not sent). */
    void (*tx_done)(bool sent, void* context);
} TizoHalUcpdCallbacks;

/* The peripheral set-up: CC pins analog, clocks, dividers, DMA channels (channel 0 counts as
 * none and is a crash), Type-C and hard-reset interrupts, ordered sets SOP and Hard Reset,
 * dead-battery pull-down off, enabled, both CC lines in sink mode; then it waits for the first
 * Type-C event (at most 100 ms) and registers the interrupt at priority Highest. Once. */
void tizo_hal_ucpd_init(const TizoHalUcpdCallbacks* callbacks, void* context);
/* Both lines' Type-C voltage states. */
void tizo_hal_ucpd_get_cc(uint8_t* cc1, uint8_t* cc2);
void tizo_hal_ucpd_detectors_enable(bool enable);
/* Line 1 or 2: the PHY on that line, the receive DMA armed, message interrupts on. 0: reception
 * off, receive DMA stopped, message interrupts off. */
void tizo_hal_ucpd_select_line(uint8_t line);
void tizo_hal_ucpd_rx_enable(bool enable);
/* Sends a message with the SOP ordered set through the transmit DMA. */
void tizo_hal_ucpd_tx(const uint8_t* data, size_t size);
void tizo_hal_ucpd_tx_hard_reset(void);

#ifdef __cplusplus
}
#endif
