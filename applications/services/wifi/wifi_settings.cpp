/* The saved network: credentials and IP configuration in the service's settings file. */
#include <cstdio>
#include <cstring>

#include "wifi_i.h"

namespace {

// Nothing but its position ties a name to a security mode, so a new name has to go where the enum
// has its value.
const char* const kSecurityNames[] = {
    "open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "unsupported"};
const WifiSecurityMode kDefaultSecurity = WifiSecurityModeOpen;
const SettingProviderEnumInterface kSecurity = {kSecurityNames, COUNT_OF(kSecurityNames), 1, &kDefaultSecurity};
const SettingProviderStringInterface kSsid = {nullptr, "", WIFI_SSID_SIZE};
const SettingProviderStringInterface kPassphrase = {nullptr, "", WIFI_PASSPHRASE_SIZE};

// Offsets count from the start of WifiCredentials, not of the whole settings record; the enclosing
// table gives the offset of the block itself.
const SettingProviderSetting kCredentialsMembers[] = {
    {"ssid", &kSsid, nullptr, offsetof(WifiCredentials, ssid), SettingProviderSettingTypeString},
    {"passphrase", &kPassphrase, nullptr, offsetof(WifiCredentials, passphrase), SettingProviderSettingTypeString},
    {"security", &kSecurity, nullptr, offsetof(WifiCredentials, security_mode), SettingProviderSettingTypeEnum},
};
const SettingProviderStructInterface kCredentials = {nullptr, kCredentialsMembers, COUNT_OF(kCredentialsMembers)};

const char* const kManagementNames[] = {"static", "dhcp"};
const WifiIpManagement kDefaultManagement = WifiIpManagementDynamic;
const SettingProviderEnumInterface kManagement = {kManagementNames, COUNT_OF(kManagementNames), 1, &kDefaultManagement};
const char* const kTypeNames[] = {"v4", "v6"};
const WifiIpType kDefaultType = WifiIpTypeV4;
const SettingProviderEnumInterface kType = {kTypeNames, COUNT_OF(kTypeNames), 1, &kDefaultType};

bool ipv4_serialize(const SettingProviderSetting* setting, const void* value, TizoString* out) {
    UNUSED(setting);
    const uint8_t* a = static_cast<const WifiIpv4*>(value)->addr;
    tizo_string_printf(out, "%hhu.%hhu.%hhu.%hhu", a[0], a[1], a[2], a[3]);
    return true;
}

/* Exactly four numbers, each at most 255, and nothing after them. */
bool ipv4_deserialize(const SettingProviderSetting* setting, const char* text, void* value) {
    UNUSED(setting);
    unsigned n[4];
    int end = 0;
    if(sscanf(text, "%u.%u.%u.%u%n", &n[0], &n[1], &n[2], &n[3], &end) != 4 || text[end] != '\0') return false;
    // All four are checked while still unsigned and before the first write: 256 cut to a byte
    // would pass as 0, and a refused text must leave the caller's address as it was.
    for(unsigned v : n) {
        if(v > 255) return false;
    }
    WifiIpv4* address = static_cast<WifiIpv4*>(value);
    for(int i = 0; i < 4; i++) address->addr[i] = (uint8_t)n[i];
    return true;
}

bool ipv6_serialize(const SettingProviderSetting* setting, const void* value, TizoString* out) {
    UNUSED(setting);
    UNUSED(value);
    tizo_string_set_str(out, "not implemented");
    return true;
}

bool ipv6_deserialize(const SettingProviderSetting* setting, const char* text, void* value) {
    UNUSED(setting);
    UNUSED(text);
    UNUSED(value);
    return true;
}

const WifiIpv4 kZeroIpv4 = {};
const WifiIpv6 kZeroIpv6 = {};
// The interface carries untyped pointers, so the compiler does not check that the default, the
// size and the casts in the two functions all mean WifiIpv4; they have to be changed together.
const SettingProviderCustomInterface kIpv4 = {nullptr, ipv4_serialize, ipv4_deserialize, &kZeroIpv4, sizeof(WifiIpv4)};
const SettingProviderCustomInterface kIpv6 = {nullptr, ipv6_serialize, ipv6_deserialize, &kZeroIpv6, sizeof(WifiIpv6)};

// offsetof needs a type to work on, and decltype takes it from the members of WifiIpConfig, so the
// tables below follow a change there.
typedef decltype(WifiIpConfig::ip4) Ip4Block;
typedef decltype(WifiIpConfig::ip6) Ip6Block;

const SettingProviderSetting kIpv4Members[] = {
    {"address", &kIpv4, nullptr, offsetof(Ip4Block, address), SettingProviderSettingTypeCustom},
    {"mask", &kIpv4, nullptr, offsetof(Ip4Block, mask), SettingProviderSettingTypeCustom},
    {"gateway", &kIpv4, nullptr, offsetof(Ip4Block, gateway), SettingProviderSettingTypeCustom},
};
const SettingProviderStructInterface kIpv4Block = {nullptr, kIpv4Members, COUNT_OF(kIpv4Members)};
const SettingProviderSetting kIpv6Members[] = {
    {"local", &kIpv6, nullptr, offsetof(Ip6Block, local), SettingProviderSettingTypeCustom},
    {"global", &kIpv6, nullptr, offsetof(Ip6Block, global), SettingProviderSettingTypeCustom},
    {"gateway", &kIpv6, nullptr, offsetof(Ip6Block, gateway), SettingProviderSettingTypeCustom},
};
const SettingProviderStructInterface kIpv6Block = {nullptr, kIpv6Members, COUNT_OF(kIpv6Members)};

// Both address blocks are listed whatever the management and type say; the tables hold no
// condition between members.
const SettingProviderSetting kIpConfigMembers[] = {
    {"management", &kManagement, nullptr, offsetof(WifiIpConfig, mgmt), SettingProviderSettingTypeEnum},
    {"type", &kType, nullptr, offsetof(WifiIpConfig, type), SettingProviderSettingTypeEnum},
    {"ipv4", &kIpv4Block, nullptr, offsetof(WifiIpConfig, ip4), SettingProviderSettingTypeStruct},
    {"ipv6", &kIpv6Block, nullptr, offsetof(WifiIpConfig, ip6), SettingProviderSettingTypeStruct},
};
const SettingProviderStructInterface kIpConfig = {nullptr, kIpConfigMembers, COUNT_OF(kIpConfigMembers)};

const SettingProviderSetting kSettingsMembers[] = {
    {"credentials", &kCredentials, nullptr, offsetof(WifiSettingsV1, credentials), SettingProviderSettingTypeStruct},
    {"ip_config", &kIpConfig, nullptr, offsetof(WifiSettingsV1, ip_config), SettingProviderSettingTypeStruct},
};
const SettingProviderStructInterface kSettings = {nullptr, kSettingsMembers, COUNT_OF(kSettingsMembers)};

} // namespace

extern "C" {

// The root has no name and offset 0 because it describes the whole WifiSettingsV1, the type
// wifi_srv.cpp passes along with it on load and save. In C++ a const at this level is private to
// its file unless declared extern beforehand, and the braces of extern "C" do not count as that,
// so such a declaration has to be visible here.
const SettingProviderSetting wifi_settings_v1 = {nullptr, &kSettings, nullptr, 0, SettingProviderSettingTypeStruct};

} // extern "C"
