/* "MqttSrv": the instance, the connection with its TLS set-up, the timers and the dispatch of
 * what the broker sends. */
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <network.h>
#include <storage.h>
#include <tizo_hal_random.h>
#include <tizo_hal_version.h>
#include <tls_crypto.h>
#include <wifi.h>

#include "mqtt_i.h"

#define TAG MQTT_TAG

namespace {

char g_cloud_url[MQTT_CUSTOM_URL_MAX_LENGTH + 1] = MQTT_CLOUD_URL;
const char* g_local_url = MQTT_LOCAL_URL;
uint32_t g_ping_interval_ms = MQTT_PING_INTERVAL_MS;

struct MqttProfileRow {
    const char* url;
    bool tls;
};

/* The profile table: the broker of the profile in force and whether it speaks TLS. Development
 * and Production share the cloud's URL and Local has its own (either as the target may have
 * overridden it), Custom the stored one; a broker speaks TLS exactly when its URL is "mqtts://",
 * which the cloud's always is and the local one never. */
MqttProfileRow mqtt_profile_table(const Mqtt* mqtt) {
    const char* url = mqtt->settings.custom_url;
    switch(mqtt->settings.profile) {
    case MqttProfileIdDevelopment:
    case MqttProfileIdProduction: url = g_cloud_url; break;
    case MqttProfileIdLocal: url = g_local_url; break;
    default: break;
    }
    return {url, strncmp(url, "mqtts://", 8) == 0};
}

const char* profile_url(const Mqtt* mqtt) {
    return mqtt_profile_table(mqtt).url;
}

bool profile_uses_tls(const Mqtt* mqtt) {
    return mqtt_profile_table(mqtt).tls;
}

/* Reads a file whole into a new block, terminated; NULL after logging "<what> file error: ..."
 * or "<what> file read error" (also for a file over max_size). */
char* read_whole_file(const char* path, size_t max_size, const char* tag, const char* what, size_t* size) {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    char* data = nullptr;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TIZO_LOG_E(tag, "%s file error: %s", what, storage_file_get_error_desc(file));
    } else {
        uint64_t length = storage_file_size(file);
        if(length <= max_size) {
            data = static_cast<char*>(tizo_malloc((size_t)length + 1));
            if(storage_file_read(file, data, (size_t)length) == (size_t)length) {
                data[length] = '\0';
                *size = (size_t)length;
            } else {
                tizo_free(data);
                data = nullptr;
            }
        }
        if(!data) TIZO_LOG_E(tag, "%s file read error", what);
        storage_file_close(file);
    }
    storage_file_free(file);
    tizo_record_close(RECORD_STORAGE);
    return data;
}

/* A block that may hold a secret is wiped before it goes back to the heap. */
void wipe_free(char* data, size_t size) {
    if(!data) return;
    volatile char* p = data;
    for(size_t i = 0; i < size; i++) p[i] = 0;
    tizo_free(data);
}

void free_ca_bundle(Mqtt* mqtt) {
    tizo_free(mqtt->ca_bundle);
    mqtt->ca_bundle = nullptr;
    mqtt->ca_bundle_size = 0;
}

bool sign_with_device_key(void* arg, const uint8_t* digest, size_t digest_len, uint8_t* sig, size_t* sig_len) {
    UNUSED(arg);
    if(digest_len != 32) {
        TIZO_LOG_E(MQTT_TLS_TAG, "Unsupported MD algorithm 0x%02X", (unsigned)digest_len);
        return false;
    }
    TlsCrypto* crypto = static_cast<TlsCrypto*>(tizo_record_open("tls_crypto"));
    TlsCryptoSignature signature;
    TlsCryptoStatus status = tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, digest, digest_len, &signature);
    tizo_record_close("tls_crypto");
    if(status != TlsCryptoStatusOk) {
        TIZO_LOG_E(MQTT_TLS_TAG, "Failed to sign with hw crypto: %s",
            status == TlsCryptoStatusErrorTimeout ? "timeout" : "internal error");
        return false;
    }
    if(signature.length > *sig_len) return false;
    memcpy(sig, signature.bytes, signature.length);
    *sig_len = signature.length;
    return true;
}

