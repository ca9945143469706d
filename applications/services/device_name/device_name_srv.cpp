/* "DeviceNameSrv": the name's settings and its handlers. */
#include <cstring>

#include <cJSON.h>
#include <mqtt.h>

#include "device_name_i.h"

namespace {

/* The punctuation a name may carry besides letters and digits. */
const char kAllowed[] = " !()-_=+;:,.?'|@#$%^&*[]{}/\\\"<>";

bool is_allowed(unsigned char c) {
    if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && strchr(kAllowed, c) != nullptr;
}

bool name_is_valid(const SettingProviderSetting* setting, const char* value) {
    UNUSED(setting);
    return device_name_validate(value) == DeviceNameErrorNone;
}

const SettingProviderStringInterface kName = {name_is_valid, DEVICE_NAME_DEFAULT, DEVICE_NAME_SIZE};
const SettingProviderSetting kMembers[] = {
    {"name", &kName, nullptr, offsetof(DeviceNameSettingsV1, name), SettingProviderSettingTypeString},
};
const SettingProviderStructInterface kSettings = {nullptr, kMembers, COUNT_OF(kMembers)};

/* A saved name goes out: to the subscribers now, to the cloud once the set's caller has its
 * answer (a caller, the web server, never waits for the link). */
void announce(DeviceName* device_name) {
    TIZO_LOG_I(DEVICE_NAME_TAG, "New name: %s", device_name->settings.name);
    __atomic_store_n(&device_name->cloud_publish_pending, true, __ATOMIC_RELEASE);
    DeviceNameEvent event = {DeviceNameEventTypeNameChanged, device_name->settings.name};
    tizo_pubsub_publish(device_name->pubsub, &event);
    /* A retry of the saver runs without a message behind it: one is queued, and a full queue
     * is drained anyway before the mark is read. */
    DeviceNameMessage publish = {nullptr, DeviceNameMessageTypeMqttPublish, nullptr, nullptr};
    tizo_message_queue_put(device_name->queue, &publish, 0);
}

bool write_settings(void* context) {
    DeviceName* device_name = static_cast<DeviceName*>(context);
    SettingProvider* provider = setting_provider_alloc(DEVICE_NAME_SETTINGS_PATH, DEVICE_NAME_SETTINGS_VERSION, nullptr, 0);
    bool ok = setting_provider_save(provider, &device_name_settings_v1, &device_name->settings);
    setting_provider_free(provider);
    if(ok && device_name->unannounced) {
        device_name->unannounced = false;
        announce(device_name);
    }
    return ok;
}

/* Not linked or a full send buffer: the next set or the next linked connection sends it anew. */
void publish_to_cloud(DeviceName* device_name) {
    char* text = device_name_build_cloud_json(device_name->settings.name);
    if(text == nullptr) {
        TIZO_LOG_E(DEVICE_NAME_TAG, "Name document not built");
        return;
    }
    device_name->cloud.publish(device_name->cloud.context, text);
    cJSON_free(text);
}

bool take_pending(DeviceName* device_name) {
    return __atomic_exchange_n(&device_name->cloud_publish_pending, false, __ATOMIC_ACQ_REL);
}

/* The file, once the card that could not read it at start-up answers: a name set since stays;
 * the one from the file is announced as a new name would be. */
bool read_settings(void* context) {
    DeviceName* device_name = static_cast<DeviceName*>(context);
    char before[sizeof(device_name->settings.name)];
    memcpy(before, device_name->settings.name, sizeof(before));
    SettingProvider* provider = setting_provider_alloc(DEVICE_NAME_SETTINGS_PATH, DEVICE_NAME_SETTINGS_VERSION, nullptr, 0);
    const bool read = setting_provider_load_over(provider, &device_name_settings_v1, &device_name->settings, nullptr);
    setting_provider_free(provider);
    if(!read) return false;
    if(strcmp(before, device_name->settings.name) != 0) {
        TIZO_LOG_I(DEVICE_NAME_TAG, "Device name: %s", device_name->settings.name);
        DeviceNameEvent event = {DeviceNameEventTypeNameChanged, device_name->settings.name};
        tizo_pubsub_publish(device_name->pubsub, &event);
        publish_to_cloud(device_name);
    }
    return true;
}

void handle_get(DeviceName* device_name, void* data) {
    tizo_string_set_str(static_cast<TizoString*>(data), device_name->settings.name);
}

void handle_set(DeviceName* device_name, void* data) {
    DeviceNameSetData* set = static_cast<DeviceNameSetData*>(data);
    const char* name = tizo_string_get_cstr(set->name);
    set->result = device_name_validate(name);
    /* A NUL inside the text would cut it short everywhere it is read as a C string. */
    if(set->result == DeviceNameErrorNone && strlen(name) != tizo_string_size(set->name)) {
        set->result = DeviceNameErrorIllegalChar;
    }
    if(set->result != DeviceNameErrorNone) return;
    /* Plain text into the field: validated above to fit, terminated here whatever happens. A
     * name that could not be saved is in use all the same and reaches the file once storage
     * takes it; the caller hears that it is not saved yet, and nobody else hears of it before
     * the save that puts it there (write_settings announces it). */
    strncpy(device_name->settings.name, name, DEVICE_NAME_MAX_LENGTH);
    device_name->settings.name[DEVICE_NAME_MAX_LENGTH] = '\0';
    device_name->unannounced = true;
    if(!saver_save(device_name->saver)) set->result = DeviceNameErrorSaveFailed;
}

void handle_mqtt_publish(DeviceName* device_name, void* data) {
    UNUSED(data);
    if(take_pending(device_name)) publish_to_cloud(device_name);
}

typedef void (*Handler)(DeviceName* device_name, void* data);
const Handler kHandlers[] = {handle_get, handle_set, handle_mqtt_publish};

void on_message(void* object, void* context) {
    UNUSED(object);
    DeviceName* device_name = static_cast<DeviceName*>(context);
    DeviceNameMessage message;
    while(tizo_message_queue_get(device_name->queue, &message, 0) == TizoStatusOk) {
        device_name_handle_message(device_name, &message);
    }
    /* A set, or a linked connection whose message found the queue full. */
    if(take_pending(device_name)) publish_to_cloud(device_name);
}

/* On the link's thread: only a mark and a message that does not wait. The mark goes first, so
 * that a queue found full still has its message ahead of the check that follows the drain. */
void on_mqtt_event(const void* message, void* context) {
    const MqttEvent* event = static_cast<const MqttEvent*>(message);
    DeviceName* device_name = static_cast<DeviceName*>(context);
    if(event->type != MqttEventTypeStatusChanged || event->status_changed.status != MqttStatusConnectedLinked) return;
    __atomic_store_n(&device_name->cloud_publish_pending, true, __ATOMIC_RELEASE);
    DeviceNameMessage publish = {nullptr, DeviceNameMessageTypeMqttPublish, nullptr, nullptr};
    tizo_message_queue_put(device_name->queue, &publish, 0);
}

bool mqtt_publish_state(void* context, const char* json) {
    return mqtt_publish(static_cast<Mqtt*>(context), MqttQosAtLeastOnce, "state", json, strlen(json));
}

} // namespace

