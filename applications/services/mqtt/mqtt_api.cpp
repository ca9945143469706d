/* The interface other threads call (each builds a message for "MqttSrv" and waits until it has
 * run), its handlers on "MqttSrv", and the account link. */
#include <cmath>
#include <cstring>
#include <string>

#include "mqtt_i.h"

#define TAG MQTT_TAG

namespace {

// Writes through a volatile pointer, since the compiler may drop plain writes to memory that is
// about to be freed. It stops at the first zero byte, so the text must be terminated; null is
// accepted for values that were not found.
void wipe(char* text) {
    if(!text) return;
    volatile char* p = text;
    while(*p) *p++ = 0;
}

/* Copies at most max characters of text into a field of max + 1 bytes. */
void copy_cut(char* field, const char* text, size_t max) {
    // strnlen reads no further than max, so a longer text is cut: "abcd" with a max of 3 becomes
    // "abc" and the zero.
    size_t n = strnlen(text, max);
    memcpy(field, text, n);
    field[n] = '\0';
}

// Hands a copy of the message to "MqttSrv" and sleeps until its handler has run. The pointers
// inside lead to the caller's own variables and buffers, which stay alive only because of this
// wait. On false no handler has run, so the callers here return the result they set beforehand.
bool mqtt_send_message(Mqtt* mqtt, MqttApiMessage* message) {
    tizo_check(mqtt != nullptr);
    /* "MqttSrv" waiting for a message it would have to handle itself would never wake. */
    tizo_check(tizo_thread_get_current_id() != mqtt->thread);
    // Must come before the hand-over: the message travels as bytes, and a lock set later would be
    // missing from the copy.
    message->lock = api_lock_alloc_locked();
    if(!mg_wakeup(&mqtt->mgr, mqtt->mailbox_id.load(), message, sizeof(*message))) {
        TIZO_LOG_E(TAG, "Message %u not handed over", (unsigned)message->type);
        api_lock_free(message->lock);
        return false;
    }
    api_lock_wait_unlock_and_free(message->lock);
    return true;
}

void on_link_otp(const MqttMessage* message, void* context) {
    Mqtt* mqtt = static_cast<Mqtt*>(context);
    size_t size = 0;
    const void* data = mqtt_message_get_data(message, &size);
    struct mg_str json = mg_str_n(static_cast<const char*>(data), size);
    char* code = mg_json_get_str(json, "$.code");
    // A message without a code is dropped without an event.
    if(!code) return;
    double expires = 0;
    int64_t expires_at = 0;
    // Converting a double outside the range of int64_t is undefined, and the limit of 9.2e18 lies
    // just inside 2^63 (about 9.22e18). A missing, non-finite or larger value leaves expires_at at
    // 0, which subscribers read as none given.
    if(mg_json_get_num(json, "$.expires_at", &expires) && std::isfinite(expires) && expires > -9.2e18 && expires < 9.2e18) {
        expires_at = (int64_t)expires;
    }
    TIZO_LOG_I(TAG, "Link PIN received");
    MqttEvent event = {};
    event.type = MqttEventTypeLinkPinReceived;
    // The event only borrows the text. Subscribers run inside tizo_pubsub_publish, so it can be
    // wiped and freed right after; one that needs the PIN later has to copy it.
    event.link_pin.pin = code;
    event.link_pin.expires_at = expires_at;
    tizo_pubsub_publish(mqtt->pubsub, &event);
    wipe(code);
    mg_free(code);
}

// Takes the account from the cloud's link message. All four texts have to be there, or the saved
// state stays as it was and no event goes out.
void on_link_token(const MqttMessage* message, void* context) {
    Mqtt* mqtt = static_cast<Mqtt*>(context);
    size_t size = 0;
    const void* data = mqtt_message_get_data(message, &size);
    struct mg_str json = mg_str_n(static_cast<const char*>(data), size);
    // The order matters: values[i] belongs to keys[i], and the copies below pick the values by
    // number.
    const char* keys[] = {"$.session_id", "$.token", "$.email", "$.user_id"};
    char* values[4] = {};
    bool complete = true;
    for(size_t i = 0; i < 4; i++) {
        values[i] = mg_json_get_str(json, keys[i]);
        complete = complete && values[i] != nullptr;
    }
    if(complete) {
        TIZO_LOG_I(TAG, "Link done!");
        // A reference, so the copies change the state in use at once. The state is filled and the
        // save attempted before subscribers hear of the link, and the connection is closed last,
        // when the new session is already in place for the next one.
        MqttSavedStateV1& s = mqtt->saved_state;
        copy_cut(s.session_id, values[0], MQTT_ID_MAX_LENGTH);
        copy_cut(s.token, values[1], MQTT_TOKEN_MAX_LENGTH);
        copy_cut(s.email, values[2], MQTT_ID_MAX_LENGTH);
        copy_cut(s.user_id, values[3], MQTT_ID_MAX_LENGTH);
        mqtt_saved_state_save(mqtt);
        MqttEvent event = {};
        event.type = MqttEventTypeLinkDone;
        tizo_pubsub_publish(mqtt->pubsub, &event);
        mqtt_connection_close(mqtt, true);
    }
    // Wiped on both paths, since an incomplete message can still carry a token.
    for(char* value : values) {
        wipe(value);
        mg_free(value);
    }
}

// The cloud has already dropped the link, so unlike handle_unlink nothing is sent back to it.
void on_gone(const MqttMessage* message, void* context) {
    UNUSED(message);
    TIZO_LOG_I(TAG, "Received unlink message from cloud");
    mqtt_unlink_internal(static_cast<Mqtt*>(context));
}

// The handlers answer by writing through pointers into the variables of the thread waiting in
// mqtt_send_message.
void handle_get_status(Mqtt* mqtt, const MqttApiMessage* m) {
    *m->data.status = mqtt->status;
}

// The notice has to go out first, because mqtt_unlink_internal closes the connection it travels
// on. If it cannot be sent, the account is forgotten all the same and only a warning is logged.
void handle_unlink(Mqtt* mqtt, const MqttApiMessage* m) {
    TIZO_LOG_I(TAG, "Received unlink message from user");
    if(mqtt->status == MqttStatusConnectedLinked &&
        mqtt_publish_internal(mqtt, MqttScopeSession, MqttQosAtMostOnce, "unlink", "{}", 2, nullptr, 0) != MqttPublishStatusOk) {
        TIZO_LOG_W(TAG, "Failed to send unlink message to cloud");
    }
    *m->data.result = mqtt_unlink_internal(mqtt);
}

// Nothing is published unless the status fits. The request goes out in the device scope, as there
// is no session yet; true means only that it was accepted for sending, and the PIN comes later
// through on_link_otp.
void handle_request_pin(Mqtt* mqtt, const MqttApiMessage* m) {
    *m->data.result = mqtt->status == MqttStatusConnectedNotLinked &&
                      mqtt_publish_internal(mqtt, MqttScopeDevice, MqttQosExactlyOnce, "link/request", "{}", 2, nullptr, 0) ==
                          MqttPublishStatusOk;
}

void handle_get_session_info(Mqtt* mqtt, const MqttApiMessage* m) {
    MqttSessionInfo* info = m->data.info;
    if(info->session_id) tizo_string_set_str(info->session_id, mqtt->saved_state.session_id);
    if(info->user_id) tizo_string_set_str(info->user_id, mqtt->saved_state.user_id);
    if(info->email) tizo_string_set_str(info->email, mqtt->saved_state.email);
    // Judged from the saved account and not from the connection, so it can be true while the
    // device is offline.
    info->is_valid = mqtt_saved_state_is_valid(&mqtt->saved_state);
}

void handle_get_profile(Mqtt* mqtt, const MqttApiMessage* m) {
    *m->data.get_profile.result = mqtt->settings.profile;
    // With another profile in use, the caller's string is left untouched.
    if(mqtt->settings.profile == MqttProfileIdCustom && m->data.get_profile.custom_url) {
        tizo_string_set_str(m->data.get_profile.custom_url, mqtt->settings.custom_url);
    }
}

// Changes are made on a copy and put in force in one step. A refused URL does not stop the switch:
// the profile still becomes Custom, with the URL stored before.
void handle_set_profile(Mqtt* mqtt, const MqttApiMessage* m) {
    MqttSettingsV1 next = mqtt->settings;
    next.profile = m->data.set_profile.profile;
    const char* url = m->data.set_profile.custom_url;
    if(next.profile == MqttProfileIdCustom && url) {
        // The length is checked before copying, so copy_cut never shortens a URL here into a
        // different address.
        if(strlen(url) <= MQTT_CUSTOM_URL_MAX_LENGTH && mqtt_custom_url_is_valid(url)) {
            copy_cut(next.custom_url, url, MQTT_CUSTOM_URL_MAX_LENGTH);
        } else {
            TIZO_LOG_W(TAG, "Custom URL refused, keeping the stored one");
        }
    }
    // In force before it is saved: when the save fails the caller gets false, but the service
    // still moves to the new broker.
    mqtt->settings = next;
    *m->data.set_profile.saved = mqtt_settings_save(mqtt);
    mqtt_broker_changed(mqtt);
}

void handle_publish(Mqtt* mqtt, const MqttApiMessage* m) {
    const auto& p = m->data.publish;
    *p.result = mqtt_publish_internal(mqtt, MqttScopeSession, p.qos, p.topic, p.data, p.size, p.properties,
        p.properties_count, p.past_limit);
}

void handle_subscribe(Mqtt* mqtt, const MqttApiMessage* m) {
    const auto& s = m->data.subscribe;
    *s.result = mqtt_subscribe_internal(mqtt, MqttScopeSession, s.qos, s.topic, s.callback, s.context);
}

void handle_unsubscribe(Mqtt* mqtt, const MqttApiMessage* m) {
    mqtt_unsubscribe_internal(mqtt, m->data.unsubscribe);
}

void handle_wifi_state(Mqtt* mqtt, const MqttApiMessage* m) {
    mqtt_handle_wifi_state(mqtt, m->data.wifi_state);
}

/* Only on the connection the message came on: a later one's identifiers are its own. */
void handle_release(Mqtt* mqtt, const MqttApiMessage* m) {
    const MqttHold& hold = m->data.release;
    // A hold taken on connection 5 does nothing once the current connection's id is 6, even if the
    // same packet id is in use there.
    if(mqtt->conn != nullptr && mqtt->conn->id == hold.connection) mg_mqtt_release(mqtt->conn, hold.qos, hold.id);
}

typedef void (*Handler)(Mqtt* mqtt, const MqttApiMessage* message);
// Indexed by the message type, so the order must be that of MqttApiMessageType.
const Handler kHandlers[] = {handle_get_status, handle_unlink, handle_request_pin, handle_get_session_info,
    handle_get_profile, handle_set_profile, handle_publish, handle_subscribe, handle_unsubscribe, handle_wifi_state,
    handle_release};
// Catches a missing or surplus handler as long as Release stays the last type, but not two
// handlers in the wrong order.
static_assert(COUNT_OF(kHandlers) == MqttApiMessageTypeRelease + 1);

// Walks the packet's properties from offset 0 until mg_mqtt_next_prop returns 0, and gives the
// first with this id. out is written only on true, and its text or bytes still lie in the packet.
bool find_property(const MqttMessage* message, uint8_t id, struct mg_mqtt_prop* out) {
    struct mg_mqtt_prop prop;
    for(size_t ofs = mg_mqtt_next_prop(message->message, &prop, 0); ofs > 0;
        ofs = mg_mqtt_next_prop(message->message, &prop, ofs)) {
        if(prop.id == id) {
            *out = prop;
            return true;
        }
    }
    return false;
}

MqttPublishStatus publish_with_status(Mqtt* instance, MqttQos qos, const char* topic, const void* data, size_t size,
    const MqttProperty* properties, size_t properties_count, bool past_limit) {
    tizo_check(qos <= MqttQosExactlyOnce && topic != nullptr && data != nullptr && size > 0);
    tizo_check(properties_count == 0 || properties != nullptr);
    tizo_check(instance != nullptr);
    /* From a subscription callback: at once, a reply before the next message is read. */
    if(tizo_thread_get_current_id() == instance->thread) {
        // Posting a message from this thread would run into the check in mqtt_send_message, so the
        // publish is made directly.
        return mqtt_publish_internal(
            instance, MqttScopeSession, qos, topic, data, size, properties, properties_count, past_limit);
    }
    // What the caller gets when the message could not be handed over.
    MqttPublishStatus result = MqttPublishStatusRefused;
    MqttApiMessage m = {};
    m.type = MqttApiMessageTypePublish;
    // Topic, data and properties are passed as pointers, not copied; the wait in mqtt_send_message
    // keeps them valid until the handler is done.
    m.data.publish = {qos, topic, data, size, properties, properties_count, &result, past_limit};
    mqtt_send_message(instance, &m);
    return result;
}

} // namespace

