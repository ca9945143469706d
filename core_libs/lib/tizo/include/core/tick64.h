/* The kernel tick counted in 64 bits, for what runs longer than 2^32 ticks (49.7 days at 1 kHz):
 * uptime and the pacing of long-lived streams. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ticks since the scheduler started; never wraps. Any thread. */
uint64_t tizo_get_tick64(void);

#ifdef __cplusplus
}
#endif
