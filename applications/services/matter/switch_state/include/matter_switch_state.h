#pragma once
/* The Matter switch's state, apart from the service: the Mivo timer's engine weighs it without
 * linking the Matter service. */

#include <stdint.h>

typedef enum : uint8_t {
    MatterSwitchStateUnknown = 0,
    MatterSwitchStateOff = 1,
    MatterSwitchStateOn = 2,
} MatterSwitchState;
