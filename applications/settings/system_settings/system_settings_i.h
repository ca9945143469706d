/* The system settings' instance and scenes, shared by its sources. */
#pragma once

#include <atomic>

#include <core/tizo_string.h>
#include <label.h>
#include <power.h>
#include <updater.h>
#include <settings_frame.h>
#include <settings_views.h>
#include <var_item_list.h>

#include "system_settings.h"

#define SYSTEM_SETTINGS_TAG "SystemSettings"
/* The factory reset asks the updater for its session this often while it is busy, and gives up
 * after this many refusals. */
#define SYSTEM_SETTINGS_RESET_RETRY_MS 5000u
#define SYSTEM_SETTINGS_RESET_TRIES 12u
/* A reset that has not restarted the device by then has failed. */
#define SYSTEM_SETTINGS_RESET_RESTART_MS 10000u

typedef enum : uint32_t {
    SystemSceneMain = 0,
    SystemScenePowerMenu = 1,
    SystemScenePowerShutDownConfirm = 2,
    SystemScenePowerUnplugUsb = 3,
    SystemScenePowerRestartConfirm = 4,
    SystemScenePowerRestart = 5,
    SystemScenePowerInfo = 6,
    SystemSceneDebug = 7,
    SystemSceneFactoryResetConfirm = 8,
    SystemSceneFactoryReset = 9,
    SystemSceneCount = 10,
} SystemSceneId;

typedef enum : uint32_t {
    SystemEventFirst = 1,
    SystemEventSecond = 2,
    SystemEventThird = 3,
} SystemEvent;

typedef enum : uint8_t {
    DebugAppsOff = 0,
    DebugAppsOn = 1,
    DebugAppsCount = 2,
} DebugApps;

typedef struct {
    SettingsFrame frame; /* first: the scenes' context is the instance */
    Power* power;
} SystemSettings;

typedef struct {
    SettingsSubmenus menus;
    uint32_t menu_index; /* the item id to select on re-entry */
} SettingsSceneSystem;

typedef struct {
    SettingsDialogs dialogs;
} SceneSystemConfirm;
typedef SceneSystemConfirm SceneSystemPowerShutDownConfirm;
typedef SceneSystemConfirm SceneSystemPowerRestartConfirm;
typedef SceneSystemConfirm SceneSystemFactoryResetConfirm;

typedef struct {
    SettingsStatusViews statuses;
    TizoPubSubSubscription* power_subscription;
} SettingsScenePowerUnplugUsb;

typedef struct {
    SettingsStatusViews statuses;
    TizoEventLoopTimer* timer;
} SettingsScenePowerRestart;

typedef enum : uint8_t {
    FactoryResetWaiting = 0, /* "Restarting device...": asking for the session, then resetting */
    FactoryResetBatteryLow = 1,
    FactoryResetBusy = 2,
    FactoryResetFailed = 3,
} FactoryResetState;

typedef struct {
    SettingsStatusViews statuses;
    TizoEventLoopTimer* timer;
    uint32_t tries;
    FactoryResetState state;
} SettingsSceneFactoryReset;

typedef struct {
    Label* power_info[2];
    TizoString* power_info_str;
    TizoEventLoopTimer* tick;
} SettingsScenePowerInfo;

typedef struct {
    VarItemList* front_list;
    VarItemList* back_list;
    std::atomic<uint8_t> debug_apps; /* DebugApps; written on the GUI thread */
} SettingsSceneDebug;

/* The power figures, one line each with grey captions. */
void system_settings_power_text(TizoString* text, const PowerInfo* info);

extern const SceneArray system_settings_scenes[SystemSceneCount];
