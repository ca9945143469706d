/* The co-processor's own command shell on channel 4: one session at a time, opened by the
 * firmware's Spawn message, with the prompt "\r\n917>: ", echo and line editing, and the commands
 * the firmware relies on: "device_info" (the co-processor's properties, "sl_nwp_firmware: ..."
 * among them), "help", "exit", and the radio test modes "ble_per_test" and "wifi_rf_test" with
 * their parameter commands and counter lines. */
#pragma once

#include <coproc_sim.h>

#ifdef __cplusplus
extern "C" {
#endif

void coproc_sim_shell_add(CoprocSim* sim);

#ifdef __cplusplus
}
#endif
