/* Early pin and interrupt resources: the GPIO port clocks and the sixteen EXTI line
 * interrupts. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* GPIO clocks of ports A..J on; EXTI0..15 enabled at NVIC priority 10. */
void tizo_hal_resources_init_early(void);
void tizo_hal_resources_deinit_early(void);
/* Priority 10 and enabled. */
void tizo_hal_nvic_enable(int irq);

#ifdef __cplusplus
}
#endif
