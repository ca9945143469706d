/* The account settings' instance, model, views and scenes, shared by its sources. */
#pragma once

#include <atomic>
#include <time.h>

#include <core/kernel_objects.h>
#include <core/tizo_string.h>
#include <mqtt.h>
#include <settings_frame.h>
#include <settings_views.h>
#include <wifi.h>

#include "account_settings.h"

#define ACCOUNT_SETTINGS_TAG "AccountSettings"
/* The host name of the cloud's account web site, where the owner types the pairing code. */
#define ACCOUNT_SETTINGS_WEB_HOST "account.mivo.example"
/* The pairing code's length: the cloud's codes have four characters. */
#define ACCOUNT_LINK_PIN_MAX_LENGTH 4u
#define ACCOUNT_LINK_PIN_TIMEOUT_MS 3000u

typedef enum : uint8_t {
    AccountModelStateNotConnected = 0,
    AccountModelStateConnectedNotLinked = 1,
    AccountModelStateConnectedLinked = 2,
} AccountModelState;

typedef enum : uint8_t {
    AccountModelEventStateChange = 0,
    AccountModelEventPinGot = 1,
    AccountModelEventPinTimeout = 2,
    AccountModelEventLinkDone = 3,
    AccountModelEventUnlinked = 4,
} AccountModelEvent;

/* Runs on "MqttSrv" (or the kernel timer task for PinTimeout) and must not wait. code is the
 * pairing code (1 to ACCOUNT_LINK_PIN_MAX_LENGTH characters) with PinGot, else null; it is valid
 * only during the call. */
typedef void (*AccountModelEventCallback)(AccountModelEvent event, const char* code, time_t expires_at, void* context);

typedef struct {
    Mqtt* mqtt;
    TizoPubSubSubscription* mqtt_event_sub;
    TizoTimer* link_timeout_timer;
    std::atomic<AccountModelEventCallback> callback;
    std::atomic<void*> context;
} AccountModel;

AccountModel* account_model_alloc(void);
void account_model_free(AccountModel* model);
void account_model_set_event_callback(AccountModel* model, AccountModelEventCallback callback, void* context);
/* The calls below wait for "MqttSrv": application thread only. */
AccountModelState account_model_get_state(AccountModel* model);
bool account_model_is_linked(AccountModel* model);
void account_model_get_email(AccountModel* model, TizoString* email);
void account_model_unlink(AccountModel* model);
/* Asks the cloud for a code; PinGot or, 3 s later, PinTimeout follows. */
void account_model_request_link_pin(AccountModel* model);

typedef enum : uint32_t {
    AppEventAboutToExit = 0,
    AppEventAccountStateChange = 1,
    AppEventAccountLinkPin = 2,
    AppEventAccountLinkPinTimeout = 3,
    AppEventAccountLinkDone = 4,
    AppEventAccountUnlinked = 5,
    AppEventWifiDisconnected = 6,
    AppEventSceneEventsStart = 7,
} AppEvent;

enum : uint32_t {
    SceneEventRequestPin = AppEventSceneEventsStart,
    SceneEventConfirm = AppEventSceneEventsStart,
    SceneEventOpenWifiSettings = AppEventSceneEventsStart,
    SceneEventUnlink = AppEventSceneEventsStart,
    SceneEventCancel = AppEventSceneEventsStart + 1,
};

typedef enum : uint32_t {
    AccountSceneConnecting = 0,
    AccountSceneNotLinkedMenu = 1,
    AccountSceneLinkPin = 2,
    AccountSceneLinkedInfo = 3,
    AccountSceneLinkedMenu = 4,
    AccountSceneUnlink = 5,
    AccountSceneError = 6,
    AccountSceneCount = 7,
} AccountSceneId;

typedef struct {
    SettingsFrame frame; /* first: the scenes' context is the instance */
    AccountModel* model;
    TizoStateSub* wifi_state_sub;
    /* The code the application thread shows, copied from the hand-over below on its event. */
    char link_pin[ACCOUNT_LINK_PIN_MAX_LENGTH + 1];
    time_t pin_valid_untill;
    /* Hand-over of the last code from "MqttSrv": the frame's queue carries 32-bit events. */
    TizoMutex* pin_mutex;
    char received_pin[ACCOUNT_LINK_PIN_MAX_LENGTH + 1];
    time_t received_valid_untill;
} AccountSettings;

/* The e-mail shortened to its first character, "..." and the part from the at sign on; empty
 * when the address is empty or has no at sign. */
void account_settings_get_short_email(AccountSettings* app, TizoString* email);
/* The shortening alone (pure). */
void account_settings_shorten_email(const char* email, TizoString* out);
/* Whether a code counting down to expires_at, seen at now, ends by itself: only one that still
 * has time left. An expiry of 0 (none given), one already past, or a clock behind what the cloud
 * set never makes a countdown that asks again. */
bool account_settings_pin_counts_down(time_t expires_at, time_t now);

typedef struct LinkPinView LinkPinView;
typedef struct AccountInfoView AccountInfoView;

extern "C" {
extern const lv_obj_class_t link_pin_view_front_lvgl_class;
extern const lv_obj_class_t link_pin_view_back_lvgl_class;
extern const lv_obj_class_t account_info_view_front_lvgl_class;
extern const lv_obj_class_t account_info_view_back_lvgl_class;
}

/* Under gui_lock. The callback (GUI thread, gui_lock held) runs once when the countdown of the
 * code shown reaches its end. */
typedef void (*LinkPinViewCallback)(void* context);
LinkPinView* link_pin_view_front_alloc(Widget* parent);
LinkPinView* link_pin_view_back_alloc(Widget* parent);
void link_pin_view_free(LinkPinView* view);
void link_pin_view_set_callback(LinkPinView* view, LinkPinViewCallback callback, void* context);
/* A null code shows the waiting spinner; a code shows it with its countdown towards
 * expires_at, or without one when the code does not count down (see above). */
void link_pin_view_set_state(LinkPinView* view, const char* code, time_t expires_at);
AccountInfoView* account_info_view_front_alloc(Widget* parent);
AccountInfoView* account_info_view_back_alloc(Widget* parent);
void account_info_view_free(AccountInfoView* view);
void account_info_view_set_state(AccountInfoView* view, const char* email);

typedef struct {
    SettingsStatusViews statuses;
} SceneStatus;
typedef SceneStatus SceneConnecting;
typedef SceneStatus SceneError;

typedef struct {
    LinkPinView* front;
    LinkPinView* back;
    /* A code asked for and not come yet: only then does the end of the wait mean "Cannot
     * connect" (a wait that ended just as the code came is late, not a failure). */
    bool waiting;
} SceneLinkPin;

typedef struct {
    AccountInfoView* front;
    AccountInfoView* back;
} SceneLinkedInfo;

typedef struct {
    SettingsSubmenus menus;
} SceneMenu;
typedef SceneMenu SceneNotLinkedMenu;
typedef SceneMenu SceneLinkedMenu;

typedef struct {
    SettingsDialogs dialogs;
} SceneUnlink;

extern const SceneArray account_settings_scenes[AccountSceneCount];
