/* DMA channels for drivers: the general-purpose DMA's channels 0..11 are handed out from the
 * top down (12..15 never), each with its interrupt id. Any thread. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "tizo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Clocks of the general-purpose and low-power DMA controllers. */
void tizo_hal_dma_init_early(void);
void tizo_hal_dma_deinit_early(void);
/* The highest free channel of 11..0, reset and with its interrupt registration cleared;
 * false when none is free (callers treat that as a crash). */
bool tizo_hal_dma_allocate_gpdma_channel(uint32_t* channel);
/* Frees the channel, resets it and clears its interrupt registration. */
void tizo_hal_dma_free_gpdma_channel(uint32_t channel);
/* The interrupt id of an allocated channel; a channel above 15 or not allocated is a crash. */
TizoHalInterruptId tizo_hal_dma_get_gpdma_interrupt_id(uint32_t channel);

#ifdef __cplusplus
}
#endif
