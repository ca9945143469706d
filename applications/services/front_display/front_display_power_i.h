/* What the front display service asks of the power service: whether the battery is ready.
 * A build without the power service has nobody to ask, and the battery counts as ready. */
#pragma once

#include <tizo.h>

#if __has_include(<power.h>)
#include <power.h>
#define FRONT_DISPLAY_HAS_POWER_SERVICE 1
#else
#define FRONT_DISPLAY_HAS_POWER_SERVICE 0
#endif

#include "front_display_i.h"

#if FRONT_DISPLAY_HAS_POWER_SERVICE
/* Blocks until the power service has published its record. */
inline Power* front_display_power_open(void) {
    return static_cast<Power*>(tizo_record_open("power"));
}

inline bool front_display_power_battery_ready(Power* power) {
    return power_is_battery_ready(power);
}
#else
inline Power* front_display_power_open(void) {
    return nullptr;
}

inline bool front_display_power_battery_ready(Power* power) {
    UNUSED(power);
    return true;
}
#endif
