/*
 * Finds where the allocation bitmap of an exFAT image disagrees with its directory tree. The boot
 * sector gives the geometry, the root directory is followed along the FAT and walked recursively,
 * and the clusters found on the way add to a count of owners per cluster. The walk also finds the
 * bitmap, so the two can be compared only after it. The geometry must be filled in and the counts
 * sized before a chain is followed. Messages gather in one stream, and its text is the result.
 */
#include "exfat_allocation.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <vector>

namespace exfat_check {

namespace {

// The casts come before the shifts: as a plain int, a top byte of 0x80 or more moved up by 24
// would run into the sign bit.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) {
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}

struct Volume {
    int fd = -1;
    uint64_t offset = 0;
    uint32_t fat_offset = 0; /* sectors */
    uint32_t heap_offset = 0; /* sectors */
    uint32_t clusters = 0;
    uint32_t root = 0;
    uint32_t sector_shift = 9;
    uint32_t cluster_shift = 0; /* sectors per cluster, log2 */
    std::vector<int> owners; /* per cluster from 2 on */
    std::ostringstream problems;

    // A short read counts as a failure, and offset is added here so that callers work in bytes
    // from the start of the volume.
    bool read(uint64_t at, void* out, size_t size) {
        return pread(fd, out, size, off_t(offset + at)) == ssize_t(size);
    }
    uint64_t cluster_bytes() const { return uint64_t(1) << (sector_shift + cluster_shift); }
    // Needs c of 2 or more, as cluster numbers start at 2. With heap_offset 4096, 512-byte sectors
    // and 8 sectors per cluster, cluster 5 lies at sector 4096 + 3 * 8 = 4120, which is byte
    // 2109440.
    uint64_t cluster_at(uint32_t c) const {
        return (uint64_t(heap_offset) + (uint64_t(c - 2) << cluster_shift)) << sector_shift;
    }
    bool valid(uint32_t c) const { return c >= 2 && c < clusters + 2; }
    // A failed read leaves the buffer zero. Link 0 lies outside the heap, so chain() reports it
    // instead of following it.
    uint32_t fat(uint32_t c) {
        uint8_t b[4] = {};
        read((uint64_t(fat_offset) << sector_shift) + uint64_t(c) * 4, b, 4);
        return le32(b);
    }

    /* The clusters of an object: size bytes from first, along the FAT unless contiguous. */
    std::vector<uint32_t> chain(uint32_t first, uint64_t size, bool contiguous, bool whole_chain, const std::string& what) {
        // With whole_chain the size is ignored and the FAT is followed to its end mark, which the
        // root directory needs because the boot sector holds no size for it.
        std::vector<uint32_t> out;
        if(first == 0) return out;
        // Rounds up: with 4096-byte clusters, 4097 bytes need 2 clusters and 0 bytes need none.
        const uint64_t count = (size + cluster_bytes() - 1) / cluster_bytes();
        uint32_t c = first;
        for(uint64_t i = 0; whole_chain || i < count; i++) {
            if(!valid(c)) {
                problems << what << ": cluster " << c << " outside the heap\n";
                break;
            }
            out.push_back(c);
            // A chain without repeats has at most as many members as the heap has clusters, so one
            // more proves a loop. This also bounds the walk when whole_chain sets no count.
            if(out.size() > clusters) {
                problems << what << ": chain loops\n";
                break;
            }
            if(contiguous) {
                c++;
                continue;
            }
            uint32_t next = fat(c);
            if(next >= 0xFFFFFFF8u) {
                if(!whole_chain && i + 1 < count) problems << what << ": chain shorter than its size\n";
                break;
            }
            c = next;
        }
        /* A link past the size is what a cut leaves behind; the next growth must not take it. */
        if(!whole_chain && !contiguous && count && out.size() == count && fat(out.back()) < 0xFFFFFFF8u) {
            problems << what << ": chain longer than its size\n";
        }
        return out;
    }

    // Relies on chain() having checked the numbers before listing them, since owners is indexed
    // without a check. A cluster listed twice counts twice.
    void own(const std::vector<uint32_t>& list) {
        for(uint32_t c : list) owners[c - 2]++;
    }

