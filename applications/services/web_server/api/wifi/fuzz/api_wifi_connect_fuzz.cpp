/* The Wi-Fi area's connect body from outside: what it accepts is terminated inside its fields. */
#include <cstring>

#include <tizo_fuzz.h>
#include <toolbox.h>

#include <api_wifi.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        /* The parse within its budget of the firmware heap, as on the device. */
        json_use_firmware_heap();
        WifiCredentials credentials;
        WifiIpConfig ip_config;
        char error[96];
        if(api_wifi_parse_connect(reinterpret_cast<const char*>(data), size, &credentials, &ip_config, error, sizeof(error))) {
            if(strnlen(credentials.ssid, sizeof(credentials.ssid)) == sizeof(credentials.ssid)) TIZO_FUZZ_FAULT();
            if(strnlen(credentials.passphrase, sizeof(credentials.passphrase)) == sizeof(credentials.passphrase)) TIZO_FUZZ_FAULT();
            if(credentials.security_mode >= WifiSecurityModeUnsupported) TIZO_FUZZ_FAULT();
        } else if(strnlen(error, sizeof(error)) == sizeof(error)) {
            TIZO_FUZZ_FAULT();
        }
    });
    return 0;
}
