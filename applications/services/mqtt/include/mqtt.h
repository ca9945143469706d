/* The cloud link: "MqttSrv" keeps one MQTT 5 connection (TLS 1.3, the device certificate, a key
 * kept by the co-processor) to the cloud broker while Wi-Fi is connected, links the device to a
 * cloud account, and carries the other services' topics. It publishes the record "mqtt".
 *
 * Every call below except mqtt_get_pubsub and the message accessors posts a message to
 * "MqttSrv" and waits until it has been handled: call them from any thread but "MqttSrv" itself
 * (a subscription callback or an event subscriber that called one would wait for itself; that
 * is a crash). Missing arguments, a QoS above 2 or a profile id above 3 crash.
 *
 * Topics given here are bare topics ("mivo/snapshot"); the service puts them under the device's
 * or the linked session's path. The broker token never leaves the service: no call returns it
 * and no log line carries it. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <core/pubsub.h>
#include <core/tizo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MQTT "mqtt"

typedef enum : uint8_t {
    MqttStatusError = 0,
    MqttStatusNotConnected = 1,
    MqttStatusConnectedNotLinked = 2,
    MqttStatusConnectedLinked = 3,
} MqttStatus;

typedef enum : uint8_t {
    MqttQosAtMostOnce = 0,
    MqttQosAtLeastOnce = 1,
    MqttQosExactlyOnce = 2,
} MqttQos;

typedef enum : uint8_t {
    MqttProfileIdDevelopment = 0,
    MqttProfileIdProduction = 1,
    MqttProfileIdLocal = 2,
    MqttProfileIdCustom = 3,
} MqttProfileId;

/* The longest custom broker URL the settings keep. */
#define MQTT_CUSTOM_URL_MAX_LENGTH 512

typedef enum : uint8_t {
    MqttEventTypeStatusChanged = 0,
    MqttEventTypeLinkPinReceived = 1,
    MqttEventTypeLinkDone = 2,
    MqttEventTypeUnlinked = 3,
    /* The connection's send buffer has room again after a publish was refused as Busy: what
     * waited for the link may be offered now. */
    MqttEventTypeRoomToSend = 4,
} MqttEventType;

/* Published on mqtt_get_pubsub; subscribers run on "MqttSrv" and must not call the blocking
 * functions here. pin is valid only while the subscriber runs. */
typedef struct {
    MqttEventType type;
    union {
        struct {
            MqttStatus status;
        } status_changed;
        struct {
            const char* pin;
            int64_t expires_at; /* epoch seconds; 0 when the cloud gave none */
        } link_pin;
    };
} MqttEvent;

/* The texts given are filled (any may be NULL); is_valid says whether the account is linked. */
typedef struct {
    TizoString* session_id;
    TizoString* email;
    TizoString* user_id;
    bool is_valid;
} MqttSessionInfo;

typedef enum : uint8_t {
    MqttPropertyTypeExpiryInterval = 0, /* Message Expiry Interval, integer */
    MqttPropertyTypeResponseTopic = 1, /* text */
    MqttPropertyTypeCorrelationData = 2, /* bytes: data and size (zero bytes and all) */
} MqttPropertyType;

typedef struct {
    MqttPropertyType type;
    union {
        uint32_t integer;
        const char* text;
        const void* data;
    };
    size_t size; /* Correlation Data: its length */
} MqttProperty;

/* How many QoS 1 and 2 messages the broker may have sent the device unacknowledged at once (the
 * CONNECT's Receive Maximum): a subscriber that keeps messages' acknowledgements back
 * (mqtt_message_hold) holds the broker's further messages with them. */
#define MQTT_RECEIVE_MAXIMUM 10u

typedef enum : uint8_t {
    MqttPublishStatusOk = 0,
    MqttPublishStatusRefused = 1, /* not connected, or not in the scope of the link's status */
    MqttPublishStatusBusy = 2, /* the connection's send buffer is full */
    MqttPublishStatusTooLarge = 3, /* over the broker's Maximum Packet Size: a shorter one may pass */
} MqttPublishStatus;

/* A received message whose acknowledgement is kept back; connection 0 when none is. */
typedef struct {
    unsigned long connection;
    uint16_t id;
    uint8_t qos;
} MqttHold;

/* A received PUBLISH, valid only during the subscription callback. */
typedef struct MqttMessage MqttMessage;
typedef struct MqttSubscription MqttSubscription;
/* Runs on "MqttSrv": it must not block on the calls of this header. */
typedef void (*MqttSubscriptionCallback)(const MqttMessage* message, void* context);

typedef struct Mqtt Mqtt;

MqttStatus mqtt_get_status(Mqtt* instance);
/* The user's unlink: tells the cloud when linked, forgets the account (a new client id) and
 * reconnects; publishes MqttEventTypeUnlinked. Also while not connected. False when the account
 * is forgotten but its file still holds it (the service writes it until storage takes it). */
