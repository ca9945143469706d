/* The light sensor's averaging: a moving mean over a fixed window of readings and its mapping to
 * a light level. Plain computation, no lock; logs under "LightSensorData". */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct {
    uint8_t window_size;
    uint8_t light_level_max;
    float lux_min;
    float lux_max;
    bool use_logarithmic_mapping;
} LightSensorDataConfig;

typedef struct {
    LightSensorDataConfig config;
    float* measurements; /* window_size slots, lux_min at start */
    uint8_t measurement_index;
    float lux_mean;
    float lux_instant;
    uint8_t light_level;
} LightSensorData;

/* Never freed. */
LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config);
/* Stores the reading, recomputes the mean and the level. */
void light_sensor_data_add(LightSensorData* data, float lux);
uint8_t light_sensor_data_get_level(const LightSensorData* data);
