/* GPIO: configuration of single pins, one interrupt callback per EXTI line (the line is the
 * pin number, shared by the same pin on every port), and the board's named pins. Misuse (a
 * port other than A..J, a mask that is not one bit, an alternate-function mode without its
 * function, a taken line) is a crash. Configuration runs in a critical section; callbacks run
 * in interrupt context and must only signal threads. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <host_board_gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const HostGpioPort* GpioPort;
#define GPIOA (&host_gpio_ports[0])
#define GPIOB (&host_gpio_ports[1])
#define GPIOC (&host_gpio_ports[2])
#define GPIOD (&host_gpio_ports[3])
#define GPIOE (&host_gpio_ports[4])
#define GPIOF (&host_gpio_ports[5])
#define GPIOG (&host_gpio_ports[6])
#define GPIOH (&host_gpio_ports[7])
#define GPIOI (&host_gpio_ports[8])
#define GPIOJ (&host_gpio_ports[9])

typedef struct {
    GpioPort port;
    uint16_t pin; /* exactly one bit */
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

typedef enum {
    GpioAltFn4I2C1 = 4,
    GpioAltFn5SPI1 = 5,
    GpioAltFn7USART1 = 7,
    GpioAltFn7USART2 = 7,
    GpioAltFn7USART6 = 7,
    GpioAltFn8UART4 = 8,
    GpioAltFn8UART5 = 8,
    GpioAltFn10OTG_HS = 10,
    GpioAltFn12SDMMC1 = 12,
    GpioAltFn13SAI1 = 13,
    GpioAltFnUnused = 16,
} GpioAltFn;

typedef void (*GpioExtiCallback)(void* context);

void tizo_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
void tizo_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);
/* No pull, low speed. */
void tizo_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode);
uint8_t tizo_hal_gpio_get_pin_num(const GpioPin* pin);
void tizo_hal_gpio_add_int_callback(const GpioPin* pin, GpioExtiCallback callback, void* context);
void tizo_hal_gpio_enable_int_callback(const GpioPin* pin);
void tizo_hal_gpio_disable_int_callback(const GpioPin* pin);

/* The pin's input level (input data register) and its output (bit set/reset register). */
bool tizo_hal_gpio_read(const GpioPin* pin);
void tizo_hal_gpio_write(const GpioPin* pin, bool high);

/* The EXTI vector of one line (interrupt context). */
void tizo_hal_gpio_exti_irq(uint8_t line);

extern const GpioPin gpio_audio_en;
extern const GpioPin gpio_i2s_sd;
extern const GpioPin gpio_i2s_fs;
extern const GpioPin gpio_i2s_sck;
extern const GpioPin gpio_front_display_dclk_ospi_clk;
extern const GpioPin gpio_front_display_le_ospi_d1;
extern const GpioPin gpio_front_display_sdi_ospi_d0;
extern const GpioPin gpio_front_display_gclk;
extern const GpioPin gpio_front_display_scan_latch;
extern const GpioPin gpio_front_display_scan_clk;
extern const GpioPin gpio_front_display_scan_sdi;
extern const GpioPin gpio_front_display_power_en;
extern const GpioPin gpio_i2c_sda;
extern const GpioPin gpio_i2c_scl;
extern const GpioPin gpio_back_display_vcc_en;
extern const GpioPin gpio_back_display_fr;
extern const GpioPin gpio_back_display_dc;
extern const GpioPin gpio_back_display_cs;
extern const GpioPin gpio_back_display_spi_sclk;
extern const GpioPin gpio_back_display_spi_sdin;
extern const GpioPin gpio_ucpd_cc1;
extern const GpioPin gpio_ucpd_cc2;
extern const GpioPin gpio_usb_dp;
extern const GpioPin gpio_usb_dm;
extern const GpioPin gpio_sd_card_cmd;
extern const GpioPin gpio_sd_card_ck;
extern const GpioPin gpio_sd_card_d0;
extern const GpioPin gpio_sd_card_d1;
extern const GpioPin gpio_sd_card_d2;
extern const GpioPin gpio_sd_card_d3;
extern const GpioPin gpio_bq25798_irq;
extern const GpioPin gpio_917_swo;
extern const GpioPin gpio_917_rst;
extern const GpioPin gpio_usart2_tx;
extern const GpioPin gpio_usart2_rx;
extern const GpioPin gpio_usart1_tx;
extern const GpioPin gpio_usart1_rx;
extern const GpioPin gpio_usart1_rts;
extern const GpioPin gpio_usart1_cts;
extern const GpioPin gpio_log_usart_tx;
extern const GpioPin gpio_log_usart_rx;

#ifdef __cplusplus
}
#endif
