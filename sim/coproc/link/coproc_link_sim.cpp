/* The simulator in-process: its clock and timers are the kernel's events, so it runs on virtual
 * time with the firmware; its wire is this link's co-processor end. */
#include <unistd.h>

#include <string>

#include "coproc_link_i.h"

namespace {

CoprocLink* link_of(void* context) {
    return static_cast<CoprocLink*>(context);
}

uint64_t host_now_ns(void* host) {
    UNUSED(host);
    return host_kernel_time_ns();
}

uint32_t host_schedule(void* host, uint64_t at_ns, CoprocSimTimerCallback callback, void* argument) {
    UNUSED(host);
    return host_kernel_event_at(at_ns, COPROC_LINK_IRQ, callback, argument);
}

void host_cancel(void* host, uint32_t id) {
    UNUSED(host);
    host_kernel_event_cancel(id);
}

void host_transmit(void* host, const uint8_t* data, size_t size) {
    coproc_link_peer_transmit(link_of(host), data, size);
}

void host_set_rts(void* host, bool high) {
    coproc_link_peer_set_rts(link_of(host), high);
}

void host_log(void* host, const char* line) {
    CoprocLink* link = link_of(host);
    if(link->sim_log) {
        link->sim_log(line, link->sim_log_context);
    } else {
        /* One write per line, straight to the console: this runs in interrupt context, where the
         * firmware's own standard output is no place to go. */
        std::string text = std::string("coproc: ") + line + "\r\n";
        ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
        (void)ignored;
    }
}

const CoprocSimHost kHost = {host_now_ns, host_schedule, host_cancel, host_transmit, host_set_rts, host_log};

void peer_receive(void* peer, const uint8_t* data, size_t size) {
    coproc_sim_receive(static_cast<CoprocSim*>(peer), data, size);
}

void peer_set_cts(void* peer, bool high) {
    coproc_sim_set_cts(static_cast<CoprocSim*>(peer), high);
}

void peer_reset(void* peer, bool boot_loader) {
    coproc_sim_reset(static_cast<CoprocSim*>(peer), boot_loader);
}

bool peer_control(void* peer, const char* line, char* reply, size_t reply_size) {
    bool ok = false;
    coproc_link_guarded([&] { ok = coproc_sim_control(static_cast<CoprocSim*>(peer), line, reply, reply_size); });
    return ok;
}

const CoprocLinkPeerOps kPeerOps = {peer_receive, peer_set_cts, peer_reset, peer_control};

} // namespace

extern "C" {

void coproc_link_set_simulator_log(CoprocLink* link, CoprocLinkLogCallback log, void* context) {
    link->sim_log = log;
    link->sim_log_context = context;
}

CoprocSim* coproc_link_attach_simulator(
    CoprocLink* link, const CoprocSimConfig* config, CoprocLinkSimulatorSetup setup, void* setup_context) {
    tizo_check(link && config && !link->sim && !link->program);
    coproc_link_guarded([&] {
        link->sim = coproc_sim_alloc(config, &kHost, link);
        if(setup) setup(link->sim, setup_context);
    });
    coproc_link_attach_peer(link, &kPeerOps, link->sim);
    return link->sim;
}

} // extern "C"