extern "C" {

const SettingProviderSetting device_name_settings_v1 = {nullptr, &kSettings, nullptr, 0, SettingProviderSettingTypeStruct};

DeviceNameError device_name_validate(const char* name) {
    size_t length = strnlen(name, DEVICE_NAME_SIZE);
    if(length == 0) return DeviceNameErrorEmpty;
    if(length > DEVICE_NAME_MAX_LENGTH) return DeviceNameErrorTooLong;
    bool only_spaces = true;
    for(size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        if(!is_allowed(c)) return DeviceNameErrorIllegalChar;
        if(c != ' ') only_spaces = false;
    }
    return only_spaces ? DeviceNameErrorOnlySpaces : DeviceNameErrorNone;
}

char* device_name_build_cloud_json(const char* name) {
    cJSON* root = cJSON_CreateObject();
    if(!root) return nullptr;
    char* text = nullptr;
    if(cJSON_AddStringToObject(root, "name", name)) text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

void device_name_handle_message(DeviceName* device_name, const DeviceNameMessage* message) {
    if((size_t)message->type >= COUNT_OF(kHandlers)) tizo_crash("Invalid DeviceNameMessageType value");
    kHandlers[message->type](device_name, message->data);
    if(message->api_lock) api_lock_unlock(message->api_lock);
    if(message->call) device_name_call_answer(message->call);
}

int32_t device_name_srv(void* context) {
    DeviceName* device_name = static_cast<DeviceName*>(tizo_malloc(sizeof(DeviceName)));
    memset(device_name, 0, sizeof(*device_name));
    device_name->event_loop = tizo_event_loop_alloc();
    device_name->queue = tizo_message_queue_alloc(1, sizeof(DeviceNameMessage));
    device_name->pubsub = tizo_pubsub_alloc();
    device_name->saver = saver_alloc(device_name->event_loop, DEVICE_NAME_TAG, "the name", write_settings, device_name);
    SettingProvider* provider = setting_provider_alloc(DEVICE_NAME_SETTINGS_PATH, DEVICE_NAME_SETTINGS_VERSION, nullptr, 0);
    setting_provider_load(provider, &device_name_settings_v1, &device_name->settings);
    if(setting_provider_file_unread(provider)) saver_read_later(device_name->saver, read_settings);
    setting_provider_free(provider);
    TIZO_LOG_I(DEVICE_NAME_TAG, "Device name: %s", device_name->settings.name);
    tizo_event_loop_subscribe_message_queue(device_name->event_loop, device_name->queue, TizoEventLoopEventIn, on_message,
        device_name);
    /* The firmware's cloud is the MQTT service; a test hands its own stand-in. */
    if(context) {
        device_name->cloud = *static_cast<const DeviceNameCloud*>(context);
    } else {
        Mqtt* mqtt = static_cast<Mqtt*>(tizo_record_open(RECORD_MQTT));
        device_name->cloud = {mqtt_publish_state, mqtt_get_pubsub(mqtt), mqtt};
    }
    if(device_name->cloud.events) tizo_pubsub_subscribe(device_name->cloud.events, on_mqtt_event, device_name);
    tizo_record_create("device_name", device_name);
    tizo_event_loop_run(device_name->event_loop);
    tizo_crash("DeviceNameSrv loop ended");
}

} // extern "C"
