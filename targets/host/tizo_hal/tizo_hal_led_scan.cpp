/*
 * Sets up the LED matrix row scan: timer and SPI2 pins, a compare handler, and a DMA channel that
 * feeds SPI2 from a row table. A linked node in the caller's memory makes the channel reload the
 * same table after each block, so the table repeats without CPU work. Init leaves the scan
 * configured but not running; start comes after it. The two interrupt switches may then be changed
 * separately, and deinit stops the channel before it drops the handler and releases the pins.
 */
#include "tizo_hal_led_scan.h"

#include <new>

#include <core/check.h>
#include <host_board_dma.h>
#include <led_matrix_port.h>

#include "tizo_hal_gpio.h"

namespace {

constexpr GpioAltFn kAltFnTim5 = (GpioAltFn)2;
constexpr GpioAltFn kAltFnTim8 = (GpioAltFn)3;
constexpr GpioAltFn kAltFnSpi2Clock = (GpioAltFn)5;
constexpr GpioAltFn kAltFnSpi2Data = (GpioAltFn)3;
constexpr uint32_t kPriorityHigh = 2;

struct ScanPin {
    const GpioPin* pin;
    GpioAltFn alt_fn;
};

const ScanPin kPins[] = {
    {&gpio_front_display_scan_latch, kAltFnTim5},
    {&gpio_front_display_gclk, kAltFnTim8},
    {&gpio_front_display_scan_clk, kAltFnSpi2Clock},
    {&gpio_front_display_scan_sdi, kAltFnSpi2Data},
};

/* The channel's linked-list node holds what it reloads after each block. */
static_assert(sizeof(HostDmaLink) <= 8 * sizeof(uint32_t), "the node is eight words");

// Gives the channel a fixed destination address; only the source advances, through SINC.
uint32_t g_spi2_data_register;

} // namespace

extern "C" {

// The caller owns link_node and row_table. Both must outlive the channel's use of them, and
// link_node must have room for eight words.
void tizo_hal_led_scan_init(
    uint32_t channel,
    uint32_t* link_node,
    const uint8_t* row_table,
    size_t length,
    TizoHalLedScanCompareHandler compare,
    void* context) {
    tizo_check(channel < HOST_DMA_CHANNELS && link_node && row_table && length > 0 && length <= 0xFFFF && compare);
    for(const ScanPin& p : kPins) {
        tizo_hal_gpio_init_ex(p.pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, p.alt_fn);
    }
    host_led_scan_set_vector(compare, context);
    host_led_scan_set_compare_interrupt(false);
    host_led_scan_set_configured(true);

    // The node repeats the source and length written to the channel below, so later passes match
    // the first.
    HostDmaLink* node = new(link_node) HostDmaLink{row_table, (uint32_t)length};
    host_dma_write(channel, HostDmaRegCCR, HOST_DMA_CCR_RESET);
    host_dma_write(channel, HostDmaRegCTR1, HOST_DMA_CTR1_SINC);
    host_dma_write(channel, HostDmaRegCTR2, HOST_SPI2_TX_DMA_REQUEST | HOST_DMA_CTR2_DREQ);
    host_dma_write(channel, HostDmaRegCBR1, (uint32_t)length);
    host_dma_set_source(channel, row_table);
    host_dma_set_destination(channel, &g_spi2_data_register);
    host_dma_set_link(channel, node);
    // EN goes in last, once source, destination, length and link are all in place.
    host_dma_write(channel, HostDmaRegCCR, (kPriorityHigh << HOST_DMA_CCR_PRIO_SHIFT) | HOST_DMA_CCR_EN);
}

void tizo_hal_led_scan_start(void) {
    host_led_scan_set_running(true);
}

void tizo_hal_led_scan_deinit(uint32_t channel) {
    tizo_check(channel < HOST_DMA_CHANNELS);
    host_dma_write(channel, HostDmaRegCCR, HOST_DMA_CCR_RESET);
    host_led_scan_set_compare_interrupt(false);
    host_led_scan_set_configured(false);
    host_led_scan_set_vector(nullptr, nullptr);
    for(const ScanPin& p : kPins) tizo_hal_gpio_init_simple(p.pin, GpioModeInput);
}

void tizo_hal_led_scan_row_pass_interrupt(uint32_t channel, bool enabled) {
    tizo_check(channel < HOST_DMA_CHANNELS);
    // Clears a completion left from an earlier pass, which would otherwise raise the interrupt as
    // soon as TCIE is set.
    if(enabled) host_dma_write(channel, HostDmaRegCFCR, HOST_DMA_CSR_TCF);
    uint32_t ccr = host_dma_read(channel, HostDmaRegCCR);
    host_dma_write(channel, HostDmaRegCCR, enabled ? (ccr | HOST_DMA_CCR_TCIE) : (ccr & ~HOST_DMA_CCR_TCIE));
}

void tizo_hal_led_scan_compare_interrupt(bool enabled) {
    host_led_scan_set_compare_interrupt(enabled);
}

} // extern "C"
