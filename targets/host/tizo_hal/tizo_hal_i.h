/* Private to the hardware layer: what its modules share, and the host-only resets that give
 * each test a fresh layer. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void tizo_hal_power_host_reset_state(void);
void tizo_hal_gpio_host_reset_state(void);
void tizo_hal_interrupt_host_reset_state(void);
void tizo_hal_dma_host_reset_state(void);
void tizo_hal_serial_host_reset_state(void);
void tizo_hal_serial_control_host_reset_state(void);
void tizo_hal_i2c_host_reset_state(void);
void tizo_hal_spi_host_reset_state(void);
void tizo_hal_nvm_host_reset_state(void);
void tizo_hal_random_host_reset_state(void);
void tizo_hal_version_host_reset_state(void);
void tizo_hal_sai_host_reset_state(void);
void tizo_hal_ucpd_host_reset_state(void);
/* Every module's state forgotten, as a reset of the microcontroller would (the board is left as
 * it is: tizo_hal_init_early powers it on). */
void tizo_hal_host_forget(void);

#ifdef __cplusplus
}

/* The vector that dispatches the board's interrupt lines to the registry; installed once. */
void tizo_hal_interrupt_install_vector();
#endif
