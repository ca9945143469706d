/* The SPI master (transmit only): a bus owns the peripheral and a mutex; a device talks through
 * a handle with its pins and chip select. Acquiring locks the bus (waiting for ever), powers the
 * peripheral, applies the device's preset and selects it; releasing undoes it. Only the holder
 * of the acquired handle transmits; misuse is a crash. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tizo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TizoHalSpiBus TizoHalSpiBus;
typedef struct TizoHalSpiBusHandle TizoHalSpiBusHandle;

typedef enum {
    TizoHalSpiBusEventInit = 0,
    TizoHalSpiBusEventDeinit = 1,
    TizoHalSpiBusEventLock = 2,
    TizoHalSpiBusEventUnlock = 3,
    TizoHalSpiBusEventActivate = 4,
    TizoHalSpiBusEventDeactivate = 5,
} TizoHalSpiBusEvent;

typedef enum {
    TizoHalSpiBusHandleEventInit = 0,
    TizoHalSpiBusHandleEventDeinit = 1,
    TizoHalSpiBusHandleEventActivate = 2,
    TizoHalSpiBusHandleEventDeactivate = 3,
} TizoHalSpiBusHandleEvent;

typedef void (*TizoHalSpiBusEventCallback)(TizoHalSpiBus* bus, TizoHalSpiBusEvent event);
typedef void (*TizoHalSpiBusHandleEventCallback)(TizoHalSpiBusHandle* handle, TizoHalSpiBusHandleEvent event);

struct TizoHalSpiBus {
    void* spi; /* the peripheral */
    TizoHalSpiBusEventCallback callback;
    TizoHalSpiBusHandle* current_handle;
};

struct TizoHalSpiBusHandle {
    TizoHalSpiBus* bus;
    TizoHalSpiBusHandleEventCallback callback;
    const GpioPin* miso; /* NULL: none */
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

/* A device's configuration, each a register field value. */
typedef struct {
    uint32_t mode; /* 1: master */
    uint32_t transfer_dir; /* CFG2 COMM: 1 transmit-only simplex */
    uint32_t data_width; /* CFG1 DSIZE: bits - 1 */
    uint32_t clk_polarity;
    uint32_t clk_phase;
    uint32_t nss_mode; /* 1: software slave select */
    uint32_t baud_prescaller; /* CFG1 MBR: 0 divides by 2 */
    uint32_t bit_order; /* 1: LSB first */
    uint32_t crc_mode; /* 1: CRC on */
    uint32_t crc_poly;
} TizoHalSpiBusCfg;

extern const TizoHalSpiBusCfg tizo_hal_spi_preset_back_display;
extern TizoHalSpiBus tizo_hal_spi_bus_1;
extern TizoHalSpiBusHandle tizo_hal_spi_bus_handle_back_display;

/* Bus 1 Init and the back display's handle Init. Before the scheduler. */
void tizo_hal_spi_config_init_early(void);
/* Logs "Init OK". */
void tizo_hal_spi_config_init(void);
void tizo_hal_spi_bus_init(TizoHalSpiBus* bus);
void tizo_hal_spi_bus_handle_init(TizoHalSpiBusHandle* handle);
void tizo_hal_spi_acquire(TizoHalSpiBusHandle* handle);
void tizo_hal_spi_release(TizoHalSpiBusHandle* handle);
/* Polled: each byte when the FIFO has room, then the end of transfer; the whole call under one
 * deadline of timeout ms. False when the peripheral does not take the bytes in time. */
bool tizo_hal_spi_bus_tx(TizoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);

#ifdef __cplusplus
}
#endif
