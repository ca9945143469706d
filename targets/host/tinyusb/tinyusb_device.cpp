/*
 * Stands in for the TinyUSB device stack on the host, passing frames and bus state between the
 * host_usb functions and the stack's tud_ callbacks. tud_int_handler only collects event bits and
 * wakes the task; tud_task_ext then turns them into mount, suspend and receive callbacks. tud_init
 * must come first, as it creates the semaphore both sides use. Reception is one frame at a time:
 * after each delivery it stays held until tud_network_recv_renew.
 */
#include <atomic>
#include <cstring>

#include <host_board_usb.h>
#include <tizo.h>

#include "tinyusb_port.h"

namespace {

struct Stack {
    TizoSemaphore* work = nullptr;
    std::atomic<uint32_t> pending{0};
    // True while rx may be overwritten; false from the delivery of a frame until the callback's
    // side renews.
    std::atomic<bool> rx_armed{false};
    /* The stack's view, which changes only as tud_task handles the controller's events. */
    std::atomic<bool> mounted{false};
    std::atomic<bool> suspended{false};
    uint8_t rx[HOST_USB_FRAME_MAX];
    uint8_t tx[HOST_USB_FRAME_MAX];
};

Stack g_stack;
std::atomic<bool> g_inited{false};

// Descriptor fields are little-endian: the bytes 34 12 give 0x1234.
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

/* The platform capability UUID of WebUSB as it stands in a BOS. */
const uint8_t kWebUsbUuid[16] = {0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47,
                                 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65};

/* The vendor code and landing page index of the BOS's WebUSB capability; false without one. */
bool webusb_capability(const uint8_t* bos, uint8_t* vendor_code, uint8_t* landing_page) {
    const uint16_t total = get16(bos + 2);
    // Starts past the BOS header and steps by each capability's own length byte. A length below 3
    // ends the walk, so a zero length cannot loop forever.
    for(uint16_t at = bos[0]; at + 3 <= total && bos[at] >= 3; at = uint16_t(at + bos[at])) {
        const uint8_t* cap = bos + at;
        // At least 24 bytes are required because the vendor code and page are read from offsets 22
        // and 23.
        if(cap[1] == 0x10 && cap[2] == 0x05 && cap[0] >= 24 && memcmp(cap + 4, kWebUsbUuid, 16) == 0) {
            *vendor_code = cap[22];
            *landing_page = cap[23];
            return true;
        }
    }
    return false;
}

struct ControlReply {
    uint8_t data[256];
    uint16_t len = 0;
    bool answered = false;
};
ControlReply* g_control = nullptr;

/* What the computer does on a mount: reads the descriptors and, for WebUSB, the landing page. */
void enumerate() {
    const uint8_t* device = tud_descriptor_device_cb();
    const uint8_t* config = tud_descriptor_configuration_cb(0);
    const uint16_t* product = tud_descriptor_string_cb(device[15], 0x0409);
    char name[33] = "";
    if(product != nullptr) {
        // The low byte of the first unit is the descriptor's length in bytes, its two-byte header
        // included: 10 means (10 - 2) / 2 = 4 characters.
        const size_t chars = ((product[0] & 0xFF) - 2) / 2;
        for(size_t i = 0; i < chars && i < sizeof(name) - 1; i++) name[i] = char(product[1 + i]);
    }
    tud_log_printf("USBD mounted %04x:%04x \"%s\", configuration of %u bytes\r\n", get16(device + 8),
        get16(device + 10), name, (unsigned)get16(config + 2));
    uint8_t code, page;
    const uint8_t* bos = tud_descriptor_bos_cb();
    if(bos == nullptr || !webusb_capability(bos, &code, &page)) return;
    ControlReply reply;
    // The request callback answers through tud_control_xfer, which writes here. The reply lives on
    // this stack frame, so the pointer is set only for the length of the call.
    g_control = &reply;
    const tud_control_request_t request = {0xC0, code, page, 2, 255};
    const bool ok = tud_vendor_control_xfer_cb(0, TUD_CONTROL_STAGE_SETUP, &request) && reply.answered;
    g_control = nullptr;
    // A URL descriptor has three bytes before its text (length, type, scheme), and its stated
    // length must fit in what was received.
    if(!ok || reply.len < 3 || reply.data[0] > reply.len) return;
    const char* scheme = reply.data[2] == 0 ? "http://" : reply.data[2] == 1 ? "https://" : "";
    tud_log_printf("USBD landing page %s%.*s\r\n", scheme, reply.data[0] - 3, reinterpret_cast<const char*>(reply.data + 3));
}

void set_mounted(bool mounted) {
    g_stack.mounted = mounted;
    // A new mount starts as not suspended, so note_state still reports a suspend already in force.
    g_stack.suspended = false;
    if(mounted) {
        enumerate();
    } else {
        tud_log_printf("USBD unmounted\r\n");
    }
    if(mounted) {
        tud_mount_cb();
    } else {
        tud_umount_cb();
    }
}

// With an unplug and replug between two rounds, the port reads as mounted again, yet the callbacks
// run as unmount, then mount.
void note_state(bool unmounted) {
    /* An unplug that was followed by a plug before the task ran is still an unmount. */
    if(unmounted && g_stack.mounted) set_mounted(false);
    const bool mounted = host_usb_mounted();
    const bool suspended = mounted && host_usb_suspended();
    if(mounted != g_stack.mounted) set_mounted(mounted);
    if(mounted && suspended != g_stack.suspended) {
        g_stack.suspended = suspended;
        tud_log_printf("USBD %s\r\n", suspended ? "suspended" : "resumed");
        if(suspended) {
            tud_suspend_cb(false);
        } else {
            tud_resume_cb();
        }
    }
}

void receive_one() {
    if(!g_stack.rx_armed.load()) return;
    const size_t n = host_usb_receive(g_stack.rx, sizeof(g_stack.rx));
    if(n == 0) return;
    // Disarmed before the callback, so that a renew made from inside it is not overwritten.
    g_stack.rx_armed = false;
    tud_network_recv_cb(g_stack.rx, (uint16_t)n);
}

} // namespace

