/* The service's settings: whether advertising is restored at start. */
#include <setting_provider.h>

#include "ble_i.h"

namespace {

struct BleSettingsV1 {
    bool enabled;
};

const SettingProviderBoolInterface kEnabled = {false};
const SettingProviderSetting kMembers[] = {
    {"enabled", &kEnabled, nullptr, offsetof(BleSettingsV1, enabled), SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kStruct = {nullptr, kMembers, COUNT_OF(kMembers)};
const SettingProviderSetting kSettings = {nullptr, &kStruct, nullptr, 0, SettingProviderSettingTypeStruct};

} // namespace

namespace {

/* The file's "enabled"; false in *read when the medium could not read it (the default then). */
bool load_enabled(bool* read) {
    BleSettingsV1 settings = {};
    SettingProvider* provider = setting_provider_alloc(BLE_SETTINGS_PATH, BLE_SETTINGS_VERSION, nullptr, 0);
    setting_provider_load(provider, &kSettings, &settings);
    *read = !setting_provider_file_unread(provider);
    setting_provider_free(provider);
    return settings.enabled;
}

/* The file, once the card that could not read it answers: a choice made since stays; otherwise
 * the saved one is put in force, and a radio that is up starts advertising if it says so. */
bool read_settings(void* context) {
    Ble* ble = static_cast<Ble*>(context);
    bool read;
    const bool enabled = load_enabled(&read);
    if(!read) return false;
    if(!ble->enabled_chosen && enabled != ble->enabled_setting) {
        ble->enabled_setting = enabled;
        if(enabled && ble->status == BleServiceStatusReady) {
            tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeEnableOnStart);
        }
    }
    return true;
}

} // namespace

void ble_settings_load(Ble* ble) {
    bool read;
    ble->enabled_setting = load_enabled(&read);
    if(!read) saver_read_later(ble->settings_saver, read_settings);
}

bool ble_settings_write(void* context) {
    BleSettingsV1 settings = {static_cast<Ble*>(context)->enabled_setting};
    SettingProvider* provider = setting_provider_alloc(BLE_SETTINGS_PATH, BLE_SETTINGS_VERSION, nullptr, 0);
    const bool saved = setting_provider_save(provider, &kSettings, &settings);
    setting_provider_free(provider);
    return saved;
}

void ble_settings_save_enabled(Ble* ble, bool enabled) {
    ble->enabled_setting = enabled;
    ble->enabled_chosen = true;
    saver_save(ble->settings_saver);
}
