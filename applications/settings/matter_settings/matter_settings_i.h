/* The smart-home settings' instance, Wi-Fi poller, code view and scenes, shared by its sources. */
#pragma once

#include <atomic>

#include <label.h>
#include <matter.h>
#include <qr_code.h>
#include <image.h>
#include <settings_frame.h>
#include <settings_views.h>
#include <submenu.h>

#include "matter_settings.h"

#define MATTER_SETTINGS_TAG "MatterSettings"

typedef enum : uint8_t {
    WifiPollerStateLinkDown = 0,
    WifiPollerStateLinkUp = 1,
} WifiPollerState;

typedef enum : uint32_t {
    WifiPollerFlagStop = 1,
} WifiPollerFlag;

typedef struct {
    TizoThread* thread;
    TizoMutex* mutex;
    WifiPollerState state; /* under mutex */
} WifiPoller;

/* Starts "SettingsWifiPoller"; the state is read once before it returns. */
WifiPoller* wifi_poller_alloc(void);
WifiPollerState wifi_poller_get_state(WifiPoller* poller);
/* Returns at once; the thread ends within one poll period and frees itself and the poller. */
void wifi_poller_free(WifiPoller* poller);

typedef enum : uint32_t {
    AppEventAboutToExit = SETTINGS_FRAME_EVENT_ABOUT_TO_EXIT,
    AppEventMatterCommStart = 1,
    AppEventMatterCommComplete = 2,
    AppEventMatterCommFail = 3,
    AppEventRequiredWifiNotAvailable = 4,
    AppEventSceneEventsStart = 5,
    /* The main scene's: no controller is paired yet. */
    AppEventNoPairing = 6,
    /* The forget question's answers. */
    AppEventForget = 7,
    AppEventCancel = 8,
} AppEvent;

typedef enum : uint32_t {
    SceneIdMain = 0,
    SceneIdPairing = 1,
    SceneIdCommissionStart = 2,
    SceneIdCommissionDone = 3,
    SceneIdCommissionFail = 4,
    SceneIdReboot = 5,
    SceneIdForgetConfirm = 6,
    SceneIdCount = 7,
} SceneId;

typedef struct {
    SettingsFrame frame; /* first: the scenes' context is the instance */
    WifiPoller* wifi_poller;
    Matter* matter;
    TizoPubSubSubscription* matter_subscription;
} MatterSettings;

typedef struct MatterCodeView MatterCodeView;
extern "C" {
extern const lv_obj_class_t matter_code_view_lvgl_class;
extern const lv_obj_class_t matter_code_view_logo_lvgl_class;
extern const lv_obj_class_t matter_code_view_wordmark_lvgl_class;
extern const lv_obj_class_t matter_code_view_man_title_lvgl_class;
extern const lv_obj_class_t matter_code_view_man_code_lvgl_class;
extern const lv_obj_class_t matter_code_view_qr_code_lvgl_class;
}
/* Under gui_lock. */
MatterCodeView* matter_code_view_alloc(Widget* parent);
void matter_code_view_free(MatterCodeView* view);
void matter_code_view_set_logo_path(MatterCodeView* view, const char* path);
void matter_code_view_set_codes(MatterCodeView* view, const char* qr_payload, const char* manual_code);

typedef struct {
    Submenu* submenus[2];
    bool ui_initialized;
    std::atomic<uint32_t> menu_idx; /* written on the GUI thread */
} MatterScene;

typedef struct {
    bool ui_initialized;
    StatusView* front_prompt;
    MatterCodeView* back_codes;
} MatterScenePairing;

typedef struct {
    SettingsStatusViews views;
    TizoEventLoopTimer* timer; /* the reboot's wait */
} MatterSceneStatus;
typedef MatterSceneStatus SettingsSceneCommissionStart;
typedef MatterSceneStatus MatterSceneCommissionDone;
typedef MatterSceneStatus SettingsSceneCommissionFail;
typedef MatterSceneStatus SettingsSceneReboot;

typedef struct {
    SettingsDialogs dialogs;
} MatterSceneForgetConfirm;

extern const SceneArray matter_scenes[SceneIdCount];
/* Back to the settings menu unless the main scene lies below. */
void matter_settings_exit_if_last(MatterSettings* app);
