/*
 * Plays both ends of a USB link in memory: the device's calls and the computer's calls meet in two
 * frame queues guarded by one mutex. The link is mounted while the device's pull-up and the
 * world's cable are both present; changes of either go through update_locked, which empties the
 * queues and gathers event bits. An interrupt is raised once the lock is released, and the device
 * side collects the reason with host_usb_take_events and the data with host_usb_receive.
 */
#include "host_board_usb.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "host_board.h"
#include "host_board_i.h"
#include "host_board_regs.h"

namespace {

using Frame = std::vector<uint8_t>;

struct Usb {
    std::mutex mutex;
    bool connected = false; /* the device's pull-up */
    bool cable = false; /* the world's USB */
    bool suspended = false;
    // The mounted state update_locked last acted on; only a difference from it counts as a change.
    bool was_mounted = false;
    // State bits kept until taken. HostUsbEventRx is not stored here but derived from the queue.
    uint32_t events = 0;
    std::deque<Frame> to_device;
    std::deque<Frame> to_computer;
};

Usb& usb() {
    // Allocated once and not freed, so no destructor takes it away from calls made while the
    // program exits.
    static Usb* u = new Usb();
    return *u;
}

bool mounted_locked(const Usb& u) {
    return u.connected && u.cable;
}

/* Under the lock: notes a change of the mounted state; a computer that loses the device forgets
 * what was in flight, and a device that comes back starts awake. */
bool update_locked(Usb& u) {
    const bool mounted = mounted_locked(u);
    // Plugging the cable while the pull-up is off leaves the link unmounted both before and after:
    // no event, no interrupt.
    if(mounted == u.was_mounted) return false;
    u.was_mounted = mounted;
    u.suspended = false;
    u.to_device.clear();
    u.to_computer.clear();
    // An unmount and a remount before the next take leave both bits set, so the loss is still
    // reported.
    u.events |= HostUsbEventState | (mounted ? 0 : HostUsbEventUnmounted);
    return true;
}

void world_changed(const HostBoardWorld* world, void*) {
    bool raise;
    {
        Usb& u = usb();
        std::lock_guard<std::mutex> lock(u.mutex);
        u.cable = world->usb_connected;
        raise = update_locked(u);
    }
    if(raise) host_nvic_raise(HOST_USB_IRQ);
}

size_t pop(std::deque<Frame>& queue, uint8_t* out, size_t cap) {
    if(queue.empty()) return 0;
    Frame frame = std::move(queue.front());
    queue.pop_front();
    // A frame longer than cap is cut and its tail lost, as the frame has already left the queue:
    // 64 bytes read with cap 16 give 16.
    const size_t n = frame.size() < cap ? frame.size() : cap;
    memcpy(out, frame.data(), n);
    return n;
}

} // namespace

namespace host_board {

void usb_power_on() {
    {
        Usb& u = usb();
        std::lock_guard<std::mutex> lock(u.mutex);
        u.connected = false;
        u.cable = host_board_world().usb_connected;
        u.suspended = false;
        u.was_mounted = false;
        u.events = 0;
        u.to_device.clear();
        u.to_computer.clear();
    }
    host_board_on_world_change(world_changed, nullptr);
}

} // namespace host_board

extern "C" {

void host_usb_connect(bool connected) {
    bool raise;
    {
        Usb& u = usb();
        std::lock_guard<std::mutex> lock(u.mutex);
        u.connected = connected;
        raise = update_locked(u);
    }
    if(raise) host_nvic_raise(HOST_USB_IRQ);
}

bool host_usb_mounted(void) {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    return mounted_locked(u);
}

bool host_usb_suspended(void) {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    return u.suspended;
}

uint32_t host_usb_take_events(void) {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    uint32_t events = u.events;
    u.events = 0;
    // Reported on each call until the queue is drained, even if an earlier take has already told
    // of the same frames.
    if(!u.to_device.empty()) events |= HostUsbEventRx;
    return events;
}

size_t host_usb_receive(uint8_t* out, size_t cap) {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    return pop(u.to_device, out, cap);
}

bool host_usb_can_transmit(size_t len) {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    return mounted_locked(u) && !u.suspended && len > 0 && len <= HOST_USB_FRAME_MAX &&
           u.to_computer.size() < HOST_USB_QUEUE_FRAMES;
}

bool host_usb_transmit(const uint8_t* frame, size_t len) {
    if(!host_usb_can_transmit(len)) return false;
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    u.to_computer.emplace_back(frame, frame + len);
    return true;
}

void host_usb_set_suspended(bool suspended) {
    bool raise = false;
    {
        Usb& u = usb();
        std::lock_guard<std::mutex> lock(u.mutex);
        if(mounted_locked(u) && u.suspended != suspended) {
            u.suspended = suspended;
            u.events |= HostUsbEventState;
            raise = true;
        }
    }
    if(raise) host_nvic_raise(HOST_USB_IRQ);
}

bool host_usb_computer_send(const uint8_t* frame, size_t len) {
    {
        Usb& u = usb();
        std::lock_guard<std::mutex> lock(u.mutex);
        // A full queue refuses the new frame and keeps the older ones.
        if(!mounted_locked(u) || u.suspended || len == 0 || len > HOST_USB_FRAME_MAX ||
            u.to_device.size() >= HOST_USB_QUEUE_FRAMES) {
            return false;
        }
        u.to_device.emplace_back(frame, frame + len);
    }
    host_nvic_raise(HOST_USB_IRQ);
    return true;
}

size_t host_usb_computer_receive(uint8_t* out, size_t cap) {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    return pop(u.to_computer, out, cap);
}

} // extern "C"
