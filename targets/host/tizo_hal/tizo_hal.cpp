/*
 * Sequences the start, stop and state reset of the hardware layer's modules. The early phase
 * powers the board and prepares the core, clocks and buses, and the later phase builds the
 * remaining drivers on top of it. Order matters in each list.
 */
#include "tizo_hal.h"

#include <host_board.h>

#include "tizo_hal_i.h"
#include "tizo_hal_sdmmc.h"

extern "C" {

// Bus setup puts the APB peripherals into reset with their clocks off, so it has to come before
// any step that enables one of them.
void tizo_hal_init_early(void) {
    host_board_power_on();
    tizo_hal_cortex_init_early();
    tizo_hal_clock_init_early();
    tizo_hal_bus_init_early();
    tizo_hal_dma_init_early();
    tizo_hal_resources_init_early();
    tizo_hal_os_init();
    tizo_hal_spi_config_init_early();
    tizo_hal_i2c_init_early();
    tizo_hal_rtc_init_early();
    tizo_hal_nvm_init_early();
    tizo_hal_version_init();
}

// Runs in the reverse order of the early start, so DMA can still switch off its bus clocks before
// the bus state is changed.
void tizo_hal_deinit_early(void) {
    tizo_hal_rtc_deinit_early();
    tizo_hal_i2c_deinit_early();
    tizo_hal_resources_deinit_early();
    tizo_hal_dma_deinit_early();
    tizo_hal_bus_deinit_early();
    tizo_hal_clock_deinit_early();
}

void tizo_hal_init(void) {
    tizo_hal_mpu_init();
    tizo_hal_clock_init();
    tizo_hal_serial_control_init();
    tizo_hal_nvm_init();
    tizo_hal_sdmmc_init(false);
    tizo_hal_random_init();
    tizo_hal_rtc_init();
    tizo_hal_interrupt_init();
    tizo_hal_flash_init();
    tizo_hal_spi_config_init();
    tizo_hal_i2c_init();
    tizo_hal_usb_init();
    tizo_hal_sai_init();
}

void tizo_hal_host_forget(void) {
    tizo_hal_power_host_reset_state();
    tizo_hal_gpio_host_reset_state();
    tizo_hal_interrupt_host_reset_state();
    tizo_hal_dma_host_reset_state();
    tizo_hal_serial_host_reset_state();
    tizo_hal_serial_control_host_reset_state();
    tizo_hal_i2c_host_reset_state();
    tizo_hal_spi_host_reset_state();
    tizo_hal_nvm_host_reset_state();
    tizo_hal_random_host_reset_state();
    tizo_hal_version_host_reset_state();
    tizo_hal_sai_host_reset_state();
    tizo_hal_ucpd_host_reset_state();
    // Same value as the variable's initializer.
    SystemCoreClock = 4000000;
}

} // extern "C"
