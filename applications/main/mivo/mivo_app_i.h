/* The Mivo application's instance and the operations its scenes use. Everything here runs on the
 * application thread unless a line says otherwise. */
#pragma once

#include <audio.h>
#include <front_display.h>
#include <gui.h>
#include <loader.h>
#include <mirror_card.h>
#include <flex_layout.h>
#include <nav_bar.h>
#include <scene_manager.h>
#include <transition_overlay.h>
#include <updater.h>

#include "mivo_app.h"
#include "mivo_theme.h"
#include "scenes/mivo_scene.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_LOG_TAG "Mivo"

typedef enum {
    MivoAppRunModeNormal = 0, /* starts at the start menu */
    MivoAppRunModeTimer = 1, /* shows only the running timer and leaves when asked */
} MivoAppRunMode;

typedef enum {
    MivoAppPresetIdMivo = 0,
    MivoAppPresetIdCustom = 1,
    MivoAppPresetIdMax = 2,
} MivoAppPresetId;

typedef struct {
    const char* header_img_path; /* the back display's navigation bar */
    const char* start_anim_path; /* the start menu's logo */
    MivoTimerProfileId timer_profile_id;
} MivoAppGlobalPreset;

extern const MivoAppGlobalPreset mivo_app_global_presets[MivoAppPresetIdMax];

/* Scene events. Values below MivoCustomEventIndexMax are a scene's own (menu indices). */
typedef enum : uint32_t {
    MivoCustomEventIndexMax = 128,
    MivoCustomEventTimerTick = 129,
    MivoCustomEventTimerModeChanged = 130,
    MivoCustomEventTimerStateChanged = 131,
    MivoCustomEventTimerIntervalEnded = 132,
    MivoCustomEventTimerPaused = 133,
    MivoCustomEventTimerSkip = 134,
    MivoCustomEventTimeIncrement = 135,
    MivoCustomEventTimeDecrement = 136,
    MivoCustomEventStartPressed = 137,
    MivoCustomEventStartReleased = 138,
    MivoCustomEventStartShortPressed = 139,
    MivoCustomEventOkShortPressed = 140,
    MivoCustomEventReturnToStart = 141,
    MivoCustomEventAnimationCompleted = 142,
    MivoCustomEventAppConfigChanged = 143,
    MivoCustomEventMax = 144,
} MivoCustomEvent;

typedef enum {
    MivoTransitionTypeDefault = 0,
    MivoTransitionTypeAutomatic = 1,
    MivoTransitionTypeSkip = 2,
    MivoTransitionTypeSelect = 3,
    MivoTransitionTypeWork = 4,
    MivoTransitionTypeRest = 5,
    MivoTransitionTypeWorkDone = 6,
    MivoTransitionTypeRestDone = 7,
    MivoTransitionTypeEnding = 8,
    MivoTransitionTypeMax = 9,
} MivoTransitionType;

extern const TransitionOverlayPreset mivo_transitions[MivoTransitionTypeMax];

typedef enum {
    MivoApiMessageTypeSetConfig = 0,
    MivoApiMessageTypeShowTimer = 1,
    MivoApiMessageTypeRequestExit = 2,
} MivoApiMessageType;

typedef enum {
    MivoApiRequestPhaseWaiting = 0, /* queued, the service waits for the answer */
    MivoApiRequestPhaseTaken = 1, /* the application handles it while the service waits */
    MivoApiRequestPhaseAbandoned = 2, /* the service gave up waiting: handled later on its own */
} MivoApiRequestPhase;

/* A request of the timer service, held by both sides: the service waits for the answer only so
 * long, and whichever of the two lets go last frees it. */
typedef struct {
    MivoApiMessageType type;
    MivoAppConfig config; /* SetConfig */
    TizoApiLock lock;
    uint32_t holders; /* __atomic */
    uint32_t phase; /* __atomic MivoApiRequestPhase */
} MivoApiRequest;

typedef struct {
    MivoApiRequest* request;
} MivoApiMessage;

struct MivoApp {
    TizoEventLoop* event_loop;
    TizoMessageQueue* input_queue; /* InputEvent: Short Back from the Gui thread */
    TizoMessageQueue* event_queue; /* uint32_t MivoCustomEvent */
    TizoMessageQueue* api_queue; /* MivoApiMessage from the timer service */
    SceneManager* scene_manager;
    MivoTimer* mivo_timer;
    FrontDisplaySrv* front_display;
    Audio* audio;
    Gui* gui;
    Loader* loader;
    Updater* updater; /* NULL where the build has no updater */
    Widget* front_window; /* the front display's drawing area for scenes */
    FlexLayout* back_container;
    Widget* back_window; /* the back display below the navigation bar */
    TransitionOverlay* transition_overlay;
    MirrorCard* timer_card;
    NavBar* nav_bar;
    MivoTheme* theme;
    MivoAppRunMode run_mode;
    MivoAppConfig config;
    MivoAppPresetId preset_id;
    bool show_timer_requested;
    /* While the application handles a request, whether the service waits for it meanwhile. */
    bool is_service_waiting;
    /* The Timer scene is entered for a run that changed under another scene: it reads the run
     * instead of starting or resuming it. */
    bool is_timer_resync_requested;
};

/* Queues a scene event without waiting, so it may be called from any thread, the Gui thread
 * under gui_lock included; with the queue full the event is dropped with a warning. False when
 * it was dropped. */
bool mivo_send_custom_event(MivoApp* app, uint32_t event);

/* Loads mivo_transitions[type] into the overlay and freezes the screen; take no gui_lock. */
void mivo_prepare_transition(MivoApp* app, MivoTransitionType type);
/* Uncovers what the scene has built since the transition was prepared; take no gui_lock. */
void mivo_start_transition(MivoApp* app);

/* Loader priority: 90 while active (a running work phase), else 10. */
void mivo_set_priority(MivoApp* app, bool is_active);
/* Blanks the front display only when the configuration shows work only and is_blanked is set;
 * otherwise unblanks it. */
void mivo_set_front_display_blanking(MivoApp* app, bool is_blanked);

/* The name must outlive its place on the bar (a text constant). Take no gui_lock. */
void mivo_push_location(MivoApp* app, const char* name);
void mivo_pop_location(MivoApp* app);

/* Back to the Start scene when it is on the stack; false (nothing changes) otherwise. */
bool mivo_return_to_start_scene(MivoApp* app);
/* Back to the Start scene, or when there is none (timer-only mode) the application ends. */
void mivo_return_to_start_or_exit(MivoApp* app);
void mivo_exit(MivoApp* app);

/* Reads the configuration's theme (the default one, with a warning, when it cannot be read) and
 * sends AppConfigChanged. */
void mivo_apply_app_config(MivoApp* app);

const MivoAppGlobalPreset* mivo_get_global_preset(MivoApp* app);
MivoTimerProfileId mivo_get_profile_id(MivoApp* app);
/* Blocking calls to the timer service: never while the service waits for this application
 * (is_service_waiting). */
void mivo_get_timer_preset(MivoApp* app, MivoTimerPreset* preset);
void mivo_set_timer_preset(MivoApp* app, const MivoTimerPreset* preset);
/* Copies the profile preset's application configuration into config. */
void mivo_load_app_config(MivoApp* app);

/* Plays a sound file of the application; a file that cannot be played is logged. */
void mivo_play_sound(MivoApp* app, const char* path);

/* Moves the widget's y from from to to in time_ms after 10 ms, overshooting before it settles.
 * Under gui_lock. */
void animate_pos_y(Widget* widget, int32_t from, int32_t to, uint32_t time_ms);

#ifdef __cplusplus
}
#endif
