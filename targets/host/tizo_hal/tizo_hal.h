/* The hardware layer of the host target: the board's peripherals are simulated parts. */
#pragma once

#include "tizo_hal_cortex.h"
#include "tizo_hal_interrupt.h"
#include "tizo_hal_memory.h"
#include "tizo_hal_nvm.h"
#include "tizo_hal_power.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Before the scheduler: no kernel objects; delays spin on the cycle counter. */
void tizo_hal_init_early(void);
/* On "Init", with the scheduler running. */
void tizo_hal_init(void);
/* Puts the log on the serial console. */
void tizo_hal_console_init(void);

#ifdef __cplusplus
}
#endif
