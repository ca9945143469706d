/* What the front display service asks of the power service: whether the battery is ready. */
#pragma once

#include <power.h>
#include <tizo.h>

#include "front_display_i.h"

/* Blocks until the power service has published its record. */
inline Power* front_display_power_open(void) {
    return static_cast<Power*>(tizo_record_open("power"));
}

inline bool front_display_power_battery_ready(Power* power) {
    return power_is_battery_ready(power);
}
