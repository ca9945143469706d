/* The light sensor service "LightSensorSrv": samples the ambient light sensor once a second,
 * keeps a moving mean of five readings, maps it to a light level 0..10 on a logarithmic scale
 * (10 to 10000 lux) and publishes a LightSensorEvent on the record RECORD_LIGHT_SENSOR_EVENTS
 * (a TizoPubSub; callbacks run on "LightSensorSrv") whenever the level changes.
 *
 * The queries take no instance; called before the service has started they are a crash. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LIGHT_SENSOR_EVENTS "light_sensor_events"

typedef struct {
    uint8_t val; /* 0..10 */
} LightSensorLevel;

typedef enum {
    LightSensorEventTypeLightLevelChanged = 0,
} LightSensorEventType;

typedef struct {
    LightSensorEventType type;
    LightSensorLevel light_level;
} LightSensorEvent;

typedef enum {
    LightSensorLightWavelength600nm = 0, /* visible channel */
    LightSensorLightWavelength840nm = 1, /* infrared channel */
} LightSensorLightWavelength;

/* The service thread's entry (service table). */
int32_t light_sensor_srv(void* context);

/* The moving mean, lux. Any thread; no lock (single words). */
float light_sensor_get_lux(void);
/* The last reading, lux. */
float light_sensor_get_lux_instant(void);
LightSensorLevel light_sensor_get_light_level(void);
/* Reads one raw channel now on the caller's thread (it takes the I2C bus); another wavelength
 * gives false without a bus access. */
bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* raw);

#ifdef __cplusplus
}
#endif
