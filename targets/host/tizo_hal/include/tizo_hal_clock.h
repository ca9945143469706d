/* The clock tree: the reset oscillator at early bring-up, then HSE 16 MHz through PLL1 to
 * 160 MHz for the core and every bus, with LSE, HSI16 and MSIK on. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TizoHalClockHwSdMmc12 = 0,
    TizoHalClockHwSAI1 = 1,
} TizoHalClockHW;

/* The core clock in Hz. */
extern uint32_t SystemCoreClock;

/* Before the scheduler: 4 MHz, SysTick at 1 ms without its interrupt. */
void tizo_hal_clock_init_early(void);
/* On "Init": the full clock tree; logs "Init OK". */
void tizo_hal_clock_init(void);
/* The kernel clock of a peripheral: 160 MHz when it runs from PLL1 "P" with the configured
 * PLL; any other configuration is a crash, as is an unknown peripheral. */
uint32_t tizo_hal_clock_get_freq(TizoHalClockHW hw);
void tizo_hal_clock_deinit_early(void);

#ifdef __cplusplus
}
#endif
