/* The light-sensor operations of the light sensor service and the light_sensor command, on the
 * BH1730 driver. The driver acquires and releases the I2C handle itself: callers must not hold
 * it. Threads only. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "tizo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TizoHalLightSensorLightWavelength600nm = 0, /* visible channel, DATA0 */
    TizoHalLightSensorLightWavelength840nm = 1, /* infrared channel, DATA1 */
} TizoHalLightSensorLightWavelength;

bool tizo_hal_light_sensor_init(TizoHalI2cBusHandle* handle);
/* Whether the sensor holds a finished measurement; false until it has been set up and one
 * integration time has passed. False when it cannot be reached. */
bool tizo_hal_light_sensor_is_measured(TizoHalI2cBusHandle* handle, bool* measured);
/* Another wavelength gives false without a bus access. */
bool tizo_hal_light_sensor_read_raw(
    TizoHalI2cBusHandle* handle, TizoHalLightSensorLightWavelength wavelength, uint16_t* value);
bool tizo_hal_light_sensor_read_lux(TizoHalI2cBusHandle* handle, float* lux);

#ifdef __cplusplus
}
#endif
