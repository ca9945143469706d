/* The Wi-Fi settings' instance, model, views and scenes, shared by its sources. */
#pragma once

#include <atomic>

#include <core/tizo_string.h>
#include <settings_frame.h>
#include <settings_views.h>
#include <wifi.h>
#include <wifi_not_connected_view.h>

#include "wifi_settings.h"

#define WIFI_SETTINGS_TAG "WifiSettings"

typedef enum : uint8_t {
    WifiModelStateNotConfigured = 0,
    WifiModelStateDisconnected = 1,
    WifiModelStateConnected = 2,
} WifiModelState;

/* Called on "WifiSrv" (the state cell's setter) on every change of the cell. */
typedef void (*WifiModelStateCallback)(void* context);

typedef struct {
    Wifi* wifi;
    TizoStateSub* state_sub;
    std::atomic<WifiModelStateCallback> callback;
    std::atomic<void*> context;
} WifiModel;

/* Opens "wifi" and subscribes to its cell; no callback yet. */
WifiModel* wifi_model_alloc(void);
void wifi_model_free(WifiModel* model);
/* Not configured only while offline with no saved network. */
WifiModelState wifi_model_get_state(WifiModel* model);
void wifi_model_get_ssid(WifiModel* model, TizoString* ssid);
/* "a.b.c.d" for an IPv4 configuration, else "IP v6". */
void wifi_model_get_ip(WifiModel* model, TizoString* ip);
void wifi_model_set_state_callback(WifiModel* model, WifiModelStateCallback callback, void* context);
/* Disconnects and forgets the saved network (blocks until the service answered). */
/* Leaves and forgets the network; false when the forgetting could not be saved yet. */
bool wifi_model_forget(WifiModel* model);

typedef enum : uint32_t {
    WifiSceneNotConnected = 0,
    WifiSceneState = 1,
    WifiSceneMenu = 2,
    WifiSceneInfo = 3,
    WifiSceneForget = 4,
    WifiSceneCount = 5,
} WifiSceneId;

typedef enum : uint32_t {
    WifiSettingsEventStateChanged = 1,
    WifiSettingsEventFirst = 2, /* the scenes' own: open, view, forget */
    WifiSettingsEventSecond = 3,
} WifiSettingsEvent;

typedef struct {
    SettingsFrame frame; /* first: the scenes' context is the instance */
    WifiModel* model;
} WifiSettings;

typedef struct WifiStateView WifiStateView;
typedef struct WifiInfoView WifiInfoView;

extern "C" {
extern const lv_obj_class_t wifi_state_view_front_lvgl_class;
extern const lv_obj_class_t wifi_state_view_back_lvgl_class;
extern const lv_obj_class_t wifi_info_view_front_lvgl_class;
extern const lv_obj_class_t wifi_info_view_back_lvgl_class;
/* The back info view's arrow, styled by the back theme. */
extern const lv_obj_class_t wifi_info_view_arrow_lvgl_class;
}

/* Under gui_lock. */
WifiStateView* wifi_state_view_front_alloc(Widget* parent);
WifiStateView* wifi_state_view_back_alloc(Widget* parent);
void wifi_state_view_free(WifiStateView* view);
/* A null name leaves the name shown. */
void wifi_state_view_set_state(WifiStateView* view, bool connected, const char* name);
WifiInfoView* wifi_info_view_front_alloc(Widget* parent);
WifiInfoView* wifi_info_view_back_alloc(Widget* parent);
void wifi_info_view_free(WifiInfoView* view);
void wifi_info_view_set_address(WifiInfoView* view, bool connected, const char* address);

typedef struct {
    WifiNotConnectedView* front;
    WifiNotConnectedView* back;
} SceneWifiNotConnected;

typedef struct {
    WifiStateView* front;
    WifiStateView* back;
} SceneWifiState;

typedef struct {
    SettingsSubmenus menus;
} SceneWifiMenu;

typedef struct {
    WifiInfoView* front;
    WifiInfoView* back;
} SceneWifiInfo;

typedef struct {
    SettingsDialogs dialogs;
} SceneWifiForget;

extern const SceneArray wifi_settings_scenes[WifiSceneCount];