/* The device's certificate and then the intermediate's, DER one after the other. */
bool read_hw_chain(std::string& chain) {
    TlsCrypto* crypto = static_cast<TlsCrypto*>(tizo_record_open("tls_crypto"));
    const TlsCryptoKeyId ids[] = {TlsCryptoKeyIdDevice, TlsCryptoKeyIdIntermediate};
    bool ok = true;
    for(TlsCryptoKeyId id : ids) {
        TlsCryptoCertificate certificate;
        TlsCryptoStatus status = tls_crypto_get_certificate(crypto, id, &certificate);
        if(status != TlsCryptoStatusOk) {
            TIZO_LOG_E(MQTT_TLS_TAG, "Failed to get certificate from hw crypto: %s",
                status == TlsCryptoStatusErrorTimeout ? "timeout" : "internal error");
            ok = false;
            break;
        }
        chain.append(reinterpret_cast<const char*>(certificate.bytes), certificate.length);
    }
    tizo_record_close("tls_crypto");
    return ok;
}

bool mqtt_tls_init(Mqtt* mqtt, struct mg_connection* c) {
    const char* url = profile_url(mqtt);
    /* Verification is always required: a bundle that trusts no authority lets no broker pass, so
     * the attempt fails here rather than in the handshake. */
    if(mqtt->ca_bundle_size == 0 || mqtt->ca_bundle[0] == '*') {
        TIZO_LOG_E(MQTT_TLS_TAG, "CA bundle holds no authority, broker cannot be verified");
        return false;
    }
    struct mg_tls_opts opts = {};
    opts.ca = mg_str_n(mqtt->ca_bundle, mqtt->ca_bundle_size);
    opts.name = mg_url_host(url);
    opts.alpn = mg_str("mqtt");
    opts.tls13_only = true;
    std::string chain;
    char* key = nullptr;
    size_t key_size = 0;
    bool ok = true;
    if(mqtt->settings.profile != MqttProfileIdCustom) {
        ok = read_hw_chain(chain);
        opts.sign = sign_with_device_key;
        opts.sign_arg = mqtt;
    } else {
        size_t size = 0;
        char* cert = read_whole_file(MQTT_CUSTOM_CERT_PATH, MQTT_CREDENTIAL_FILE_MAX_SIZE, MQTT_TLS_TAG, "Cert", &size);
        char* ca = cert ? read_whole_file(MQTT_CUSTOM_CA_PATH, MQTT_CREDENTIAL_FILE_MAX_SIZE, MQTT_TLS_TAG, "Cert", &size) : nullptr;
        key = ca ? read_whole_file(MQTT_CUSTOM_KEY_PATH, MQTT_CREDENTIAL_FILE_MAX_SIZE, MQTT_TLS_TAG, "Key", &key_size) : nullptr;
        ok = key != nullptr;
        if(cert) chain += cert;
        if(ca) chain += std::string("\n") + ca;
        tizo_free(cert);
        tizo_free(ca);
        if(key) opts.key = mg_str_n(key, key_size);
    }
    if(ok) opts.cert = mg_str_n(chain.data(), chain.size());
    /* The library checks the chain, the key and the bundle here; a refusal came as an error. */
    if(ok && !mg_tls_init(c, &opts)) {
        TIZO_LOG_E(MQTT_TLS_TAG, "Setup error");
        ok = false;
    }
    wipe_free(key, key_size);
    return ok;
}

bool load_ca_bundle(Mqtt* mqtt) {
    free_ca_bundle(mqtt);
    mqtt->ca_bundle = read_whole_file(MQTT_CA_BUNDLE_PATH, MQTT_CA_BUNDLE_MAX_SIZE, TAG, "CA bundle", &mqtt->ca_bundle_size);
    return mqtt->ca_bundle != nullptr;
}

void stop_timer(Mqtt* mqtt, struct mg_timer** timer) {
    if(*timer) mg_timer_free(&mqtt->mgr.timers, *timer);
    *timer = nullptr;
}

void on_reconnect_timer(void* arg) {
    Mqtt* mqtt = static_cast<Mqtt*>(arg);
    mqtt->reconnect_timer = nullptr;
    if(mqtt->conn == nullptr) mqtt_connection_open(mqtt);
}

/* The wait doubles each time up to the cap; a random eighth on top keeps a fleet that lost its
 * broker together from coming back all at once. */
