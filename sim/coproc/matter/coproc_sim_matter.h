/* The co-processor's Matter back end on channel 8: the on/off switch device as a controller on
 * the home network sees it. The firmware initialises it (hardware version and certification
 * declaration), sets the switch and its power-on mode, opens the commissioning window and
 * factory-resets it; a person or a test plays the controller with the console word "matter":
 * commissioning the device while its window is open (adding a fabric), removing fabrics, and
 * switching or reading the switch. Fabrics, the switch and its power-on mode are kept in
 * "matter.txt" of the state folder, as the back end keeps them in its flash.
 *
 * Every frame is 538 bytes both ways; any other size, an unknown type, or a frame before
 * initialisation (but the initialisation itself) is counted and ignored. */
#pragma once

#include <coproc_sim.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t frames_received[9]; /* accepted, by type */
    uint32_t frames_ignored;
    bool initialised; /* BackendReady sent */
    uint8_t hardware_version;
    char hardware_version_str[21];
    uint16_t cd_length;
    uint32_t cd_checksum; /* sum of the CD bytes received, for tests of the wire */
    bool window_open;
    uint32_t fabric_count;
    uint8_t switch_state; /* 1 off, 2 on */
    uint8_t startup_mode; /* 0 off, 1 on, 2 toggle, 3 last */
    uint32_t resets; /* factory resets asked by the firmware */
    char manual_code[27];
} CoprocSimMatterInfo;

void coproc_sim_matter_add(CoprocSim* sim);
/* False when the service was not added. */
bool coproc_sim_matter_get(CoprocSim* sim, CoprocSimMatterInfo* out);

#ifdef __cplusplus
}
#endif
