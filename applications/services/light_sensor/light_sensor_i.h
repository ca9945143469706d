/* The light sensor service's instance. */
#pragma once

#include <tizo.h>

#include "light_sensor.h"
#include "light_sensor_data.h"

typedef struct {
    TizoEventLoop* event_loop;
    TizoEventLoopTimer* timer;
    TizoPubSub* pubsub;
    LightSensorData* data;
    uint8_t light_level_previous;
    uint8_t light_level;
    bool sensor_alive;
} LightSensor;

#define LIGHT_SENSOR_PERIOD_MS 1000

/* The instance the queries read; set by the service before it creates its record. */
extern LightSensor* light_sensor_instance;