void start_reconnect_timer(Mqtt* mqtt) {
    stop_timer(mqtt, &mqtt->reconnect_timer);
    uint32_t delay = mqtt->reconnect_delay_ms;
    uint32_t jitter = tizo_hal_random_get() % (delay / 8 + 1);
    mqtt->reconnect_delay_ms = mqtt_next_reconnect_delay(delay);
    TIZO_LOG_D(TAG, "Reconnecting in %lu ms", (unsigned long)(delay + jitter));
    mqtt->reconnect_timer = mg_timer_add(&mqtt->mgr, delay + jitter, MG_TIMER_ONCE, on_reconnect_timer, mqtt);
}

void on_save_retry(void* arg) {
    Mqtt* mqtt = static_cast<Mqtt*>(arg);
    saver_retry(mqtt->settings_saver);
    saver_retry(mqtt->state_saver);
    if(mqtt->broker_read) mqtt_broker_changed(mqtt);
}

void on_ping_timer(void* arg) {
    Mqtt* mqtt = static_cast<Mqtt*>(arg);
    if(mqtt->conn == nullptr || !mqtt->is_accepted) return;
    TIZO_LOG_D(TAG, "-> PING");
    /* A ping interval shorter than the bound (a test's) bounds the wait as well. */
    uint32_t bound = mqtt->ping_interval_ms < MQTT_PONG_TIMEOUT_MS ? mqtt->ping_interval_ms : MQTT_PONG_TIMEOUT_MS;
    mg_mqtt_ping_within(mqtt->conn, bound);
}

void send_subscribe(Mqtt* mqtt, const MqttSubscription* sub) {
    char path[MQTT_TOPIC_PATH_SIZE];
    const char* id = sub->scope == MqttScopeDevice ? mqtt->serial : mqtt->saved_state.session_id;
    if(!mqtt_make_topic_path(path, sizeof(path), sub->scope, id, false, sub->topic)) return;
    TIZO_LOG_D(TAG, "Subscribing to %s", path);
    struct mg_mqtt_opts opts = {};
    opts.topic = mg_str(path);
    opts.qos = sub->qos;
    if(mg_mqtt_sub(mqtt->conn, &opts) == 0) {
        TIZO_LOG_W(TAG, "Subscription to %s not sent", path);
    } else {
        mqtt->subacks_due++;
    }
}

/* A text of the broker's for the log: at most what fits, anything unprintable as '?', so that it
 * cannot pass for a log line of its own. */
void printable(char* out, size_t size, struct mg_str text) {
    size_t n = text.len < size - 1 ? text.len : size - 1;
    for(size_t i = 0; i < n; i++) {
        const unsigned char ch = (unsigned char)text.buf[i];
        out[i] = ch >= 0x20 && ch < 0x7f ? (char)ch : '?';
    }
    out[n] = '\0';
}

/* The broker ended the session: what it said is logged; where it points is not followed, the
 * profile names the one broker. The library closes the connection, and the back-off follows. */
void on_disconnect(Mqtt* mqtt, struct mg_mqtt_message* mm) {
    char reason[96] = "";
    char reference[96] = "";
    struct mg_mqtt_prop p;
    for(size_t ofs = mg_mqtt_next_prop(mm, &p, 0); ofs > 0; ofs = mg_mqtt_next_prop(mm, &p, ofs)) {
        if(p.id == MQTT_PROP_REASON_STRING) printable(reason, sizeof(reason), p.val);
        if(p.id == MQTT_PROP_SERVER_REFERENCE) printable(reference, sizeof(reference), p.val);
    }
    TIZO_LOG_E(TAG, "Broker disconnected, reason 0x%02X%s%s%s%s%s", (unsigned)mm->ack, reason[0] ? ": \"" : "",
        reason, reason[0] ? "\"" : "", reference[0] ? ", server reference (not followed): " : "", reference);
    mqtt->should_reconnect_now = false;
}

void fail_attempt(Mqtt* mqtt, struct mg_connection* c) {
    mqtt->should_reconnect_now = false;
    mqtt_set_status(mqtt, MqttStatusError);
    c->is_closing = 1;
}

