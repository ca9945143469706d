/* The front display's shared power line (PB12): an open-drain output that is also watched by an
 * interrupt on both edges, so that the display's own pull on the line is seen. */
#pragma once

#include <stdbool.h>

#include "tizo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Interrupt on both edges with pull-up, then an open-drain output (the interrupt keeps
 * watching the line). */
void tizo_hal_display_power_pin_init(void);
bool tizo_hal_display_power_pin_read(void);
/* Edges from before the callback was attached (the line's set-up) are dropped. */
void tizo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context);
/* Drops the edges that latched while the interrupt was off (the caller's own, while it drove
 * the line), then lets the interrupt through again. */
void tizo_hal_display_power_pin_interrupt_enable(void);
void tizo_hal_display_power_pin_interrupt_disable(void);
/* Release the line (output high) / pull it low. */
void tizo_hal_display_power_enable(void);
void tizo_hal_display_power_disable(void);

#ifdef __cplusplus
}
#endif
