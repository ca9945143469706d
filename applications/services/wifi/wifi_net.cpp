/* The interface glue of the Wi-Fi link: frames over channel 2, one per intercom message, and the
 * address, static or leased. No thread of its own: receive runs on the intercom receive thread,
 * transmit on the sender's thread, up and down on "WifiSrv". */
#include <cstring>

#include "wifi_i.h"

namespace {

constexpr const char* kUsbNetworkRecord = "usb_network";

int link_output(WifiNetif* netif, WifiNetifBuffer* buffer) {
    Wifi* wifi = static_cast<Wifi*>(netif->state);
    /* The pad is the stack's own: only the frame behind it goes over the link. */
    const uint8_t* frame = buffer->payload + WIFI_NETIF_ETH_PAD;
    size_t size = buffer->len - WIFI_NETIF_ETH_PAD;
    size_t sent = intercom_tx(wifi->data_channel, frame, size, WIFI_FRAME_TX_TIMEOUT_MS);
    if(sent < size) {
        TIZO_LOG_W(TAG, "intercom_tx timeout or incomplete send");
        return WIFI_NETIF_ERR_IF;
    }
    return WIFI_NETIF_ERR_OK;
}

void status_callback(WifiNetif* netif) {
    if(!wifi_netif_dhcp_supplied_address(netif)) return;
    Wifi* wifi = static_cast<Wifi*>(netif->state);
    tizo_check(tizo_semaphore_release(wifi->dhcp_semaphore) == TizoStatusOk);
    wifi_netif_set_status_callback(netif, nullptr);
}

} // namespace

extern "C" {

void wifi_net_init(Wifi* wifi, const uint8_t mac[6]) {
    /* The USB network's interface comes first, so that this one is added after it and made the
     * default over it. Only its record is waited for: the Wi-Fi service does not link it. */
    tizo_record_open(kUsbNetworkRecord);
    tizo_record_close(kUsbNetworkRecord);
    wifi_netif_add(&wifi->netif, wifi, link_output);
    wifi_netif_lock_core(&wifi->netif);
    wifi->netif.is_default = true;
    memcpy(wifi->netif.hwaddr, mac, 6);
    wifi_netif_unlock_core(&wifi->netif);
    wifi->data_channel = intercom_channel_open(wifi->intercom, IntercomChannelIdWifiData, wifi_net_receive, wifi);
}

bool wifi_net_up(Wifi* wifi, const WifiIpConfig* ip_config) {
    WifiNetif* netif = &wifi->netif;
    bool dynamic = ip_config->mgmt == WifiIpManagementDynamic;
    /* A lease that comes at once must find the callback in place: install it before the client
     * starts, and start from a taken semaphore so a token left by an earlier lease is not mistaken
     * for this one. */
    while(tizo_semaphore_acquire(wifi->dhcp_semaphore, 0) == TizoStatusOk) {
    }
    wifi_netif_lock_core(netif);
    if(dynamic) {
        wifi_netif_set_status_callback(netif, status_callback);
    } else {
        wifi_netif_set_addr(netif, ip_config->ip4.address.addr, ip_config->ip4.mask.addr, ip_config->ip4.gateway.addr);
    }
    wifi_netif_set_link_up(netif);
    wifi_netif_set_up(netif);
    if(dynamic) tizo_check(wifi_netif_dhcp_start(netif));
    wifi_netif_unlock_core(netif);
    if(!dynamic) return true;
    TIZO_LOG_I(TAG, "Waiting for IP configuration");
    if(tizo_semaphore_acquire(wifi->dhcp_semaphore, WIFI_DHCP_TIMEOUT_MS) == TizoStatusOk) return true;
    TIZO_LOG_E(TAG, "Failed to receive IP configuration");
    return false;
}

void wifi_net_down(Wifi* wifi) {
    WifiNetif* netif = &wifi->netif;
    wifi_netif_lock_core(netif);
    wifi_netif_dhcp_release_and_stop(netif);
    wifi_netif_set_status_callback(netif, nullptr);
    wifi_netif_set_down(netif);
    wifi_netif_set_link_down(netif);
    wifi_netif_unlock_core(netif);
}

void wifi_net_get_ip_config(Wifi* wifi, WifiIpConfig* out) {
    WifiNetif* netif = &wifi->netif;
    memset(out, 0, sizeof(*out));
    wifi_netif_lock_core(netif);
    out->type = WifiIpTypeV4;
    out->mgmt = wifi_netif_dhcp_supplied_address(netif) ? WifiIpManagementDynamic : WifiIpManagementStatic;
    memcpy(out->ip4.address.addr, netif->ip4_address, 4);
    memcpy(out->ip4.mask.addr, netif->ip4_mask, 4);
    memcpy(out->ip4.gateway.addr, netif->ip4_gateway, 4);
    wifi_netif_unlock_core(netif);
}

void wifi_net_receive(const uint8_t* data, size_t size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(size == 0 || size > WIFI_NETIF_FRAME_MAX) {
        TIZO_LOG_W(TAG, "Dropping a frame of %u bytes", (unsigned)size);
        return;
    }
    WifiNetifBuffer* buffer = wifi_netif_buffer_alloc(&wifi->netif, size + WIFI_NETIF_ETH_PAD);
    if(!buffer) {
        TIZO_LOG_E(TAG, "cannot receive frame, pbuf_alloc failed");
        return;
    }
    memcpy(buffer->payload + WIFI_NETIF_ETH_PAD, data, size);
    int result = wifi_netif_input(&wifi->netif, buffer);
    if(result != WIFI_NETIF_ERR_OK) TIZO_LOG_W(TAG, "netif->input failed with error: %d", result);
}

} // extern "C"