void mqtt_handle_api_message(Mqtt* mqtt, const MqttApiMessage* message) {
    kHandlers[message->type](mqtt, message);
}

// The PIN and the token arrive under the device's path, as they are needed before a session
// exists, while "gone" belongs to the linked session. The service itself is the context that the
// callbacks cast back.
void mqtt_link_subscribe(Mqtt* mqtt) {
    mqtt_subscribe_internal(mqtt, MqttScopeDevice, MqttQosExactlyOnce, "link/otp", on_link_otp, mqtt);
    mqtt_subscribe_internal(mqtt, MqttScopeDevice, MqttQosExactlyOnce, "link/token", on_link_token, mqtt);
    mqtt_subscribe_internal(mqtt, MqttScopeSession, MqttQosAtLeastOnce, "gone", on_gone, mqtt);
}

// Shared by the user's unlink and the cloud's. The event goes out last and even when the save
// failed, so subscribers find the account already reset; the result tells only whether the file
// was written too.
bool mqtt_unlink_internal(Mqtt* mqtt) {
    mqtt_connection_close(mqtt, true);
    const bool saved = mqtt_reset_saved_state(mqtt);
    MqttEvent event = {};
    event.type = MqttEventTypeUnlinked;
    tizo_pubsub_publish(mqtt->pubsub, &event);
    return saved;
}

