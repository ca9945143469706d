/* The MQTT service's instance and messages. Only "MqttSrv" touches the instance. */
#pragma once

#include <atomic>

#include <mongoose.h>
#include <saver.h>
#include <setting_provider.h>
#include <tizo.h>

#include "mqtt.h"

#define MQTT_TAG "Mqtt"
#define MQTT_TLS_TAG "MqttTls"

#define MQTT_SETTINGS_PATH "/data/settings.json"
#define MQTT_STATE_PATH "/data/state.json"
#define MQTT_SETTINGS_VERSION 1
#define MQTT_CA_BUNDLE_PATH "/ext/apps_assets/ca/cacert.pem"
#define MQTT_CUSTOM_CERT_PATH "/assets/device.crt"
#define MQTT_CUSTOM_CA_PATH "/assets/signing-ca.crt"
#define MQTT_CUSTOM_KEY_PATH "/assets/device.key"
/* Files read whole into memory are refused beyond these sizes. */
#define MQTT_CA_BUNDLE_MAX_SIZE (512u * 1024u)
#define MQTT_CREDENTIAL_FILE_MAX_SIZE (16u * 1024u)

#define MQTT_CLOUD_URL "mqtts://mqtt.darevur.cloud:8883"
#define MQTT_LOCAL_URL "mqtt://10.0.4.21:1883"

#define MQTT_POLL_MS 1000
#define MQTT_RECONNECT_DELAY_MS 2000u
#define MQTT_RECONNECT_DELAY_MAX_MS 60000u
#define MQTT_PING_INTERVAL_MS 600000u
/* A broker that does not answer a ping within this, or does not accept the connection within
 * MQTT_CONNECT_TIMEOUT_MS of its start (TCP, TLS and CONNACK), is taken for gone. */
#define MQTT_PONG_TIMEOUT_MS 30000u
#define MQTT_CONNECT_TIMEOUT_MS 30000u
/* How long a session must stand, its subscriptions acknowledged, before the reconnect wait starts
 * again from its shortest: a broker that accepts and drops at once, or refuses a subscription,
 * is tried again ever later, not every two seconds. */
#define MQTT_SESSION_STAND_MS 30000u
#define MQTT_SEND_BUFFER_LIMIT 51200u
/* The largest packet the broker may send (the CONNECT says so): the tunnel's largest request,
 * 80 KiB, with its topic and properties. A broker drops a larger message instead of sending it;
 * one that sends it anyway has it skipped, and the link stays. */
#define MQTT_MAX_PACKET_SIZE (96u * 1024u)

#define MQTT_ID_MAX_LENGTH 64
/* The buffer a topic path is built in; a bare topic that would not fit it under the longest
 * session id cannot be published to, so a response topic is refused beyond this. */
#define MQTT_TOPIC_PATH_SIZE 256u
#define MQTT_BARE_TOPIC_MAX (MQTT_TOPIC_PATH_SIZE - 1u - (sizeof("sessions//up/v1/") - 1u) - MQTT_ID_MAX_LENGTH)
#define MQTT_TOKEN_MAX_LENGTH 512
#define MQTT_SERIAL_LENGTH 24

typedef enum : uint8_t {
    MqttScopeDevice = 0,
    MqttScopeSession = 1,
} MqttScope;

typedef struct {
    MqttProfileId profile;
    char custom_url[MQTT_CUSTOM_URL_MAX_LENGTH + 1];
} MqttSettingsV1;

typedef struct {
    char client_id[MQTT_ID_MAX_LENGTH + 1];
    char session_id[MQTT_ID_MAX_LENGTH + 1];
    char user_id[MQTT_ID_MAX_LENGTH + 1];
    char email[MQTT_ID_MAX_LENGTH + 1];
    char token[MQTT_TOKEN_MAX_LENGTH + 1];
} MqttSavedStateV1;

