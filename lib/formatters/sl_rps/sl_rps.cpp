/*
 * Renders a version struct as one dotted string after checking both pointers.
 */
#include "sl_rps.h"

static_assert(sizeof(SlRpsNwpVersion) == 8, "the version is 8 bytes as the co-processor sends it");

void sl_rps_format_nwp_version(TizoString* string, const SlRpsNwpVersion* version) {
    tizo_check(string);
    tizo_check(version);
    // %x does not pad: chip 0x1a and ROM 0x0b give "1ab".
    tizo_string_printf(string, "%x%x.%u.%u.%u.%u.%u.%u", version->chip_id, version->rom_id, version->major,
        version->minor, version->security, version->patch, version->customer_id, version->build);
}
