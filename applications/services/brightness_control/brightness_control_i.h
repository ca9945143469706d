/* Private parts of brightness control: the instance, its messages and the output tables. */
#pragma once

#include <back_display.h>
#include <front_display.h>
#include <light_sensor.h>
#include <saver.h>
#include <setting_provider.h>
#include <status_lights.h>
#include <tizo.h>

#include "brightness_control.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BRIGHTNESS_CONTROL_TAG "BrightCtrl"
#define BRIGHTNESS_CONTROL_QUEUE_DEPTH 4
#define BRIGHTNESS_CONTROL_SETTINGS_PATH "/data/config.json"
#define BRIGHTNESS_CONTROL_SETTINGS_VERSION 1
/* Light level events wait this long for room in the queue, then they are dropped: they come
 * on the light sensor's thread, which must not stall. */
#define BRIGHTNESS_CONTROL_LIGHT_EVENT_WAIT_MS 10
#define BRIGHTNESS_INTERNAL_MAX 10

/* 0..100, what people and the APIs see. */
typedef struct {
    uint8_t val;
} UserBrightness;

/* 0..10, the index of the output tables (a light level is one as it stands). */
typedef struct {
    uint8_t val;
} InternalBrightness;

typedef enum : uint8_t {
    MessageTypeSetManualBrightness = 0,
    MessageTypeSetAutoBrightness = 1,
    MessageTypeLightSensor = 2,
    MessageTypeSetOverride = 3,
    MessageTypeCount = 4,
} MessageType;

typedef struct {
    MessageType type;
    union {
        InternalBrightness brightness;
        UserBrightness user_brightness;
        LightSensorLevel light_sensor_level;
        struct {
            bool enabled;
            BrightnessControlModule module;
            InternalBrightness value;
        } override;
    };
} BrightnessControlMessage;

/* The file's values: {"mode": "auto" | "manual", "brightness": 0..100}. */
typedef struct {
    BrightnessControlBrightnessMode mode;
    int brightness;
} BrightnessSettingsV1;

struct BrightnessControl {
    TizoEventLoop* event_loop;
    TizoMessageQueue* message_queue;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    StatusLights* status_lights;
    TizoPubSub* light_sensor_events;
    TizoState* state;
    SettingProvider* setting_provider;
    Saver* saver;
    bool is_auto;
    UserBrightness manual_brightness;
    LightSensorLevel last_light_sensor_level;
    bool is_overridden[BrightnessControlModuleCount];
    InternalBrightness brightness_override[BrightnessControlModuleCount];
};

extern const uint8_t brightness_conv_front_table[BRIGHTNESS_INTERNAL_MAX + 1];
extern const uint8_t brightness_conv_back_table[BRIGHTNESS_INTERNAL_MAX + 1];
extern const uint8_t brightness_conv_status_table[BRIGHTNESS_INTERNAL_MAX + 1];

/* The root setting of the settings file. */
extern const SettingProviderSetting brightness_settings_v1;

#ifdef __cplusplus
}
#endif
