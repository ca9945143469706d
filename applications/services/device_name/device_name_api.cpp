/* The public calls: they run on the callers' threads and wait for "DeviceNameSrv". */
#include "device_name_i.h"

namespace {

void call(DeviceName* device_name, DeviceNameMessageType type, void* data) {
    DeviceNameMessage message = {api_lock_alloc_locked(), type, data};
    tizo_check(tizo_message_queue_put(device_name->queue, &message, TizoWaitForever) == TizoStatusOk);
    api_lock_wait_unlock_and_free(message.api_lock);
}

} // namespace

extern "C" {

void device_name_get(DeviceName* instance, TizoString* name) {
    tizo_check(instance && name);
    call(instance, DeviceNameMessageTypeGetName, name);
}

DeviceNameError device_name_set(DeviceName* instance, const TizoString* name) {
    tizo_check(instance && name);
    DeviceNameSetData data = {name, DeviceNameErrorNone};
    call(instance, DeviceNameMessageTypeSetName, &data);
    return data.result;
}

TizoPubSub* device_name_get_pubsub(DeviceName* instance) {
    tizo_check(instance);
    return instance->pubsub;
}

} // extern "C"
