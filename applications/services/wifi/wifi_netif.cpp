/*
 * Keeps the record of one Wi-Fi interface and runs a small address client over raw Ethernet
 * frames. Starting the client clears the addresses and broadcasts one request; a matching grant
 * handed to the input fills in address, mask and gateway and calls the status callback. Frame
 * buffers come from a fixed pool inside the record, guarded by the core lock. The interface must
 * be added first and be up before the client starts.
 */
#include "wifi_netif.h"

#include <cstring>

namespace {

constexpr uint8_t kLeaseRequest = 1;
constexpr uint8_t kLeaseGrant = 2;
constexpr size_t kLeaseHeader = WIFI_NETIF_ETH_HEADER + 5;
constexpr size_t kGrantSize = kLeaseHeader + 12;

const uint8_t kZero[4] = {};

// The size test comes first so that a short frame is not read past its end, which needs min_size
// to be at least kLeaseHeader, 19 bytes. The ethertype is matched high byte first: 0x88, then
// 0xB5.
bool is_lease(const uint8_t* frame, size_t size, uint8_t operation, size_t min_size) {
    return size >= min_size && frame[12] == (WIFI_NETIF_LEASE_ETHERTYPE >> 8) &&
           frame[13] == (WIFI_NETIF_LEASE_ETHERTYPE & 0xFF) && memcmp(frame + WIFI_NETIF_ETH_HEADER, "TVLS", 4) == 0 &&
           frame[WIFI_NETIF_ETH_HEADER + 4] == operation;
}

} // namespace

extern "C" {

void wifi_netif_add(WifiNetif* netif, void* state, WifiNetifLinkOutput linkoutput) {
    // This wipes the whole record, so the hardware address and the status callback have to be set
    // after this call.
    memset(netif, 0, sizeof(*netif));
    // Recursive, because buffer allocation and release take the lock themselves, also when
    // wifi_netif_dhcp_start calls them with the lock already held.
    netif->core_lock = tizo_mutex_alloc(TizoMutexTypeRecursive);
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->mtu = WIFI_NETIF_MTU;
    netif->flags = WIFI_NETIF_FLAG_BROADCAST | WIFI_NETIF_FLAG_ETHARP | WIFI_NETIF_FLAG_IGMP;
    netif->hwaddr_len = 6;
    netif->state = state;
    netif->linkoutput = linkoutput;
}

void wifi_netif_lock_core(WifiNetif* netif) {
    tizo_check(tizo_mutex_acquire(netif->core_lock, TizoWaitForever) == TizoStatusOk);
}

void wifi_netif_unlock_core(WifiNetif* netif) {
    tizo_check(tizo_mutex_release(netif->core_lock) == TizoStatusOk);
}

void wifi_netif_set_addr(WifiNetif* netif, const uint8_t address[4], const uint8_t mask[4], const uint8_t gateway[4]) {
    memcpy(netif->ip4_address, address, 4);
    memcpy(netif->ip4_mask, mask, 4);
    memcpy(netif->ip4_gateway, gateway, 4);
}

void wifi_netif_set_up(WifiNetif* netif) {
    netif->flags |= WIFI_NETIF_FLAG_UP;
}

void wifi_netif_set_down(WifiNetif* netif) {
    netif->flags &= (uint8_t)~WIFI_NETIF_FLAG_UP;
}

void wifi_netif_set_link_up(WifiNetif* netif) {
    netif->flags |= WIFI_NETIF_FLAG_LINK_UP;
}

void wifi_netif_set_link_down(WifiNetif* netif) {
    netif->flags &= (uint8_t)~WIFI_NETIF_FLAG_LINK_UP;
}

void wifi_netif_set_status_callback(WifiNetif* netif, WifiNetifStatusCallback callback) {
    netif->status_callback = callback;
}

bool wifi_netif_dhcp_start(WifiNetif* netif) {
    if(!(netif->flags & WIFI_NETIF_FLAG_UP)) return false;
    // Set before the request goes out: input takes a grant only while the client is started and
    // not yet supplied, so even one arriving during linkoutput is accepted.
    netif->dhcp_started = true;
    netif->dhcp_supplied = false;
    wifi_netif_set_addr(netif, kZero, kZero, kZero);
    WifiNetifBuffer* buffer = wifi_netif_buffer_alloc(netif, WIFI_NETIF_ETH_PAD + kLeaseHeader);
    if(!buffer) return true; /* as a lost request: the caller's wait runs out */
    uint8_t* frame = buffer->payload + WIFI_NETIF_ETH_PAD;
    memset(frame, 0xFF, 6);
    memcpy(frame + 6, netif->hwaddr, 6);
    frame[12] = WIFI_NETIF_LEASE_ETHERTYPE >> 8;
    frame[13] = WIFI_NETIF_LEASE_ETHERTYPE & 0xFF;
    memcpy(frame + WIFI_NETIF_ETH_HEADER, "TVLS", 4);
    frame[WIFI_NETIF_ETH_HEADER + 4] = kLeaseRequest;
    if(netif->linkoutput) netif->linkoutput(netif, buffer);
    // The buffer returns to the pool as soon as linkoutput is back, so a linkoutput that sends
    // later has to copy the frame.
    wifi_netif_buffer_free(netif, buffer);
    return true;
}

void wifi_netif_dhcp_release_and_stop(WifiNetif* netif) {
    // Addresses set by hand stay when the client was not started.
    if(netif->dhcp_started) wifi_netif_set_addr(netif, kZero, kZero, kZero);
    netif->dhcp_started = false;
    netif->dhcp_supplied = false;
}

bool wifi_netif_dhcp_supplied_address(const WifiNetif* netif) {
    return netif->dhcp_started && netif->dhcp_supplied;
}

WifiNetifBuffer* wifi_netif_buffer_alloc(WifiNetif* netif, size_t len) {
    if(len > sizeof(WifiNetifBuffer::payload)) return nullptr;
    WifiNetifBuffer* found = nullptr;
    wifi_netif_lock_core(netif);
    for(WifiNetifBuffer& b : netif->pool) {
        if(!b.used) {
            b.used = true;
            b.len = len;
            found = &b;
            break;
        }
    }
    wifi_netif_unlock_core(netif);
    return found;
}

void wifi_netif_buffer_free(WifiNetif* netif, WifiNetifBuffer* buffer) {
    wifi_netif_lock_core(netif);
    buffer->used = false;
    wifi_netif_unlock_core(netif);
}

int wifi_netif_input(WifiNetif* netif, WifiNetifBuffer* buffer) {
    const uint8_t* frame = buffer->payload + WIFI_NETIF_ETH_PAD;
    size_t size = buffer->len - WIFI_NETIF_ETH_PAD;
    wifi_netif_lock_core(netif);
    netif->frames_in++;
    if(netif->dhcp_started && !netif->dhcp_supplied && (netif->flags & WIFI_NETIF_FLAG_UP) &&
       is_lease(frame, size, kLeaseGrant, kGrantSize)) {
        // The address lies at offset 19, the mask at 23 and the gateway at 27, which makes up the
        // 31 bytes of kGrantSize.
        const uint8_t* lease = frame + kLeaseHeader;
        wifi_netif_set_addr(netif, lease, lease + 4, lease + 8);
        netif->dhcp_supplied = true;
        // The callback runs with the core lock held, after the addresses and the supplied flag are
        // in place, so it can read both.
        if(netif->status_callback) netif->status_callback(netif);
    } else {
        netif->frames_dropped++;
    }
    wifi_netif_unlock_core(netif);
    wifi_netif_buffer_free(netif, buffer);
    return WIFI_NETIF_ERR_OK;
}

} // extern "C"
