/* The six serial ports: frame format, baud rate with automatic prescaler, flow control and
 * direction, polled transmit and receive, interrupt-driven receive with per-byte events, and
 * DMA in both directions. A port is reached through the handle the serial broker
 * (tizo_hal_serial_control.h) hands out; misuse (NULL handle, closed port, double init, bad
 * enumerator, unsupported baud rate, no free DMA channel) is a crash. Callbacks run in
 * interrupt context and must be short. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tizo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TizoHalSerialIdUsart1 = 0,
    TizoHalSerialIdUsart2 = 1,
    TizoHalSerialIdUsart3 = 2,
    TizoHalSerialIdUart4 = 3,
    TizoHalSerialIdUart5 = 4,
    TizoHalSerialIdUsart6 = 5,
    TizoHalSerialIdMax = 6, /* also: no port */
} TizoHalSerialId;

typedef struct {
    TizoHalSerialId id;
    bool in_use;
} TizoHalSerialHandle;

typedef enum {
    TizoHalSerialDirectionNone = 0,
    TizoHalSerialDirectionTx = 1,
    TizoHalSerialDirectionRx = 2,
    TizoHalSerialDirectionTxRx = 3,
} TizoHalSerialDirection;

typedef enum {
    TizoHalSerialConfigDataBits7 = 0,
    TizoHalSerialConfigDataBits8 = 1,
    TizoHalSerialConfigDataBits9 = 2,
} TizoHalSerialConfigDataBits;

typedef enum {
    TizoHalSerialConfigParityNone = 0,
    TizoHalSerialConfigParityEven = 1,
    TizoHalSerialConfigParityOdd = 2,
} TizoHalSerialConfigParity;

typedef enum {
    TizoHalSerialConfigStopBits_0_5 = 0,
    TizoHalSerialConfigStopBits_1 = 1,
    TizoHalSerialConfigStopBits_1_5 = 2,
    TizoHalSerialConfigStopBits_2 = 3,
} TizoHalSerialConfigStopBits;

typedef enum {
    TizoHalSerialHwFlowControlNone = 0,
    TizoHalSerialHwFlowControlRts = 1,
    TizoHalSerialHwFlowControlCts = 2,
    TizoHalSerialHwFlowControlRtsCts = 3,
} TizoHalSerialHwFlowControl;

typedef enum {
    TizoHalSerialPinTx = 0,
    TizoHalSerialPinRx = 1,
    TizoHalSerialPinRts = 2,
    TizoHalSerialPinCts = 3,
} TizoHalSerialPin;

typedef enum {
    TizoHalSerialAutoBaudRateModeStartBit = 0,
    TizoHalSerialAutoBaudRateModeFallingEdge = 1,
    TizoHalSerialAutoBaudRateMode0x7FFrame = 2,
    TizoHalSerialAutoBaudRateMode0x55Frame = 3,
} TizoHalSerialAutoBaudRateMode;

typedef enum {
    TizoHalSerialRxEventData = 1,
    TizoHalSerialRxEventIdle = 2,
    TizoHalSerialRxEventFrameError = 4,
    TizoHalSerialRxEventNoiseError = 8,
    TizoHalSerialRxEventParityError = 16,
    TizoHalSerialRxEventOverrunError = 32,
} TizoHalSerialRxEvent;

typedef enum {
    TizoHalSerialTxEventComplete = 1,
} TizoHalSerialTxEvent;

typedef void (*TizoHalSerialRxCallback)(TizoHalSerialHandle* handle, TizoHalSerialRxEvent event, void* context);
typedef void (*TizoHalSerialTxCallback)(TizoHalSerialHandle* handle, TizoHalSerialTxEvent event, void* context);

/* Opens the port: system clock, bus, both directions, 8N1, the baud rate, no flow control,
 * FIFO mode, enabled, flushed. */
void tizo_hal_serial_init(TizoHalSerialHandle* handle, uint32_t baud);
/* Nothing when closed. */
void tizo_hal_serial_deinit(TizoHalSerialHandle* handle);
void tizo_hal_serial_suspend(TizoHalSerialHandle* handle);
void tizo_hal_serial_resume(TizoHalSerialHandle* handle);
bool tizo_hal_serial_is_enabled(TizoHalSerialHandle* handle);
void tizo_hal_serial_set_transfer_direction(TizoHalSerialHandle* handle, TizoHalSerialDirection direction);
void tizo_hal_serial_set_config(TizoHalSerialHandle* handle,
    TizoHalSerialConfigDataBits data_bits,
    TizoHalSerialConfigParity parity,
    TizoHalSerialConfigStopBits stop_bits);
