/* One DHCP request, as the computer on the USB link could send it, through the server with the
 * default leases; a second pass with the first lease held by another client reaches the paths of
 * a taken address. */
#include <cstdint>
#include <cstring>

#include "usb_network_dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UsbNetworkSettings settings;
    usb_network_settings_default(&settings);
    dhcp_entry entries[USB_NETWORK_DHCP_ENTRIES];
    int n = usb_network_dhcp_fill_leases(&settings.address, entries, USB_NETWORK_DHCP_ENTRIES);
    dhcp_config config;
    usb_network_dhcp_config_init(&config, &settings.address, entries, n);
    uint8_t reply[USB_NETWORK_DHCP_REPLY_MAX];
    for(int pass = 0; pass < 2; pass++) {
        size_t len = usb_network_dhcp_reply(&config, data, size, reply, sizeof(reply));
        if(len > sizeof(reply)) __builtin_trap();
        const uint8_t other[6] = {2, 0, 0, 0, 0, 9};
        memcpy(entries[0].mac, other, 6);
    }
    return 0;
}
