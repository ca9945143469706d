/* The service's two files (the broker profile, the linked account) and its pure rules. */
#include <cstdio>
#include <cstring>

#include <tizo_hal_random.h>

#include "mqtt_i.h"

namespace {

// Moves the broker profile and the linked account between the Mqtt instance and their JSON files,
// and answers the URL, topic and timing questions of the connection code. The tables tie each file
// key to a struct offset. A save goes through a Saver, which calls the matching write function
// with the instance as context. A late read only raises broker_read; the retry timer then calls
// mqtt_broker_changed, so two files read in one pass cause one reconnect. The instance has no
// lock, so whatever takes it belongs on "MqttSrv".
bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Indexed by the MqttProfileId value in profile_name, so the order must follow the enum and the
// count in kProfile the number of names.
const char* const kProfileNames[] = {"development", "production", "local", "custom"};
const MqttProfileId kDefaultProfile = MqttProfileIdDevelopment;
const SettingProviderEnumInterface kProfile = {kProfileNames, 4, sizeof(MqttProfileId), &kDefaultProfile};

bool custom_url_is_valid(const SettingProviderSetting* setting, const char* value) {
    UNUSED(setting);
    return mqtt_custom_url_is_valid(value);
}
const SettingProviderStringInterface kCustomUrl = {custom_url_is_valid, "", MQTT_CUSTOM_URL_MAX_LENGTH + 1};
const SettingProviderSetting kSettingsMembers[] = {
    {"profile", &kProfile, nullptr, offsetof(MqttSettingsV1, profile), SettingProviderSettingTypeEnum},
    {"custom_url", &kCustomUrl, nullptr, offsetof(MqttSettingsV1, custom_url), SettingProviderSettingTypeString},
};
const SettingProviderStructInterface kSettings = {nullptr, kSettingsMembers, COUNT_OF(kSettingsMembers)};

const SettingProviderStringInterface kId = {nullptr, "", MQTT_ID_MAX_LENGTH + 1};
const SettingProviderStringInterface kToken = {nullptr, "", MQTT_TOKEN_MAX_LENGTH + 1};
const SettingProviderSetting kStateMembers[] = {
    {"client_id", &kId, nullptr, offsetof(MqttSavedStateV1, client_id), SettingProviderSettingTypeString},
    {"session_id", &kId, nullptr, offsetof(MqttSavedStateV1, session_id), SettingProviderSettingTypeString},
    {"user_id", &kId, nullptr, offsetof(MqttSavedStateV1, user_id), SettingProviderSettingTypeString},
    {"email", &kId, nullptr, offsetof(MqttSavedStateV1, email), SettingProviderSettingTypeString},
    {"token", &kToken, nullptr, offsetof(MqttSavedStateV1, token), SettingProviderSettingTypeString},
};
const SettingProviderStructInterface kState = {nullptr, kStateMembers, COUNT_OF(kStateMembers)};

const char* profile_name(MqttProfileId profile) {
    return (size_t)profile < COUNT_OF(kProfileNames) ? kProfileNames[profile] : "unknown";
}

bool save(const char* path, const SettingProviderSetting* setting, const void* value) {
    SettingProvider* provider = setting_provider_alloc(path, MQTT_SETTINGS_VERSION, nullptr, 0);
    bool ok = setting_provider_save(provider, setting, value);
    setting_provider_free(provider);
    return ok;
}

} // namespace

// Declared extern in mqtt_i.h: a namespace-scope const would otherwise be local to this file.
const SettingProviderSetting mqtt_settings_v1 = {nullptr, &kSettings, nullptr, 0, SettingProviderSettingTypeStruct};
const SettingProviderSetting mqtt_saved_state_v1 = {nullptr, &kState, nullptr, 0, SettingProviderSettingTypeStruct};

bool mqtt_custom_url_is_valid(const char* url) {
    return url[0] == '\0' || starts_with(url, "mqtts://") || starts_with(url, "mqtt://");
}

// One empty field is enough to count as not linked, which is how a freshly generated client_id
// alone reads.
bool mqtt_saved_state_is_valid(const MqttSavedStateV1* state) {
    return state->client_id[0] && state->session_id[0] && state->user_id[0] && state->email[0] && state->token[0];
}

bool mqtt_saved_state_write(void* context) {
    return save(MQTT_STATE_PATH, &mqtt_saved_state_v1, &static_cast<Mqtt*>(context)->saved_state);
}

bool mqtt_settings_write(void* context) {
    return save(MQTT_SETTINGS_PATH, &mqtt_settings_v1, &static_cast<Mqtt*>(context)->settings);
}

bool mqtt_settings_read(void* context) {
    Mqtt* mqtt = static_cast<Mqtt*>(context);
    // Kept because the load writes straight into the live settings; the comparison below needs the
    // old values.
    const MqttSettingsV1 before = mqtt->settings;
    SettingProvider* provider = setting_provider_alloc(MQTT_SETTINGS_PATH, MQTT_SETTINGS_VERSION, nullptr, 0);
    const bool read = setting_provider_load_over(provider, &mqtt_settings_v1, &mqtt->settings, nullptr);
    setting_provider_free(provider);
    if(read && (before.profile != mqtt->settings.profile || strcmp(before.custom_url, mqtt->settings.custom_url) != 0)) {
        TIZO_LOG_I(MQTT_TAG, "Cloud profile read: %s", profile_name(mqtt->settings.profile));
        mqtt->broker_read = true;
    }
    return read;
}

