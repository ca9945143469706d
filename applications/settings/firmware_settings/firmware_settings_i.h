/* The firmware settings' instance and scenes, shared by its sources. */
#pragma once

#include <flex_box.h>
#include <image.h>
#include <label.h>
#include <power.h>
#include <settings_frame.h>
#include <settings_views.h>
#include <tizo_hal_cortex.h>
#include <updater.h>
#include <var_item_list.h>

#include "firmware_settings.h"

#define FIRMWARE_SETTINGS_TAG "FirmwareSettings"
/* How long a check is tried again before "Unable to check" shows. */
#define FIRMWARE_SETTINGS_CHECK_DEADLINE_US 10000000u
/* The first wait before a failed check is tried again; each further failure doubles it, up to
 * the longest. */
#define FIRMWARE_SETTINGS_RETRY_FIRST_MS 250u
#define FIRMWARE_SETTINGS_RETRY_LONGEST_MS 2000u
#define FIRMWARE_SETTINGS_RESULT_SHOW_MS 3000u

typedef enum : uint32_t {
    FirmwareSceneMain = 0,
    FirmwareSceneSettings = 1,
    FirmwareSceneCheck = 2,
    FirmwareSceneCheckResult = 3,
    FirmwareSceneDialog = 4,
    FirmwareSceneLowBattery = 5,
    FirmwareSceneCount = 6,
} FirmwareSceneId;

/* The check scene's events: the check's result (UpdaterCheckResult's numbers), then its own. */
typedef enum : uint32_t {
    FirmwareSettingsCheckSceneEventAvailable = 0,
    FirmwareSettingsCheckSceneEventNotAvailable = 1,
    FirmwareSettingsCheckSceneEventFailure = 2,
    FirmwareSettingsCheckSceneEventRetry = 3,
    FirmwareSettingsCheckSceneEventDeadline = 4,
} FirmwareSettingsCheckSceneEvent;

typedef struct {
    const char* front_image_path;
    TizoString* front_text;
    const char* back_image_path;
    TizoString* back_primary_text;
    TizoString* back_detail_text;
} FirmwareSettingsCheckResultScenePreset;

typedef struct {
    const char* front_image_path;
    const char* front_text;
    const char* back_primary_text;
} FirmwareSettingsLowBatteryScenePreset;

typedef struct {
    SettingsFrame frame; /* first: the scenes' context is the instance */
    Updater* updater;
    Power* power;
    UpdateCheckInfo update_info; /* version, address and SHA-256; identifier and change-log unused */
    FirmwareSettingsCheckResultScenePreset check_result_preset;
} FirmwareSettings;

typedef struct {
    SettingsSubmenus menus;
} FirmwareSettingsMainScene;

typedef struct {
    VarItemList* front_list;
    VarItemList* back_list;
    TizoMutex* updater_settings_mutex;
    UpdaterSettings updater_settings;
} FirmwareSettingsSettingsScene;

typedef struct {
    FlexBox* front_box;
    FlexBox* back_box;
    TizoStateSub* check_subscription;
    TizoHalCortexTimer timeout_timer;
    TizoEventLoopTimer* retry_timer;
    TizoEventLoopTimer* deadline_timer;
    uint32_t retry_ms;
} FirmwareSettingsCheckScene;

typedef struct {
    FlexBox* front_box;
    FlexBox* back_box;
    TizoEventLoopTimer* timeout_timer;
} FirmwareSettingsCheckResultScene;

typedef struct {
    SettingsDialogs dialogs;
} FirmwareSettingsDialogScene;

typedef struct {
    FlexBox* front_box;
    Image* front_image;
    Label* front_label;
    FlexBox* back_box;
    Label* back_primary_label;
    TizoPubSubSubscription* power_event_subscription;
} FirmwareSettingsLowBatteryScene;

/* The preset the low-battery scene shows, by whether USB power is present. */
const FirmwareSettingsLowBatteryScenePreset* firmware_settings_low_battery_preset(bool usb_connected);

extern const SceneArray firmware_settings_internal_scenes[FirmwareSceneCount];
