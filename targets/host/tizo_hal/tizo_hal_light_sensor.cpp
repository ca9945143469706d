/*
 * Passes light sensor calls straight to the BH1730 driver on the caller's I2C handle and returns
 * the driver's result. No state is kept here.
 */
#include "tizo_hal_light_sensor.h"

#include <bh1730.h>

extern "C" {

bool tizo_hal_light_sensor_init(TizoHalI2cBusHandle* handle) {
    return bh1730_init(handle);
}

bool tizo_hal_light_sensor_is_measured(TizoHalI2cBusHandle* handle, bool* measured) {
    return bh1730_is_measured(handle, measured);
}

// The 600 nm wavelength reads data channel 0 and 840 nm reads channel 1. Another value returns
// false with no bus access and leaves the output untouched.
bool tizo_hal_light_sensor_read_raw(
    TizoHalI2cBusHandle* handle, TizoHalLightSensorLightWavelength wavelength, uint16_t* value) {
    switch(wavelength) {
    case TizoHalLightSensorLightWavelength600nm: return bh1730_read_raw_data0(handle, value);
    case TizoHalLightSensorLightWavelength840nm: return bh1730_read_raw_data1(handle, value);
    }
    return false;
}

bool tizo_hal_light_sensor_read_lux(TizoHalI2cBusHandle* handle, float* lux) {
    return bh1730_read_lux(handle, lux);
}

} // extern "C"
