/* The service thread, the interface set-up on the stack thread and the frames between the USB
 * stack and the interface. */
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <lwip_port.h>
#include <network.h>
#include <storage.h>
#include <tinyusb_port.h>
#include <tizo_hal_usb.h>
#include <tizo_hal_version.h>

#include "usb_network_descriptors.h"
#include "usb_network_i.h"

// Runs the USB network link: it reads the settings, brings up a network interface on the stack
// thread and moves Ethernet frames between that interface and TinyUSB. usb_srv does the set-up
// first and then loops in tud_task, from which TinyUSB calls the device callbacks. Incoming frames
// go from tud_network_recv_cb to the interface's input; outgoing ones pass usb_network_linkoutput
// and are copied out in tud_network_xmit_cb. The threads share g_settings, filled first, and
// g_network, published before setup is posted to the stack thread.
#define TAG USB_NETWORK_TAG

namespace {

/* Settings files are a few lines; a longer one is cut, fails to parse and keeps the defaults. */
constexpr size_t kSettingsFileMax = 1024;
constexpr uint16_t kHttpPort = 80;

std::atomic<UsbNetwork*> g_network{nullptr};
// Holds the defaults from static initialisation on, so the getters have values to return even
// before read_settings has run.
UsbNetworkSettings g_settings = [] {
    UsbNetworkSettings s;
    usb_network_settings_default(&s);
    return s;
}();

// Starts from the defaults and lets the parser overwrite them, so a missing or empty file (n of 0)
// leaves them in force. It writes g_settings without a lock and therefore has to run before other
// threads read it.
void read_settings() {
    usb_network_settings_default(&g_settings);
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    char* text = static_cast<char*>(tizo_malloc(kSettingsFileMax));
    const size_t n = storage_simply_read_entire_file(storage, USB_NETWORK_SETTINGS_PATH, text, kSettingsFileMax);
    tizo_record_close(RECORD_STORAGE);
    if(n > 0) usb_network_settings_parse(&g_settings, text, n);
    tizo_free(text);
    const uint8_t* ip = g_settings.address.ip.addr;
    const uint8_t* mask = g_settings.address.netmask.addr;
    TIZO_LOG_D(USB_NETWORK_CFG_TAG, "Hostname: %s", g_settings.hostname);
    TIZO_LOG_D(USB_NETWORK_CFG_TAG, "IP: %d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    TIZO_LOG_D(USB_NETWORK_CFG_TAG, "Netmask: %d.%d.%d.%d", mask[0], mask[1], mask[2], mask[3]);
}

void netif_init(UsbNetif* netif) {
    netif->name[0] = 'E';
    netif->name[1] = 'X';
    netif->mtu = USB_NETIF_MTU;
    netif->flags = USB_NETIF_FLAGS;
    netif->linkoutput = usb_network_linkoutput;
}

void announce_on_stack(void* context);

/* On the stack thread. */
void setup(void* context) {
    UsbNetwork* network = static_cast<UsbNetwork*>(context);
    const UsbNetworkAddress& address = g_settings.address;

    UsbNetif* netif = &network->netif_data;
    *netif = UsbNetif{};
    /* The computer's end of the link carries the stored MAC; this end differs from it in the
     * lowest bit. */
    memcpy(netif->hwaddr, tizo_hal_version_get_usb_mac(), 6);
    // Flipping the bit, not setting it, makes the two ends differ whatever the stored byte is:
    // 0x26 becomes 0x27 and 0x27 becomes 0x26.
    netif->hwaddr[5] ^= 0x01;
    netif->hwaddr_len = 6;
    netif->ip = address.ip;
    netif->netmask = address.netmask;
    netif->gateway = address.gateway;
    netif->input = usb_netif_tcpip_input;
    netif_init(netif);
    // Set after the interface is filled in, because tud_network_recv_cb and announce_on_stack take
    // a null pointer here to mean that it is not up yet.
    network->netif = netif;

    usb_network_dhcp_fill_leases(&address, network->dhcp_entries, USB_NETWORK_DHCP_ENTRIES);
    usb_network_dhcp_config_init(&network->dhcp_config, &address, network->dhcp_entries, USB_NETWORK_DHCP_ENTRIES);

    usb_network_mdns_init(&network->mdns, g_settings.hostname, &address.ip);
    // A failure is only logged: the sockets still start, and announce_on_stack checks
    // service_added before it sends.
    if(!usb_network_mdns_add_service(&network->mdns, kHttpPort, USB_NETWORK_MDNS_SERVICE_TXT)) {
        TIZO_LOG_E(TAG, "mdns add service txt failed");
    }
    usb_network_sockets_start(network);
    announce_on_stack(network);
}

/* The group's frame: Ethernet to 01:00:5E:00:00:FB, IPv4 to 224.0.0.251 with time to live 255,
 * UDP from and to 5353. */
constexpr size_t kEthHeader = 14;
constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kMdnsGroupMac[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
constexpr uint8_t kMdnsGroupIp[4] = {224, 0, 0, 251};

// Adds big-endian 16-bit words to a running sum, so several blocks can be chained. An odd last
// byte counts as the high half of a word, so each block but the last must have an even length; the
// 12-byte pseudo-header does.
uint32_t checksum_add(uint32_t sum, const uint8_t* data, size_t len) {
    for(size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
    if(len & 1) sum += uint32_t(data[len - 1] << 8);
    return sum;
}

// Adds the carries back in until 16 bits are left, then inverts. One pass may not be enough:
// 0x1FFFF gives 0x10000, then 0x0001, and the result is 0xFFFE.
uint16_t checksum_fold(uint32_t sum) {
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Network byte order, high byte first: 5353 (0x14E9) is stored as 0x14, 0xE9.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void announce_on_stack(void* context) {
    UsbNetwork* network = static_cast<UsbNetwork*>(context);
    if(network->netif == nullptr || !network->mdns.service_added) return;
    if(!usb_network_mdns_announce(network)) TIZO_LOG_D(TAG, "mDNS announcement not sent: the link is down");
}

void usb_isr(void*) {
    tud_int_handler(0);
}

} // namespace

bool usb_network_mdns_announce(UsbNetwork* network) {
    // Static, so the frame does not take up thread stack; two calls must therefore not overlap.
    // The calls made here both come through announce_on_stack on the stack thread.
    static uint8_t frame[kEthHeader + kIpHeader + kUdpHeader + USB_NETWORK_MDNS_PACKET_MAX];
    uint8_t* udp = frame + kEthHeader + kIpHeader;
    const size_t payload = usb_network_mdns_announcement(&network->mdns, udp + kUdpHeader, USB_NETWORK_MDNS_PACKET_MAX);
    if(payload == 0) return false;
    const UsbNetif* netif = network->netif;
    memcpy(frame, kMdnsGroupMac, 6);
    memcpy(frame + 6, netif->hwaddr, 6);
    put16(frame + 12, 0x0800);
    uint8_t* ip = frame + kEthHeader;
    memset(ip, 0, kIpHeader);
    // Version 4 and a header of 5 words of 4 bytes, which is the 20 of kIpHeader.
    ip[0] = 0x45;
    put16(ip + 2, uint16_t(kIpHeader + kUdpHeader + payload));
    ip[8] = 255;
    ip[9] = 17;
    memcpy(ip + 12, netif->ip.addr, 4);
    memcpy(ip + 16, kMdnsGroupIp, 4);
    // The checksum field is still zero from the memset when the header is summed; the other header
    // fields must be in place before this line.
    put16(ip + 10, checksum_fold(checksum_add(0, ip, kIpHeader)));
    const uint16_t udp_len = uint16_t(kUdpHeader + payload);
    put16(udp, USB_NETWORK_MDNS_PORT);
    put16(udp + 2, USB_NETWORK_MDNS_PORT);
    put16(udp + 4, udp_len);
    put16(udp + 6, 0);
    uint8_t pseudo[12] = {};
    // The UDP checksum also covers the two IP addresses, the protocol and the UDP length; the 8
    // bytes copied are the source and destination addresses just written into the IP header.
    memcpy(pseudo, ip + 12, 8);
    pseudo[9] = 17;
    put16(pseudo + 10, udp_len);
    uint16_t sum = checksum_fold(checksum_add(checksum_add(0, pseudo, sizeof(pseudo)), udp, udp_len));
    // In UDP over IPv4 a checksum of zero means that none was computed, so a computed zero is sent
    // as its equivalent 0xFFFF.
    put16(udp + 6, sum == 0 ? 0xFFFF : sum);

    const size_t len = kEthHeader + kIpHeader + udp_len;
    UsbNetifBuffer* p = usb_netif_buffer_alloc(uint16_t(len + USB_NETIF_ETH_PAD));
    if(p == nullptr) return false;
    // The buffer is allocated with the padding in front, which is hidden while the frame is copied
    // in and then shown again, because linkoutput expects to strip it itself.
    usb_netif_buffer_remove_header(p, USB_NETIF_ETH_PAD);
    usb_netif_buffer_take(p, frame, uint16_t(len));
    usb_netif_buffer_add_header(p, USB_NETIF_ETH_PAD);
    const int err = network->netif->linkoutput(network->netif, p);
    usb_netif_buffer_free(p);
    if(err == USB_NETIF_ERR_OK) TIZO_LOG_D(TAG, "mDNS announced %s.local", network->mdns.hostname);
    return err == USB_NETIF_ERR_OK;
}

UsbNetwork* usb_network_get(void) {
    return g_network.load();
}

// Sends one frame without waiting: if the device is not mounted, is suspended or has no room, the
// caller gets an error and nothing is queued. The padding is stripped for USB and put back on both
// paths, so the caller gets its buffer back as it was and still owns it.
int usb_network_linkoutput(UsbNetif* netif, UsbNetifBuffer* p) {
    (void)netif;
    usb_netif_buffer_remove_header(p, USB_NETIF_ETH_PAD);
    if(!tud_mounted() || tud_suspended() || !tud_network_can_xmit(p->tot_len)) {
        usb_netif_buffer_add_header(p, USB_NETIF_ETH_PAD);
        return USB_NETIF_ERR_INPROGRESS;
    }
    // TinyUSB calls tud_network_xmit_cb from within this call, so the frame has been copied when
    // the padding is restored on the next line.
    tud_network_xmit(p, 0);
    usb_netif_buffer_add_header(p, USB_NETIF_ETH_PAD);
    return USB_NETIF_ERR_OK;
}

extern "C" {

void usb_network_init(void) {
    read_settings();
    tizo_record_open(RECORD_NETWORK);
    UsbNetwork* network = static_cast<UsbNetwork*>(tizo_malloc(sizeof(UsbNetwork)));
    *network = UsbNetwork{};
    // Marks the sockets as not open; this has to precede the posting of setup, which starts them.
    network->dhcp_fd = network->mdns_fd = network->iperf_fd = -1;
    g_network = network;
    tizo_check(tcpip_callback(setup, network) == ERR_OK);
    tizo_record_create(RECORD_USB_NETWORK, network);
}

int32_t usb_srv(void* context) {
    (void)context;
    // Must come before tud_init, so that the callbacks find g_network and g_settings ready.
    usb_network_init();
    tizo_hal_usb_set_irq(usb_isr, nullptr);
    tud_init(0);
    tizo_thread_set_current_priority(TizoThreadPriorityHigh);
    for(;;) tud_task();
}

bool usb_network_is_dhcp_addr(const UsbNetwork* network, const uint8_t ip[4]) {
    if(network == nullptr) return false;
    /* The leases follow from the settings alone, so the answer does not wait for the stack
     * thread to have filled them. */
    dhcp_entry entries[USB_NETWORK_DHCP_ENTRIES];
    const int n = usb_network_dhcp_fill_leases(&g_settings.address, entries, USB_NETWORK_DHCP_ENTRIES);
    for(int i = 0; i < n; i++) {
        if(memcmp(entries[i].addr.addr, ip, 4) == 0) return true;
    }
    return false;
}

// True when the connection was made to the device's USB address, the peer holds one of the
// addresses the DHCP server leases, and the cable is in use. Before usb_network_init it is false.
bool usb_network_is_usb_computer(const uint8_t local_ip[4], const uint8_t remote_ip[4]) {
    const UsbNetwork* network = g_network.load();
    if(network == nullptr || memcmp(local_ip, g_settings.address.ip.addr, 4) != 0) return false;
    if(!usb_network_is_dhcp_addr(network, remote_ip)) return false;
    /* Unplugged or suspended, the cable carries nothing: whoever still reaches the address
     * comes from elsewhere. */
    return tud_mounted() && !tud_suspended();
}

const UsbNetworkAddress* usb_network_settings_get_address(void) {
    return &g_settings.address;
}

const char* usb_network_settings_get_hostname(void) {
    return g_settings.hostname;
}

// The computer's end of the link; the interface's own address differs from it, see setup.
const uint8_t* usb_network_settings_get_mac_address(void) {
    return tizo_hal_version_get_usb_mac();
}

/* The computer that mounts the device learns its name and service anew. */
void tud_mount_cb(void) {
    UsbNetwork* network = g_network.load();
    // This runs on the USB thread, whereas the announcement uses the interface and the static
    // frame, so it is handed to the stack thread.
    if(network != nullptr) tcpip_callback(announce_on_stack, network);
}

bool tud_network_recv_cb(const uint8_t* src, uint16_t size) {
    if(size > 0) {
        UsbNetifBuffer* p = usb_netif_buffer_alloc(uint16_t(size + USB_NETIF_ETH_PAD));
        UsbNetwork* network = g_network.load();
        if(p == nullptr) {
            TIZO_LOG_T(TAG, "cannot receive frame, pbuf_alloc failed");
        } else if(network == nullptr || network->netif == nullptr) {
            TIZO_LOG_E(TAG, "usb_network->netif is NULL in recv_cb");
            usb_netif_buffer_free(p);
        } else {
            usb_netif_buffer_remove_header(p, USB_NETIF_ETH_PAD);
            usb_netif_buffer_take(p, src, size);
            usb_netif_buffer_add_header(p, USB_NETIF_ETH_PAD);
            // On success the stack takes over the buffer; on an error it is still ours and has to
            // be freed here.
            const int err = network->netif->input(p, network->netif);
            if(err != USB_NETIF_ERR_OK) {
                TIZO_LOG_W(TAG, "netif->input failed with error: %d", err);
                usb_netif_buffer_free(p);
            }
        }
    }
    // Reached for dropped and empty frames too: TinyUSB delivers no further frame until the
    // receive is renewed.
    tud_network_recv_renew();
    return true;
}

// The buffer is the one usb_network_linkoutput passed to tud_network_xmit, with its padding
// hidden, so tot_len and offset 0 cover just the Ethernet frame.
uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t arg) {
    (void)arg;
    const UsbNetifBuffer* p = static_cast<const UsbNetifBuffer*>(ref);
    return usb_netif_buffer_copy_partial(p, dst, p->tot_len, 0);
}

const uint8_t* tud_descriptor_device_cb(void) {
    // Static because TinyUSB sends the descriptor after this callback has returned; the same goes
    // for the other descriptor buffers below.
    static uint8_t descriptor[USB_NETWORK_DEVICE_DESCRIPTOR_LEN];
    usb_network_device_descriptor(usb_network_identity(), descriptor);
    return descriptor;
}

const uint8_t* tud_descriptor_configuration_cb(uint8_t index) {
    (void)index;
    static uint8_t descriptor[USB_NETWORK_CONFIGURATION_LEN];
    usb_network_configuration_descriptor(true, USB_NETWORK_DESCRIPTOR_TYPE_CONFIGURATION, descriptor);
    return descriptor;
}

const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t langid) {
    (void)langid;
    static uint16_t descriptor[USB_NETWORK_STRING_DESCRIPTOR_MAX / 2];
    const size_t n = usb_network_string_descriptor(usb_network_identity(), index, tizo_hal_version_uid(),
        tizo_hal_version_uid_size(), tizo_hal_version_get_usb_mac(), reinterpret_cast<uint8_t*>(descriptor));
    // A null pointer makes TinyUSB stall the request, the usual answer for a string index that
    // does not exist.
    return n == 0 ? nullptr : descriptor;
}

const uint8_t* tud_descriptor_bos_cb(void) {
    static uint8_t descriptor[USB_NETWORK_BOS_LEN];
    usb_network_bos_descriptor(descriptor);
    return descriptor;
}

bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage, const tud_control_request_t* request) {
    const UsbNetworkControlStage stages[] = {UsbNetworkControlStageSetup, UsbNetworkControlStageData, UsbNetworkControlStageAck};
    // TinyUSB counts the stages from 1, so stage - 1 indexes the table; this check keeps the index
    // within 0 to 2.
    if(stage < TUD_CONTROL_STAGE_SETUP || stage > TUD_CONTROL_STAGE_ACK) return false;
    const UsbNetworkSetup setup = {request->bmRequestType, request->bRequest, request->wValue, request->wIndex, request->wLength};
    static uint8_t data[USB_NETWORK_MS_OS_20_SET_LEN];
    const int n = usb_network_vendor_control(stages[stage - 1], &setup, g_settings.hostname, data, sizeof(data));
    if(n < 0) return false;
    // The data is handed over once, in the setup stage; the later stages are just accepted.
    if(stage != TUD_CONTROL_STAGE_SETUP) return true;
    return tud_control_xfer(rhport, request, data, uint16_t(n));
}

int tud_log_printf(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    size_t len = strlen(line);
    while(len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) line[--len] = '\0';
    TIZO_LOG_D(USB_NETWORK_STACK_TAG, "%s", line);
    // The length before any cut: a message of 200 characters is logged as its first 159 and still
    // returns 200.
    return n;
}

} // extern "C"
