/* The front matrix's row scan peripherals.
 *
 * - Scan timer TIM5: up-counting, prescaler 15, auto-reload 179 with preload (180 counts of
 *   100 ns: 18 us per scan line), trigger output on update. Channel 1 (toggle, inverted, compare
 *   170) has no pin; its compare interrupt, at NVIC priority 0, starts frame transfers.
 *   Channel 2 (PWM 1, inverted, compare 176) drives the row register's latch pin PA1
 *   (alternate function 2).
 * - Grey-scale clock timer TIM8: prescaler 9, auto-reload 1, repetition 137, one pulse, slave
 *   in trigger mode on TIM5; channel 4 PWM 1 with compare 1 on the complementary pin PB2
 *   (inverted, alternate function 3): 138 clocks at 8 MHz once per scan line.
 * - SPI2 to the 74HC595: system clock / 8, master, transmit only, 8 bits, MSB first, mode 0,
 *   software slave select, transmit DMA; PB13 clock (alternate function 5) and PC1 data
 *   (alternate function 3); started with the byte 0x20.
 * - The row-table channel: a GPDMA channel the caller allocated and whose interrupt it
 *   registered, run as one linked-list node linked to itself, memory to the SPI2 transmit
 *   register, byte transfers, block of length bytes on request 9, one transfer per rising edge
 *   of trigger 46 (one per scan line); its completion flag rises once per pass of the table.
 *
 * Calls come from the LED driver's thread; the interrupt enables also from its handlers. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIZO_HAL_LED_SCAN_LINE_NS 18000u
#define TIZO_HAL_LED_SCAN_COMPARE_NS 17000u

/* TIM5's vector: the channel-1 compare handler, in interrupt context. */
typedef void (*TizoHalLedScanCompareHandler)(void* context);

/* Sets up both timers, SPI2 and the row-table channel, which starts at once and reads
 * row_table (length bytes, kept by the caller) through link_node (8 words, kept by the caller)
 * for ever. compare is TIM5's vector. */
void tizo_hal_led_scan_init(
    uint32_t channel,
    uint32_t* link_node,
    const uint8_t* row_table,
    size_t length,
    TizoHalLedScanCompareHandler compare,
    void* context);
/* Starts the scan timer (and with it the row transfers and the grey-scale clock). */
void tizo_hal_led_scan_start(void);
/* Stops the row-table channel; resets and switches off SPI2, TIM8 and TIM5; pins to inputs;
 * the TIM5 interrupt off. The caller frees the channel. */
void tizo_hal_led_scan_deinit(uint32_t channel);
/* Clears the pass flag and enables the row-table channel's completion interrupt, or
 * disables it. Any context. */
void tizo_hal_led_scan_row_pass_interrupt(uint32_t channel, bool enabled);
/* Clears the flag and enables TIM5's channel-1 compare interrupt, or disables it. Any
 * context. */
void tizo_hal_led_scan_compare_interrupt(bool enabled);

#ifdef __cplusplus
}
#endif
