/* The Bluetooth settings' instance, model, views and scenes, shared by its sources. */
#pragma once

#include <atomic>

#include <ble.h>
#include <brightness_control.h>
#include <device_name.h>
#include <flex_layout.h>
#include <image.h>
#include <label.h>
#include <anim_player.h>
#include <settings_frame.h>
#include <settings_views.h>
#include <status_lights.h>

#include "ble_settings.h"

#define BLE_SETTINGS_TAG "BleSettings"
#define RECORD_DEVICE_NAME "device_name"
#define RECORD_STATUS_LIGHTS "status_lights"

typedef enum : uint32_t {
    BleModelStateEventBleChanged = 0,
    BleModelStateEventNameChanged = 1,
    BleModelStateEventPairingTimeout = 2,
    BleModelStateEventCount = 3,
} BleModelStateEvent;

/* On the Bluetooth or device name service's thread, or the kernel timer task. */
typedef void (*BleModelStateCallback)(BleModelStateEvent event, void* context);

typedef struct {
    DeviceName* device_name;
    Ble* ble;
    TizoMutex* lock;
    BleState state; /* under lock */
    bool state_known; /* under lock: the service has reported its state */
    TizoPubSubSubscription* ble_subscription;
    TizoPubSubSubscription* device_name_subscription;
    TizoTimer* pairing_timer;
    std::atomic<BleModelStateCallback> callback;
    std::atomic<void*> context;
} BleModel;

BleModel* ble_model_alloc(void);
void ble_model_free(BleModel* model);
/* False when the service never reported its state (the state is then Reset). */
bool ble_model_get_state(BleModel* model, BleState* state);
bool ble_model_is_device_paired(BleModel* model);
/* The service can pair: it reported a state that is neither Reset nor Error. */
bool ble_model_is_available(BleModel* model);
void ble_model_get_name(BleModel* model, TizoString* name);
void ble_model_set_state_callback(BleModel* model, BleModelStateCallback callback, void* context);
/* Pairing mode for at most 300 s; false (no timer) when the service refused. */
bool ble_model_start(BleModel* model);
bool ble_model_stop(BleModel* model);
bool ble_model_forget(BleModel* model);
/* False while the service's last start or stop waits for storage to save it. */
bool ble_model_is_setting_saved(BleModel* model);

typedef struct NamedLabelView NamedLabelView;
extern "C" const lv_obj_class_t named_label_view_back_lvgl_class;
/* Under gui_lock. */
NamedLabelView* named_label_view_back_alloc(Widget* parent);
void named_label_view_back_free(NamedLabelView* view);
void named_label_set_title(NamedLabelView* view, const char* title);
void named_label_set_text(NamedLabelView* view, const char* text);
void named_label_set_text_color(NamedLabelView* view, Color color);

typedef enum : uint32_t {
    BleScenePairingMode = 0,
    BleSceneConnected = 1,
    BleSceneForgetDevice = 2,
    BleSceneForgetDeviceConfirm = 3,
    BleSceneCount = 4,
} BleSceneId;

/* Scene events; the model's events arrive as 1, 2 and 3. */
typedef enum : uint32_t {
    BleSettingsEventFirst = 1,
    BleSettingsEventSecond = 2,
    BleSettingsEventThird = 3,
} BleSettingsEvent;

typedef struct {
    SettingsFrame frame; /* first: the scenes' context is the instance */
    BleModel* model;
    StatusLights* status_lights;
    BrightnessControl* brightness_control;
} BleSettings;

typedef struct {
    FlexLayout* front_flex;
    AnimPlayer* front_anim;
    Label* front_label;
    FlexLayout* back_flex;
    Image* back_image;
    Label* back_label;
    NamedLabelView* name_view;
    TizoString* name_label_text;
    SettingsStatusViews unavailable; /* instead of the above when the service cannot pair */
} BleSettingsPairingSceneData;

typedef struct {
    FlexLayout* front_flex;
    Image* front_mark;
    Label* front_label;
    FlexLayout* back_flex;
    Image* back_mark;
    Label* back_label;
    TizoTimer* timer;
} BleSettingsConnectedSceneData;

typedef struct {
    SettingsSubmenus menus;
} BleSettingsForgetDeviceSceneData;

typedef struct {
    SettingsDialogs dialogs;
} BleSettingsForgetConfirmSceneData;

extern const SceneArray ble_settings_scenes[BleSceneCount];
