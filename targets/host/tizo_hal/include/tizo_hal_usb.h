/* The USB high-speed controller and its on-chip PHY, for the USB device stack. */
#pragma once

#include "tizo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From tizo_hal_init: kernel and PHY clocks, pins, power, PHY on, VBUS forced valid (the port
 * always behaves as connected). */
void tizo_hal_usb_init(void);
/* The stack's interrupt handler at priority Normal; a second registration is a crash. */
void tizo_hal_usb_set_irq(TizoHalInterruptISR isr, void* context);

#ifdef __cplusplus
}
#endif
