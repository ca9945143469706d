/*
 * Turns lux readings into a moving mean and a level. Allocation copies the configuration and fills
 * the window; each added reading then overwrites the oldest slot, and the mean and the level are
 * recomputed in that order.
 */
#include "light_sensor_data.h"

#include <cmath>

#include <tizo.h>

#define TAG "LightSensorData"

namespace {

void update_level(LightSensorData* d) {
    const LightSensorDataConfig& c = d->config;
    float lux = d->lux_mean;
    // Clamping comes before the logarithm because logf(0) is minus infinity. Only the local copy
    // is clamped, so lux_mean keeps the real mean.
    if(lux < c.lux_min) lux = c.lux_min;
    if(lux > c.lux_max) lux = c.lux_max;
    float value;
    if(c.use_logarithmic_mapping) {
        // With 10 to 10000 lux and ten levels, 100 lux gives 2.303 * 10 / 6.908 = 3.33, which
        // rounds to level 3.
        value = (logf(lux) - logf(c.lux_min)) * c.light_level_max / (logf(c.lux_max) - logf(c.lux_min));
    } else {
        value = (lux - c.lux_min) / (c.lux_max - c.lux_min) * c.light_level_max;
    }
    if(value < 0.0f) value = 0.0f;
    if(value > c.light_level_max) value = c.light_level_max;
    d->light_level = (uint8_t)roundf(value);
    TIZO_LOG_T(TAG, "Light mapping: lux=%.2f -> level=%d (mode=%s)", (double)lux, (int)d->light_level,
        c.use_logarithmic_mapping ? "logarithmic" : "linear");
}

} // namespace

LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config) {
    tizo_check(config);
    tizo_check(config->window_size > 0);
    LightSensorData* d = static_cast<LightSensorData*>(tizo_calloc(1, sizeof(LightSensorData)));
    d->config = *config;
    d->measurements = static_cast<float*>(tizo_calloc(config->window_size, sizeof(float)));
    for(uint8_t i = 0; i < config->window_size; i++) d->measurements[i] = config->lux_min;
    d->lux_mean = config->lux_min;
    d->lux_instant = config->lux_min;
    d->light_level = 0;
    return d;
}

void light_sensor_data_add(LightSensorData* d, float lux) {
    tizo_check(d);
    d->lux_instant = lux;
    d->measurements[d->measurement_index] = lux;
    d->measurement_index = (uint8_t)((d->measurement_index + 1) % d->config.window_size);
    float sum = 0.0f;
    // Summed afresh for each reading, so no rounding error builds up as it would in a running
    // float sum.
    for(uint8_t i = 0; i < d->config.window_size; i++) sum += d->measurements[i];
    d->lux_mean = sum / d->config.window_size;
    update_level(d);
    TIZO_LOG_T(TAG, "new Lux: %.2f. New sum: %.2f. New mean: %.2f. level: %d", (double)lux, (double)sum,
        (double)d->lux_mean, (int)d->light_level);
}

uint8_t light_sensor_data_get_level(const LightSensorData* d) {
    tizo_check(d);
    return d->light_level;
}