void on_accepted(Mqtt* mqtt, struct mg_connection* c, int code) {
    if(code != 0) {
        TIZO_LOG_E(TAG, "MQTT Connect error, code 0x%02X", (unsigned)code);
        c->is_closing = 1;
        return;
    }
    TIZO_LOG_I(TAG, "MQTT Connected");
    mqtt->is_accepted = true;
    mqtt->told_too_large = false;
    struct mg_mqtt_limits limits;
    mg_mqtt_get_limits(c, &limits);
    const uint32_t ping_ms = mqtt_ping_interval_for(mqtt->ping_interval_ms, limits.keepalive);
    TIZO_LOG_D(TAG, "Broker takes packets of %lu bytes, %u in flight, QoS %u; ping every %lu ms",
        (unsigned long)limits.max_packet, (unsigned)limits.receive_max, (unsigned)limits.max_qos, (unsigned long)ping_ms);
    mqtt_set_status(mqtt, mqtt_saved_state_is_valid(&mqtt->saved_state) ? MqttStatusConnectedLinked :
                                                                          MqttStatusConnectedNotLinked);
    /* The wait starts again only once the session has stood (on a poll). */
    mqtt->accepted_at = mg_millis();
    mqtt->subacks_due = 0;
    mqtt->session_stood = false;
    for(MqttSubscription* sub = mqtt->subscriptions; sub; sub = sub->next) {
        if(mqtt_is_valid_scope_for_current_status(sub->scope, mqtt->status)) send_subscribe(mqtt, sub);
    }
    stop_timer(mqtt, &mqtt->ping_timer);
    mqtt->is_ping_enabled = true;
    mqtt->ping_timer = mg_timer_add(&mqtt->mgr, ping_ms, MG_TIMER_REPEAT, on_ping_timer, mqtt);
}

void on_command(Mqtt* mqtt, struct mg_connection* c, const struct mg_mqtt_message* mm) {
    switch(mm->cmd) {
    case MQTT_CMD_SUBACK:
        if(mqtt->subacks_due > 0) mqtt->subacks_due--;
        if(mm->data.len > 0 && (uint8_t)mm->data.buf[mm->data.len - 1] > 2) {
            TIZO_LOG_E(TAG, "Subscribe error 0x%02X", (unsigned)(uint8_t)mm->data.buf[mm->data.len - 1]);
            mqtt->should_reconnect_now = false;
            c->is_closing = 1;
        }
        break;
    case MQTT_CMD_DISCONNECT: on_disconnect(mqtt, const_cast<struct mg_mqtt_message*>(mm)); break;
    case MQTT_CMD_PINGRESP: TIZO_LOG_D(TAG, "<- PONG"); break;
    case MQTT_CMD_PINGREQ:
        TIZO_LOG_D(TAG, "PING request received");
        mg_mqtt_pong(c);
        break;
    default: TIZO_LOG_T(TAG, "MQTT CMD: %u", (unsigned)mm->cmd); break;
    }
}

/* Every subscription on the bare topic gets the message, whatever its scope. The payload is never
 * logged: it may carry the link PIN or the broker token. */
void on_publish(Mqtt* mqtt, struct mg_connection* c, struct mg_mqtt_message* mm) {
    struct mg_str bare;
    if(!mqtt_bare_topic(mm->topic, &bare)) TIZO_LOG_E(TAG, "Malformed topic path");
    TIZO_LOG_T(TAG, "MQTT MSG QOS%u %.*s : %u bytes", (unsigned)mm->qos, (int)mm->topic.len, mm->topic.buf,
        (unsigned)mm->data.len);
    MqttMessage message = {mm, c};
    for(MqttSubscription* sub = mqtt->subscriptions; sub;) {
        /* A callback may unsubscribe itself. */
        MqttSubscription* next = sub->next;
        if(strlen(sub->topic) == bare.len && memcmp(sub->topic, bare.buf, bare.len) == 0) {
            sub->callback(&message, sub->callback_context);
        }
        sub = next;
    }
}

void on_closed(Mqtt* mqtt) {
    TIZO_LOG_W(TAG, "MQTT Connection closed");
    mqtt->conn = nullptr;
    mqtt->is_accepted = false;
    /* The status change tells those waiting for room that this link is gone. */
    mqtt->room_owed = false;
    mqtt_set_status(mqtt, MqttStatusNotConnected);
    stop_timer(mqtt, &mqtt->ping_timer);
    mqtt->is_ping_enabled = false;
    free_ca_bundle(mqtt);
    if(!mqtt->is_wifi_up) return;
    if(mqtt->should_reconnect_now) {
        mqtt_connection_open(mqtt);
    } else {
        start_reconnect_timer(mqtt);
    }
}