extern const SettingProviderSetting mqtt_settings_v1;
extern const SettingProviderSetting mqtt_saved_state_v1;

struct MqttSubscription {
    char topic[128];
    MqttScope scope;
    MqttQos qos;
    MqttSubscriptionCallback callback;
    void* callback_context;
    MqttSubscription* prev;
    MqttSubscription* next;
};

struct MqttMessage {
    struct mg_mqtt_message* message;
    struct mg_connection* connection;
};

typedef enum : uint8_t {
    MqttApiMessageTypeGetStatus = 0,
    MqttApiMessageTypeUnlink = 1,
    MqttApiMessageTypeRequestPin = 2,
    MqttApiMessageTypeGetSessionInfo = 3,
    MqttApiMessageTypeGetProfile = 4,
    MqttApiMessageTypeSetProfile = 5,
    MqttApiMessageTypePublish = 6,
    MqttApiMessageTypeSubscribe = 7,
    MqttApiMessageTypeUnsubscribe = 8,
    MqttApiMessageTypeWifiState = 9,
    MqttApiMessageTypeRelease = 10,
} MqttApiMessageType;

/* Copied whole into a wake-up; the pointers are the caller's, valid while it waits. */
typedef struct {
    MqttApiMessageType type;
    union {
        MqttStatus* status;
        bool* result;
        MqttSessionInfo* info;
        struct {
            TizoString* custom_url;
            MqttProfileId* result;
        } get_profile;
        struct {
            MqttProfileId profile;
            const char* custom_url;
            bool* saved;
        } set_profile;
        struct {
            MqttQos qos;
            const char* topic;
            const void* data;
            size_t size;
            const MqttProperty* properties;
            size_t properties_count;
            MqttPublishStatus* result;
            bool past_limit;
        } publish;
        struct {
            MqttQos qos;
            const char* topic;
            MqttSubscriptionCallback callback;
            void* context;
            MqttSubscription** result;
        } subscribe;
        MqttSubscription* unsubscribe;
        uint8_t wifi_state;
        MqttHold release;
    } data;
    TizoEventFlag* lock;
} MqttApiMessage;

struct Mqtt {
    struct mg_mgr mgr;
    struct mg_connection* conn;
    struct mg_timer* reconnect_timer;
    struct mg_timer* ping_timer;
    TizoPubSub* pubsub;
    char serial[MQTT_SERIAL_LENGTH + 1];
    /* The CA bundle, loaded per attempt and freed once the handshake is done. */
    char* ca_bundle;
    size_t ca_bundle_size;
    MqttSubscription* subscriptions;
    MqttSubscription* subscriptions_tail;
    std::atomic<unsigned long> mailbox_id;
    uint32_t reconnect_delay_ms;
    uint32_t ping_interval_ms;
    MqttSettingsV1 settings;
    MqttSavedStateV1 saved_state;
    /* saved_state was set in this run (a link or an unlink), not by a load: a read of the file
     * after an earlier failure leaves it. */
    bool saved_state_chosen;
    /* Both files' values are in force at once; the savers write them until storage takes them,
     * retried from the manager's timer. */
    Saver* settings_saver;
    Saver* state_saver;
    struct mg_timer* save_retry_timer;
    /* The profile's file, read late, named another broker: it is connected to after the read. */
    bool broker_read;
    MqttStatus status;
    bool is_wifi_up;
    bool is_ping_enabled;
    bool should_reconnect_now;
    /* The current connection's CONNACK came; when it was started (mg_millis). */
    bool is_accepted;
    bool told_no_broker;
    /* A message over the broker's packet limit has been told of on this connection. */
    bool told_too_large;
    /* A publish was refused as Busy on this connection: MqttEventTypeRoomToSend is owed once the
     * send buffer has room again. */
    bool room_owed;
    uint64_t started_at;
    /* When the broker accepted the connection (mg_millis), the SUBACKs still due on it, and
     * whether it has stood long enough to start the reconnect wait again. */
    uint64_t accepted_at;
    uint32_t subacks_due;
    bool session_stood;
    TizoThreadId thread;
    void* wifi_subscription;
};

