/* The I2C master: a bus owns the peripheral and a mutex; a device talks through a handle that
 * belongs to one bus. Acquiring a handle locks the bus (waiting for ever), powers and
 * configures the peripheral for the device; releasing undoes it. Transfers are polled, in
 * chunks of at most 255 bytes, each call under one deadline of timeout milliseconds; a
 * transfer with a handle that is not the bus's current one is a crash, a device that does not
 * answer (or a deadline that passes) gives false. Addresses are the 8-bit form (the 7-bit
 * address shifted left by one). The mutex is not recursive: never acquire a handle twice. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TizoHalI2cBus TizoHalI2cBus;
typedef struct TizoHalI2cBusHandle TizoHalI2cBusHandle;

typedef enum {
    TizoHalI2cBusEventInit = 0,
    TizoHalI2cBusEventDeinit = 1,
    TizoHalI2cBusEventLock = 2,
    TizoHalI2cBusEventUnlock = 3,
    TizoHalI2cBusEventActivate = 4,
    TizoHalI2cBusEventDeactivate = 5,
} TizoHalI2cBusEvent;

typedef enum {
    TizoHalI2cBusHandleEventActivate = 0,
    TizoHalI2cBusHandleEventDeactivate = 1,
} TizoHalI2cBusHandleEvent;

typedef void (*TizoHalI2cBusEventCallback)(TizoHalI2cBus* bus, TizoHalI2cBusEvent event);
typedef void (*TizoHalI2cBusHandleEventCallback)(TizoHalI2cBusHandle* handle, TizoHalI2cBusHandleEvent event);

struct TizoHalI2cBus {
    void* i2c; /* the peripheral */
    TizoHalI2cBusHandle* current_handle;
    TizoHalI2cBusEventCallback callback;
};

struct TizoHalI2cBusHandle {
    TizoHalI2cBus* bus;
    TizoHalI2cBusHandleEventCallback callback;
};

typedef enum {
    TizoHalI2cBeginStart = 0,
    TizoHalI2cBeginRestart = 1,
    TizoHalI2cBeginResume = 2,
} TizoHalI2cBegin;

typedef enum {
    TizoHalI2cEndStop = 0,
    TizoHalI2cEndAwaitRestart = 1,
    TizoHalI2cEndPause = 2,
} TizoHalI2cEnd;

extern TizoHalI2cBus tizo_hal_i2c_bus_1;
extern TizoHalI2cBusHandle tizo_hal_i2c_handle_1;

/* Bus 1 Init / Deinit (its mutex). Before the scheduler. */
void tizo_hal_i2c_init_early(void);
void tizo_hal_i2c_deinit_early(void);
/* Logs "Init OK". */
void tizo_hal_i2c_init(void);

void tizo_hal_i2c_acquire(TizoHalI2cBusHandle* handle);
void tizo_hal_i2c_release(TizoHalI2cBusHandle* handle);

bool tizo_hal_i2c_tx_ext(TizoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data, size_t size,
    TizoHalI2cBegin begin, TizoHalI2cEnd end, uint32_t timeout);
bool tizo_hal_i2c_rx_ext(TizoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
    TizoHalI2cBegin begin, TizoHalI2cEnd end, uint32_t timeout);
/* Start .. Stop; timeout 0 is a crash. */
bool tizo_hal_i2c_tx(TizoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout);
/* A complete write, then a complete read, each with the full timeout. */
bool tizo_hal_i2c_trx(TizoHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
    uint8_t* rx_data, size_t rx_size, uint32_t timeout);
bool tizo_hal_i2c_read_reg_8(TizoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data, uint32_t timeout);
bool tizo_hal_i2c_read_mem(
    TizoHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data, size_t len, uint32_t timeout);
bool tizo_hal_i2c_write_reg_8(TizoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t value, uint32_t timeout);
/* {reg, high byte, low byte}. */
bool tizo_hal_i2c_write_reg_16(TizoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t value, uint32_t timeout);

#ifdef __cplusplus
}
#endif