bool has_room_to_send(struct mg_connection* c) {
    return c->send.len + mg_mqtt_held_size(c) < MQTT_SEND_BUFFER_LIMIT;
}

/* Those refused as Busy hear once the buffer has drained or what waited for the broker's Receive
 * Maximum has gone, instead of asking again and again. */
void tell_room_to_send(Mqtt* mqtt) {
    if(!mqtt->room_owed || mqtt->conn == nullptr || !has_room_to_send(mqtt->conn)) return;
    mqtt->room_owed = false;
    MqttEvent event = {};
    event.type = MqttEventTypeRoomToSend;
    tizo_pubsub_publish(mqtt->pubsub, &event);
}

} // namespace

void mqtt_connection_event(struct mg_connection* c, int ev, void* ev_data) {
    Mqtt* mqtt = static_cast<Mqtt*>(c->fn_data);
    if(c != mqtt->conn) return;
    switch(ev) {
    case MG_EV_CONNECT:
        if(!load_ca_bundle(mqtt)) {
            fail_attempt(mqtt, c);
        } else if(profile_uses_tls(mqtt) && !mqtt_tls_init(mqtt, c)) {
            fail_attempt(mqtt, c);
        }
        break;
    case MG_EV_TLS_HS:
        TIZO_LOG_D(MQTT_TLS_TAG, "TLS handshake done");
        free_ca_bundle(mqtt);
        break;
    case MG_EV_MQTT_OPEN: on_accepted(mqtt, c, *static_cast<int*>(ev_data)); break;
    case MG_EV_MQTT_CMD: on_command(mqtt, c, static_cast<struct mg_mqtt_message*>(ev_data)); break;
    case MG_EV_MQTT_MSG: on_publish(mqtt, c, static_cast<struct mg_mqtt_message*>(ev_data)); break;
    case MG_EV_MQTT_DROP:
        TIZO_LOG_W(TAG, "Dropped a packet of %lu bytes, over the size limit", (unsigned long)*static_cast<uint32_t*>(ev_data));
        break;
    case MG_EV_POLL: {
        /* The pass's time was read before its timers ran: a connection the reconnect timer opened
         * in this pass started after it. */
        const uint64_t now = *static_cast<uint64_t*>(ev_data);
        if(!mqtt->is_accepted && !c->is_closing &&
            tizo_time_since((uint32_t)now, (uint32_t)mqtt->started_at) >= MQTT_CONNECT_TIMEOUT_MS) {
            TIZO_LOG_E(TAG, "Broker did not accept the connection in time");
            c->is_closing = 1;
        }
        if(mqtt->is_accepted && !mqtt->session_stood && !c->is_closing &&
            mqtt_session_has_stood(mqtt->accepted_at, now, mqtt->subacks_due)) {
            mqtt->session_stood = true;
            mqtt->reconnect_delay_ms = MQTT_RECONNECT_DELAY_MS;
            TIZO_LOG_D(TAG, "Session stood: a later loss is retried from the shortest wait");
        }
        break;
    }
    case MG_EV_ERROR: TIZO_LOG_W(TAG, "Connection error: %s", static_cast<const char*>(ev_data)); break;
    case MG_EV_CLOSE: on_closed(mqtt); break;
    default: break;
    }
    if(ev == MG_EV_WRITE || ev == MG_EV_MQTT_CMD) tell_room_to_send(mqtt);
}

namespace {

void mailbox_handler(struct mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_WAKEUP) return;
    Mqtt* mqtt = static_cast<Mqtt*>(c->fn_data);
    const struct mg_str* data = static_cast<const struct mg_str*>(ev_data);
    MqttApiMessage message;
    if(data->len != sizeof(message)) tizo_crash("Invalid MqttApiMessage size");
    memcpy(&message, data->buf, sizeof(message));
    if(message.type > MqttApiMessageTypeRelease) tizo_crash("Invalid MqttApiMessageType value");
    mqtt_handle_api_message(mqtt, &message);
    if(message.lock) api_lock_unlock(message.lock);
}

/* On "WifiSrv" with the cell locked: only a message to the service's own mailbox. */
void on_wifi_state(const void* item, void* context) {
    Mqtt* mqtt = static_cast<Mqtt*>(context);
    MqttApiMessage message = {};
    message.type = MqttApiMessageTypeWifiState;
    message.data.wifi_state = (uint8_t) static_cast<const WifiInfo*>(item)->state;
    if(!mg_wakeup(&mqtt->mgr, mqtt->mailbox_id.load(), &message, sizeof(message))) {
        TIZO_LOG_E(TAG, "Wi-Fi state not handed over");
    }
}

