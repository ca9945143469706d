/* The BH1730 ambient light sensor on I2C bus 1 (address byte 0x52), gain 1 and 102.5696 ms
 * integration. Each call acquires and releases the bus handle itself (50 ms per transfer), so
 * the caller must not hold it. Threads only. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <tizo_hal_i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BH1730_ADDRESS 0x52
#define BH1730_TIMEOUT_MS 50

typedef union {
    struct {
        uint8_t power : 1;
        uint8_t adc_en : 1;
        uint8_t data_sel : 1;
        uint8_t one_time : 1;
        uint8_t adc_valid : 1;
        uint8_t adc_intr : 1;
        uint8_t reserved : 2;
    };
    uint8_t value;
} Bh1730RegControl;

typedef union {
    struct {
        uint8_t reserved : 5;
        uint8_t gain : 3;
    };
    uint8_t value;
} Bh1730RegGain;

/* Power and ADC on, the integration time, gain 1; stops at the first failed write. */
bool bh1730_init(TizoHalI2cBusHandle* handle);
/* Whether the counts are a finished measurement (ADC_VALID): false from power-on until the first
 * integration time has passed, when both counts still read 0. */
bool bh1730_is_measured(TizoHalI2cBusHandle* handle, bool* measured);
/* The visible (DATA0) / infrared (DATA1) count. */
bool bh1730_read_raw_data0(TizoHalI2cBusHandle* handle, uint16_t* value);
bool bh1730_read_raw_data1(TizoHalI2cBusHandle* handle, uint16_t* value);
/* Both counts converted to lux with the chip's piecewise equation; never below 0. */
bool bh1730_read_lux(TizoHalI2cBusHandle* handle, float* lux);

#ifdef __cplusplus
}
#endif
