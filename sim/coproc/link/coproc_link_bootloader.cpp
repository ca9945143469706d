/* The co-processor's boot loader on the board: the far end of USART2, timed by kernel events in
 * interrupt context like the in-process simulator, for either peer. */
#include <unistd.h>

#include <string>

#include <host_board_serial.h>

#include "coproc_link_i.h"

namespace {

CoprocLink* link_of(void* context) {
    return static_cast<CoprocLink*>(context);
}

uint64_t host_now_ns(void*) {
    return host_kernel_time_ns();
}

// Uses the same interrupt as the link's flush event, which delivers the firmware's bytes and
// resets to the boot loader.
uint32_t host_schedule(void*, uint64_t at_ns, CoprocBootLoaderTimerCallback callback, void* argument) {
    return host_kernel_event_at(at_ns, COPROC_LINK_IRQ, callback, argument);
}

void host_cancel(void*, uint32_t id) {
    host_kernel_event_cancel(id);
}

void host_transmit(void* host, const uint8_t* data, size_t size, uint32_t baud) {
    CoprocLink* link = link_of(host);
    {
        // The lock covers only the check and is released before the board code runs, because the
        // link's own board callbacks take the same mutex. Bytes sent during a reset are dropped.
        std::lock_guard<std::mutex> lock(link->mutex);
        if(link->in_reset) return;
    }
    coproc_link_guarded([&] { host_serial_send_at(host_serial_port(HostSerialUsart2), data, size, baud); });
}

void host_log(void* host, const char* line) {
    CoprocLink* link = link_of(host);
    if(link->sim_log) {
        link->sim_log(line, link->sim_log_context);
        return;
    }
    std::string text = std::string("coproc: ") + line + "\r\n";
    ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
    (void)ignored;
}

// An in-process simulator takes the property itself. With the simulator program link->sim is null,
// so the value goes to the properties file in the state folder; without a folder it is dropped.
void host_set_property(void* host, const char* key, const char* value) {
    CoprocLink* link = link_of(host);
    if(link->sim) {
        coproc_sim_set_property(link->sim, key, value);
    } else if(!link->state_dir.empty() && !coproc_sim_properties_file_set(link->state_dir.c_str(), key, value)) {
        host_log(host, "bootloader: cannot write the identity file");
    }
}

// Each callback that needs its host pointer casts it to CoprocLink, so the boot loader must be
// allocated with the link, as below.
const CoprocBootLoaderHost kHost = {host_now_ns, host_schedule, host_cancel, host_transmit, host_set_property, host_log};

} // namespace

CoprocBootLoader* coproc_link_bootloader_alloc(CoprocLink* link) {
    return coproc_bootloader_alloc(&kHost, link);
}

extern "C" {

// Guarded because the caller is on a thread or task, while the boot loader's timers and input run
// in interrupt context.
bool coproc_link_bootloader_control(CoprocLink* link, int argc, const char* const* argv, char* reply, size_t reply_size) {
    bool ok = false;
    coproc_link_guarded([&] { ok = coproc_bootloader_control(link->bootloader, argc, argv, reply, reply_size); });
    return ok;
}

CoprocBootLoaderStats coproc_link_bootloader_stats(CoprocLink* link) {
    CoprocBootLoaderStats stats{};
    coproc_link_guarded([&] { stats = coproc_bootloader_get_stats(link->bootloader); });
    return stats;
}

} // extern "C"
