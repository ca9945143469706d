/* A damaged FAT12/16/32 or exFAT volume (an SD card pulled mid-write, a card formatted
 * elsewhere) mounted and walked as the storage service does: the label, the free count, every
 * directory down to a depth, every entry's information, and every file read to its end.
 *
 * Input, so that a volume of some megabytes takes a few kilobytes: a little-endian 32-bit sector
 * count of the disk (at most 1 << 20), then records of a 32-bit sector number and that sector's
 * 512 bytes (a later record of the same sector wins; the last one is padded with zeros). Sectors
 * without a record read as zeros. image_to_input.py turns a disk image into such a file. */
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "diskio.h"
#include "ff.h"

namespace {

constexpr size_t kSector = 512;
constexpr uint32_t kMaxSectors = 1u << 20;
constexpr int kMaxDepth = 6;
constexpr int kMaxEntries = 256;
constexpr uint64_t kMaxRead = 1u << 20;

struct Disk {
    uint32_t sectors = 0;
    std::map<uint32_t, std::array<uint8_t, kSector>> content;
};

Disk* g_disk = nullptr;

DSTATUS disk_init(BYTE) {
    return 0;
}

DSTATUS disk_stat(BYTE) {
    return 0;
}

DRESULT disk_rd(BYTE, BYTE* buff, LBA_t sector, UINT count) {
    for(UINT i = 0; i < count; i++) {
        if(sector + i >= g_disk->sectors) return RES_PARERR;
        auto it = g_disk->content.find((uint32_t)(sector + i));
        if(it == g_disk->content.end()) {
            memset(buff + i * kSector, 0, kSector);
        } else {
            memcpy(buff + i * kSector, it->second.data(), kSector);
        }
    }
    return RES_OK;
}

/* The walk only reads; a write (the layer's own bookkeeping) lands in the copy. */
DRESULT disk_wr(BYTE, const BYTE* buff, LBA_t sector, UINT count) {
    for(UINT i = 0; i < count; i++) {
        if(sector + i >= g_disk->sectors) return RES_PARERR;
        memcpy(g_disk->content[(uint32_t)(sector + i)].data(), buff + i * kSector, kSector);
    }
    return RES_OK;
}

DRESULT disk_ctl(BYTE, BYTE cmd, void* buff) {
    switch(cmd) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t*>(buff) = g_disk->sectors;
        return RES_OK;
    case GET_SECTOR_SIZE:
        *static_cast<WORD*>(buff) = kSector;
        return RES_OK;
    case GET_BLOCK_SIZE:
        *static_cast<DWORD*>(buff) = 1;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

const DiskioDriver kDriver = {disk_init, disk_stat, disk_rd, disk_wr, disk_ctl};

void read_file(const std::string& path, uint8_t* buffer) {
    FIL file;
    if(f_open(&file, path.c_str(), FA_READ) != FR_OK) return;
    uint64_t total = 0;
    for(;;) {
        UINT got = 0;
        if(f_read(&file, buffer, 4096, &got) != FR_OK || got == 0) break;
        total += got;
        if(total >= kMaxRead) break;
    }
    f_close(&file);
}

void walk(const std::string& path, int depth, int* entries, uint8_t* buffer) {
    DIR dir;
    if(f_opendir(&dir, path.c_str()) != FR_OK) return;
    FILINFO info;
    while(*entries < kMaxEntries && f_readdir(&dir, &info) == FR_OK && info.fname[0]) {
        (*entries)++;
        const std::string child = path + "/" + info.fname;
        f_stat(child.c_str(), nullptr);
        if(info.fattrib & AM_DIR) {
            if(depth < kMaxDepth) walk(child, depth + 1, entries, buffer);
        } else {
            read_file(child, buffer);
        }
    }
    f_closedir(&dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 4) return 0;
    Disk disk;
    memcpy(&disk.sectors, data, 4);
    if(disk.sectors == 0 || disk.sectors > kMaxSectors) return 0;
    for(size_t at = 4; at < size; at += 4 + kSector) {
        uint32_t sector = 0;
        memcpy(&sector, data + at, size - at < 4 ? size - at : 4);
        auto& content = disk.content[sector];
        content.fill(0);
        if(size - at > 4) memcpy(content.data(), data + at + 4, size - at - 4 < kSector ? size - at - 4 : kSector);
    }
    g_disk = &disk;
    char drive[4];
    if(FATFS_LinkDriverEx(&kDriver, drive, 0) != 0) __builtin_trap();
    static FATFS fs;
    if(f_mount(&fs, drive, 1) == FR_OK) {
        char label[34];
        DWORD serial = 0;
        f_getlabel(drive, label, &serial);
        DWORD free_clusters = 0;
        FATFS* mounted = nullptr;
        f_getfree(drive, &free_clusters, &mounted);
        static uint8_t buffer[4096];
        int entries = 0;
        std::string root(drive);
        root.pop_back(); /* "0:" */
        walk(root, 0, &entries, buffer);
    }
    f_unmount(drive);
    FATFS_UnLinkDriver(drive);
    g_disk = nullptr;
    return 0;
}
