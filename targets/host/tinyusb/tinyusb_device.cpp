#include <atomic>

#include <host_board_usb.h>
#include <tizo.h>

#include "tinyusb_port.h"

namespace {

struct Stack {
    TizoSemaphore* work = nullptr;
    std::atomic<uint32_t> pending{0};
    std::atomic<bool> rx_armed{false};
    /* The stack's view, which changes only as tud_task handles the controller's events. */
    std::atomic<bool> mounted{false};
    std::atomic<bool> suspended{false};
    uint8_t rx[HOST_USB_FRAME_MAX];
    uint8_t tx[HOST_USB_FRAME_MAX];
};

Stack g_stack;
std::atomic<bool> g_inited{false};

void set_mounted(bool mounted) {
    g_stack.mounted = mounted;
    g_stack.suspended = false;
    tud_log_printf("USBD %s\r\n", mounted ? "mounted" : "unmounted");
    if(mounted) {
        tud_mount_cb();
    } else {
        tud_umount_cb();
    }
}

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
    host_usb_connect(true);
    return true;
}

bool tud_inited(void) {
    return g_inited;
}

void tud_int_handler(uint8_t rhport) {
    (void)rhport;
    if(!g_inited) return;
    g_stack.pending |= host_usb_take_events();
    if(tizo_semaphore_get_count(g_stack.work) == 0) tizo_semaphore_release(g_stack.work);
}

void tud_task_ext(uint32_t timeout_ms, bool in_isr) {
    (void)in_isr;
    tizo_check(g_inited);
    if(tizo_semaphore_acquire(g_stack.work, timeout_ms == UINT32_MAX ? TizoWaitForever : timeout_ms) != TizoStatusOk) {
        return;
    }
    const uint32_t events = g_stack.pending.exchange(0);
    if(events & HostUsbEventState) note_state(events & HostUsbEventUnmounted);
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

void tud_network_recv_renew(void) {
    g_stack.rx_armed = true;
    /* A frame that came while reception was held is taken on the next round of the task. */
    g_stack.pending |= HostUsbEventRx;
    if(tizo_semaphore_get_count(g_stack.work) == 0) tizo_semaphore_release(g_stack.work);
}

} // extern "C"