void mqtt_broker_changed(Mqtt* mqtt) {
    mqtt->broker_read = false;
    if(mqtt->conn == nullptr && mqtt->is_wifi_up) {
        /* Between attempts: the new broker is tried now, not after the back-off of the old one. */
        mqtt->reconnect_delay_ms = MQTT_RECONNECT_DELAY_MS;
        mqtt_connection_open(mqtt);
    } else {
        // The close only drains; on_closed then reopens with the new settings. With no connection
        // and Wi-Fi down this does nothing, and the return of Wi-Fi opens the link.
        mqtt_connection_close(mqtt, true);
    }
}

bool mqtt_saved_state_save(Mqtt* mqtt) {
    // Set before the write is tried, so that even if it fails, a late read cannot bring the old
    // account back.
    mqtt->saved_state_chosen = true;
    return saver_save(mqtt->state_saver);
}

bool mqtt_saved_state_read(void* context) {
    Mqtt* mqtt = static_cast<Mqtt*>(context);
    // Loaded into a copy: an unreadable or incomplete file leaves the account in force untouched.
    MqttSavedStateV1 state = {};
    SettingProvider* provider = setting_provider_alloc(MQTT_STATE_PATH, MQTT_SETTINGS_VERSION, nullptr, 0);
    setting_provider_load(provider, &mqtt_saved_state_v1, &state);
    const bool read = !setting_provider_file_unread(provider);
    setting_provider_free(provider);
    if(read && !mqtt->saved_state_chosen && mqtt_saved_state_is_valid(&state)) {
        TIZO_LOG_I(MQTT_TAG, "Cloud account read after an earlier failure");
        mqtt->saved_state = state;
        /* The link is made again, as the account's client. */
        mqtt->broker_read = true;
    }
    // True also when the account was not taken: it reports that the file could be read, not that
    // it was used.
    return read;
}

bool mqtt_settings_save(Mqtt* mqtt) {
    return saver_save(mqtt->settings_saver);
}

// Leaves saved_state_chosen alone, so the temporary client_id made at start-up still gives way to
// an account read later.
void mqtt_forget_saved_state(Mqtt* mqtt) {
    /* The old token goes from memory as well. */
    memset(&mqtt->saved_state, 0, sizeof(mqtt->saved_state));
    uint32_t a = tizo_hal_random_get();
    uint32_t b = tizo_hal_random_get();
    snprintf(mqtt->saved_state.client_id, sizeof(mqtt->saved_state.client_id), "darevur-%08lx%08lx", (unsigned long)a,
        (unsigned long)b);
}

bool mqtt_reset_saved_state(Mqtt* mqtt) {
    mqtt_forget_saved_state(mqtt);
    return mqtt_saved_state_save(mqtt);
}

bool mqtt_is_valid_scope_for_current_status(MqttScope scope, MqttStatus status) {
    if(scope == MqttScopeDevice) return status == MqttStatusConnectedNotLinked;
    return status == MqttStatusConnectedLinked;
}

bool mqtt_make_topic_path(char* out, size_t size, MqttScope scope, const char* id, bool up, const char* topic) {
    int n = snprintf(out, size, "%s/%s/%s/%s/%s", scope == MqttScopeDevice ? "devices" : "sessions", id,
        up ? "up" : "down", "v1", topic);
    // snprintf returns the length it needed, without the terminator: "sessions/ab/up/v1/x" is 19
    // characters and needs a size of 20. On false, out may hold a cut path.
    return n > 0 && (size_t)n < size;
}

bool mqtt_bare_topic(struct mg_str topic, struct mg_str* bare) {
    // Three wildcards, and one more entry for the end mark mg_match writes.
    // "sessions/ab/down/v1/rpc/7" gives "rpc/7" as the third capture, which points into the
    // received topic and lives no longer than it.
    struct mg_str caps[4] = {};
    if(mg_match(topic, mg_str("*/*/down/v1/#"), caps) && caps[2].len > 0) {
        *bare = caps[2];
        return true;
    }
    *bare = topic;
    return false;
}

uint32_t mqtt_next_reconnect_delay(uint32_t delay_ms) {
    // Compared with half the cap before doubling, so the product cannot overflow: 2000, 4000,
    // 8000, 16000, 32000, then 60000.
    return delay_ms >= MQTT_RECONNECT_DELAY_MAX_MS / 2 ? MQTT_RECONNECT_DELAY_MAX_MS : delay_ms * 2;
}

bool mqtt_session_has_stood(uint64_t accepted_at, uint64_t now, uint32_t subacks_due) {
    // A poll's time may precede the acceptance, and the unsigned difference would then wrap to a
    // huge age. Accepted at 10000, a session stands from 40000, unless a SUBACK is still due.
    return subacks_due == 0 && now >= accepted_at && now - accepted_at >= MQTT_SESSION_STAND_MS;
}