Mqtt* mqtt_alloc() {
    Mqtt* mqtt = new(tizo_malloc(sizeof(Mqtt))) Mqtt();
    mqtt->pubsub = tizo_pubsub_alloc();
    const uint8_t* uid = tizo_hal_version_uid();
    size_t uid_size = tizo_hal_version_uid_size();
    for(size_t i = 0; i < uid_size && 2 * i + 2 <= MQTT_SERIAL_LENGTH; i++) {
        snprintf(mqtt->serial + 2 * i, 3, "%02x", uid[i]);
    }
    mqtt->reconnect_delay_ms = MQTT_RECONNECT_DELAY_MS;
    mqtt->ping_interval_ms = g_ping_interval_ms;
    mqtt->status = MqttStatusNotConnected;
    mqtt->thread = tizo_thread_get_current_id();

    mqtt->settings_saver = saver_alloc(nullptr, TAG, "the cloud profile", mqtt_settings_write, mqtt);
    mqtt->state_saver = saver_alloc(nullptr, TAG, "the cloud account", mqtt_saved_state_write, mqtt);
    SettingProvider* provider = setting_provider_alloc(MQTT_SETTINGS_PATH, MQTT_SETTINGS_VERSION, nullptr, 0);
    setting_provider_load(provider, &mqtt_settings_v1, &mqtt->settings);
    if(setting_provider_file_unread(provider)) saver_read_later(mqtt->settings_saver, mqtt_settings_read);
    setting_provider_free(provider);
    provider = setting_provider_alloc(MQTT_STATE_PATH, MQTT_SETTINGS_VERSION, nullptr, 0);
    const bool state_read = setting_provider_load(provider, &mqtt_saved_state_v1, &mqtt->saved_state);
    const bool state_unread = setting_provider_file_unread(provider);
    setting_provider_free(provider);
    if(!state_read) {
        /* A card that failed to read it may answer again later: the account it holds must not be
         * written over by a fresh state then, and is taken up once it can be read. */
        TIZO_LOG_W(TAG, "Saved state could not be read: left as it is, not linked until it can be");
        mqtt_forget_saved_state(mqtt);
        if(state_unread) saver_read_later(mqtt->state_saver, mqtt_saved_state_read);
    } else if(!mqtt_saved_state_is_valid(&mqtt->saved_state)) {
        TIZO_LOG_W(TAG, "Saved state invalid, resetting");
        mqtt_reset_saved_state(mqtt);
    }

    network_init_current_thread(static_cast<Network*>(tizo_record_open(RECORD_NETWORK)));
    mg_mgr_init(&mqtt->mgr);
    tizo_check(mg_wakeup_init(&mqtt->mgr));
    struct mg_connection* mailbox = mg_mailbox_add(&mqtt->mgr, mailbox_handler, mqtt);
    tizo_check(mailbox != nullptr);
    mqtt->mailbox_id = mailbox->id;
    mqtt->save_retry_timer = mg_timer_add(&mqtt->mgr, SAVER_RETRY_MS, MG_TIMER_REPEAT, on_save_retry, mqtt);
    mqtt_link_subscribe(mqtt);

    tizo_record_create(RECORD_MQTT, mqtt);
    Wifi* wifi = static_cast<Wifi*>(tizo_record_open("wifi"));
    mqtt->wifi_subscription = tizo_state_subscribe(wifi_get_state(wifi), on_wifi_state, mqtt);
    return mqtt;
}

} // namespace

extern "C" void mqtt_set_link_overrides(const MqttLinkOverrides* overrides) {
    if(overrides->cloud_url && overrides->cloud_url[0]) {
        snprintf(g_cloud_url, sizeof(g_cloud_url), "%s", overrides->cloud_url);
    } else if(overrides->no_default_endpoint) {
        g_cloud_url[0] = '\0';
    }
    /* The USB network's first lease on the board: no address here that a person gave. */
    if(overrides->no_default_endpoint) g_local_url = "";
    if(overrides->ping_interval_ms > 0) g_ping_interval_ms = overrides->ping_interval_ms;
}