/* 10 .. 20,000,000. */
bool tizo_hal_serial_is_baud_rate_supported(TizoHalSerialHandle* handle, uint32_t baud);
/* Oversampling 16 up to 10,000,000, 8 above; the prescaler from the divider's size. */
void tizo_hal_serial_set_baud_rate(TizoHalSerialHandle* handle, uint32_t baud);
uint32_t tizo_hal_serial_get_baud_rate(TizoHalSerialHandle* handle);
/* Arms the automatic rate detection: the next frame received is measured. */
void tizo_hal_serial_auto_baud_rate_start(TizoHalSerialHandle* handle, TizoHalSerialAutoBaudRateMode mode);
/* Yields until the armed detection ends or timeout_ms passes; true without a detection error. */
bool tizo_hal_serial_auto_baud_rate_wait(TizoHalSerialHandle* handle, uint32_t timeout_ms);
/* Both in one: only for a peer that says nothing until asked after the call returns. A peer
 * that answers what was sent just before may answer before the detection is armed: then arm it
 * first, send, and wait. */
bool tizo_hal_serial_set_auto_baud_rate(TizoHalSerialHandle* handle, TizoHalSerialAutoBaudRateMode mode, uint32_t timeout_ms);
/* Ports without both flow-control pins stay as they are. */
void tizo_hal_serial_set_hw_flow_control(TizoHalSerialHandle* handle, TizoHalSerialHwFlowControl mode);
void tizo_hal_serial_set_rx_callback(TizoHalSerialHandle* handle, TizoHalSerialRxCallback callback, void* context);
void tizo_hal_serial_set_tx_callback(TizoHalSerialHandle* handle, TizoHalSerialTxCallback callback, void* context);
/* Polled: each byte waits for room; one deadline of timeout_ms for the whole call
 * (TizoWaitForever: none). Returns the bytes written. */
size_t tizo_hal_serial_tx(TizoHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms);
/* True when everything has left before the deadline. */
bool tizo_hal_serial_tx_wait_complete(TizoHalSerialHandle* handle, uint32_t timeout_ms);
bool tizo_hal_serial_rx_available(TizoHalSerialHandle* handle);
uint8_t tizo_hal_serial_rx(TizoHalSerialHandle* handle);
/* Receive interrupt (and with report_errors the error interrupt) at priority Normal. */
void tizo_hal_serial_async_rx_start(TizoHalSerialHandle* handle, bool report_errors);
void tizo_hal_serial_async_rx_stop(TizoHalSerialHandle* handle);
/* One transmit and one receive DMA channel for the port. */
void tizo_hal_serial_dma_init(TizoHalSerialHandle* handle);
/* The transmit callback gets Complete when the block has left. */
void tizo_hal_serial_dma_tx(TizoHalSerialHandle* handle, const uint8_t* buffer, size_t size);
/* The receive callback gets Data when size bytes have arrived. */
void tizo_hal_serial_dma_rx_start(TizoHalSerialHandle* handle, uint8_t* buffer, size_t size);
void tizo_hal_serial_clear(TizoHalSerialHandle* handle, TizoHalSerialDirection direction);
/* Calls callback in interrupt context with the new level on every change of the input level of
 * one of the port's pins (one pin per port; the pin's EXTI line); NULL stops the calls. A pin
 * the port does not have is a crash. Any thread. */
typedef void (*TizoHalSerialPinCallback)(TizoHalSerialHandle* handle, bool level, void* context);
void tizo_hal_serial_set_pin_callback(
    TizoHalSerialHandle* handle, TizoHalSerialPin pin, TizoHalSerialPinCallback callback, void* context);
/* The input level of one of the port's pins (false for a pin the port does not have). */
bool tizo_hal_serial_get_pin_state(TizoHalSerialHandle* handle, TizoHalSerialPin pin);

#ifdef __cplusplus
}
#endif
