/* Storage durability: power cuts as SIGKILL of a process running appends in pieces to fragmented
 * logs and to files created, written over or renamed before, new files, files written over,
 * removals, renames and settings saves on a FAT32 and an exFAT volume, each cut at a sector
 * spread over the workload; after each, mount and reclaim, fsck.fat / fsck.exfat, every closed
 * file checked, the logs grown and the freed space filled, then the checker and (exFAT) the
 * allocation cross-check again. Prints the cuts run and those that lost anything or drew a
 * complaint. */
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include <fat_durability.h>

#include "bench_rounds.h"

int main(int argc, char** argv) {
    const int cuts = argc > 1 ? atoi(argv[1]) : bench_size(320, 32);
    const uint32_t seed = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 20260101;
    int lost = 0;
    for(fat_test::Kind kind : {fat_test::Kind::Fat32, fat_test::Kind::Exfat}) {
        const auto start = std::chrono::steady_clock::now();
        const fat_test::DurabilityResult r = fat_test::run_durability(kind, cuts, seed);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printf("storage durability %-6s: %d cuts by SIGKILL, %d with a closed file lost or a checker's complaint, "
               "%llu file checks, %.1f ms per cut\n",
            fat_test::kind_info(kind).name, r.cuts, r.failures, (unsigned long long)r.files_checked,
            r.cuts ? seconds * 1000 / r.cuts : 0.0);
        if(r.failures) printf("  first: %s\n", r.first_failure.c_str());
        lost += r.failures;
    }
    return lost ? 1 : 0;
}
