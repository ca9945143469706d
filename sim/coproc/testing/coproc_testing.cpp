/*
 * Builds a board with the simulator wired to its link, starts the intercom service on it and gives
 * tests guarded access to both ends. The rig must outlive the link, because the log and setup
 * callbacks get its address as their context. Waiting is done by one polling loop, on which the
 * status and peer-ready waits are built.
 */
#include "coproc_testing.h"

#include <cstring>

#include <hal_testing.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <version.h>

#include <coproc_sim_standard.h>

namespace {

void capture_log(const char* line, void* context) {
    CoprocRig* rig = static_cast<CoprocRig*>(context);
    // coproc_rig_sim_log takes the same mutex, so a test reads whole lines while the simulator is
    // still logging.
    std::lock_guard<std::mutex> lock(rig->log_mutex);
    rig->sim_log += line;
    rig->sim_log += "\n";
}

void setup(CoprocSim* sim, void* context) {
    CoprocRig* rig = static_cast<CoprocRig*>(context);
    if(rig->options.setup) {
        rig->options.setup(sim);
    } else {
        coproc_sim_standard_add(sim);
    }
}

} // namespace

void coproc_rig_board_up() {
    hal_test_board_up();
    tizo_hal_clock_init();
    tizo_hal_serial_control_init();
    /* The test run keeps the log; the console on USART6 would only repeat it. */
    tizo_hal_serial_control_set_logging_config(TizoHalSerialIdMax, 230400);
}

namespace {

bool thread_exists(const char* name) {
    TizoThreadList* list = tizo_thread_list_alloc();
    bool found = false;
    // A failed enumeration counts as not found, and the caller's polling simply asks again.
    if(tizo_thread_enumerate(list)) {
        for(size_t i = 0; i < tizo_thread_list_size(list) && !found; i++) {
            found = strcmp(tizo_thread_list_get_at(list, i)->name, name) == 0;
        }
    }
    tizo_thread_list_free(list);
    return found;
}

} // namespace

Intercom* coproc_rig_start(CoprocRig* rig, const CoprocRigOptions& options) {
    // Stored before the simulator is attached, since the setup callback reads its choice of
    // services from the rig.
    rig->options = options;
    coproc_rig_board_up();
    // A named string, because config keeps only a bare pointer to its text and needs it through
    // the attach call below.
    std::string hash = options.git_hash.empty() ? version_get_githash(nullptr) : options.git_hash;
    CoprocSimConfig config = {
        hash.c_str(), options.state_dir.empty() ? nullptr : options.state_dir.c_str(), options.boot_ms, COPROC_LINK_BAUD_RATE};
    rig->link = coproc_link_alloc();
    // Set before the attach, so that log lines from the simulator's setup have somewhere to go.
    coproc_link_set_simulator_log(rig->link, capture_log, rig);
    rig->sim = coproc_link_attach_simulator(rig->link, &config, setup, rig);
    TizoThread* thread = tizo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
    tizo_thread_set_appid(thread, "intercom");
    tizo_thread_start(thread);
    rig->intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    if(options.wait_for_sync) {
        coproc_rig_wait_until([&] { return coproc_rig_status(rig) != IntercomStatusUnknown; }, 5000);
        /* The service starts the link's threads once it has seen the status, a little later. */
        if(coproc_rig_status(rig) == IntercomStatusOk) {
            // Asked only for status Ok; after any other outcome the start returns without waiting
            // for this thread.
            coproc_rig_wait_until([] { return thread_exists("IntercomHeartbeatSrv"); }, 5000);
        }
    }
    // Marked last, so what the start itself allocated lies before the mark.
    tizo_test_heap_mark();
    return rig->intercom;
}

IntercomStatus coproc_rig_status(CoprocRig* rig) {
    uint8_t status = IntercomStatusUnknown;
    tizo_state_get(intercom_get_state(rig->intercom), &status);
    return (IntercomStatus)status;
}

bool coproc_rig_wait_status(CoprocRig* rig, IntercomStatus status, uint32_t timeout_ms) {
    // Waits for exactly the given status; a change to a different one keeps it polling until the
    // timeout.
    return coproc_rig_wait_until([&] { return coproc_rig_status(rig) == status; }, timeout_ms);
}

std::string coproc_rig_control(CoprocRig* rig, const std::string& line) {
    char reply[4096];
    bool ok = coproc_link_control(rig->link, line.c_str(), reply, sizeof(reply));
    return ok ? std::string(reply) : "error: " + std::string(reply);
}

bool coproc_rig_wait_peer_ready(CoprocRig* rig, IntercomChannelId channel, uint32_t timeout_ms) {
    return coproc_rig_wait_until(
        [&] {
            bool ready = false;
            coproc_rig_with_sim(rig, [&](CoprocSim* sim) { ready = coproc_sim_is_peer_ready(sim, (uint8_t)channel); });
            return ready;
        },
        timeout_ms);
}

void coproc_rig_with_sim(CoprocRig* rig, const std::function<void(CoprocSim*)>& fn) {
    // Held until fn returns. Copy out what is needed and do the waiting outside, as
    // coproc_rig_wait_peer_ready does.
    TizoCriticalSection guard;
    fn(rig->sim);
}

std::string coproc_rig_sim_log(CoprocRig* rig) {
    std::lock_guard<std::mutex> lock(rig->log_mutex);
    return rig->sim_log;
}

bool coproc_rig_wait_until(const std::function<bool()>& cond, uint32_t timeout_ms) {
    uint32_t start = tizo_get_tick();
    while(!cond()) {
        // The unsigned difference survives a wrap of the tick counter: from 0xfffffff0 to 0x10 is
        // 32 ticks. The condition is tested first, so a timeout of 0 still gives it one try.
        if(tizo_get_tick() - start >= timeout_ms) return false;
        tizo_delay_tick(1);
    }
    return true;
}

void coproc_rig_free(CoprocRig* rig) {
    // Only the link is freed here and the other pointers are just cleared; the captured log stays
    // readable.
    coproc_link_free(rig->link);
    rig->link = nullptr;
    rig->sim = nullptr;
    rig->intercom = nullptr;
}
