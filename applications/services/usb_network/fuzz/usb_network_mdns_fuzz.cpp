/* One datagram on the mDNS port, as any peer on the USB link could send it, answered both as a
 * legacy unicast query and as a multicast one; a reply never outgrows its buffer. */
#include <cstdint>
#include <initializer_list>

#include "usb_network_mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UsbNetworkMdns mdns;
    const UsbNetworkIp ip{{10, 0, 4, 20}};
    usb_network_mdns_init(&mdns, "darevur", &ip);
    usb_network_mdns_add_service(&mdns, 80, USB_NETWORK_MDNS_SERVICE_TXT);
    uint8_t reply[USB_NETWORK_MDNS_PACKET_MAX];
    for(bool legacy : {true, false}) {
        const size_t len = usb_network_mdns_reply(&mdns, data, size, legacy, reply, sizeof(reply));
        if(len > sizeof(reply)) __builtin_trap();
    }
    return 0;
}
