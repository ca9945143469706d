/* "BrightnessControl": every change of mode, level or override runs here and is applied to the
 * three outputs in the order front, back, status lights. */
#include <algorithm>
#include <cstddef>

#include "brightness_control_i.h"

#define TAG BRIGHTNESS_CONTROL_TAG

extern "C" {

// All three tables are indexed by the same internal level 0..10. Level 0 is dim, not off: it gives
// 25, 4 and 5. Level 7 gives 61, 30 and 70. A new value must keep 11 entries, since apply indexes
// without a check of its own.
const uint8_t brightness_conv_front_table[BRIGHTNESS_INTERNAL_MAX + 1] = {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
const uint8_t brightness_conv_back_table[BRIGHTNESS_INTERNAL_MAX + 1] = {4, 5, 7, 9, 13, 17, 23, 30, 40, 53, 71};
const uint8_t brightness_conv_status_table[BRIGHTNESS_INTERNAL_MAX + 1] = {5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 90};

} // extern "C"

namespace {

// The position of a name is its enum value, auto 0 and manual 1, so the order must follow
// BrightnessControlBrightnessMode.
const char* const kModeNames[] = {"auto", "manual"};
const BrightnessControlBrightnessMode kDefaultMode = BrightnessControlBrightnessModeAuto;
const SettingProviderEnumInterface kMode = {kModeNames, 2, sizeof(BrightnessControlBrightnessMode), &kDefaultMode};

// Only the upper end is refused here: 150 in the file gives way to the default 50. A negative
// value passes and is clamped later by take_settings, so -5 becomes 0.
bool brightness_is_valid(const SettingProviderSetting* setting, int value) {
    UNUSED(setting);
    return value < 101;
}

const SettingProviderIntInterface kBrightness = {brightness_is_valid, 50};
const SettingProviderSetting kSettingsMembers[] = {
    {"mode", &kMode, nullptr, offsetof(BrightnessSettingsV1, mode), SettingProviderSettingTypeEnum},
    {"brightness", &kBrightness, nullptr, offsetof(BrightnessSettingsV1, brightness), SettingProviderSettingTypeInt},
};
const SettingProviderStructInterface kSettings = {nullptr, kSettingsMembers, COUNT_OF(kSettingsMembers)};

// Gives the level the mode asks for, overrides left out. Both branches must stay within 0..10,
// because the result indexes the output tables.
InternalBrightness effective(const BrightnessControl* control) {
    if(control->is_auto) {
        // A sensor level above 10 is held at 10, the last table entry.
        return InternalBrightness{std::min<uint8_t>(control->last_light_sensor_level.val, BRIGHTNESS_INTERNAL_MAX)};
    }
    // Integer division drops the units: 47 gives 4, 5 gives 0 and 100 gives 10.
    return InternalBrightness{(uint8_t)(control->manual_brightness.val / 10)};
}

// Works out every output afresh from the instance, so a handler changes its fields first and then
// calls this. It neither saves nor publishes the state.
void apply(BrightnessControl* control) {
    InternalBrightness brightness = effective(control);
    TIZO_LOG_D(TAG, "Set brightness %hhu", brightness.val);
    uint8_t level[BrightnessControlModuleCount];
    for(int module = 0; module < BrightnessControlModuleCount; module++) {
        // The override replaces the mode's level for this output alone. With the front pinned at 4
        // and a light level of 7, the front gets 37 while the others get 30 and 70.
        level[module] = control->is_overridden[module] ? control->brightness_override[module].val : brightness.val;
    }
    front_display_set_brightness(
        control->front_display, FrontDisplayBrightness{brightness_conv_front_table[level[BrightnessControlModuleFrontDisplay]]});
    back_display_set_contrast(
        control->back_display, BackDisplayContrast{brightness_conv_back_table[level[BrightnessControlModuleBackDisplay]]});
    status_lights_set_brightness(control->status_lights,
        StatusLightsBrightness{brightness_conv_status_table[level[BrightnessControlModuleStatusLights]]});
}

BrightnessSettingsV1 settings_of(const BrightnessControl* control) {
    return {control->is_auto ? BrightnessControlBrightnessModeAuto : BrightnessControlBrightnessModeManual,
        control->manual_brightness.val};
}

// Clamping comes before the narrowing to a byte, so whatever the file holds, manual_brightness
// stays in 0..100 and effective stays within the tables.
void take_settings(BrightnessControl* control, const BrightnessSettingsV1* settings) {
    control->is_auto = settings->mode == BrightnessControlBrightnessModeAuto;
    control->manual_brightness.val = (uint8_t)std::clamp(settings->brightness, 0, 100);
}

// The saver's callback. It builds the settings from the instance on each call, so a repeated save
// writes the values of that moment rather than those of the failed try.
bool write_settings(void* context) {
    BrightnessControl* control = static_cast<BrightnessControl*>(context);
    BrightnessSettingsV1 settings = settings_of(control);
    return setting_provider_save(control->setting_provider, &brightness_settings_v1, &settings);
}

/* What is in memory is the setting now: a failed save goes to the file once storage takes it. */
void save(BrightnessControl* control) {
    saver_save(control->saver);
}

// Must run after the fields are set. A manual value of 47 is published as effective 40 and setting
// 47. Acquire and release bracket the three writes, so they belong to one update.
void update_state(BrightnessControl* control) {
    BrightnessControlState* state = static_cast<BrightnessControlState*>(tizo_state_acquire(control->state));
    state->mode = control->is_auto ? BrightnessControlBrightnessModeAuto : BrightnessControlBrightnessModeManual;
    state->effective_brightness = (uint8_t)(effective(control).val * 10);
    state->brightness_setting = control->manual_brightness.val;
    tizo_state_release(control->state);
}

/* The file, once the card that could not read it at start-up answers: what was set since stays,
 * the rest comes from the file and is in force at once. */
bool read_settings(void* context) {
    BrightnessControl* control = static_cast<BrightnessControl*>(context);
    BrightnessSettingsV1 settings = settings_of(control);
    // The load works on a local copy that starts from the current values; if it fails, the
    // instance, the outputs and the state are left as they were.
    if(!setting_provider_load_over(control->setting_provider, &brightness_settings_v1, &settings, nullptr)) return false;
    take_settings(control, &settings);
    apply(control);
    update_state(control);
    return true;
}

void handle_set_manual(BrightnessControl* control, const BrightnessControlMessage* message) {
    // Both fields are set before anything else, because apply, the save and the state all read
    // them from the instance.
    control->is_auto = false;
    control->manual_brightness = message->user_brightness;
    apply(control);
    save(control);
    update_state(control);
}

// The manual value is left alone, so it is still saved and published. The level comes from the
// last light event, which is kept in manual mode too, so the outputs change without waiting for a
// new one.
void handle_set_auto(BrightnessControl* control, const BrightnessControlMessage* message) {
    UNUSED(message);
    control->is_auto = true;
    apply(control);
    save(control);
    update_state(control);
}

void handle_light_sensor(BrightnessControl* control, const BrightnessControlMessage* message) {
    TIZO_LOG_I(TAG, "Light sensor brightness: %hhu", message->light_sensor_level.val);
    // Stored before the mode check, so that a later switch to automatic starts from the current
    // light. Nothing is saved, as the light level is not a setting.
    control->last_light_sensor_level = message->light_sensor_level;
    if(!control->is_auto) return;
    apply(control);
    update_state(control);
}

// No save and no state update: neither the file nor the state includes overrides. The mode
// handlers do not clear one, so it holds until it is reset.
void handle_set_override(BrightnessControl* control, const BrightnessControlMessage* message) {
    tizo_check(message->override.module < BrightnessControlModuleCount);
    control->is_overridden[message->override.module] = message->override.enabled;
    control->brightness_override[message->override.module] = message->override.value;
    apply(control);
}

typedef void (*MessageHandler)(BrightnessControl* control, const BrightnessControlMessage* message);
// Indexed by message type, so the order must follow the MessageType enum; a new type needs its
// handler at the same position.
const MessageHandler kHandlers[MessageTypeCount] = {
    handle_set_manual,
    handle_set_auto,
    handle_light_sensor,
    handle_set_override,
};

void on_message(void* object, void* context) {
    UNUSED(object);
    BrightnessControl* control = static_cast<BrightnessControl*>(context);
    BrightnessControlMessage message;
    // Takes one message without waiting, so an empty queue cannot stall the event loop.
    if(tizo_message_queue_get(control->message_queue, &message, 0) != TizoStatusOk) return;
    tizo_check(message.type < MessageTypeCount);
    kHandlers[message.type](control, &message);
}

/* On "LightSensorSrv" with its channel held: only a short put. */
void on_light_event(const void* message, void* context) {
    const LightSensorEvent* event = static_cast<const LightSensorEvent*>(message);
    BrightnessControl* control = static_cast<BrightnessControl*>(context);
    if(event->type != LightSensorEventTypeLightLevelChanged) return;
    BrightnessControlMessage request = {};
    request.type = MessageTypeLightSensor;
    request.light_sensor_level = event->light_level;
    // A full queue costs this one level: the previous level stays in force until a later event
    // gets through.
    if(tizo_message_queue_put(control->message_queue, &request, BRIGHTNESS_CONTROL_LIGHT_EVENT_WAIT_MS) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Light level %hhu dropped: queue full", event->light_level.val);
    }
}

} // namespace

extern "C" {

const SettingProviderSetting brightness_settings_v1 = {nullptr, &kSettings, nullptr, 0, SettingProviderSettingTypeStruct};

int32_t brightness_control_srv(void* context) {
    UNUSED(context);
    // One type byte plus the three bytes of the override, the largest union member. The one-byte
    // enums keep it at 4.
    static_assert(sizeof(BrightnessControlMessage) == 4);
    static_assert(sizeof(BrightnessControlState) == 3);
    // The zeroed memory means that no output is overridden at the start.
    BrightnessControl* control = static_cast<BrightnessControl*>(tizo_calloc(1, sizeof(BrightnessControl)));
    control->event_loop = tizo_event_loop_alloc();
    control->message_queue = tizo_message_queue_alloc(BRIGHTNESS_CONTROL_QUEUE_DEPTH, sizeof(BrightnessControlMessage));
    tizo_event_loop_subscribe_message_queue(control->event_loop, control->message_queue, TizoEventLoopEventIn, on_message, control);
    control->front_display = static_cast<FrontDisplaySrv*>(tizo_record_open(FRONT_DISPLAY_RECORD));
    control->back_display = static_cast<BackDisplaySrv*>(tizo_record_open(BACK_DISPLAY_RECORD));
    control->status_lights = static_cast<StatusLights*>(tizo_record_open("status_lights"));
    control->light_sensor_events = static_cast<TizoPubSub*>(tizo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    tizo_pubsub_subscribe(control->light_sensor_events, on_light_event, control);
    // Read after subscribing, so a change between the two steps is not missed: its message waits
    // in the queue until the loop runs.
    control->last_light_sensor_level = light_sensor_get_light_level();

    control->saver = saver_alloc(control->event_loop, TAG, "the brightness settings", write_settings, control);
    control->setting_provider =
        setting_provider_alloc(BRIGHTNESS_CONTROL_SETTINGS_PATH, BRIGHTNESS_CONTROL_SETTINGS_VERSION, nullptr, 0);
    BrightnessSettingsV1 settings = {};
    setting_provider_load(control->setting_provider, &brightness_settings_v1, &settings);
    take_settings(control, &settings);
    // Until the file can be read, the values loaded above are in force; read_settings later merges
    // the file in.
    if(setting_provider_file_unread(control->setting_provider)) saver_read_later(control->saver, read_settings);

    control->state = tizo_state_alloc(sizeof(BrightnessControlState));
    BrightnessControlState zero = {};
    tizo_state_set(control->state, &zero);
    // The state and the outputs are set before the record is created, so whoever opens the record
    // finds a filled state cell and the loaded settings already applied.
    update_state(control);
    apply(control);
    tizo_record_create(RECORD_BRIGHTNESS_CONTROL, control);
    tizo_event_loop_run(control->event_loop);
    // The loop is not expected to return; if it did, queued calls would find nobody to serve them.
    tizo_crash("BrightnessControl: event loop ended");
}

} // extern "C"
