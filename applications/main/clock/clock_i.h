/* The clock's instance, settings and scenes, shared by its sources. */
#pragma once

#include <anim_menu.h>
#include <desktop.h>
#include <flex_layout.h>
#include <gui.h>
#include <label.h>
#include <menu.h>
#include <mirror_card.h>
#include <nav_bar.h>
#include <overlap_fader.h>
#include <saver.h>
#include <scene_manager.h>
#include <setting_provider.h>
#include <transition_overlay.h>
#include <updater.h>
#include <var_item_list.h>

#include "clock.h"
#include "clock_view.h"

#define CLOCK_TAG "clock"

typedef enum : uint32_t {
    ClockSceneIdxMain = 0,
    ClockSceneIdxClock = 1,
    ClockSceneIdxSetup = 2,
    ClockSceneIdxCount = 3,
} ClockSceneIdx;

typedef enum : uint32_t {
    ClockCustomEventTick = 0,
    ClockCustomEventStart = 1, /* Start chosen in Main; a setting changed in Setup */
    ClockCustomEventSetup = 2,
} ClockCustomEvent;

typedef struct {
    bool do_skip_menu;
} ClockArguments;

typedef struct {
    bool show_date;
    bool show_seconds;
} ClockSettingsV1;
typedef ClockSettingsV1 ClockSettings;

/* The root setting of "/data/settings.json", version 1. */
extern const SettingProviderSetting clock_settings_v1;

typedef struct {
    ClockArguments arguments;
    TizoEventLoop* event_loop;
    TizoMessageQueue* input_queue; /* InputEvent */
    TizoMessageQueue* event_queue; /* uint32_t ClockCustomEvent */
    TizoEventLoopTimer* timer;
    SceneManager* scene_manager;
    Gui* gui;
    Time* time;
    Desktop* desktop;
    Updater* updater; /* NULL where the build has no updater */
    ClockSettings settings;
    /* What the set-up saved last, which the saver writes (again, after a failure). */
    ClockSettings to_save;
    Saver* saver;
    Label* notice[2]; /* "Not saved", while shown */
    TizoEventLoopTimer* notice_timer;
    TransitionOverlay* front_transition_overlay;
    Widget* front_scene_window;
    FlexLayout* back_container;
    NavBar* back_nav_bar;
    Widget* back_scene_window;
} Clock;

typedef struct {
    Widget* front_container;
    ClockView* front_clock;
    AnimMenu* front_menu;
    OverlapFader* front_fader;
    Menu* back_menu;
} ClockSceneMainData;

typedef struct {
    ClockView* front_clock;
    MirrorCard* back_card;
} ClockSceneClockData;

typedef struct {
    VarItemList* front_list;
    VarItemList* back_list;
    TizoMutex* settings_mutex;
} ClockSceneSetupData;

extern const SceneArray clock_internal_scenes[ClockSceneIdxCount];

/* The local time now and the 12/24-hour format, as the time service has them. Application thread. */
void clock_get_local_time(Clock* clock, DateTime* date_time);
TimeSettingTimeFormat clock_get_time_format(Clock* clock);
/* Queues a custom event without waiting (any thread, also the Gui thread under gui_lock); a full
 * queue drops it with an error logged. */
void clock_send_event(Clock* clock, uint32_t event);
/* The settings' file: loads into clock->settings (or takes a change an earlier run could not
 * save) / saves a copy through the saver, which tries again while the clock runs and shows "Not
 * saved" on both displays when the card refuses it. Application thread. */
void clock_settings_load(Clock* clock);
void clock_settings_save(Clock* clock, const ClockSettings* settings);

/* Transitions of the front display: into the full-screen clock and back out of it. */
void clock_show_select_transition(Clock* clock);
void clock_show_back_transition(Clock* clock);
