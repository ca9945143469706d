/* The peripherals of the simulated board that feed the front LED matrix: OCTOSPI1 (the LED
 * driver port) and the row scan (TIM5, TIM8 and SPI2).
 *
 * OCTOSPI1 sends data only on two lines at 20 MHz: a byte every 200 ns. A byte written to its
 * data register goes out at once; with DMA it serves GPDMA request 40: when a channel serving
 * that request is enabled the port moves its whole block at that rate, and the bytes reach
 * the LED chain (led_chain.h) when the block ends. Fault "led_port_stalled" (host_board.h):
 * the port stops taking bytes; fault "led_port_late": every block ends HOST_OCTOSPI_LATE_NS
 * late, as the firmware sees a port on a busy host whose events come in late.
 *
 * The row scan counts scan lines of 18 us from the start of TIM5. At the end of each pass of
 * 24 lines SPI2 has taken 24 bytes from the channel serving GPDMA request 9 (one per line) and
 * the row register has shown them: they become the chain's rows. TIM5's channel-1 compare
 * comes 17 us into a line and calls the TIM5 vector while its interrupt is enabled. TIM8's
 * grey-scale bursts run while TIM5 runs. Fault "led_scan_stalled": SPI2 stops taking bytes.
 * Passes that nobody waits on (the channel takes the same block each time with its interrupts
 * off) cost nothing: they are not run one by one, and the rows are read from the block when the
 * chain's picture or status is looked at; an interrupt enabled on the channel brings them back
 * on the same beat.
 *
 * Any thread. Events come on kernel time (virtual or real) in interrupt context. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_OCTOSPI_DMA_REQUEST 40
#define HOST_SPI2_TX_DMA_REQUEST 9
#define HOST_OCTOSPI_BYTE_NS 200u
#define HOST_OCTOSPI_LATE_NS 15000000u
#define HOST_LED_SCAN_LINE_NS 18000u
#define HOST_LED_SCAN_COMPARE_NS 17000u
#define HOST_LED_SCAN_LINES 24
#define HOST_TIM5_IRQ 48

/* OCTOSPI1 enabled (set up as the LED driver port) or reset and off. */
void host_octospi_set_enabled(bool enabled);
/* The data register. */
void host_octospi_write_data(uint8_t value);

/* TIM5, TIM8 and SPI2 set up for the scan (SPI2 sends its first byte), or reset and off. */
void host_led_scan_set_configured(bool configured);
/* TIM5's counter enable. */
void host_led_scan_set_running(bool running);
/* The TIM5 vector, as the firmware's vector table holds it. */
void host_led_scan_set_vector(void (*vector)(void* context), void* context);
/* TIM5 channel-1 compare interrupt enable; enabling clears a pending compare flag. */
void host_led_scan_set_compare_interrupt(bool enabled);

#ifdef __cplusplus
}
#endif
