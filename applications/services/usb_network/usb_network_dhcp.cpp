/*
 * Answers DHCP discover and request messages from a fixed table of leases that the caller owns.
 * The table is filled first, then tied to a config, and each incoming packet then goes through
 * usb_network_dhcp_reply. An entry whose MAC is all zeros is free; an offer reserves nothing, and
 * only an acknowledged request changes an entry. A length of 0 means that nothing is to be sent.
 * There is no clock and no lock here, so leases do not expire by themselves and calls sharing a
 * config must not overlap.
 */
#include "usb_network_dhcp.h"

#include <cstring>

namespace {

constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kBootReply = 2;
constexpr size_t kHeaderLen = 236;
constexpr size_t kChaddrOffset = 28;
constexpr size_t kCookieOffset = kHeaderLen;
constexpr size_t kOptionsOffset = kHeaderLen + 4;
// Marks the bytes after the fixed header as DHCP options, which puts the first option at 236 + 4 =
// 240.
constexpr uint8_t kCookie[4] = {0x63, 0x82, 0x53, 0x63};

constexpr uint8_t kOptPad = 0;
constexpr uint8_t kOptSubnetMask = 1;
constexpr uint8_t kOptRouter = 3;
constexpr uint8_t kOptDns = 6;
constexpr uint8_t kOptDomain = 15;
constexpr uint8_t kOptRequestedAddr = 50;
constexpr uint8_t kOptLeaseTime = 51;
constexpr uint8_t kOptMessageType = 53;
constexpr uint8_t kOptServerId = 54;
constexpr uint8_t kOptEnd = 255;

constexpr uint8_t kDiscover = 1;
constexpr uint8_t kOffer = 2;
constexpr uint8_t kRequest = 3;
constexpr uint8_t kAck = 5;

constexpr uint8_t kNoMac[6] = {};

uint32_t ip_u32(const UsbNetworkIp& ip) {
    return uint32_t(ip.addr[0]) << 24 | uint32_t(ip.addr[1]) << 16 | uint32_t(ip.addr[2]) << 8 | ip.addr[3];
}

UsbNetworkIp ip_from_u32(uint32_t v) {
    return UsbNetworkIp{{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}};
}

bool ip_is_zero(const UsbNetworkIp& ip) {
    return ip_u32(ip) == 0;
}

/* The value of option code among the options, or nullptr. The walk never reads past the
 * options: a length that runs over the end ends the walk, pad is one byte, end stops. */
const uint8_t* find_option(const uint8_t* opts, size_t len, uint8_t code, uint8_t* opt_len) {
    size_t i = 0;
    while(i < len) {
        uint8_t c = opts[i];
        if(c == kOptEnd) return nullptr;
        if(c == kOptPad) {
            i++;
            continue;
        }
        // A code in the last byte has no length after it.
        if(i + 1 >= len) return nullptr;
        uint8_t l = opts[i + 1];
        if(i + 2 + l > len) return nullptr;
        // The first match wins. The result points into the request itself, and opt_len is set only
        // here.
        if(c == code) {
            *opt_len = l;
            return opts + i + 2;
        }
        i += 2 + size_t(l);
    }
    return nullptr;
}

// Also finds the first free entry when given kNoMac.
dhcp_entry* entry_by_mac(dhcp_config* config, const uint8_t* mac) {
    for(int i = 0; i < config->num_entry; i++) {
        if(memcmp(config->entries[i].mac, mac, 6) == 0) return &config->entries[i];
    }
    return nullptr;
}

dhcp_entry* entry_by_addr(dhcp_config* config, const uint8_t* ip) {
    for(int i = 0; i < config->num_entry; i++) {
        if(memcmp(config->entries[i].addr.addr, ip, 4) == 0) return &config->entries[i];
    }
    return nullptr;
}

// Appends within cap. The first write that does not fit clears ok and later ones are dropped, so
// build_reply needs to check only once, at the end.
struct Writer {
    uint8_t* buf;
    size_t cap;
    size_t pos;
    bool ok = true;

    void put(const void* data, size_t n) {
        if(!ok || pos + n > cap) {
            ok = false;
            return;
        }
        memcpy(buf + pos, data, n);
        pos += n;
    }
    // n must be at most 255, since the length is sent as one byte.
    void option(uint8_t code, const void* data, size_t n) {
        uint8_t head[2] = {code, uint8_t(n)};
        put(head, 2);
        put(data, n);
    }
};

size_t build_reply(const dhcp_config* config, const uint8_t* request, const dhcp_entry& entry, uint8_t type,
                   uint8_t* reply, size_t cap) {
    if(cap < kOptionsOffset) return 0;
    memset(reply, 0, kOptionsOffset);
    /* htype, hlen, hops, xid, ciaddr, giaddr and chaddr come from the request. */
    memcpy(reply, request, 8);
    memcpy(reply + 12, request + 12, 4);
    memcpy(reply + 24, request + 24, 4 + 16);
    // Has to follow the copy above, which brought in the request's own operation code.
    reply[0] = kBootReply;
    memcpy(reply + 16, entry.addr.addr, 4);
    memcpy(reply + kCookieOffset, kCookie, 4);

    Writer w{reply, cap, kOptionsOffset};
    w.option(kOptMessageType, &type, 1);
    w.option(kOptServerId, config->addr.addr, 4);
    // Shifted out high byte first, the network's order, whatever the processor's own order is.
    uint8_t lease[4] = {uint8_t(entry.lease >> 24), uint8_t(entry.lease >> 16), uint8_t(entry.lease >> 8),
                        uint8_t(entry.lease)};
    w.option(kOptLeaseTime, lease, 4);
    w.option(kOptSubnetMask, config->netmask.addr, 4);
    // usb_network_dhcp_config_init sets no router or DNS server, not even from the address's
    // gateway, so the computer is not told to send its other traffic over this link.
    if(!ip_is_zero(config->router)) w.option(kOptRouter, config->router.addr, 4);
    if(config->domain && config->domain[0]) {
        // 255 is the longest value one length byte can describe.
        size_t n = strnlen(config->domain, 255);
        w.option(kOptDomain, config->domain, n);
    }
    if(!ip_is_zero(config->dns)) w.option(kOptDns, config->dns.addr, 4);
    uint8_t end = kOptEnd;
    w.put(&end, 1);
    return w.ok ? w.pos : 0;
}

} // namespace

