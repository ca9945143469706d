/* Private parts of the input service. */
#pragma once

#include <intercom.h>
#include <tizo.h>

#include "input.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INPUT_PRESS_PERIOD_MS 150
#define INPUT_MESSAGE_SIZE 4
/* Custom event bits: bit k is a press of key k, bit k + 12 its release. */
#define INPUT_PRESS_BIT(key) (1UL << (key))
#define INPUT_RELEASE_BIT(key) (1UL << ((key) + InputKeyMAX))
/* The co-processor started again: the releases of keys held across it were lost. */
#define INPUT_COPROC_RESTARTED_BIT (1UL << (2 * InputKeyMAX))

typedef enum {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
} InputDevice;

typedef enum {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
} InputButton;

typedef enum {
    InputActionPress = 0,
    InputActionRelease = 1,
} InputAction;

typedef struct {
    TizoEventLoopTimer* press_timer;
    uint32_t sequence;
    InputKey key;
    uint8_t press_counter;
    Input* input;
} InputPinState;

struct Input {
    TizoPubSub* event_pubsub;
    TizoState* switch_pos;
    TizoEventLoop* event_loop;
    InputPinState pin_states[InputKeyMAX];
    uint32_t sequence;
};

/* The channel 0 receive callback. */
void input_receive(const uint8_t* data, size_t size, void* context);

#ifdef __cplusplus
}
#endif
