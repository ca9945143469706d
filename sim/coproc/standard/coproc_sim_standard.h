/* The co-processor's standard set of channel services, as the board's co-processor firmware
 * serves them. Each service is its own module; a channel served later is one more line here. */
#pragma once

#include <coproc_sim.h>

#ifdef __cplusplus
extern "C" {
#endif

void coproc_sim_standard_add(CoprocSim* sim);

#ifdef __cplusplus
}
#endif
