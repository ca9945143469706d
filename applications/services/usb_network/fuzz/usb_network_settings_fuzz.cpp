/* The settings file's text, as it could stand on the eMMC, read over the defaults; whatever it
 * holds, the result is a usable hostname and a valid address with its leases. */
#include <cstdint>
#include <cstring>

#include "usb_network_dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UsbNetworkSettings settings;
    usb_network_settings_default(&settings);
    usb_network_settings_parse(&settings, reinterpret_cast<const char*>(data), size);
    size_t name_len = strnlen(settings.hostname, sizeof(settings.hostname));
    if(name_len == 0 || name_len > USB_NETWORK_HOSTNAME_MAX) __builtin_trap();
    dhcp_entry entries[USB_NETWORK_DHCP_ENTRIES];
    int n = usb_network_dhcp_fill_leases(&settings.address, entries, USB_NETWORK_DHCP_ENTRIES);
    for(int i = 0; i < n; i++) {
        if(memcmp(entries[i].addr.addr, settings.address.ip.addr, 4) == 0) __builtin_trap();
    }
    return 0;
}
