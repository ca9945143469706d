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

bool ble_settings_load_enabled(void) {
    BleSettingsV1 settings = {};
    SettingProvider* provider = setting_provider_alloc(BLE_SETTINGS_PATH, BLE_SETTINGS_VERSION, nullptr, 0);
    setting_provider_load(provider, &kSettings, &settings);
    setting_provider_free(provider);
    return settings.enabled;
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
    saver_save(ble->settings_saver);
}
