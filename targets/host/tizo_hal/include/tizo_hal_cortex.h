/* Processor core functions: the cycle counter (160 cycles per microsecond, 32-bit, wrapping),
 * delays and deadlines on it, reset, the jump to another image, and debug in low-power modes.
 * Any thread or interrupt unless noted. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A deadline: the counter at start and the length in cycles. A plain value. */
typedef struct {
    uint32_t start;
    uint32_t value;
} TizoHalCortexTimer;

typedef enum {
    TizoHalCortexJumpDFU = 0, /* 0x0BF90000, the chip's system boot loader */
    TizoHalCortexJumpSRAM = 1, /* 0x20000000 */
    TizoHalCortexJumpFlash = 2, /* 0x08000000 */
} TizoHalCortexJumpType;

/* Trace and the cycle counter on, flash prefetch, instruction cache (direct-mapped). */
void tizo_hal_cortex_init_early(void);
uint32_t tizo_hal_cortex_instructions_per_microsecond(void);
uint32_t tizo_hal_cortex_get_cycles(void);
/* Spins; microseconds at or above 0xFFFFFFFF / cycles-per-µs is a crash. */
void tizo_hal_cortex_delay_us(uint32_t microseconds);
TizoHalCortexTimer tizo_hal_cortex_timer_get(uint32_t timeout_us);
/* (now - start) >= value in unsigned 32-bit arithmetic, so it survives a wrap. */
bool tizo_hal_cortex_timer_is_expired(TizoHalCortexTimer timer);
void tizo_hal_cortex_system_reset(void) __attribute__((noreturn));
/* Never returns; an unknown type is a crash "Invalid parameter". */
void tizo_hal_cortex_jump(TizoHalCortexJumpType type) __attribute__((noreturn));
void tizo_hal_debug_enable(void);
void tizo_hal_debug_disable(void);

#ifdef __cplusplus
}
#endif
