/*
 * Models the amplifier's enable pin: amp_edge, a GPIO watcher, counts pulses on rising edges and
 * arms a timer on falling ones, and amp_off_check switches off after a long low. host_ns4168_state
 * reports the result; one mutex guards it.
 */
#include "host_board_chips.h"

#include <mutex>

#include "host_board_gpio.h"
#include "host_board_i.h"

namespace {

/* A low enable line this long switches the amplifier off. */
constexpr uint64_t kAmpOffNs = 1000000;
/* A low pulse this long starts the enable coding's count over. */
constexpr uint64_t kAmpLongPulseNs = 100000;

struct Ns4168 {
    std::mutex mutex;
    bool level = false;
    uint64_t since = 0; /* time of the last edge */
    bool powered = false;
    uint8_t counting = 0;
    uint8_t pulses = 0;
    uint32_t off_timer = 0;
};

Ns4168& amp() {
    static Ns4168* a = new Ns4168();
    return *a;
}

/* Under the lock. */
bool amp_held_off(const Ns4168& a) {
    // Judged by the clock, so the state is right even before the timer has run.
    return !a.level && host_board::now_ns() - a.since >= kAmpOffNs;
}

void amp_off_check(void*) {
    Ns4168& a = amp();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.off_timer = 0;
    // Checked again, since the line may have risen after the timer was set.
    if(amp_held_off(a)) {
        a.powered = false;
        a.counting = 0;
    }
}

void amp_edge(bool level, uint64_t time_ns, void*) {
    Ns4168& a = amp();
    std::lock_guard<std::mutex> lock(a.mutex);
    if(level == a.level) return;
    uint64_t held = time_ns - a.since;
    a.level = level;
    a.since = time_ns;
    if(level) {
        // From off, the first rise counts 1; two more after 5 us lows make 3, and one after a 200
        // us low returns to 1.
        if(held >= kAmpLongPulseNs || !a.powered) {
            a.counting = 1;
        } else if(a.counting) {
            a.counting++;
        }
        a.powered = true;
        a.pulses = a.counting;
    } else {
        if(a.off_timer) host_board::cancel(a.off_timer);
        a.off_timer = host_board::schedule(kAmpOffNs, amp_off_check, nullptr);
    }
}

} // namespace

namespace host_board {

void ns4168_power_on() {
    Ns4168& a = amp();
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        a.level = false;
        a.since = 0;
        a.powered = false;
        a.counting = a.pulses = 0;
        a.off_timer = 0;
    }
    // Repeated at each power-on; host_gpio_watch ignores the duplicate.
    host_gpio_watch(&host_gpio_ports[7], 1u << 3, amp_edge, nullptr);
}

} // namespace host_board

extern "C" {

HostNs4168State host_ns4168_state(void) {
    Ns4168& a = amp();
    std::lock_guard<std::mutex> lock(a.mutex);
    return HostNs4168State{a.powered && !amp_held_off(a), a.pulses};
}

} // extern "C"
