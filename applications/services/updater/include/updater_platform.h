/* The updater's platform table, for the tests and benches that replace its rows; they do so
 * before they start the service. */
#pragma once

#include <pipe.h>
#include <sl_info.h>

#include "updater.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the service asks of the rest of the device; the default rows use the records "power",
 * "time", "sl_info" and "cli_intercom". Tests replace rows to play the world around the updater,
 * and the target the power-cut row (updater_set_power_cut_point). */
typedef struct {
    uint8_t (*battery_charge)(Updater* updater);
    bool (*usb_connected)(Updater* updater);
    /* Minutes after local midnight. */
    int (*local_minutes)(void);
    /* The co-processor's property, copied into value (size bytes). */
    SlInfoStatus (*sl_info_value)(const char* key, char* value, size_t size);
    /* Waits until the co-processor's information is in, or known not to come (Away): a rule that
     * reads it judges a bundle the same in the first second as a minute later. */
    SlInfoReadiness (*sl_info_settled)(void);
    /* The co-processor console's answer to one command, into out; false on any failure. */
    bool (*coproc_console)(PipeSide* out, const char* command);
    /* Storage shut down, then the microcontroller restarted. */
    void (*shutdown_and_reset)(void);
    /* Where a power cut may be played at a named step of an installation; nothing on the board. */
    void (*power_cut_point)(const char* step);
    /* The external volume's free bytes; false when they cannot be read. */
    bool (*ext_free_space)(Updater* updater, uint64_t* bytes);
    /* How long a whole check and a whole bundle download may take. */
    uint32_t check_deadline_ms;
    uint32_t download_deadline_ms;
    /* How often the automatic update looks whether it may install. */
    uint32_t autoupdate_period_ms;
    /* How long a bundle that failed its checks is not fetched again while the directory still
     * offers it. */
    uint32_t refusal_hold_ms;
} UpdaterPlatform;

extern UpdaterPlatform updater_platform;
/* The rows as the firmware has them. */
void updater_platform_restore(void);

#ifdef __cplusplus
}
#endif
