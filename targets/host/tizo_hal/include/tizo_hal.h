/* The hardware layer of the host target: the board's peripherals are simulated parts
 * (targets/host/board/), the layer's own logic is the board's. One header per module. */
#pragma once

#include "tizo_hal_bus.h"
#include "tizo_hal_clock.h"
#include "tizo_hal_cortex.h"
#include "tizo_hal_display.h"
#include "tizo_hal_dma.h"
#include "tizo_hal_flash.h"
#include "tizo_hal_gpio.h"
#include "tizo_hal_i2c.h"
#include "tizo_hal_info.h"
#include "tizo_hal_interrupt.h"
#include "tizo_hal_light_sensor.h"
#include "tizo_hal_memory.h"
#include "tizo_hal_mpu.h"
#include "tizo_hal_nvm.h"
#include "tizo_hal_os.h"
#include "tizo_hal_power.h"
#include "tizo_hal_random.h"
#include "tizo_hal_resources.h"
#include "tizo_hal_rtc.h"
#include "tizo_hal_sai.h"
#include "tizo_hal_serial.h"
#include "tizo_hal_serial_control.h"
#include "tizo_hal_spi.h"
#include "tizo_hal_ucpd.h"
#include "tizo_hal_usb.h"
#include "tizo_hal_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Before the scheduler (no waits: delays spin on the cycle counter): the simulated board
 * powers on, then cortex, clock, bus, DMA, resources, OS, SPI, I2C, RTC, persistent record,
 * identity. */
void tizo_hal_init_early(void);
/* Before jumping to another image: RTC, I2C, resources, DMA, bus, clock. */
void tizo_hal_deinit_early(void);
/* On "Init", with the scheduler running: MPU, clock, serial broker (and the log console),
 * persistent record, SD/MMC, random, RTC, interrupts, flash, SPI, I2C, USB, audio. */
void tizo_hal_init(void);

#ifdef __cplusplus
}
#endif