// Picks up to count addresses near the device's own and returns how many it found. That can be
// fewer than count, and entries past the result are left untouched.
int usb_network_dhcp_fill_leases(const UsbNetworkAddress* address, dhcp_entry* entries, int count) {
    const uint32_t ip = ip_u32(address->ip);
    const uint32_t mask = ip_u32(address->netmask);
    const uint32_t net = ip & mask;
    const uint32_t broadcast = net | ~mask;
    int filled = 0;
    for(uint32_t step = 1; step < 256 && filled < count; step++) {
        uint32_t candidate = (ip & 0xFFFFFF00u) | ((ip + step) & 0xFFu);
        if(candidate == ip || (candidate & 0xFFu) == 0) continue;
        if((candidate & mask) != net || candidate == net || candidate == broadcast) continue;
        dhcp_entry& e = entries[filled++];
        memset(e.mac, 0, sizeof(e.mac));
        e.addr = ip_from_u32(candidate);
        e.lease = USB_NETWORK_DHCP_LEASE_S;
    }
    return filled;
}

void usb_network_dhcp_config_init(dhcp_config* config, const UsbNetworkAddress* address, dhcp_entry* entries,
                                  int num_entry) {
    *config = dhcp_config{};
    config->addr = address->ip;
    config->netmask = address->netmask;
    config->port = USB_NETWORK_DHCP_PORT;
    config->domain = "usb";
    config->num_entry = num_entry;
    // Only the pointer is kept, so the array must outlive the config.
    config->entries = entries;
}

// True for free entries as well as leased ones.
bool usb_network_dhcp_is_lease_addr(const dhcp_config* config, const uint8_t ip[4]) {
    for(int i = 0; i < config->num_entry; i++) {
        if(memcmp(config->entries[i].addr.addr, ip, 4) == 0) return true;
    }
    return false;
}

size_t usb_network_dhcp_reply(dhcp_config* config, const uint8_t* request, size_t len, uint8_t* reply, size_t cap) {
    // Options past this limit are ignored, not refused.
    if(len > USB_NETWORK_DHCP_REQUEST_MAX) len = USB_NETWORK_DHCP_REQUEST_MAX;
    // Ensures that the whole header and cookie are present before the fixed offsets below are
    // read.
    if(len < kOptionsOffset || request[0] != kBootRequest) return 0;
    if(memcmp(request + kCookieOffset, kCookie, 4) != 0) return 0;
    const uint8_t* opts = request + kOptionsOffset;
    const size_t opts_len = len - kOptionsOffset;
    const uint8_t* mac = request + kChaddrOffset;
    /* A client without a hardware address would match every free lease as "its own". */
    if(memcmp(mac, kNoMac, 6) == 0) return 0;

    uint8_t type_len = 0;
    const uint8_t* type = find_option(opts, opts_len, kOptMessageType, &type_len);
    if(!type || type_len != 1) return 0;

    if(type[0] == kDiscover) {
        // A returning client is offered the address it already holds; a new one gets the first
        // free entry. With neither there is no answer.
        dhcp_entry* entry = entry_by_mac(config, mac);
        if(!entry) entry = entry_by_mac(config, kNoMac);
        if(!entry) return 0;
        return build_reply(config, request, *entry, kOffer, reply, cap);
    }
    if(type[0] == kRequest) {
        uint8_t req_len = 0;
        const uint8_t* wanted = find_option(opts, opts_len, kOptRequestedAddr, &req_len);
        if(!wanted || req_len != 4) return 0;
        /* Checked before anything is freed: a refused request leaves the client's lease alone. */
        dhcp_entry* entry = entry_by_addr(config, wanted);
        if(!entry) return 0;
        // The address must be free or already this client's; another client's lease is never taken
        // over.
        if(memcmp(entry->mac, kNoMac, 6) != 0 && memcmp(entry->mac, mac, 6) != 0) return 0;
        size_t n = build_reply(config, request, *entry, kAck, reply, cap);
        // A reply that does not fit leaves the table as it was.
        if(n == 0) return 0;
        // Keeps each client to one lease: a client on .21 that asks for .22 gives up .21. The loop
        // may clear the chosen entry too, so its MAC is written afterwards.
        for(int i = 0; i < config->num_entry; i++) {
            if(memcmp(config->entries[i].mac, mac, 6) == 0) memset(config->entries[i].mac, 0, 6);
        }
        memcpy(entry->mac, mac, 6);
        return n;
    }
    // Other message types get no answer and change no lease.
    return 0;
}
