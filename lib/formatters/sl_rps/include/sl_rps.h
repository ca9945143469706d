/* Text form of the radio co-processor's network-processor software version. Any thread. */
#pragma once

#include <stdint.h>

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t build;
    uint8_t security;
    uint8_t rom_id;
    uint8_t chip_id;
    uint8_t customer_id;
} SlRpsNwpVersion;

/* Sets string to chip id and ROM id in hexadecimal, then major, minor, security, patch,
 * customer id and build in decimal, separated by ".". */
void sl_rps_format_nwp_version(TizoString* string, const SlRpsNwpVersion* version);

#ifdef __cplusplus
}
#endif
