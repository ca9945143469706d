/* Private parts of the device name service. */
#pragma once

#include <saver.h>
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
    DeviceNameMessageTypeMqttPublish = 2,
} DeviceNameMessageType;

typedef struct DeviceNameCall DeviceNameCall;

typedef struct {
    TizoApiLock api_lock; /* NULL for the service's own messages and for bounded calls */
    DeviceNameMessageType type;
    void* data;
    /* A bounded call: it owns data, and whichever of the caller and the service lets go of it
     * last frees it, so a caller that gave up leaves nothing the service could write to. */
    DeviceNameCall* call;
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
    Saver* saver;
    DeviceNameCloud cloud;
    /* Set after a set, and by the link's thread when it came up linked; the service's thread
     * publishes and clears it once the message's caller is answered (so a full queue never
     * makes the link wait for the service, nor a caller wait for the link). */
    bool cloud_publish_pending; /* __atomic */
    /* A name set and not yet in its file: announced by the save that puts it there (the set's
     * own, or a retry of the saver's), never before. Service thread. */
    bool unannounced;
};

extern const SettingProviderSetting device_name_settings_v1;

void device_name_handle_message(DeviceName* device_name, const DeviceNameMessage* message);
/* The service's side of a bounded call: answered, then let go of. */
void device_name_call_answer(DeviceNameCall* call);

#ifdef __cplusplus
}
#endif