bool mqtt_unlink(Mqtt* instance);
/* Only while ConnectedNotLinked: asks the cloud for a link PIN, which comes as
 * MqttEventTypeLinkPinReceived. Whether the request went out. */
bool mqtt_request_link_pin(Mqtt* instance);
void mqtt_get_session_info(Mqtt* instance, MqttSessionInfo* info);
/* The profile in use; for Custom the URL goes into custom_url when given. */
MqttProfileId mqtt_get_profile(Mqtt* instance, TizoString* custom_url);
/* Saves the profile (for Custom also the URL, when given: up to MQTT_CUSTOM_URL_MAX_LENGTH
 * characters, "mqtt://" or "mqtts://"; another URL keeps the stored one) and reconnects. False
 * when the profile is in force but not yet in its file (written until storage takes it). */
bool mqtt_set_profile(Mqtt* instance, MqttProfileId profile, const char* custom_url);
/* Publishes on the linked session's "up" path; false when not linked, when the connection's
 * send buffer is full, or when the packet would be larger than the broker takes. A size of 0
 * crashes. The QoS is lowered to the broker's Maximum QoS; beyond its Receive Maximum a QoS 1 or
 * 2 message waits on the device for its turn. */
bool mqtt_publish(Mqtt* instance, MqttQos qos, const char* topic, const void* data, size_t size);
bool mqtt_publish_ex(Mqtt* instance, MqttQos qos, const char* topic, const void* data, size_t size,
    const MqttProperty* properties, size_t properties_count);
/* The same, saying why a message was not published. Also from a subscription callback (on
 * "MqttSrv" itself, where the others would wait on their own thread). */
MqttPublishStatus mqtt_publish_with_status(Mqtt* instance, MqttQos qos, const char* topic, const void* data,
    size_t size, const MqttProperty* properties, size_t properties_count);
/* The same for a short answer that cannot wait for room: queued even when the connection's send
 * buffer is past its limit, so Busy only when the heap cannot take it. For what would otherwise go
 * unanswered; everything else keeps to the limit. */
MqttPublishStatus mqtt_publish_past_limit(Mqtt* instance, MqttQos qos, const char* topic, const void* data,
    size_t size, const MqttProperty* properties, size_t properties_count);
/* Lets the acknowledgement of a held message go (mqtt_message_hold): the broker may send the next.
 * Does not wait; one of a connection that has ended since is ignored. Any thread (in the
 * subscription callback itself: the message is not held after all). */
void mqtt_release(Mqtt* instance, MqttHold hold);
/* A subscription on the linked session's "down" path, active while linked; the callback runs on
 * "MqttSrv". The topic is copied. */
MqttSubscription* mqtt_subscribe(
    Mqtt* instance, MqttQos qos, const char* topic, MqttSubscriptionCallback callback, void* context);
/* The channel of MqttEvent. Not blocking. */
TizoPubSub* mqtt_get_pubsub(Mqtt* instance);

/* Accessors for subscription callbacks. */
const void* mqtt_message_get_data(const MqttMessage* message, size_t* size);
/* False when absent or empty. A Response Topic is returned as the bare topic (the part after
 * "sessions/<id>/up/v1/"), ready for mqtt_publish; one the device cannot publish to (a wildcard
 * "#" or "+", or longer than a topic path holds) is refused with one error line and false. */
bool mqtt_message_get_string_property(const MqttMessage* message, MqttPropertyType type, TizoString* value);
/* False when absent; only for integer properties (a text type crashes). */
bool mqtt_message_get_integer_property(const MqttMessage* message, MqttPropertyType type, uint32_t* value);
/* The Correlation Data's bytes (valid during the callback) and their number; NULL when absent or
 * empty. Only for Correlation Data (another type crashes; the string getter does not take it). */
const void* mqtt_message_get_binary_property(const MqttMessage* message, MqttPropertyType type, size_t* size);
/* Keeps the message's acknowledgement back until mqtt_release, so that the broker counts it against
 * MQTT_RECEIVE_MAXIMUM until the subscriber has dealt with it. A QoS 0 message has none: the
 * result's connection is 0. In a subscription callback only. */
MqttHold mqtt_message_hold(const MqttMessage* message);

/* Service entry of "MqttSrv". */
int32_t mqtt_srv(void* context);

/* What the target may put in place of the built-in link settings: where the Development and
 * Production profiles' cloud endpoint is reached (a test's own broker; NULL or empty keeps the
 * built-in one), the keep-alive ping interval (0 keeps MQTT_PING_INTERVAL_MS), and whether the
 * built-in endpoints are off limits (a simulated device reaches only a broker a person gave it:
 * without cloud_url those profiles, and the Local profile always, then wait, saying once how to
 * give one). */
typedef struct {
    const char* cloud_url;
    uint32_t ping_interval_ms;
    bool no_default_endpoint;
} MqttLinkOverrides;
/* Once, before the service starts. */
void mqtt_set_link_overrides(const MqttLinkOverrides* overrides);

#ifdef __cplusplus
}
#endif