/* Used by the interface (mqtt_api.cpp) and the link handlers, on "MqttSrv". */
void mqtt_connection_open(Mqtt* mqtt);
void mqtt_connection_close(Mqtt* mqtt, bool reconnect_now);
void mqtt_set_status(Mqtt* mqtt, MqttStatus status);
MqttSubscription* mqtt_subscribe_internal(
    Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic, MqttSubscriptionCallback callback, void* context);
void mqtt_unsubscribe_internal(Mqtt* mqtt, MqttSubscription* subscription);
/* past_limit: queued whatever the send buffer holds (mqtt_publish_past_limit). */
MqttPublishStatus mqtt_publish_internal(Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic, const void* data,
    size_t size, const MqttProperty* properties, size_t properties_count, bool past_limit = false);
/* The ping interval in force on a connection the broker accepted with limits: the configured one,
 * shortened to half the keep-alive the broker expects (0: none expected). */
uint32_t mqtt_ping_interval_for(uint32_t configured_ms, uint16_t keepalive_s);
/* False when the change is in force but not yet in its file. */
bool mqtt_reset_saved_state(Mqtt* mqtt);
/* The same in memory only, the file left as it is. */
void mqtt_forget_saved_state(Mqtt* mqtt);
bool mqtt_saved_state_save(Mqtt* mqtt);
bool mqtt_settings_save(Mqtt* mqtt);
bool mqtt_saved_state_write(void* context);
/* The account file, once the card that could not read it at start-up answers: taken whole (and
 * the link made again with it) unless the device was linked or unlinked meanwhile. */
bool mqtt_saved_state_read(void* context);
bool mqtt_settings_write(void* context);
/* The profile's file, read once the card that could not read it at start-up answers: what was set
 * since stays, and a broker that changed with it is connected to. */
bool mqtt_settings_read(void* context);
/* The profile changed: the broker it names is tried now (and broker_read is done with). */
void mqtt_broker_changed(Mqtt* mqtt);
bool mqtt_saved_state_is_valid(const MqttSavedStateV1* state);
void mqtt_handle_api_message(Mqtt* mqtt, const MqttApiMessage* message);
void mqtt_handle_wifi_state(Mqtt* mqtt, uint8_t state);
void mqtt_link_subscribe(Mqtt* mqtt);
bool mqtt_unlink_internal(Mqtt* mqtt);

/* The connection's event handler; the tests play a broker's bytes through it. */
void mqtt_connection_event(struct mg_connection* c, int ev, void* ev_data);

/* Pure helpers (any thread). */
/* Device scope only while ConnectedNotLinked, Session scope only while ConnectedLinked. */
bool mqtt_is_valid_scope_for_current_status(MqttScope scope, MqttStatus status);
/* "devices/<serial>/down/v1/<topic>" and the like; false when it does not fit. */
bool mqtt_make_topic_path(char* out, size_t size, MqttScope scope, const char* id, bool up, const char* topic);
/* The part of a received topic after "<scope>/<id>/down/v1/"; false (and the whole topic) when
 * it has no such form. */
bool mqtt_bare_topic(struct mg_str topic, struct mg_str* bare);
/* The reconnect wait that follows one of delay_ms: doubled, at most the cap. */
uint32_t mqtt_next_reconnect_delay(uint32_t delay_ms);
/* Whether a session the broker accepted at accepted_at has stood by now (mg_millis): every
 * subscription acknowledged and MQTT_SESSION_STAND_MS passed. */
bool mqtt_session_has_stood(uint64_t accepted_at, uint64_t now, uint32_t subacks_due);
/* Whether a custom URL may be stored: empty, or "mqtt://..." or "mqtts://...". */
bool mqtt_custom_url_is_valid(const char* url);
