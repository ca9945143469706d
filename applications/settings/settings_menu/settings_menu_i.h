/* The settings menu's instance and scenes, shared by its sources. */
#pragma once

#include <atomic>

#include <anim_title_card.h>
#include <menu.h>
#include <settings_frame.h>
#include <title_card.h>

#include "settings_menu.h"

#define SETTINGS_MENU_TAG "SettingsMenu"

typedef enum : uint32_t {
    SettingsSceneIdStart = 0,
    SettingsSceneIdMain = 1,
    SettingsSceneIdCount = 2,
} SettingsSceneId;

typedef enum : uint32_t {
    SceneCustomEventAboutToExit = SETTINGS_FRAME_EVENT_ABOUT_TO_EXIT,
    SceneCustomEventStartOrOkClicked = 1,
} SettingsMenuCustomEvent;

typedef struct {
    SettingsFrame frame; /* first: the scenes' context is the instance */
    char* launching_subapp; /* the appid whose row to select, or null */
} SettingsApp;

typedef struct {
    AnimTitleCard* front_card;
    TitleCard* back_card;
    TizoEventLoopTimer* timer;
    bool is_not_first_enter;
    bool is_timer_initial_run;
} SettingsSceneStart;

typedef struct {
    Menu* front_menu;
    Menu* back_menu;
    std::atomic<uint32_t> row; /* the chosen table row; written on the GUI thread */
} SettingsSceneMain;

extern const SceneArray settings_scenes[SettingsSceneIdCount];
