/* Power functions: resets of the microcontroller and the radio co-processor, and the insomnia
 * counter that keeps the idle loop from sleeping. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

void tizo_hal_power_reset(void) __attribute__((noreturn));
/* Count up / down in a critical section; entering at 255 or leaving at 0 is a crash. */
void tizo_hal_power_insomnia_enter(void);
void tizo_hal_power_insomnia_exit(void);
bool tizo_hal_power_sleep_available(void);
/* Pulses the co-processor's reset (PA4) for 20 ms, with its boot strap (PC7) low when
 * to_dfu (then waits 150 ms more while the strap is sampled). Blocks the calling thread (spins
 * before the scheduler). */
void tizo_hal_power_reset_917(bool to_dfu);
/* True from a reset into the co-processor's boot loader until its next normal reset: while it is
 * being flashed its link is down by design. Any thread or interrupt. */
bool tizo_hal_power_917_in_boot_loader(void);

#ifdef __cplusplus
}
#endif
