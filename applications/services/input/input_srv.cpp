/* "InputSrv": press timing and publishing, on the service's own thread. */
#include <cstring>

#include "input_i.h"

#define TAG "Input"

namespace {

void publish(Input* input, InputKey key, InputType type, uint32_t sequence) {
    InputEvent event = {(uint8_t)key, (uint8_t)type, 0, sequence};
    TIZO_LOG_I(TAG, "%s %s (%lu)", input_get_key_name(key), input_get_type_name(type), (unsigned long)sequence);
    tizo_pubsub_publish(input->event_pubsub, &event);
}

/* On the press: a switch position is reported as a press and release at once. */
void update_switch_position(Input* input, InputKey key) {
    // Keys 7 to 11 are the switch positions 0 to 4: InputKeyApps, 10, gives 10 - 7 = 3,
    // InputSwitchPositionApps. Lower keys leave the cell alone.
    if(key < InputKeyMivo) return;
    uint8_t position = (uint8_t)(key - InputKeyMivo);
    tizo_state_set(input->switch_pos, &position);
}

// Fires every 150 ms while the key is held. The first tick only counts, the second at 300 ms is
// the Long, and each later one is a Repeat. Setting the counter back to 2 keeps it from
// overflowing during a long hold and still marks the press as long for the release.
void on_press_timer(void* context) {
    InputPinState* pin = static_cast<InputPinState*>(context);
    pin->press_counter++;
    if(pin->press_counter == 2) {
        publish(pin->input, pin->key, InputTypeLong, pin->sequence);
    } else if(pin->press_counter > 2) {
        pin->press_counter = 2;
        publish(pin->input, pin->key, InputTypeRepeat, pin->sequence);
    }
}

// The bits tell which keys changed but not in what order. Within one call keys are served by
// rising number, and a key's press before its release, so a toggle comes out as Press, Short,
// Release.
void on_custom_event(uint32_t events, void* context) {
    Input* input = static_cast<Input*>(context);
    for(uint8_t k = 0; k < InputKeyMAX; k++) {
        InputKey key = (InputKey)k;
        InputPinState* pin = &input->pin_states[k];
        if(events & INPUT_PRESS_BIT(k)) {
            // The number is taken before anything is published and kept in the pin, so the later
            // events of this press carry it even if other keys are pressed meanwhile.
            input->sequence++;
            pin->sequence = input->sequence;
            tizo_event_loop_timer_start(pin->press_timer, INPUT_PRESS_PERIOD_MS);
            // The cell is set before the Press goes out, so a subscriber that reads it on that
            // event finds the new position.
            update_switch_position(input, key);
            publish(input, key, InputTypePress, pin->sequence);
        }
        if(events & INPUT_RELEASE_BIT(k)) {
            // The timer stops first, so no Repeat follows the Release. A counter below 2 means the
            // key was let go before the Long: after 200 ms it is 1, which gives a Short. After a
            // Long only the Release is published.
            tizo_event_loop_timer_stop(pin->press_timer);
            if(pin->press_counter < 2) publish(input, key, InputTypeShort, pin->sequence);
            pin->press_counter = 0;
            publish(input, key, InputTypeRelease, pin->sequence);
        }
    }
}

/* The co-processor's message on the input channel. */
struct InputCommonEvent {
    uint8_t device;
    uint8_t reserved;
    /* Button and action, a switch position, or the wheel's little-endian 16-bit delta. */
    uint8_t payload[2];
};
static_assert(sizeof(InputCommonEvent) == INPUT_MESSAGE_SIZE, "the input message is four bytes");

} // namespace

extern "C" {

void input_receive(const uint8_t* data, size_t size, void* context) {
    Input* input = static_cast<Input*>(context);
    if(size != INPUT_MESSAGE_SIZE) {
        TIZO_LOG_W(TAG, "Dropping a message of %u bytes", (unsigned)size);
        return;
    }
    InputCommonEvent event;
    // Copied rather than cast, since data is a plain byte pointer with no promise of alignment.
    memcpy(&event, data, sizeof(event));
    switch(event.device) {
    case InputDeviceButton:
        /* An unknown button would alias another key: refuse it. */
        if(event.payload[0] > InputButtonStart) {
            TIZO_LOG_W(TAG, "Dropping unknown button %u", event.payload[0]);
            return;
        }
        if(event.payload[1] == InputActionPress) {
            // Buttons 0 to 2 become keys 4 to 6: InputButtonBack, 1, gives 1 + 4 = 5,
            // InputKeyBack.
            input_key_press(input, (InputKey)(event.payload[0] + InputKeyOk));
        } else {
            input_key_release(input, (InputKey)(event.payload[0] + InputKeyOk));
        }
        break;
    case InputDeviceSwitch:
        /* A position above 4 would reach the bits of other keys. */
        if(event.payload[0] > InputSwitchPositionSettings) {
            TIZO_LOG_W(TAG, "Dropping unknown switch position %u", event.payload[0]);
            return;
        }
        input_key_toggle(input, (InputKey)(event.payload[0] + InputKeyMivo));
        break;
    case InputDeviceEncoder: {
        int16_t delta;
        // The sign selects the key and the size is dropped, so a turn of 3 steps is one toggle of
        // InputKeyUp.
        memcpy(&delta, event.payload, sizeof(delta));
        input_key_toggle(input, delta > 0 ? InputKeyUp : InputKeyDown);
        break;
    }
    default: break;
    }
}

int32_t input_srv(void* context) {
    UNUSED(context);
    Input* input = static_cast<Input*>(tizo_malloc(sizeof(Input)));
    input->event_pubsub = tizo_pubsub_alloc();
    input->event_loop = tizo_event_loop_alloc();
    /* Before anything waits on the co-processor, so that subscribers can attach early. */
    tizo_record_create("input_events", input->event_pubsub);
    for(uint8_t k = 0; k < InputKeyMAX; k++) {
        InputPinState* pin = &input->pin_states[k];
        pin->key = (InputKey)k;
        pin->input = input;
        // The pin is the timer's context. It lies inside Input, which is not freed while the
        // service runs, so the pointer stays valid.
        pin->press_timer = tizo_event_loop_timer_alloc(input->event_loop, on_press_timer, TizoEventLoopTimerTypePeriodic, pin);
    }
    tizo_event_loop_set_custom_event_callback(input->event_loop, on_custom_event, input);
    input->switch_pos = tizo_state_alloc(sizeof(uint8_t));
    uint8_t unknown = InputSwitchPositionMAX;
    // Set before "input" is published, so that a reader who comes early can tell an unreported
    // switch from position 0.
    tizo_state_set(input->switch_pos, &unknown);
    Intercom* intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    // Published once the timers, the callback and the cell exist, because the public calls use the
    // loop and the cell at once. The channel opens after that, so the first message finds a
    // complete instance.
    tizo_record_create("input", input);
    intercom_channel_open(intercom, IntercomChannelIdInput, input_receive, input);
    tizo_event_loop_run(input->event_loop);
    // The service has no way to end: its records and the channel keep pointing to this instance.
    tizo_crash("InputSrv loop ended");
}

} // extern "C"
