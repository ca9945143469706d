/* The serial broker: a small thread at priority Highest ("SerialControlDriver") that hands
 * out one handle per serial port and owns the log console, which it takes off its port while
 * another client holds that port and puts back on release. Every call sends one message to
 * the broker and waits for it; callable from any thread (not from interrupts). */
#pragma once

#include <stdint.h>

#include "tizo_hal_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From tizo_hal_init: the broker and its thread, then the log console on USART6 at 230400
 * baud. A second call is a crash. */
void tizo_hal_serial_control_init(void);
/* The port's handle, or NULL while another client holds it. The port is not opened: the
 * caller opens it with tizo_hal_serial_init; the broker closes it on release. A call before
 * the broker exists is a crash. */
TizoHalSerialHandle* tizo_hal_serial_control_acquire(TizoHalSerialId id);
/* NULL or a port not held is a crash. */
void tizo_hal_serial_control_release(TizoHalSerialHandle* handle);
/* Moves the log console to a port (TizoHalSerialIdMax: off); a baud rate outside
 * 9600..4,000,000 is a crash; before the broker exists the call returns at once. */
void tizo_hal_serial_control_set_logging_config(TizoHalSerialId id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
