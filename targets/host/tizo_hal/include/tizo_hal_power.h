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
/* Told of every reset of the co-processor, on the thread that resets it: with begin before its
 * reset line is pulled, and with begin false once the line is released and the boot-loader flag
 * says where it went. The observer (the link to it, which must not send while it restarts) may
 * wait briefly. One observer; NULL removes it. Any thread. */
typedef void (*TizoHalPower917ResetObserver)(bool begin, void* context);
void tizo_hal_power_set_917_reset_observer(TizoHalPower917ResetObserver observer, void* context);

#ifdef __cplusplus
}
#endif
