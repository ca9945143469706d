/* The two profiles' settings files. */
#include <cstddef>
#include <cstring>

#include <setting_provider.h>
#include <toolbox.h>

#include "mivo_timer_documents.h"
#include "mivo_timer_documents_i.h"
#include "mivo_timer_engine.h"

#define TAG "MivoTimer"

namespace {

static_assert(sizeof(int) == sizeof(int32_t), "sort_order is stored as an int setting");

/* The timer configuration is kept as a JSON string holding its compact object; a record without
 * one (mode Max) is stored as an empty string. */
bool timer_config_serialize(const SettingProviderSetting*, const void* value, TizoString* out) {
    const MivoTimerConfig* config = static_cast<const MivoTimerConfig*>(value);
    if(config->mode >= MivoTimerModeMax) {
        tizo_string_reset(out);
        return true;
    }
    cJSON* object = mivo_timer_timer_config_to_json(config);
    char* text = cJSON_PrintUnformatted(object);
    cJSON_Delete(object);
    // Printing gives null when memory runs out; going on would leave the setting without its
    // configuration.
    tizo_check(text);
    tizo_string_set_str(out, text);
    cJSON_free(text);
    return true;
}

// The outcome of json_parse is not looked at: object starts as null, and the conversion alone
// decides whether the text is accepted.
bool timer_config_deserialize(const SettingProviderSetting*, const char* text, void* value) {
    cJSON* object = nullptr;
    json_parse(text, strlen(text), "The Mivo timer's timer setting", &object);
    const bool ok = mivo_timer_timer_config_from_json(object, static_cast<MivoTimerConfig*>(value));
    cJSON_Delete(object);
    return ok;
}

// An int setting has 32 bits and ends at 2147483647, under 25 days in milliseconds, so the stamp
// is kept as decimal text.
bool timestamp_serialize(const SettingProviderSetting*, const void* value, TizoString* out) {
    tizo_string_printf(out, "%lld", (long long)*static_cast<const int64_t*>(value));
    return true;
}

/* A base-10 signed 64-bit number and nothing else: the parser would also take leading blanks and
 * a "+", which the first character rules out. */
bool timestamp_deserialize(const SettingProviderSetting*, const char* text, void* value) {
    if(*text != '-' && (*text < '0' || *text > '9')) return false;
    char* end = nullptr;
    int64_t parsed = 0;
    // The parser must stop at the terminator, so "12x" is refused. The value is written only after
    // both tests, so a refused text leaves it as it was.
    if(strint_to_int64(text, &end, &parsed, 10) != StrintParseNoError || *end != '\0') return false;
    *static_cast<int64_t*>(value) = parsed;
    return true;
}

// Mode Max stands for no configuration: timer_config_serialize has its own form for it, and
// mivo_timer_settings_load takes a profile that holds it as unusable.
const MivoTimerConfig kNoTimerConfig = {MivoTimerModeMax, {}};
const int64_t kNoTimestamp = 0;

const SettingProviderStringInterface kThemeName = {nullptr, "", MIVO_TIMER_THEME_NAME_SIZE};
const SettingProviderStringInterface kTitle = {nullptr, "", MIVO_TIMER_TITLE_SIZE};
const SettingProviderStringInterface kCardId = {nullptr, "", MIVO_TIMER_CARD_ID_SIZE};
const SettingProviderBoolInterface kOn = {true};
const SettingProviderBoolInterface kOff = {false};
const SettingProviderIntInterface kSortOrder = {nullptr, 0};
// The size must be that of the type both functions cast the value to, and of the member the table
// below places at this setting's offset.
const SettingProviderCustomInterface kTimerConfig = {
    nullptr, timer_config_serialize, timer_config_deserialize, &kNoTimerConfig, sizeof(MivoTimerConfig)};
const SettingProviderCustomInterface kTimestamp = {
    nullptr, timestamp_serialize, timestamp_deserialize, &kNoTimestamp, sizeof(int64_t)};

const SettingProviderSetting kAppConfigMembers[] = {
    {"theme_name", &kThemeName, nullptr, offsetof(MivoAppConfig, theme_name), SettingProviderSettingTypeString},
    {"is_smart_home_enabled", &kOn, nullptr, offsetof(MivoAppConfig, is_smart_home_enabled), SettingProviderSettingTypeBool},
    {"is_show_work_only_enabled", &kOff, nullptr, offsetof(MivoAppConfig, is_show_work_only_enabled),
        SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kAppConfig = {nullptr, kAppConfigMembers, COUNT_OF(kAppConfigMembers)};

const SettingProviderSetting kMetadataMembers[] = {
    {"sort_order", &kSortOrder, nullptr, offsetof(MivoTimerMetadata, sort_order), SettingProviderSettingTypeInt},
    {"title", &kTitle, nullptr, offsetof(MivoTimerMetadata, title), SettingProviderSettingTypeString},
    {"id", &kCardId, nullptr, offsetof(MivoTimerMetadata, card_id), SettingProviderSettingTypeString},
};
const SettingProviderStructInterface kMetadata = {nullptr, kMetadataMembers, COUNT_OF(kMetadataMembers)};

// Offsets count from the struct that directly holds the member and add up through the nested
// tables: theme_name lies at the offset of profile, plus that of app_config, plus its own in
// MivoAppConfig.
const SettingProviderSetting kProfileMembers[] = {
    {"app_config", &kAppConfig, nullptr, offsetof(MivoTimerProfile, app_config), SettingProviderSettingTypeStruct},
    {"timer_config", &kTimerConfig, nullptr, offsetof(MivoTimerProfile, timer_config), SettingProviderSettingTypeCustom},
    {"metadata", &kMetadata, nullptr, offsetof(MivoTimerProfile, metadata), SettingProviderSettingTypeStruct},
    {"timestamp_ms", &kTimestamp, nullptr, offsetof(MivoTimerProfile, timestamp_ms), SettingProviderSettingTypeCustom},
};
const SettingProviderStructInterface kProfile = {nullptr, kProfileMembers, COUNT_OF(kProfileMembers)};

const SettingProviderSetting kSettingsMembers[] = {
    {"profile", &kProfile, nullptr, offsetof(MivoTimerSettings, profile), SettingProviderSettingTypeStruct},
    {"is_demo_mode_enabled", &kOff, nullptr, offsetof(MivoTimerSettings, is_demo_mode_enabled),
        SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kSettings = {nullptr, kSettingsMembers, COUNT_OF(kSettingsMembers)};
// The root sits at offset 0, so the pointer given to a load or a save must be a MivoTimerSettings
// itself.
const SettingProviderSetting kSettingsRoot = {nullptr, &kSettings, nullptr, 0, SettingProviderSettingTypeStruct};

// Each profile has its own file, so one can fail to be read while the other loads. Every valid id
// but Mivo gets the custom path, so a further id would share that file unless it is given a path
// here.
const char* path_of(MivoTimerProfileId profile_id) {
    tizo_check(profile_id < MivoTimerProfileIdMax);
    return profile_id == MivoTimerProfileIdMivo ? MIVO_TIMER_SETTINGS_PATH_MIVO : MIVO_TIMER_SETTINGS_PATH_CUSTOM;
}

} // namespace

extern "C" {

// Fills the settings in every case; the result only tells whether the file could be read. Content
// that was read but cannot be used is replaced or completed here and written back.
bool mivo_timer_settings_load(MivoTimerSettings* settings, MivoTimerProfileId profile_id) {
    tizo_check(settings);
    const char* path = path_of(profile_id);
    SettingProvider* provider = setting_provider_alloc(path, MIVO_TIMER_SETTINGS_VERSION, nullptr, 0);
    setting_provider_load(provider, &kSettingsRoot, settings);
    // Asked before the provider is freed. It separates a file that could not be read, which must
    // stay untouched, from one that was read and holds nothing usable, which may be replaced.
    const bool unread = setting_provider_file_unread(provider);
    setting_provider_free(provider);

    MivoTimerSettings builtin;
    mivo_timer_settings_get_default(profile_id, &builtin);
    if(unread) {
        /* Nothing is written over a file that may hold the owner's profile. */
        TIZO_LOG_W(TAG, "\"%s\" could not be read, using the built-in profile for now", path);
        *settings = builtin;
        return false;
    }
    MivoTimerProfile* profile = &settings->profile;
    // A missing configuration or card id makes the whole record unusable here, whatever the
    // general validity check says of them. A missing theme name is milder and is handled in the
    // branch below.
    if(profile->timer_config.mode >= MivoTimerModeMax || profile->metadata.card_id[0] == '\0' ||
       !mivo_timer_profile_is_valid(profile)) {
        TIZO_LOG_W(TAG, "No usable profile in \"%s\", using the built-in one", path);
        *settings = builtin;
        mivo_timer_settings_save(settings, profile_id);
    } else if(profile->app_config.theme_name[0] == '\0') {
        /* A profile that came without application settings keeps everything it has. */
        memcpy(profile->app_config.theme_name, builtin.profile.app_config.theme_name, sizeof(profile->app_config.theme_name));
        mivo_timer_settings_save(settings, profile_id);
    }
    // True even when the built-in profile was taken or writing it back failed: the file has been
    // read, and there is no need to read it again.
    return true;
}

// Merges a file read late into settings that may have changed meanwhile. The base is what the
// failed load gave at start. When the file still cannot be read, the settings stay as they are.
bool mivo_timer_settings_load_over(MivoTimerSettings* settings, const MivoTimerSettings* base, MivoTimerProfileId profile_id) {
    tizo_check(settings && base);
    MivoTimerSettings file;
    if(!mivo_timer_settings_load(&file, profile_id)) return false;
    // The later stamp wins, and the file wins a tie: a profile stamped 2000 in memory stays over
    // one of 1000 in the file, while one still at the file's own stamp is replaced.
    if(settings->profile.timestamp_ms <= file.profile.timestamp_ms) settings->profile = file.profile;
    // The demo flag has no stamp, so it is compared with the base. If it was false at start and is
    // true now, the change stays; if it is still false, a true from the file is taken. A flag
    // switched on and off again counts as unchanged.
    if(settings->is_demo_mode_enabled == base->is_demo_mode_enabled) {
        settings->is_demo_mode_enabled = file.is_demo_mode_enabled;
    }
    return true;
}

// The caller must look at the result: on false, write_profiles keeps the profile marked for
// another attempt.
bool mivo_timer_settings_save(const MivoTimerSettings* settings, MivoTimerProfileId profile_id) {
    tizo_check(settings);
    SettingProvider* provider = setting_provider_alloc(path_of(profile_id), MIVO_TIMER_SETTINGS_VERSION, nullptr, 0);
    const bool ok = setting_provider_save(provider, &kSettingsRoot, settings);
    setting_provider_free(provider);
    return ok;
}

} // extern "C"
