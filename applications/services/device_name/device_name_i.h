/* Private parts of the device name service. */
#pragma once

#include <setting_provider.h>
#include <tizo.h>

#include "device_name.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEVICE_NAME_TAG "DeviceName"
#define DEVICE_NAME_SETTINGS_PATH "/data/settings.json"
#define DEVICE_NAME_SETTINGS_VERSION 1

typedef struct {
    char name[DEVICE_NAME_SIZE];
} DeviceNameSettingsV1;

typedef enum {
    DeviceNameMessageTypeGetName = 0,
    DeviceNameMessageTypeSetName = 1,
} DeviceNameMessageType;

typedef struct {
    TizoApiLock api_lock; /* NULL for the service's own messages */
    DeviceNameMessageType type;
    void* data;
} DeviceNameMessage;

typedef struct {
    const TizoString* name;
    DeviceNameError result;
} DeviceNameSetData;

struct DeviceName {
    TizoEventLoop* event_loop;
    /* One message: concurrent callers wait in turn. */
    TizoMessageQueue* queue;
    TizoPubSub* pubsub;
    DeviceNameSettingsV1 settings;
};

extern const SettingProviderSetting device_name_settings_v1;

void device_name_handle_message(DeviceName* device_name, const DeviceNameMessage* message);

#ifdef __cplusplus
}
#endif
