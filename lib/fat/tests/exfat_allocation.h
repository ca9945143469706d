/* An allocation cross-check of exFAT volume images, for the peer tests: fsck.exfat does not
 * compare the allocation bitmap with what the files own, so a cluster lost by a cut (bit set,
 * no owner), a file on free space (owner, bit clear) and two owners of one cluster would all
 * pass it. Written from the on-disk format, independent of the FAT layer. */
#pragma once

#include <cstdint>
#include <string>

namespace exfat_check {

/* "" when the bitmap marks exactly the clusters the directory tree owns and every chain ends
 * where its size does, else a description of what differs. offset: where the volume starts in the image, in bytes. */
std::string allocation_problems(const std::string& image, uint64_t offset = 0);

}