void mqtt_set_status(Mqtt* mqtt, MqttStatus status) {
    if(mqtt->status == status) return;
    mqtt->status = status;
    MqttEvent event = {};
    event.type = MqttEventTypeStatusChanged;
    event.status_changed.status = status;
    tizo_pubsub_publish(mqtt->pubsub, &event);
}

void mqtt_connection_open(Mqtt* mqtt) {
    stop_timer(mqtt, &mqtt->reconnect_timer);
    mqtt->should_reconnect_now = false;
    if(mqtt->conn) return;
    const char* url = profile_url(mqtt);
    if(url[0] == '\0') {
        /* No broker to reach: the link waits for one (a profile change reopens it). */
        if(!mqtt->told_no_broker) {
            TIZO_LOG_I(TAG, "No cloud broker address given: the link waits. Give one with --cloud mqtts://HOST:PORT, "
                            "or set the custom profile's broker URL (mqtt:// or mqtts://)");
            mqtt->told_no_broker = true;
        }
        return;
    }
    char user[64];
    snprintf(user, sizeof(user), "DareVur device %s", mqtt->serial);
    struct mg_mqtt_opts opts = {};
    opts.version = 5;
    opts.clean = true;
    opts.client_id = mg_str(mqtt->saved_state.client_id);
    opts.user = mg_str(user);
    opts.pass = mg_str(mqtt->saved_state.token);
    /* What the device takes: the broker keeps larger messages, and more unacknowledged ones than
     * this, to itself. */
    struct mg_mqtt_prop props[2] = {};
    props[0].id = MQTT_PROP_MAXIMUM_PACKET_SIZE;
    props[0].iv = MQTT_MAX_PACKET_SIZE;
    props[1].id = MQTT_PROP_RECEIVE_MAXIMUM;
    props[1].iv = MQTT_RECEIVE_MAXIMUM;
    opts.props = props;
    opts.num_props = COUNT_OF(props);
    TIZO_LOG_D(TAG, "Connecting to %s ...", url);
    mqtt->is_accepted = false;
    mqtt->started_at = mg_millis();
    /* The handler ignores events of a connection it does not hold, so it is held before any. */
    mqtt->conn = mg_mqtt_connect(&mqtt->mgr, url, &opts, mqtt_connection_event, mqtt);
    if(mqtt->conn == nullptr) {
        /* Not even a connection: retried like any failed attempt. */
        TIZO_LOG_E(TAG, "Cannot connect to %s", url);
        mqtt_set_status(mqtt, MqttStatusError);
        if(mqtt->is_wifi_up) start_reconnect_timer(mqtt);
    }
}

void mqtt_connection_close(Mqtt* mqtt, bool reconnect_now) {
    if(mqtt->conn == nullptr) return;
    mqtt->should_reconnect_now = reconnect_now;
    mqtt->conn->is_draining = 1;
}

void mqtt_handle_wifi_state(Mqtt* mqtt, uint8_t state) {
    if(state != WifiStateConnected) {
        mqtt->is_wifi_up = false;
        return;
    }
    if(!mqtt->is_wifi_up && mqtt->conn == nullptr) {
        mqtt->is_wifi_up = true;
        mqtt->reconnect_delay_ms = MQTT_RECONNECT_DELAY_MS;
        mqtt_connection_open(mqtt);
    }
    mqtt->is_wifi_up = true;
}

MqttSubscription* mqtt_subscribe_internal(
    Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic, MqttSubscriptionCallback callback, void* context) {
    tizo_check(strlen(topic) < sizeof(MqttSubscription::topic));
    MqttSubscription* sub = static_cast<MqttSubscription*>(tizo_malloc(sizeof(MqttSubscription)));
    memset(sub, 0, sizeof(*sub));
    strcpy(sub->topic, topic);
    sub->scope = scope;
    sub->qos = qos;
    sub->callback = callback;
    sub->callback_context = context;
    sub->prev = mqtt->subscriptions_tail;
    if(mqtt->subscriptions_tail) mqtt->subscriptions_tail->next = sub;
    else mqtt->subscriptions = sub;
    mqtt->subscriptions_tail = sub;
    if(mqtt->conn && mqtt->is_accepted && mqtt_is_valid_scope_for_current_status(scope, mqtt->status)) send_subscribe(mqtt, sub);
    return sub;
}

