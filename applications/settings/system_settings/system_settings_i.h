/* The system settings' instance and scenes, shared by its sources. */
#pragma once

#include <atomic>

#include <core/tizo_string.h>
#include <label.h>
#include <power.h>
#include <settings_frame.h>
#include <settings_views.h>
#include <var_item_list.h>

#include "system_settings.h"

#define SYSTEM_SETTINGS_TAG "SystemSettings"

typedef enum : uint32_t {
    SystemSceneMain = 0,
    SystemScenePowerMenu = 1,
    SystemScenePowerShutDownConfirm = 2,
    SystemScenePowerUnplugUsb = 3,
    SystemScenePowerRestartConfirm = 4,
    SystemScenePowerRestart = 5,
    SystemScenePowerInfo = 6,
    SystemSceneDebug = 7,
    SystemSceneCount = 8,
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

typedef struct {
    SettingsStatusViews statuses;
    TizoPubSubSubscription* power_subscription;
} SettingsScenePowerUnplugUsb;

typedef struct {
    SettingsStatusViews statuses;
    TizoEventLoopTimer* timer;
} SettingsScenePowerRestart;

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
