/* OCTOSPI1 as the front matrix's LED driver port, and the GPDMA channel that feeds it.
 *
 * The port sends data only (no instruction, address or dummy phases) on two lines, most
 * significant bit pair first: line 1 is the latch, line 0 the data, so a byte is four clocks.
 * Port clock: system clock / 8 = 20 MHz. Pins: PB1 data (D0), PB0 latch (D1), PB10 clock,
 * alternate function 10, push-pull, no pull, medium speed.
 *
 * The channel is one the caller allocated (tizo_hal_dma.h) and whose interrupt it registered;
 * these calls program it for the port. Calls come from the LED driver's thread; the interrupt
 * enable and the channel enable also from its interrupt handlers. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clocks on, standard memory type, prescaler 8, undefined length, two-line data phase, no
 * dummy cycles, DMA enable, peripheral enable; the I/O manager's port-1 clock and DQS enables;
 * the three pins. */
void tizo_hal_octospi_init(void);
/* Reset and clock off; the three pins back to inputs. */
void tizo_hal_octospi_deinit(void);
/* One byte straight into the data register (four clocks). */
void tizo_hal_octospi_write_data(uint8_t value);

/* Resets the channel and programs one block: source incrementing, destination the data
 * register on the port's request (block-level requests), bursts of 64 on both sides, high
 * priority, size bytes (1..65535). The source must stay untouched until the channel is idle. */
void tizo_hal_octospi_dma_arm(uint32_t channel, const uint8_t* source, uint32_t size);
/* Starts the armed block. Any context. */
void tizo_hal_octospi_dma_enable(uint32_t channel);
/* True when the channel has no block to move (finished, stopped or never started). */
bool tizo_hal_octospi_dma_is_idle(uint32_t channel);
/* Clears the completion flag and enables its interrupt, or disables it. Any context. */
void tizo_hal_octospi_dma_complete_interrupt(uint32_t channel, bool enabled);
/* Stops the channel where it is and resets it. */
void tizo_hal_octospi_dma_stop(uint32_t channel);

#ifdef __cplusplus
}
#endif