void mqtt_unsubscribe_internal(Mqtt* mqtt, MqttSubscription* sub) {
    if(sub->prev) sub->prev->next = sub->next;
    else mqtt->subscriptions = sub->next;
    if(sub->next) sub->next->prev = sub->prev;
    else mqtt->subscriptions_tail = sub->prev;
    tizo_free(sub);
    mqtt_connection_close(mqtt, true);
}

uint32_t mqtt_ping_interval_for(uint32_t configured_ms, uint16_t keepalive_s) {
    if(keepalive_s == 0) return configured_ms;
    /* Half the broker's keep-alive: a ping that is late by a poll or a busy moment is still in
     * time. */
    const uint32_t half = keepalive_s * 500u;
    return half < configured_ms ? half : configured_ms;
}

MqttPublishStatus mqtt_publish_internal(Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic, const void* data,
    size_t size, const MqttProperty* properties, size_t properties_count, bool past_limit) {
    if(!mqtt_is_valid_scope_for_current_status(scope, mqtt->status) || mqtt->conn == nullptr) {
        /* Services publish their changes to the session whether or not the device is linked;
         * for a device that is not, having nowhere to send them is its normal state. */
        if(scope == MqttScopeSession && !mqtt_saved_state_is_valid(&mqtt->saved_state)) {
            TIZO_LOG_D(TAG, "Unable to publish: scope: %d, status: %d", (int)scope, (int)mqtt->status);
        } else {
            TIZO_LOG_E(TAG, "Unable to publish: scope: %d, status: %d", (int)scope, (int)mqtt->status);
        }
        return MqttPublishStatusRefused;
    }
    /* What waits for the broker's Receive Maximum counts as queued too. */
    if(!past_limit && !has_room_to_send(mqtt->conn)) {
        TIZO_LOG_W(TAG, "Dropping %u bytes from topic '%s'", (unsigned)size, topic);
        mqtt->room_owed = true;
        return MqttPublishStatusBusy;
    }
    char path[MQTT_TOPIC_PATH_SIZE];
    const char* id = scope == MqttScopeDevice ? mqtt->serial : mqtt->saved_state.session_id;
    if(!mqtt_make_topic_path(path, sizeof(path), scope, id, true, topic)) return MqttPublishStatusRefused;
    struct mg_mqtt_prop props[3] = {};
    size_t count = 0;
    for(size_t i = 0; i < properties_count && count < COUNT_OF(props); i++) {
        const MqttProperty& p = properties[i];
        switch(p.type) {
        case MqttPropertyTypeExpiryInterval:
            props[count].id = MQTT_PROP_MESSAGE_EXPIRY_INTERVAL;
            props[count++].iv = p.integer;
            break;
        case MqttPropertyTypeResponseTopic:
            props[count].id = MQTT_PROP_RESPONSE_TOPIC;
            props[count++].val = mg_str(p.text);
            break;
        case MqttPropertyTypeCorrelationData:
            props[count].id = MQTT_PROP_CORRELATION_DATA;
            props[count++].val = mg_str_n(static_cast<const char*>(p.data), p.size);
            break;
        default: tizo_crash("Invalid MqttPropertyType value");
        }
    }
    struct mg_mqtt_opts opts = {};
    opts.topic = mg_str(path);
    opts.message = mg_str_n(static_cast<const char*>(data), size);
    opts.qos = qos;
    opts.props = props;
    opts.num_props = count;
    struct mg_mqtt_limits limits;
    mg_mqtt_get_limits(mqtt->conn, &limits);
    const size_t packet = mg_mqtt_pub_size(mqtt->conn, &opts);
    if(packet > limits.max_packet) {
        /* Once per connection: a stream of them would fill the log with the same line. */
        if(!mqtt->told_too_large) {
            TIZO_LOG_W(TAG, "Not sent to '%s': a packet of %u bytes, the broker takes %lu", topic, (unsigned)packet,
                (unsigned long)limits.max_packet);
            mqtt->told_too_large = true;
        }
        return MqttPublishStatusTooLarge;
    }
    if(mg_mqtt_pub(mqtt->conn, &opts) != 0) return MqttPublishStatusOk;
    mqtt->room_owed = true;
    return MqttPublishStatusBusy;
}

extern "C" int32_t mqtt_srv(void* context) {
    UNUSED(context);
    Mqtt* mqtt = mqtt_alloc();
    for(;;) mg_mgr_poll(&mqtt->mgr, MQTT_POLL_MS);
}
