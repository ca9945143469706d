/*
 * Answers the sensor queries on the caller's thread, either from the averaging data that the
 * service updates or, for raw channels, straight from the HAL.
 */
#include <tizo_hal.h>

#include "light_sensor_i.h"

namespace {

LightSensor* instance() {
    if(!light_sensor_instance) tizo_crash("LightSensor: service not started");
    return light_sensor_instance;
}

} // namespace

extern "C" {

float light_sensor_get_lux(void) {
    return instance()->data->lux_mean;
}

float light_sensor_get_lux_instant(void) {
    return instance()->data->lux_instant;
}

LightSensorLevel light_sensor_get_light_level(void) {
    return LightSensorLevel{instance()->data->light_level};
}

bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* raw) {
    tizo_check(raw);
    // The result is dropped: the call is here for its crash when the service has not started,
    // before the bus is touched.
    instance();
    switch(wavelength) {
    case LightSensorLightWavelength600nm:
        return tizo_hal_light_sensor_read_raw(&tizo_hal_i2c_handle_1, TizoHalLightSensorLightWavelength600nm, raw);
    case LightSensorLightWavelength840nm:
        return tizo_hal_light_sensor_read_raw(&tizo_hal_i2c_handle_1, TizoHalLightSensorLightWavelength840nm, raw);
    }
    return false;
}

} // extern "C"
