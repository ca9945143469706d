/* Power cuts as SIGKILL: a forked child runs a fixed workload on a volume image (appends to two
 * logs that grow in turns, so both are fragmented; new files, removals, renames, and settings
 * saves written beside their file and moved over it) and kills itself with SIGKILL at a chosen
 * sector. The parent then mounts the image, reclaims, checks that every file closed before the
 * cut is as it was (the one operation in flight may have happened or not), grows the logs and
 * fills the freed space, checks again, and runs the real checker (fsck.fat / fsck.exfat) and on
 * exFAT the allocation cross-check. */
#pragma once

#include <cstdint>
#include <string>

#include "fat_fixture.h"

namespace fat_test {

struct DurabilityResult {
    int cuts = 0;
    /* Cuts after which a closed file or saved setting was lost or wrong, or a checker complained;
     * the first one's description. */
    int failures = 0;
    std::string first_failure;
    uint64_t files_checked = 0;
};

/* cuts cuts at sectors spread over the workload by seed; the same arguments give the same run. */
DurabilityResult run_durability(Kind kind, int cuts, uint32_t seed);

}
