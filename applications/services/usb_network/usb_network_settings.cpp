/*
 * Supplies the default network settings and overlays them with values from a JSON text. Each value
 * is checked on its own and copied only when valid, so a bad or absent one leaves the caller's
 * setting as it was. The settings must therefore be filled, usually with the defaults, before
 * parsing.
 */
#include "usb_network.h"

#include <cJSON.h>

#include <cstring>
#include <toolbox.h>

namespace {

/* The hostname goes into mDNS as one label and into the WebUSB landing page, so only what a DNS
 * label may hold is taken. */
bool hostname_valid(const char* name) {
    size_t n = strlen(name);
    // This is the only length limit ahead of the strcpy in usb_network_settings_parse.
    if(n == 0 || n > USB_NETWORK_HOSTNAME_MAX) return false;
    if(name[0] == '-' || name[n - 1] == '-') return false;
    for(size_t i = 0; i < n; i++) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if(!ok) return false;
    }
    return true;
}

bool netmask_valid(const UsbNetworkIp& mask) {
    uint32_t v = uint32_t(mask.addr[0]) << 24 | uint32_t(mask.addr[1]) << 16 | uint32_t(mask.addr[2]) << 8 |
                 mask.addr[3];
    uint32_t inverted = ~v;
    return (inverted & (inverted + 1)) == 0;
}

} // namespace

void usb_network_settings_default(UsbNetworkSettings* settings) {
    *settings = UsbNetworkSettings{};
    strcpy(settings->hostname, "darevur");
    settings->address.ip = UsbNetworkIp{{10, 0, 4, 20}};
    settings->address.netmask = UsbNetworkIp{{255, 255, 255, 0}};
    settings->address.gateway = UsbNetworkIp{{0, 0, 0, 0}};
}

bool usb_network_ip_parse(const char* text, UsbNetworkIp* ip) {
    UsbNetworkIp out{};
    const char* p = text;
    for(int part = 0; part < 4; part++) {
        if(part > 0) {
            if(*p != '.') return false;
            p++;
        }
        unsigned value = 0;
        int digits = 0;
        while(*p >= '0' && *p <= '9') {
            value = value * 10 + unsigned(*p - '0');
            // Checked at each digit, so value cannot overflow: "256" fails on its third digit,
            // "0001" on its fourth.
            if(++digits > 3 || value > 255) return false;
            p++;
        }
        if(digits == 0) return false;
        out.addr[part] = uint8_t(value);
    }
    // Trailing text is refused, and *ip is written only after the whole text has passed.
    if(*p != '\0') return false;
    *ip = out;
    return true;
}

void usb_network_settings_parse(UsbNetworkSettings* settings, const char* text, size_t len) {
    cJSON* root = nullptr;
    json_parse(text, len, nullptr, &root);
    if(!root) return;
    if(cJSON_IsObject(root)) {
        const cJSON* hostname = cJSON_GetObjectItemCaseSensitive(root, "hostname");
        if(json_text(hostname) && hostname_valid(json_text(hostname))) strcpy(settings->hostname, json_text(hostname));
        UsbNetworkIp ip;
        const cJSON* addr = cJSON_GetObjectItemCaseSensitive(root, "ip");
        if(json_text(addr) && usb_network_ip_parse(json_text(addr), &ip)) settings->address.ip = ip;
        const cJSON* mask = cJSON_GetObjectItemCaseSensitive(root, "netmask");
        if(json_text(mask) && usb_network_ip_parse(json_text(mask), &ip) && netmask_valid(ip)) {
            settings->address.netmask = ip;
        }
    }
    // Reached for a root that is not an object too, so the tree is freed either way.
    cJSON_Delete(root);
}
