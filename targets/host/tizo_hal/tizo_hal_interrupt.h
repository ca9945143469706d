/* Interrupt names for crash reports and the interrupt time figure. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of an exception number (16 + IRQ for device interrupts), or NULL. */
const char* tizo_hal_interrupt_get_name(uint32_t exception_number);
uint32_t tizo_hal_interrupt_get_time_in_isr_total(void);

#ifdef __cplusplus
}
#endif
