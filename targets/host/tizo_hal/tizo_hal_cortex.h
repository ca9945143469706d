/* Processor core functions: the cycle counter (160 cycles per microsecond) and deadlines on it. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A deadline kept as start and length in cycles, not as an end time, so it stays correct when the
   counter wraps. Poll it regularly: about 26.8 s after the start the elapsed count begins again
   from zero. */
typedef struct {
    uint32_t start;
    /* Length in cycles, not microseconds. */
    uint32_t value;
} TizoHalCortexTimer;

typedef enum {
    TizoHalCortexJumpDFU = 0,
    TizoHalCortexJumpSRAM = 1,
    TizoHalCortexJumpFlash = 2,
} TizoHalCortexJumpType;

void tizo_hal_cortex_init_early(void);
uint32_t tizo_hal_cortex_instructions_per_microsecond(void);
uint32_t tizo_hal_cortex_get_cycles(void);
void tizo_hal_cortex_delay_us(uint32_t microseconds);
TizoHalCortexTimer tizo_hal_cortex_timer_get(uint32_t timeout_us);
bool tizo_hal_cortex_timer_is_expired(TizoHalCortexTimer timer);
void tizo_hal_cortex_system_reset(void) __attribute__((noreturn));
void tizo_hal_debug_enable(void);
void tizo_hal_debug_disable(void);

#ifdef __cplusplus
}
#endif
