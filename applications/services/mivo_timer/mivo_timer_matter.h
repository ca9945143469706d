/* The Mivo timer and the Matter on/off switch: while a run has the smart home on, work turns the
 * switch on and rest, pauses and the end turn it off; a controller turning the switch starts,
 * resumes, skips to work or stops the timer. */
#pragma once

#include <matter.h>

#include "mivo_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The switch state an event asks for; false for events that ask for none. */
bool mivo_timer_matter_switch_for_event(const MivoTimerEvent* event, MatterSwitchState* switch_state);

/* On the timer's own thread, before its loop runs, and before the light reaction (subscribers run
 * newest first, so the switch follows the lights). The switch state cell's subscriber runs on
 * "MatterSrv" and never waits for the timer's queue: the timer's thread may be waiting for
 * "MatterSrv" in a switch request meanwhile. */
void mivo_timer_matter_attach(MivoTimer* timer, Matter* matter);

#ifdef __cplusplus
}
#endif
