/* The apps menu's instance, settings and scenes, shared by its sources. */
#pragma once

#include <atomic>

#include <anim_title_card.h>
#include <desktop.h>
#include <flex_layout.h>
#include <gui.h>
#include <menu.h>
#include <nav_bar.h>
#include <saver.h>
#include <scene_manager.h>
#include <setting_provider.h>
#include <title_card.h>

#include "apps_menu.h"

#define APPS_MENU_TAG "AppsMenu"
#define APPS_MENU_ACTIVE_APPLICATION_SIZE 33

typedef enum : uint32_t {
    AppsMenuSceneStart = 0,
    AppsMenuSceneMain = 1,
    AppsMenuSceneCount = 2,
} AppsMenuScene;

typedef enum : uint32_t {
    AppsMenuEntryIdxClock = 0,
    AppsMenuEntryIdxsCount = 1,
} AppsMenuEntryIdx;

typedef enum : uint32_t {
    AppsMenuCustomEventLaunchMain = 0,
    AppsMenuCustomEventAboutToExit = 1,
    AppsMenuCustomEventSceneEventsStart = 2, /* a menu item was chosen */
} AppsMenuCustomEvent;

typedef struct {
    char active_application[APPS_MENU_ACTIVE_APPLICATION_SIZE];
} AppsMenuSettingsV1;
typedef AppsMenuSettingsV1 AppsMenuSettings;

/* The root setting of "/data/settings.json", version 1. */
extern const SettingProviderSetting apps_menu_settings_v1;
/* Each entry's application name, indexed by AppsMenuEntryIdx. */
extern const char* const apps_menu_entries[AppsMenuEntryIdxsCount];

typedef struct {
    const char* launching_application; /* the argument, or null */
    TizoEventLoop* event_loop;
    TizoMessageQueue* input_queue; /* 1 InputEvent */
    TizoMessageQueue* event_queue; /* 1 uint32_t AppsMenuCustomEvent */
    Desktop* desktop;
    Gui* gui;
    SceneManager* scene_manager;
    Widget* front_scene_window;
    FlexLayout* back_container;
    NavBar* back_nav_bar;
    Widget* back_scene_window;
    AppsMenuSettings settings;
    Saver* saver; /* of settings; the menu has no event loop for its whole run */
} AppsMenu;

typedef struct {
    AnimTitleCard* front_card;
    TitleCard* back_card;
    TizoEventLoopTimer* timer;
    bool is_not_first_enter;
    bool is_timer_initial_run;
} AppsMenuSceneStartData;

typedef struct {
    Menu* front_menu;
    Menu* back_menu;
    std::atomic<uint32_t> menu_idx; /* written on the Gui thread, read on the application thread */
} AppsMenuSceneMainData;

extern const SceneArray apps_menu_scenes[AppsMenuSceneCount];

/* Queues a custom event without waiting (any thread, also the Gui thread under gui_lock); when
 * the one-place queue is taken the event is dropped with a warning. */
void apps_menu_send_event(AppsMenu* app, uint32_t event);
/* Saves app->settings through the saver; a change the card refuses stays in force for the next
 * run of the menu, which starts with it and saves it again. Application thread. */
void apps_menu_settings_save(AppsMenu* app);
