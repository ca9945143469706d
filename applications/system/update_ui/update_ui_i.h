/* Private parts of the update progress screen. */
#pragma once

#include <flex_layout.h>
#include <gui.h>
#include <scene_manager.h>
#include <tizo.h>
#include <updater.h>

#include "update_ui.h"

#define UPDATE_UI_TAG "UpdateUi"

typedef enum : uint32_t {
    UpdateUiSceneIdxDownload = 0,
    UpdateUiSceneIdxPrepare = 1,
    UpdateUiSceneIdxFailure = 2,
    UpdateUiSceneIdxCount = 3,
} UpdateUiSceneIdx;

/* The one custom event: the update state changed; the scene reads it. */
#define UPDATE_UI_EVENT_STATE 0u

/* The texts the Failure scene shows, set before switching to it. */
typedef struct {
    TizoString* front_text;
    TizoString* back_primary_text;
    TizoString* back_detail_text;
} UpdateUiFailurePreset;

typedef struct {
    Gui* gui;
    Updater* updater;
    TizoEventLoop* event_loop;
    TizoMessageQueue* input_queue; /* InputEvent from the Gui thread */
    TizoMessageQueue* event_queue; /* uint32_t custom events */
    SceneManager* scene_manager;
    UpdateUiFailurePreset failure_preset;
    Widget* front_scene_window; /* black, opaque, on the System layer */
    Widget* back_scene_window;
} UpdateUi;

extern const SceneArray update_ui_internal_scenes[UpdateUiSceneIdxCount];

/* Queues the state-changed event for the screen's loop (the updater's thread calls it). */
void update_ui_send_state_event(UpdateUi* ui);
/* Fills the failure texts and replaces the current scene by Failure. */
void update_ui_show_failure(UpdateUi* ui, const char* front, const char* back_primary, const char* back_detail);
