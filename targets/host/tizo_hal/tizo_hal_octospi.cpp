/*
 * Drives the LED matrix data lines through OCTOSPI, either a byte at a time or by DMA. For a DMA
 * transfer, arm loads the channel without starting it, the completion interrupt may be switched
 * on, and enable starts it. Idle status or that interrupt then shows the end, and stop resets the
 * channel. Each block needs a new arm, as no link follows it.
 */
#include "tizo_hal_octospi.h"

#include <core/check.h>
#include <host_board_dma.h>
#include <led_matrix_port.h>

#include "tizo_hal_gpio.h"

namespace {

constexpr GpioAltFn kAltFnOctospi = (GpioAltFn)10;
// Burst fields hold the length minus one, so 64 is written as 63.
constexpr uint32_t kBurst = 64;
constexpr uint32_t kPriorityHigh = 2;

const GpioPin* const kPins[] = {
    &gpio_front_display_sdi_ospi_d0,
    &gpio_front_display_le_ospi_d1,
    &gpio_front_display_dclk_ospi_clk,
};

/* The data register, as the channel's destination address. */
uint32_t g_data_register;

} // namespace

extern "C" {

void tizo_hal_octospi_init(void) {
    for(const GpioPin* pin : kPins) {
        tizo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, kAltFnOctospi);
    }
    host_octospi_set_enabled(true);
}

void tizo_hal_octospi_deinit(void) {
    host_octospi_set_enabled(false);
    for(const GpioPin* pin : kPins) tizo_hal_gpio_init_simple(pin, GpioModeInput);
}

void tizo_hal_octospi_write_data(uint8_t value) {
    host_octospi_write_data(value);
}

// The source must stay valid until the transfer ends. Size must be from 1 to the largest count the
// block field holds.
void tizo_hal_octospi_dma_arm(uint32_t channel, const uint8_t* source, uint32_t size) {
    tizo_check(channel < HOST_DMA_CHANNELS && source && size > 0 && size <= HOST_DMA_CBR1_BNDT_MASK);
    // Reset comes first, so settings of an earlier transfer do not mix with the new ones.
    host_dma_write(channel, HostDmaRegCCR, HOST_DMA_CCR_RESET);
    host_dma_write(channel, HostDmaRegCTR1,
        HOST_DMA_CTR1_SINC | ((kBurst - 1) << HOST_DMA_CTR1_SBL_SHIFT) | ((kBurst - 1) << HOST_DMA_CTR1_DBL_SHIFT));
    host_dma_write(channel, HostDmaRegCTR2, HOST_OCTOSPI_DMA_REQUEST | HOST_DMA_CTR2_DREQ);
    host_dma_write(channel, HostDmaRegCBR1, size);
    host_dma_set_source(channel, source);
    host_dma_set_destination(channel, &g_data_register);
    // With no linked node the channel stops after this one block.
    host_dma_set_link(channel, nullptr);
    // Sets only the priority: EN stays clear and TCIE is off, so the completion interrupt has to
    // be enabled after arming, not before.
    host_dma_write(channel, HostDmaRegCCR, kPriorityHigh << HOST_DMA_CCR_PRIO_SHIFT);
}

void tizo_hal_octospi_dma_enable(uint32_t channel) {
    tizo_check(channel < HOST_DMA_CHANNELS);
    uint32_t ccr = host_dma_read(channel, HostDmaRegCCR);
    // Adds EN to the current value, which keeps the priority and a TCIE set since arming.
    host_dma_write(channel, HostDmaRegCCR, ccr | HOST_DMA_CCR_EN);
}

bool tizo_hal_octospi_dma_is_idle(uint32_t channel) {
    tizo_check(channel < HOST_DMA_CHANNELS);
    return (host_dma_read(channel, HostDmaRegCSR) & HOST_DMA_CSR_IDLEF) != 0;
}

void tizo_hal_octospi_dma_complete_interrupt(uint32_t channel, bool enabled) {
    tizo_check(channel < HOST_DMA_CHANNELS);
    // Drops an old completion flag before TCIE is set, so the interrupt reports only a new
    // completion.
    if(enabled) host_dma_write(channel, HostDmaRegCFCR, HOST_DMA_CSR_TCF);
    uint32_t ccr = host_dma_read(channel, HostDmaRegCCR);
    host_dma_write(channel, HostDmaRegCCR, enabled ? (ccr | HOST_DMA_CCR_TCIE) : (ccr & ~HOST_DMA_CCR_TCIE));
}

void tizo_hal_octospi_dma_stop(uint32_t channel) {
    tizo_check(channel < HOST_DMA_CHANNELS);
    host_dma_write(channel, HostDmaRegCCR, HOST_DMA_CCR_RESET);
}

} // extern "C"
