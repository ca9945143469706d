/* The co-processor's input service on channel 0: the three buttons, the five-position switch
 * (reported whenever the firmware opens the channel, and kept in the state folder like the
 * physical switch keeps its place) and the rotary encoder, driven from the control console. */
#pragma once

#include <coproc_sim.h>

#ifdef __cplusplus
extern "C" {
#endif

void coproc_sim_input_add(CoprocSim* sim);

#ifdef __cplusplus
}
#endif
