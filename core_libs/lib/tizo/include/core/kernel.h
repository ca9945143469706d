/* The kernel functions every module is written against: context tests, the tick and delays.
 * Everything but tizo_delay_tick may be called in any context. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True in interrupt context, or when the scheduler runs and interrupts are masked. */
bool tizo_kernel_is_irq_or_masked(void);
/* True while the scheduler runs (not before start, not while suspended). */
bool tizo_kernel_is_running(void);
/* Ticks per second: 1000, so a tick is a millisecond and the conversion is the identity. */
uint32_t tizo_kernel_get_tick_frequency(void);
uint32_t tizo_ms_to_ticks(uint32_t milliseconds);
/* The kernel tick; wraps at 2^32 (tick64.h counts past that). */
uint32_t tizo_get_tick(void);
/* Time from stamp to now on a 32-bit count (ticks, milliseconds), right across the count's wrap,
 * for spans below 2^31; 0 when stamp is the later of the two, as a stamp taken after now was read
 * is (a plain unsigned difference would make that a span of weeks). */
static inline uint32_t tizo_time_since(uint32_t now, uint32_t stamp) {
    uint32_t span = now - stamp;
    return span > UINT32_MAX / 2 ? 0 : span;
}
/* Blocks the calling thread; 0 yields. In interrupt context, masked, or on the idle task it
 * crashes. */
void tizo_delay_tick(uint32_t ticks);
/* Blocks at least the given time (ms + 1 ticks); spins instead in interrupt context, masked, or
 * when the scheduler is not running. */
void tizo_delay_ms(uint32_t milliseconds);
/* Spins on the cycle counter. */
void tizo_delay_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif
