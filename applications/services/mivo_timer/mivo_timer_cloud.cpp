/* The cloud sync's hooks (on the timer's thread) and MQTT callbacks (on "MqttSrv"). */
#include <cstring>

#include <cJSON.h>

#include "mivo_timer_cloud.h"
#include "mivo_timer_documents.h"
#include "mivo_timer_i.h"

#define TAG "MivoTimer"

namespace {

// The hooks take the link from here, since their context is not used for it. It is set once in
// mivo_timer_cloud_attach, before the hooks are installed, so they do not meet it null.
Mqtt* g_mqtt = nullptr;

// Takes over the text from the serializer and releases it after the publish, so a caller must not
// use it again. The length sent leaves out the terminator.
void publish_text(const char* topic, char* text) {
    if(text == nullptr) tizo_crash("Mivo document not serialized");
    /* Not linked: nothing goes out, and nothing needs to. */
    mqtt_publish(g_mqtt, MqttQosAtLeastOnce, topic, text, strlen(text));
    cJSON_free(text);
}

void hook_send_snapshot(void* context, const MivoTimerSnapshot* snapshot) {
    UNUSED(context);
    publish_text(MIVO_TIMER_MQTT_SNAPSHOT_TOPIC, mivo_timer_snapshot_serialize(snapshot));
}

void hook_send_profile(void* context, MivoTimerProfileId profile_id, const MivoTimerProfile* profile) {
    UNUSED(context);
    publish_text(mivo_timer_mqtt_topics[profile_id], mivo_timer_profile_serialize(profile));
}

/* Without waiting: a full queue drops the document, and the next change sends it anew. */
void queue(MivoTimer* timer, const MivoTimerApiMessage* message) {
    if(tizo_message_queue_put(timer->api_queue, message, 0) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Timer busy, cloud document dropped");
    }
}

void on_snapshot(const MqttMessage* message, void* context) {
    tizo_check(message && context);
    MivoTimer* timer = static_cast<MivoTimer*>(context);
    size_t size = 0;
    const char* data = static_cast<const char*>(mqtt_message_get_data(message, &size));
    MivoTimerApiMessage m;
    // Zeroing leaves lock and is_taken null: the MQTT thread does not wait for the timer to
    // answer.
    memset(&m, 0, sizeof(m));
    m.type = MivoTimerApiMessageTypeSetSnapshot;
    // The payload is parsed with its own length, so it needs no terminator, and straight into the
    // message. A document that fails to parse may leave the record half filled, which is why the
    // message is dropped here and not queued.
    if(!mivo_timer_snapshot_deserialize(&m.data.set_snapshot.snapshot, data, size)) {
        TIZO_LOG_W(TAG, "Invalid snapshot data");
        return;
    }
    queue(timer, &m);
}

// Shared by both profile topics, since the document does not say which profile it is for: the
// topic's callback supplies the id, and invalid is the log text for that topic.
void on_profile(const MqttMessage* message, MivoTimer* timer, MivoTimerProfileId id, const char* invalid) {
    tizo_check(message && timer);
    size_t size = 0;
    const char* data = static_cast<const char*>(mqtt_message_get_data(message, &size));
    MivoTimerApiMessage m;
    memset(&m, 0, sizeof(m));
    m.type = MivoTimerApiMessageTypeSetProfile;
    m.data.set_profile.profile_id = id;
    if(!mivo_timer_profile_deserialize(&m.data.set_profile.profile, data, size)) {
        TIZO_LOG_W(TAG, "%s", invalid);
        return;
    }
    queue(timer, &m);
}

void on_mivo_profile(const MqttMessage* message, void* context) {
    on_profile(message, static_cast<MivoTimer*>(context), MivoTimerProfileIdMivo, "Invalid mivo profile data");
}

void on_custom_profile(const MqttMessage* message, void* context) {
    on_profile(message, static_cast<MivoTimer*>(context), MivoTimerProfileIdCustom, "Invalid custom profile data");
}

} // namespace

extern "C" {

// The order must follow MivoTimerProfileId, because hook_send_profile picks the topic by using the
// id as index.
const char* const mivo_timer_mqtt_topics[MivoTimerProfileIdMax] = {"mivo/profiles/mivo", "mivo/profiles/custom"};

void mivo_timer_cloud_attach(MivoTimer* timer, Mqtt* mqtt) {
    tizo_check(timer && mqtt);
    // The link is stored before the hooks that publish through it. The topics subscribed to below
    // are the same ones the hooks publish to, so each document has one topic for both directions.
    g_mqtt = mqtt;
    timer->engine.hooks.send_snapshot = hook_send_snapshot;
    timer->engine.hooks.send_profile = hook_send_profile;
    mqtt_subscribe(mqtt, MqttQosAtLeastOnce, MIVO_TIMER_MQTT_SNAPSHOT_TOPIC, on_snapshot, timer);
    mqtt_subscribe(mqtt, MqttQosAtLeastOnce, mivo_timer_mqtt_topics[MivoTimerProfileIdMivo], on_mivo_profile, timer);
    mqtt_subscribe(mqtt, MqttQosAtLeastOnce, mivo_timer_mqtt_topics[MivoTimerProfileIdCustom], on_custom_profile, timer);
}

} // extern "C"
