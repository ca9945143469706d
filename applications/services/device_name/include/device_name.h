/* The device name service: the one user-chosen name (About screen, Bluetooth LE advertising,
 * state stream, cloud). "DeviceNameSrv" validates, stores and distributes it, and publishes the
 * record "device_name". */
#pragma once

#include <core/base.h>
#include <core/pubsub.h>
#include <core/tizo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEVICE_NAME_MAX_LENGTH 20
#define DEVICE_NAME_SIZE (DEVICE_NAME_MAX_LENGTH + 1)
#define DEVICE_NAME_DEFAULT "MIVO Bar"

typedef enum : uint8_t {
    DeviceNameErrorNone = 0,
    DeviceNameErrorEmpty = 1,
    DeviceNameErrorTooLong = 2,
    DeviceNameErrorIllegalChar = 3,
    DeviceNameErrorOnlySpaces = 4,
    DeviceNameErrorSaveFailed = 5, /* in use, but not yet in its file (saved once storage takes it) */
} DeviceNameError;

typedef enum : uint8_t {
    DeviceNameEventTypeNameChanged = 0,
} DeviceNameEventType;

/* name points at the service's current name: valid while the subscriber runs (copy it). */
typedef struct {
    DeviceNameEventType type;
    const char* name;
} DeviceNameEvent;

typedef struct DeviceName DeviceName;

/* Blocking, on the caller's thread. */
void device_name_get(DeviceName* instance, TizoString* name);
/* Validates, takes into use, saves and announces; the name is plain text everywhere it goes. */
DeviceNameError device_name_set(DeviceName* instance, const TizoString* name);
/* The same calls for a caller that must not wait without limit (a server's thread): false when
 * "DeviceNameSrv" has not answered within timeout_ms (it is busy saving, say). A set given up on
 * may still be applied when the service comes to it. */
bool device_name_get_within(DeviceName* instance, TizoString* name, uint32_t timeout_ms);
bool device_name_set_within(DeviceName* instance, const TizoString* name, uint32_t timeout_ms, DeviceNameError* result);
/* The channel of DeviceNameEvent; subscribers run on "DeviceNameSrv". */
TizoPubSub* device_name_get_pubsub(DeviceName* instance);

/* The rules, in order: length (0 Empty, more than 20 TooLong), each character (letters, digits
 * and " !()-_=+;:,.?'|@#$%^&*[]{}/\"<>" only), then all spaces (OnlySpaces). Any thread. */
DeviceNameError device_name_validate(const char* name);
/* The cloud's state document {"name": name}, printed without formatting; the caller frees it
 * with cJSON_free. NULL when out of memory. */
char* device_name_build_cloud_json(const char* name);

/* Where the name goes to the cloud: the MQTT service in the firmware, a stand-in in the tests.
 * publish sends the state document on "state" (QoS 1) and may wait for the link; events is the
 * link's MqttEvent channel (its subscribers run on the link's thread). */
typedef struct {
    bool (*publish)(void* context, const char* json);
    TizoPubSub* events;
    void* context;
} DeviceNameCloud;

/* Service entry of "DeviceNameSrv"; it publishes the name on the cloud link's "state" topic after
 * every set and whenever the link comes up linked. */
int32_t device_name_srv(void* context);

#ifdef __cplusplus
}
#endif