extern "C" {

MqttStatus mqtt_get_status(Mqtt* instance) {
    // Also the answer when the message could not be handed over.
    MqttStatus status = MqttStatusNotConnected;
    MqttApiMessage m = {};
    m.type = MqttApiMessageTypeGetStatus;
    m.data.status = &status;
    mqtt_send_message(instance, &m);
    return status;
}

bool mqtt_unlink(Mqtt* instance) {
    bool saved = false;
    MqttApiMessage m = {};
    m.type = MqttApiMessageTypeUnlink;
    m.data.result = &saved;
    mqtt_send_message(instance, &m);
    return saved;
}

bool mqtt_request_link_pin(Mqtt* instance) {
    bool result = false;
    MqttApiMessage m = {};
    m.type = MqttApiMessageTypeRequestPin;
    m.data.result = &result;
    mqtt_send_message(instance, &m);
    return result;
}

void mqtt_get_session_info(Mqtt* instance, MqttSessionInfo* info) {
    tizo_check(info != nullptr);
    // Set first, so a failed hand-over reads as not linked; the caller's strings then keep what
    // they held.
    info->is_valid = false;
    MqttApiMessage m = {};
    m.type = MqttApiMessageTypeGetSessionInfo;
    m.data.info = info;
    mqtt_send_message(instance, &m);
}

MqttProfileId mqtt_get_profile(Mqtt* instance, TizoString* custom_url) {
    // Returned as it is when the hand-over fails, so Development does not by itself prove that the
    // service answered.
    MqttProfileId profile = MqttProfileIdDevelopment;
    MqttApiMessage m = {};
    m.type = MqttApiMessageTypeGetProfile;
    m.data.get_profile.custom_url = custom_url;
    m.data.get_profile.result = &profile;
    mqtt_send_message(instance, &m);
    return profile;
}

bool mqtt_set_profile(Mqtt* instance, MqttProfileId profile, const char* custom_url) {
    tizo_check(profile <= MqttProfileIdCustom);
    bool saved = false;
    MqttApiMessage m = {};
    m.type = MqttApiMessageTypeSetProfile;
    m.data.set_profile.profile = profile;
    m.data.set_profile.custom_url = custom_url;
    m.data.set_profile.saved = &saved;
    mqtt_send_message(instance, &m);
    return saved;
}

MqttPublishStatus mqtt_publish_with_status(Mqtt* instance, MqttQos qos, const char* topic, const void* data,
    size_t size, const MqttProperty* properties, size_t properties_count) {
    return publish_with_status(instance, qos, topic, data, size, properties, properties_count, false);
}

MqttPublishStatus mqtt_publish_past_limit(Mqtt* instance, MqttQos qos, const char* topic, const void* data,
    size_t size, const MqttProperty* properties, size_t properties_count) {
    return publish_with_status(instance, qos, topic, data, size, properties, properties_count, true);
}

bool mqtt_publish_ex(Mqtt* instance, MqttQos qos, const char* topic, const void* data, size_t size,
    const MqttProperty* properties, size_t properties_count) {
    // Refused, Busy and TooLarge all become false here; a caller that wants to retry on Busy needs
    // mqtt_publish_with_status.
    return mqtt_publish_with_status(instance, qos, topic, data, size, properties, properties_count) ==
           MqttPublishStatusOk;
}

void mqtt_release(Mqtt* instance, MqttHold hold) {
    tizo_check(instance != nullptr);
    // mqtt_message_hold gives connection 0 when nothing was held, so a caller may pass its result
    // on without looking at it.
    if(hold.connection == 0) return;
    MqttApiMessage m = {};
    m.type = MqttApiMessageTypeRelease;
    m.data.release = hold;
    /* A subscription callback that lets its own message go again. */
    if(tizo_thread_get_current_id() == instance->thread) {
        // Handled directly, as this already runs on the thread that owns the connection.
        handle_release(instance, &m);
        return;
    }
    /* No lock: the caller goes on at once. Not handed over, the broker's count of the message
     * ends with the connection. */
    if(!mg_wakeup(&instance->mgr, instance->mailbox_id.load(), &m, sizeof(m))) {
        TIZO_LOG_E(TAG, "Release not handed over");
    }
}

bool mqtt_publish(Mqtt* instance, MqttQos qos, const char* topic, const void* data, size_t size) {
    return mqtt_publish_ex(instance, qos, topic, data, size, nullptr, 0);
}

MqttSubscription* mqtt_subscribe(
    Mqtt* instance, MqttQos qos, const char* topic, MqttSubscriptionCallback callback, void* context) {
    tizo_check(qos <= MqttQosExactlyOnce && topic != nullptr && callback != nullptr);
    // Stays null when the message could not be handed over, so the result needs a check. The
    // context is passed to the callback long after this call returns and has to live as long as
    // the subscription.
    MqttSubscription* result = nullptr;
    MqttApiMessage m = {};
    m.type = MqttApiMessageTypeSubscribe;
    m.data.subscribe = {qos, topic, callback, context, &result};
    mqtt_send_message(instance, &m);
    return result;
}

TizoPubSub* mqtt_get_pubsub(Mqtt* instance) {
    tizo_check(instance != nullptr);
    // Read straight from the struct without a message, so it also works on "MqttSrv", where a
    // posted call would crash.
    return instance->pubsub;
}

// Returns a view into the received packet, not a copy. Nothing ends it with a zero, so the size
// has to be used, as on_link_otp does with mg_str_n.
const void* mqtt_message_get_data(const MqttMessage* message, size_t* size) {
    tizo_check(message != nullptr && size != nullptr);
    *size = message->message->data.len;
    return message->message->data.buf;
}

bool mqtt_message_get_string_property(const MqttMessage* message, MqttPropertyType type, TizoString* value) {
    tizo_check(message != nullptr && value != nullptr);
    if(type != MqttPropertyTypeResponseTopic) tizo_crash("Not a string property");
    struct mg_mqtt_prop prop;
    if(!find_property(message, MQTT_PROP_RESPONSE_TOPIC, &prop) || prop.val.len == 0) return false;
    struct mg_str text = prop.val;
    {
        // One slot each for "*" and "#", and a third because mg_match clears the slot after the
        // last capture.
        struct mg_str caps[3] = {};
        // The second capture is what "#" matched: "sessions/abc/up/v1/mivo/reply" gives
        // "mivo/reply".
        if(mg_match(text, mg_str("sessions/*/up/v1/#"), caps) && caps[1].len > 0) {
            text = caps[1];
        } else {
            TIZO_LOG_E(TAG, "Malformed response topic");
        }
        /* A topic is text: a zero byte inside would cut it short wherever it is read. */
        if(memchr(text.buf, 0, text.len)) return false;
        /* The broker closes the link on a publish to a wildcard, and a path too long for the
         * buffer is never sent: either would cost the reply and, for a wildcard, the link. */
        if(memchr(text.buf, '#', text.len) || memchr(text.buf, '+', text.len) || text.len > MQTT_BARE_TOPIC_MAX) {
            TIZO_LOG_E(TAG, "Response topic refused: %s", text.len > MQTT_BARE_TOPIC_MAX ? "too long" : "wildcard");
            return false;
        }
    }
    if(text.len == 0) return false;
    // The property's text has no zero at its end, while tizo_string_set_str reads up to one, hence
    // the copy in between.
    std::string copy(text.buf, text.len);
    tizo_string_set_str(value, copy.c_str());
    return true;
}

const void* mqtt_message_get_binary_property(const MqttMessage* message, MqttPropertyType type, size_t* size) {
    tizo_check(message != nullptr && size != nullptr);
    if(type != MqttPropertyTypeCorrelationData) tizo_crash("Not a binary property");
    *size = 0;
    struct mg_mqtt_prop prop;
    // The size is already 0 at this point, so a null result never comes with a length. Otherwise
    // the pointer leads into the packet and ends with the callback.
    if(!find_property(message, MQTT_PROP_CORRELATION_DATA, &prop) || prop.val.len == 0) return nullptr;
    *size = prop.val.len;
    return prop.val.buf;
}

MqttHold mqtt_message_hold(const MqttMessage* message) {
    tizo_check(message != nullptr);
    MqttHold hold = {};
    // Without a connection, or when mg_mqtt_hold keeps nothing back, the hold stays all zero and
    // mqtt_release ignores it.
    if(message->connection == nullptr || !mg_mqtt_hold(message->connection, message->message)) return hold;
    // The packet id alone would not do, as a later connection can use the same one again;
    // handle_release compares the connection first.
    hold.connection = message->connection->id;
    hold.id = message->message->id;
    hold.qos = message->message->qos;
    return hold;
}

bool mqtt_message_get_integer_property(const MqttMessage* message, MqttPropertyType type, uint32_t* value) {
    tizo_check(message != nullptr && value != nullptr);
    if(type != MqttPropertyTypeExpiryInterval) tizo_crash("Not an integer property");
    struct mg_mqtt_prop prop;
    // On false the value is left alone, so a caller can put its default there beforehand. An
    // interval of 0 counts as present, unlike an empty text.
    if(!find_property(message, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &prop)) return false;
    *value = prop.iv;
    return true;
}

} // extern "C"
