/* Test support: the intercom link against the in-process simulator, on the harness's virtual
 * time. Inside a tizo_test_run body, start the rig; after the run, free it.
 *
 *     CoprocRig rig;
 *     tizo_test_run([&] {
 *         Intercom* intercom = coproc_rig_start(&rig, {});
 *         ...
 *     });
 *     coproc_rig_free(&rig);
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <coproc_link.h>
#include <coproc_sim.h>
#include <intercom.h>

struct CoprocRigOptions {
    /* The simulator's hash; empty: the firmware's own. */
    std::string git_hash;
    /* Adds the simulator's services; empty: the standard set. */
    std::function<void(CoprocSim*)> setup;
    /* Its state folder; empty: none. */
    std::string state_dir;
    uint32_t boot_ms = COPROC_LINK_BOOT_MS;
    /* Wait for the link to come up (or fail) before returning. */
    bool wait_for_sync = true;
};

struct CoprocRig {
    CoprocLink* link = nullptr;
    CoprocSim* sim = nullptr;
    Intercom* intercom = nullptr;
    std::mutex log_mutex;
    std::string sim_log;
    CoprocRigOptions options;
};

/* Powers a fresh board on with its hardware layer and serial broker, the console off: the
 * start of coproc_rig_start, for tests that wire their own co-processor. */
void coproc_rig_board_up();
/* The board as coproc_rig_board_up, the simulator wired to it and "IntercomSrv" started;
 * returns the record "intercom". With wait_for_sync, returns once the status has left Unknown. */
Intercom* coproc_rig_start(CoprocRig* rig, const CoprocRigOptions& options);
IntercomStatus coproc_rig_status(CoprocRig* rig);
/* Waits (virtual time) until the status is not Unknown; false after timeout_ms. */
bool coproc_rig_wait_status(CoprocRig* rig, IntercomStatus status, uint32_t timeout_ms);
/* One line of the simulator's console; the reply text, with "error: " in front on failure. */
std::string coproc_rig_control(CoprocRig* rig, const std::string& line);
/* Waits until the simulator has heard the firmware open the channel; false after timeout_ms. */
bool coproc_rig_wait_peer_ready(CoprocRig* rig, IntercomChannelId channel, uint32_t timeout_ms);
/* Runs fn on the simulator with its state guarded. */
void coproc_rig_with_sim(CoprocRig* rig, const std::function<void(CoprocSim*)>& fn);
std::string coproc_rig_sim_log(CoprocRig* rig);
/* Polls every tick until cond holds; false after timeout_ms. */
bool coproc_rig_wait_until(const std::function<bool()>& cond, uint32_t timeout_ms);
void coproc_rig_free(CoprocRig* rig);