extern "C" {

__attribute__((weak)) void tud_mount_cb(void) {}
__attribute__((weak)) void tud_umount_cb(void) {}
__attribute__((weak)) void tud_suspend_cb(bool) {}
__attribute__((weak)) void tud_resume_cb(void) {}

bool tud_init(uint8_t rhport) {
    tizo_check(rhport == 0);
    g_stack.work = tizo_semaphore_alloc(1, 0);
    g_stack.pending = 0;
    g_stack.rx_armed = true;
    g_stack.mounted = false;
    g_stack.suspended = false;
    g_inited = true;
    tud_log_printf("USBD init on port %u\r\n", (unsigned)rhport);
    // Connects last, once the semaphore and flags are ready for the events this may bring.
    host_usb_connect(true);
    return true;
}

bool tud_inited(void) {
    return g_inited;
}

void tud_int_handler(uint8_t rhport) {
    (void)rhport;
    if(!g_inited) return;
    // The bits go in before the semaphore is released, so the woken task finds them. The count
    // check keeps the semaphore within its maximum of 1; several events may share one wake-up.
    g_stack.pending |= host_usb_take_events();
    if(tizo_semaphore_get_count(g_stack.work) == 0) tizo_semaphore_release(g_stack.work);
}

void tud_task_ext(uint32_t timeout_ms, bool in_isr) {
    (void)in_isr;
    tizo_check(g_inited);
    if(tizo_semaphore_acquire(g_stack.work, timeout_ms == UINT32_MAX ? TizoWaitForever : timeout_ms) != TizoStatusOk) {
        return;
    }
    // Takes and clears the bits in one step, so an event arriving meanwhile is kept for the next
    // round.
    const uint32_t events = g_stack.pending.exchange(0);
    if(events & HostUsbEventState) note_state(events & HostUsbEventUnmounted);
    // Tried on every wake-up, whatever the bits say; it does nothing when disarmed or when no
    // frame waits.
    receive_one();
}

bool tud_mounted(void) {
    return g_inited && g_stack.mounted;
}

bool tud_suspended(void) {
    return g_inited && g_stack.suspended;
}

bool tud_network_can_xmit(uint16_t size) {
    return tud_mounted() && !tud_suspended() && host_usb_can_transmit(size);
}

void tud_network_xmit(void* ref, uint16_t arg) {
    const uint16_t n = tud_network_xmit_cb(g_stack.tx, ref, arg);
    host_usb_transmit(g_stack.tx, n);
}

bool tud_control_xfer(uint8_t rhport, const tud_control_request_t* request, void* buffer, uint16_t len) {
    (void)rhport;
    if(g_control == nullptr) return false;
    // The reply is cut to the smaller of the requested length and the buffer: enumerate asks for
    // 255, so 300 bytes become 255.
    if(len > request->wLength) len = request->wLength;
    if(len > sizeof(g_control->data)) len = sizeof(g_control->data);
    memcpy(g_control->data, buffer, len);
    g_control->len = len;
    g_control->answered = true;
    return true;
}

void tud_network_recv_renew(void) {
    g_stack.rx_armed = true;
    /* A frame that came while reception was held is taken on the next round of the task. */
    g_stack.pending |= HostUsbEventRx;
    if(tizo_semaphore_get_count(g_stack.work) == 0) tizo_semaphore_release(g_stack.work);
}

} // extern "C"
