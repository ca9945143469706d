/* The co-processor's information service on channel 9: once the firmware opens the channel it
 * pushes every property of the co-processor's identity as one 259-byte key/value frame, the
 * last one marked. */
#pragma once

#include <coproc_sim.h>

#ifdef __cplusplus
extern "C" {
#endif

void coproc_sim_sl_info_add(CoprocSim* sim);

#ifdef __cplusplus
}
#endif
