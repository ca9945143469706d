/*
 * Puts the nine standard channel services on one simulator in a single call, which the test rig
 * makes from its setup callback when a test names no services of its own.
 */
#include "coproc_sim_standard.h"

#include <coproc_sim_ble.h>
#include <coproc_sim_crypto_backup.h>
#include <coproc_sim_input.h>
#include <coproc_sim_matter.h>
#include <coproc_sim_shell.h>
#include <coproc_sim_sl_info.h>
#include <coproc_sim_status_lights.h>
#include <coproc_sim_tls_keystore.h>
#include <coproc_sim_wifi.h>

extern "C" void coproc_sim_standard_add(CoprocSim* sim) {
    coproc_sim_input_add(sim);
    coproc_sim_status_lights_add(sim);
    coproc_sim_shell_add(sim);
    coproc_sim_tls_keystore_add(sim);
    coproc_sim_sl_info_add(sim);
    coproc_sim_wifi_add(sim);
    coproc_sim_ble_add(sim);
    coproc_sim_matter_add(sim);
    coproc_sim_crypto_backup_add(sim);
}