    /* Counts what the entries of a directory own, and of the directories inside it. */
    void walk(const std::vector<uint32_t>& dir, const std::string& path, uint32_t* bitmap, uint64_t* bitmap_size) {
        // The clusters are joined first because an entry set may run across a cluster boundary.
        // One that cannot be read stays zero, which the loop below takes for the end of the
        // directory.
        std::vector<uint8_t> data;
        for(uint32_t c : dir) {
            std::vector<uint8_t> cluster(cluster_bytes());
            read(cluster_at(c), cluster.data(), cluster.size());
            data.insert(data.end(), cluster.begin(), cluster.end());
        }
        for(size_t at = 0; at + 32 <= data.size(); at += 32) {
            const uint8_t* e = &data[at];
            if(e[0] == 0) break;
            if(e[0] == 0x81 && bitmap) {
                *bitmap = le32(e + 20);
                *bitmap_size = le64(e + 24);
                own(chain(*bitmap, *bitmap_size, false, false, "bitmap"));
            } else if(e[0] == 0x82) {
                own(chain(le32(e + 20), le64(e + 24), false, false, "up-case table"));
            } else if(e[0] == 0x85 && at + 64 <= data.size() && data[at + 32] == 0xC0) {
                const uint8_t* s = e + 32;
                std::string name;
                const unsigned secondaries = e[1];
                // Entry 1 of the set is the stream entry with the size and first cluster, so the
                // name starts at entry 2. A name of 17 characters fills one entry of 15 and puts 2
                // in the next.
                for(unsigned k = 2; k <= secondaries && at + k * 32 + 32 <= data.size(); k++) {
                    const uint8_t* n = e + k * 32;
                    if(n[0] != 0xC1) break;
                    for(int i = 0; i < 15; i++) {
                        uint16_t u = uint16_t(n[2 + i * 2] | n[3 + i * 2] << 8);
                        if(u) name += u < 0x80 ? char(u) : '?';
                    }
                }
                const std::string full = path + "/" + name;
                std::vector<uint32_t> list = chain(le32(s + 20), le64(s + 24), s[1] & 0x02, false, full);
                own(list);
                if((e[4] | e[5] << 8) & 0x10) walk(list, full, nullptr, nullptr);
                // With 3 secondaries this moves on by 96 bytes and the loop by 32 more, to the
                // entry after the set.
                at += 32 * secondaries;
            }
        }
    }
};

} // namespace

std::string allocation_problems(const std::string& image, uint64_t offset) {
    Volume v;
    v.offset = offset;
    v.fd = open(image.c_str(), O_RDONLY);
    if(v.fd < 0) return "cannot open " + image;
    uint8_t boot[512];
    if(!v.read(0, boot, sizeof boot) || std::string(reinterpret_cast<char*>(boot + 3), 8) != "EXFAT   ") {
        close(v.fd);
        return "not an exFAT volume";
    }
    v.fat_offset = le32(boot + 80);
    v.heap_offset = le32(boot + 88);
    v.clusters = le32(boot + 92);
    v.root = le32(boot + 96);
    v.sector_shift = boot[108];
    v.cluster_shift = boot[109];
    v.owners.assign(v.clusters, 0);
    uint32_t bitmap = 0;
    uint64_t bitmap_size = 0;
    std::vector<uint32_t> root = v.chain(v.root, 0, false, true, "root directory");
    v.own(root);
    v.walk(root, "", &bitmap, &bitmap_size);
    // Clusters start at 2, so 0 can stand for a bitmap that was not found.
    if(!bitmap) {
        close(v.fd);
        return "no allocation bitmap";
    }
    std::vector<uint8_t> bits((v.clusters + 7) / 8);
    v.read(v.cluster_at(bitmap), bits.data(), bits.size());
    uint32_t leaked = 0, unmarked = 0, shared = 0;
    for(uint32_t i = 0; i < v.clusters; i++) {
        // Bit i stands for cluster i + 2, lowest bit first: cluster 13 is i = 11, bit 3 of byte 1.
        // The counts may overlap: a cluster with two owners and a clear bit is both shared and
        // unmarked.
        const bool used = bits[i / 8] >> (i % 8) & 1;
        if(v.owners[i] > 1) shared++;
        if(used && v.owners[i] == 0) leaked++;
        if(!used && v.owners[i] > 0) unmarked++;
    }
    if(leaked) v.problems << leaked << " clusters allocated in the bitmap that nothing owns\n";
    if(unmarked) v.problems << unmarked << " clusters owned but free in the bitmap\n";
    if(shared) v.problems << shared << " clusters with more than one owner\n";
    close(v.fd);
    return v.problems.str();
}

}
