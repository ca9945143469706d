/*
 * Samples the sensor from a periodic timer on the service's event loop, feeds the mean and
 * publishes a level that differs from the last one published. The power record is opened before
 * the sensor is initialized. The instance is set before the events record is created, so a client
 * that has the record can already use the queries.
 */
#include <power.h>
#include <tizo_hal.h>

#include "light_sensor_i.h"

#define TAG "LightSensor"

LightSensor* light_sensor_instance = nullptr;

namespace {

const LightSensorDataConfig kConfig = {5, 10, 10.0f, 10000.0f, true};

void sample(void* context) {
    LightSensor* sensor = static_cast<LightSensor*>(context);
    // Initialization is not retried: the timer goes on firing, but the data keeps its starting
    // values.
    if(!sensor->sensor_alive) return;
    float lux;
    if(!tizo_hal_light_sensor_read_lux(&tizo_hal_i2c_handle_1, &lux)) {
        TIZO_LOG_E(TAG, "Failed to read light sensor");
        // A failed reading leaves the window, the mean and the level as they were; the next period
        // tries again.
        return;
    }
    TIZO_LOG_T(TAG, "Light sensor: %.2f lux", (double)lux);
    light_sensor_data_add(sensor->data, lux);
    sensor->light_level = light_sensor_data_get_level(sensor->data);
    if(sensor->light_level == sensor->light_level_previous) return;
    TIZO_LOG_D(TAG, "Light level changed: %u -> %u", (unsigned)sensor->light_level_previous, (unsigned)sensor->light_level);
    LightSensorEvent event{LightSensorEventTypeLightLevelChanged, {sensor->light_level}};
    tizo_pubsub_publish(sensor->pubsub, &event);
    sensor->light_level_previous = sensor->light_level;
}

} // namespace

extern "C" int32_t light_sensor_srv(void* context) {
    (void)context;
    tizo_record_open(RECORD_POWER);
    LightSensor* sensor = static_cast<LightSensor*>(tizo_calloc(1, sizeof(LightSensor)));
    sensor->data = light_sensor_data_alloc(&kConfig);
    // Starting at the maximum makes a first level of 0 count as a change and go out to
    // subscribers.
    sensor->light_level_previous = kConfig.light_level_max;
    sensor->light_level = 0;
    sensor->event_loop = tizo_event_loop_alloc();
    sensor->timer = tizo_event_loop_timer_alloc(sensor->event_loop, sample, TizoEventLoopTimerTypePeriodic, sensor);
    sensor->pubsub = tizo_pubsub_alloc();
    sensor->sensor_alive = tizo_hal_light_sensor_init(&tizo_hal_i2c_handle_1);
    if(!sensor->sensor_alive) TIZO_LOG_E(TAG, "Failed to initialize light sensor");
    light_sensor_instance = sensor;
    tizo_record_create(RECORD_LIGHT_SENSOR_EVENTS, sensor->pubsub);
    tizo_event_loop_timer_start(sensor->timer, LIGHT_SENSOR_PERIOD_MS);
    tizo_event_loop_run(sensor->event_loop);
    tizo_crash("LightSensor: event loop ended");
}
