/* Power functions: reset and the insomnia counter. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

void tizo_hal_power_reset(void) __attribute__((noreturn));
void tizo_hal_power_insomnia_enter(void);
void tizo_hal_power_insomnia_exit(void);
bool tizo_hal_power_sleep_available(void);

#ifdef __cplusplus
}
#endif
