/*
 * Creates partition tables and empty FAT12, FAT16, FAT32 and exFAT volumes. f_mkfs finds the
 * sector range, tries the permitted types in an order that depends on its size, and lets a choose_
 * function work out a Layout. build_fat or build_exfat then writes that Layout without changing
 * it. f_fdisk is a separate, earlier step for drives with partitions, because f_mkfs takes a
 * partition's start and length from the table it wrote. Both have cached volumes forgotten before
 * they write.
 */
#include <algorithm>
#include <vector>

#include "fat_i.h"

using namespace fat;

namespace {

// The cluster count alone decides how a FAT volume is read: up to 4084 is FAT12, up to 65524
// FAT16, above that FAT32. A layout must therefore land in the range of its type.
constexpr DWORD kFat12Max = 4084;
constexpr DWORD kFat16Max = 65524;
constexpr DWORD kFat32Max = 0x0FFFFFF5;
constexpr DWORD kMiB = 2048; /* sectors */
constexpr UINT kZeroChunk = 128; /* sectors per write while zeroing */

struct Layout {
    BYTE type;
    DWORD spc;
    DWORD nrsv; /* FAT: reserved sectors; exFAT: FAT offset */
    DWORD fsz;
    DWORD root_secs;
    DWORD data; /* first data sector, from the volume start */
    DWORD nclst;
    DWORD tsect;
    BYTE n_fat;
};

// a must not be 0. f_mkfs uses it to make the root directory fill whole sectors: 500 entries
// become 512.
DWORD round_up(DWORD v, DWORD a) {
    return (v + a - 1) / a * a;
}

/* Sectors to add to ofs so that the volume-relative ofs lands on an aligned disk sector. */
DWORD align_pad(LBA_t b_vol, DWORD ofs, DWORD align) {
    // With b_vol 63, ofs 100 and align 8, sector 163 is 3 past a boundary, so the pad is 5. The
    // outer % turns a full align into 0.
    return (align - DWORD((b_vol + ofs) % align)) % align;
}

// Works out one FAT layout for a given cluster size and returns false if not even one cluster
// fits. With 65536 sectors, spc 4, one FAT, 512 root entries and align 8 at b_vol 0, FAT16 needs 1
// + 65 + 32 = 98 sectors; a pad of 6 puts the data at 104 and leaves 16358 clusters.
bool layout_fat(BYTE type, LBA_t b_vol, DWORD sz, DWORD spc, BYTE n_fat, DWORD n_root, DWORD align, Layout* l) {
    l->type = type;
    l->spc = spc;
    l->n_fat = n_fat;
    l->tsect = sz;
    l->nrsv = type == FS_FAT32 ? 32 : 1;
    l->root_secs = type == FS_FAT32 ? 0 : n_root * 32 / kSS;
    // Counts clusters as if the whole volume were data, plus the two reserved entries. The
    // estimate is never too low, so the FAT has an entry for each real cluster.
    QWORD n_est = sz / spc + 2;
    QWORD fbytes = type == FS_FAT12 ? n_est * 3 / 2 + 1 : type == FS_FAT16 ? n_est * 2 : n_est * 4;
    l->fsz = DWORD((fbytes + kSS - 1) / kSS);
    QWORD data = QWORD(l->nrsv) + QWORD(l->fsz) * n_fat + l->root_secs;
    if(data >= sz) return false;
    DWORD pad = align_pad(b_vol, DWORD(data), align);
    // The pad goes into the reserved area, which moves the FATs and the data together and leaves
    // the FAT size alone.
    l->nrsv += pad;
    data += pad;
    if(data + spc > sz) return false;
    l->data = DWORD(data);
    l->nclst = (sz - l->data) / spc;
    return true;
}

bool choose_fat16(LBA_t b_vol, DWORD sz, DWORD au, BYTE n_fat, DWORD n_root, DWORD align, Layout* l) {
    // Tries the smallest clusters first and doubles them while FAT16 would have too many. 64 MiB
    // with one FAT, 512 root entries and align 1 fails at spc 1 and fits at 2 with 65391 clusters.
    // A given au allows a single pass.
    for(DWORD spc = au ? au : 1; spc <= (au ? au : 128); spc *= 2) {
        bool ok16 = layout_fat(FS_FAT16, b_vol, sz, spc, n_fat, n_root, align, l);
        if(ok16 && l->nclst > kFat16Max) continue;
        if(ok16 && l->nclst > kFat12Max) return true;
        if(!layout_fat(FS_FAT12, b_vol, sz, spc, n_fat, n_root, align, l)) return false;
        if(l->nclst > kFat12Max) {
            /* Between the two types: the volume is cut to the largest FAT12 size. */
            l->nclst = kFat12Max;
            l->tsect = l->data + kFat12Max * spc;
        }
        return true;
    }
    return false;
}

bool choose_fat32(LBA_t b_vol, DWORD sz, DWORD au, BYTE n_fat, DWORD align, Layout* l) {
    DWORD spc = au;
    // Starting sizes are 4, 8, 16 and 32 KiB. The loop halves them while there are too few
    // clusters for FAT32, so 128 MiB goes from 8 sectors to 4 and then 2. A size set by the caller
    // is never changed.
    if(!spc) spc = sz < 8 * 1024 * kMiB ? 8 : sz < 16 * 1024 * kMiB ? 16 : sz < 32 * 1024 * kMiB ? 32 : 64;
    for(;;) {
        if(!layout_fat(FS_FAT32, b_vol, sz, spc, n_fat, 0, align, l)) return false;
        if(l->nclst < 65525) {
            if(au || spc == 1) return false;
            spc /= 2;
        } else if(l->nclst > kFat32Max) {
            if(au || spc == 128) return false;
            spc *= 2;
        } else {
            return true;
        }
    }
}

bool choose_exfat(LBA_t b_vol, DWORD sz, DWORD au, DWORD align, UINT upcase_bytes, Layout* l) {
    if(sz < kMiB) return false;
    l->type = FS_EXFAT;
    l->spc = au ? au : sz <= 256 * kMiB ? 8 : sz <= 32 * 1024 * kMiB ? 64 : 256;
    l->n_fat = 1;
    l->root_secs = 0;
    l->tsect = sz;
    // The first 24 sectors hold the boot region and its backup, 12 each. This pad aligns the FAT;
    // the next one lengthens the FAT so that the cluster heap is aligned as well.
    l->nrsv = 24 + align_pad(b_vol, 24, align);
    DWORD n_est = (sz - std::min(sz, l->nrsv)) / l->spc + 2;
    l->fsz = (n_est * 4 + kSS - 1) / kSS;
    l->fsz += align_pad(b_vol, l->nrsv + l->fsz, align);
    l->data = l->nrsv + l->fsz;
    if(l->data >= sz) return false;
    l->nclst = (sz - l->data) / l->spc;
    DWORD bcs = l->spc * kSS;
    // Clusters taken by the bitmap, the up-case table and a one-cluster root directory. At least
    // one more must remain for files.
    DWORD used = ((l->nclst + 7) / 8 + bcs - 1) / bcs + (upcase_bytes + bcs - 1) / bcs + 1;
    return l->nclst > used;
}

FRESULT write_sectors(BYTE pdrv, const BYTE* data, LBA_t sect, UINT count) {
    return disk_write(pdrv, data, sect, count) == RES_OK ? FR_OK : FR_DISK_ERR;
}

FRESULT zero_sectors(BYTE pdrv, LBA_t sect, DWORD count) {
    static const std::vector<BYTE> zeros(kZeroChunk * kSS);
    while(count) {
        UINT n = std::min<DWORD>(count, kZeroChunk);
        FRESULT res = write_sectors(pdrv, zeros.data(), sect, n);
        if(res != FR_OK) return res;
        sect += n;
        count -= n;
    }
    return FR_OK;
}

void put_boot_code(BYTE* code) {
    /* hlt; jmp back: these volumes are not bootable. */
    code[0] = 0xF4;
    code[1] = 0xEB;
    // Jump distance -3, back to the hlt.
    code[2] = 0xFD;
}

FRESULT build_fat(BYTE pdrv, LBA_t b_vol, const Layout& l, DWORD n_root) {
    BYTE b[kSS];
    DWORD vsn = now_timestamp() ^ b_vol;
    // Clears everything before the data area, the old boot sector included. The new boot sector is
    // written last, so an interrupted format does not leave a valid one over half-built tables.
    FRESULT res = zero_sectors(pdrv, b_vol, l.nrsv + l.fsz * l.n_fat + l.root_secs);
    // On FAT32 the root directory is an ordinary cluster, the first of the data area, and has to
    // start out empty.
    if(res == FR_OK && l.type == FS_FAT32) res = zero_sectors(pdrv, b_vol + l.data, l.spc);
    if(res != FR_OK) return res;

    // Entries 0 and 1 are reserved and carry the media byte 0xF8. The third FAT32 entry ends the
    // chain of the root directory in cluster 2.
    memset(b, 0, kSS);
    if(l.type == FS_FAT12) {
        st32(b, 0x00FFFFF8);
    } else if(l.type == FS_FAT16) {
        st32(b, 0xFFFFFFF8);
    } else {
        st32(b, 0x0FFFFFF8);
        st32(b + 4, 0x0FFFFFFF);
        st32(b + 8, 0x0FFFFFFF);
    }
    for(BYTE i = 0; i < l.n_fat && res == FR_OK; i++) res = write_sectors(pdrv, b, b_vol + l.nrsv + l.fsz * i, 1);
    if(res != FR_OK) return res;

    if(l.type == FS_FAT32) {
        memset(b, 0, kSS);
        st32(b, 0x41615252);
        st32(b + 484, 0x61417272);
        // The root directory uses one cluster, so nclst - 1 are free and the search for free ones
        // can begin at 3.
        st32(b + 488, l.nclst - 1);
        st32(b + 492, 3);
        st32(b + 508, 0xAA550000);
        if((res = write_sectors(pdrv, b, b_vol + 1, 1)) != FR_OK) return res;
        // Copy beside the backup boot sector, which goes to sector 6.
        if((res = write_sectors(pdrv, b, b_vol + 7, 1)) != FR_OK) return res;
    }

    memset(b, 0, kSS);
    b[0] = 0xEB;
    // The jump lands just after its own 2 bytes plus this distance: 0x58 leads to byte 90 and 0x3C
    // to byte 62, where put_boot_code writes.
    b[1] = l.type == FS_FAT32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    memcpy(b + 3, "MSWIN4.1", 8);
    st16(b + 11, kSS);
    b[13] = BYTE(l.spc);
    // Fits 16 bits because f_mkfs limits align to 32768, so at most 32 + 32767 sectors are
    // reserved.
    st16(b + 14, WORD(l.nrsv));
    b[16] = l.n_fat;
    st16(b + 17, WORD(l.type == FS_FAT32 ? 0 : n_root));
    // FAT12 and FAT16 keep a count below 65536 in the 16-bit field; otherwise that field stays 0
    // and the 32-bit one is used.
    if(l.tsect < 0x10000 && l.type != FS_FAT32) {
        st16(b + 19, WORD(l.tsect));
    } else {
        st32(b + 32, l.tsect);
    }
    b[21] = 0xF8;
    st16(b + 24, 63);
    st16(b + 26, 255);
    st32(b + 28, b_vol);
    if(l.type == FS_FAT32) {
        st32(b + 36, l.fsz);
        st32(b + 44, 2);
        st16(b + 48, 1);
        st16(b + 50, 6);
        b[64] = 0x80;
        b[66] = 0x29;
        st32(b + 67, vsn);
        memcpy(b + 71, "NO NAME    ", 11);
        memcpy(b + 82, "FAT32   ", 8);
        put_boot_code(b + 90);
    } else {
        st16(b + 22, WORD(l.fsz));
        b[36] = 0x80;
        b[38] = 0x29;
        st32(b + 39, vsn);
        memcpy(b + 43, "NO NAME    ", 11);
        memcpy(b + 54, l.type == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
        put_boot_code(b + 62);
    }
    st16(b + 510, 0xAA55);
    if(l.type == FS_FAT32 && (res = write_sectors(pdrv, b, b_vol + 6, 1)) != FR_OK) return res;
    return write_sectors(pdrv, b, b_vol, 1);
}

FRESULT build_exfat(BYTE pdrv, LBA_t b_vol, const Layout& l) {
    UINT up_bytes;
    const BYTE* upcase = upcase_table(&up_bytes);
    DWORD up_sum = 0;
    for(UINT i = 0; i < up_bytes; i++) up_sum = sum32(up_sum, upcase[i]);
    DWORD bcs = l.spc * kSS;
    DWORD bm_bytes = (l.nclst + 7) / 8;
    DWORD bm_cl = (bm_bytes + bcs - 1) / bcs;
    DWORD up_cl = (up_bytes + bcs - 1) / bcs;
    // Clusters are numbered from 2, in the order bitmap, up-case table, root. If the bitmap takes
    // 1 cluster and the table 2, then up_first is 3, root is 5 and used is 4.
    DWORD up_first = 2 + bm_cl;
    DWORD root = up_first + up_cl;
    DWORD used = bm_cl + up_cl + 1;
    LBA_t heap = b_vol + l.data;
    BYTE b[kSS];
    FRESULT res = zero_sectors(pdrv, b_vol + l.nrsv, l.fsz);
    if(res != FR_OK) return res;

    /* FAT: the bitmap, the up-case table and the root directory as chains. */
    for(DWORD first = 0; first < used + 2 && res == FR_OK; first += kSS / 4) {
        memset(b, 0, kSS);
        for(DWORD i = 0; i < kSS / 4 && first + i < used + 2; i++) {
            DWORD c = first + i;
            // Each cluster points to the next, except the last one of each chain. In the example
            // above entry 3 holds 4, while entries 2, 4 and 5 mark chain ends.
            DWORD v = c == 0 ? 0xFFFFFFF8 : c == 1 ? 0xFFFFFFFF : c + 1;
            if(c == up_first - 1 || c == root - 1 || c == root) v = 0xFFFFFFFF;
            st32(b + i * 4, v);
        }
        res = write_sectors(pdrv, b, b_vol + l.nrsv + first / (kSS / 4), 1);
    }
    if(res != FR_OK) return res;

    for(DWORD s = 0; s < bm_cl * l.spc && res == FR_OK; s++) {
        memset(b, 0, kSS);
        // Bit 0 stands for cluster 2, so the clusters in use are simply the first bits; 4 of them
        // make the first byte 0x0F. The loop also writes the zero sectors that complete the
        // bitmap's clusters, which leaves heap at the start of the up-case table.
        for(DWORD bit = s * kSS * 8; bit < used && bit < (s + 1) * kSS * 8; bit++) {
            b[bit / 8 % kSS] |= BYTE(1u << (bit % 8));
        }
        res = write_sectors(pdrv, b, heap, 1);
        heap++;
    }
    for(DWORD s = 0; s < up_cl * l.spc && res == FR_OK; s++) {
        memset(b, 0, kSS);
        if(s * kSS < up_bytes) memcpy(b, upcase + s * kSS, std::min<DWORD>(kSS, up_bytes - s * kSS));
        res = write_sectors(pdrv, b, heap++, 1);
    }
    if(res == FR_OK) res = zero_sectors(pdrv, heap, l.spc);
    if(res != FR_OK) return res;
    memset(b, 0, kSS);
    // The root begins with the bitmap entry (0x81) and the up-case table entry (0x82), each giving
    // a first cluster and a length in bytes.
    b[0] = 0x81;
    st32(b + 20, 2);
    st64(b + 24, bm_bytes);
    b[32] = 0x82;
    st32(b + 36, up_sum);
    st32(b + 52, up_first);
    st64(b + 56, up_bytes);
    if((res = write_sectors(pdrv, b, heap, 1)) != FR_OK) return res;

    /* Boot region, then its backup; the checksum sector covers sectors 0-10. */
    DWORD sum = 0;
    for(UINT s = 0; s < 12 && res == FR_OK; s++) {
        memset(b, 0, kSS);
        if(s == 0) {
            b[0] = 0xEB;
            b[1] = 0x76;
            b[2] = 0x90;
            memcpy(b + 3, "EXFAT   ", 8);
            st64(b + 64, b_vol);
            st64(b + 72, l.tsect);
            st32(b + 80, l.nrsv);
            st32(b + 84, l.fsz);
            st32(b + 88, l.data);
            st32(b + 92, l.nclst);
            st32(b + 96, root);
            st32(b + 100, now_timestamp() ^ b_vol);
            st16(b + 104, 0x0100);
            b[108] = 9;
            // exFAT stores sizes as powers of two: 64 sectors per cluster give 6, and the 9 above
            // stands for 512-byte sectors.
            BYTE shift = 0;
            while((1u << shift) < l.spc) shift++;
            b[109] = shift;
            b[110] = 1;
            b[111] = 0x80;
            b[112] = 0xFF;
            put_boot_code(b + 120);
            st16(b + 510, 0xAA55);
        } else if(s <= 8) {
            st32(b + 508, 0xAA550000);
        } else if(s == 11) {
            // Sector 11 repeats the finished checksum over its whole length.
            for(UINT i = 0; i < kSS; i += 4) st32(b + i, sum);
        }
        if(s < 11) {
            for(UINT i = 0; i < kSS; i++) {
                // The volume flags (106 and 107) and the percentage in use (112) may change on a
                // mounted volume, so the checksum leaves them out.
                if(s == 0 && (i == 106 || i == 107 || i == 112)) continue;
                sum = sum32(sum, b[i]);
            }
        }
        // The backup copy of each sector is written before the main one.
        res = write_sectors(pdrv, b, b_vol + 12 + s, 1);
        if(res == FR_OK) res = write_sectors(pdrv, b, b_vol + s, 1);
    }
    return res;
}

BYTE partition_type(const Layout& l) {
    switch(l.type) {
    case FS_FAT12: return 0x01;
    case FS_FAT16: return l.tsect < 0x10000 ? 0x04 : 0x06;
    case FS_FAT32: return 0x0C;
    default: return 0x07;
    }
}

// Uses 255 heads and 63 sectors per track. LBA 2048 becomes cylinder 0, head 32, sector 33.
// Addresses past cylinder 1023 do not fit and are stored as the largest values, 1023, 254 and 63.
// The top two cylinder bits share a byte with the sector.
void put_chs(LBA_t lba, BYTE* p) {
    DWORD cyl = lba / (255 * 63), head = lba / 63 % 255, sec = lba % 63 + 1;
    if(cyl > 1023) {
        cyl = 1023;
        head = 254;
        sec = 63;
    }
    p[0] = BYTE(head);
    p[1] = BYTE(sec | (cyl >> 2 & 0xC0));
    p[2] = BYTE(cyl);
}

FRESULT start_drive(BYTE pdrv) {
    DSTATUS stat = disk_initialize(pdrv);
    if(stat & STA_NOINIT) return FR_NOT_READY;
    if(stat & STA_PROTECT) return FR_WRITE_PROTECTED;
    return FR_OK;
}

}

extern "C" {

FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len) {
    (void)work;
    (void)len;
    int vol = drive_number(&path);
    if(vol < 0) return FR_INVALID_DRIVE;
    BYTE pdrv = VolToPart[vol].pd, part = VolToPart[vol].pt;
    // Done before the drive is touched, so no mounted volume goes on using tables that are about
    // to be replaced.
    volumes_forget_drive(pdrv, part);
    FRESULT res = start_drive(pdrv);
    if(res != FR_OK) return res;

    BYTE fmt = (opt && (opt->fmt & FM_ANY)) ? BYTE(opt->fmt & FM_ANY) : BYTE(FM_ANY);
    BYTE n_fat = opt && opt->n_fat ? opt->n_fat : 1;
    DWORD n_root = opt && opt->n_root ? round_up(opt->n_root, kSS / 32) : 512;
    DWORD au = opt ? opt->au_size / kSS : 0;
    if(n_fat > 2 || n_root > 32768) return FR_INVALID_PARAMETER;
    // au is the cluster size in sectors and must be 0, meaning chosen by volume size, or a power
    // of two up to 32768.
    if(opt && opt->au_size && (opt->au_size % kSS || (au & (au - 1)) || au > 32768)) return FR_INVALID_PARAMETER;
    DWORD align = opt && opt->align ? opt->align : 0;
    if(!align && disk_ioctl(pdrv, GET_BLOCK_SIZE, &align) != RES_OK) align = 1;
    if(!align || align > 32768 || (align & (align - 1))) align = 1;

    BYTE sect0[kSS];
    LBA_t b_vol = 0, sz = 0;
    if(part) {
        if(part > 4) return FR_MKFS_ABORTED;
        if(disk_read(pdrv, sect0, 0, 1) != RES_OK) return FR_DISK_ERR;
        // Partition entries are 16 bytes long from offset 446, so partition 2 is at 462. It must
        // already have a type, a start and a length.
        const BYTE* e = sect0 + 446 + (part - 1) * 16;
        if(ld16(sect0 + 510) != 0xAA55 || !e[4] || !ld32(e + 8) || !ld32(e + 12)) return FR_MKFS_ABORTED;
        b_vol = ld32(e + 8);
        sz = ld32(e + 12);
    } else if(disk_ioctl(pdrv, GET_SECTOR_COUNT, &sz) != RES_OK) {
        return FR_DISK_ERR;
    }
    // On a small volume the padding could eat up much of the space, so alignment is dropped when
    // it exceeds 1/128 of the size.
    if(align > sz / 128) align = 1;

    UINT up_bytes;
    upcase_table(&up_bytes);
    bool fat_ok = fmt & FM_FAT, fat32_ok = fmt & FM_FAT32, exfat_ok = fmt & FM_EXFAT;
    BYTE order[3];
    // The preferred type comes first: exFAT from 32 GiB, FAT32 from 512 MiB, otherwise FAT16,
    // whose function also covers FAT12. The others follow as fallbacks, and the loop skips types
    // that fmt does not allow.
    if(exfat_ok && (sz >= 32 * 1024 * kMiB || !(fat_ok || fat32_ok))) {
        order[0] = FS_EXFAT, order[1] = FS_FAT32, order[2] = FS_FAT16;
    } else if(fat32_ok && (sz >= 512 * kMiB || !fat_ok)) {
        order[0] = FS_FAT32, order[1] = FS_FAT16, order[2] = FS_EXFAT;
    } else {
        order[0] = FS_FAT16, order[1] = FS_FAT32, order[2] = FS_EXFAT;
    }
    Layout l{};
    bool found = false;
    for(BYTE t : order) {
        if(t == FS_EXFAT && exfat_ok) found = choose_exfat(b_vol, sz, au, align, up_bytes, &l);
        // FAT keeps the sectors per cluster in one byte, so clusters above 128 sectors are left to
        // exFAT.
        if(t == FS_FAT32 && fat32_ok && au <= 128) found = choose_fat32(b_vol, sz, au, n_fat, align, &l);
        if(t == FS_FAT16 && fat_ok && au <= 128) found = choose_fat16(b_vol, sz, au, n_fat, n_root, align, &l);
        if(found) break;
    }
    if(!found) return FR_MKFS_ABORTED;

    res = l.type == FS_EXFAT ? build_exfat(pdrv, b_vol, l) : build_fat(pdrv, b_vol, l, n_root);
    if(res == FR_OK && part) {
        if(disk_read(pdrv, sect0, 0, 1) != RES_OK) return FR_DISK_ERR;
        // The type byte changes only after the volume was built. Sector 0 is read again and the
        // rest of it is kept.
        sect0[446 + (part - 1) * 16 + 4] = partition_type(l);
        res = write_sectors(pdrv, sect0, 0, 1);
    }
    if(res == FR_OK && disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) res = FR_DISK_ERR;
    return res;
}

FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work) {
    (void)work;
    if(!ptbl || !ptbl[0]) return FR_INVALID_PARAMETER;
    FRESULT res = start_drive(pdrv);
    if(res != FR_OK) return res;
    LBA_t sz;
    if(disk_ioctl(pdrv, GET_SECTOR_COUNT, &sz) != RES_OK) return FR_DISK_ERR;
    // Partitions start on 1 MiB boundaries on drives of 8 MiB or more, and on 63-sector tracks
    // below that.
    LBA_t align = sz >= 8 * kMiB ? kMiB : 63;
    if(sz <= align) return FR_MKFS_ABORTED;
    BYTE mbr[kSS] = {};
    LBA_t start = align;
    int made = 0;
    for(int i = 0; i < 4 && ptbl[i] && start < sz; i++) {
        // Values up to 100 are percentages of the drive, larger ones sector counts. On 16777216
        // sectors, {50, 50} gives 8388608 sectors from 2048, then the 8386560 left from 8390656.
        LBA_t n = ptbl[i] <= 100 ? LBA_t(QWORD(sz) * ptbl[i] / 100) : ptbl[i];
        n = std::min(n, sz - start);
        if(n == 0) break;
        BYTE* e = mbr + 446 + i * 16;
        put_chs(start, e + 1);
        // Provisional type; f_mkfs replaces it with the one that matches the file system.
        e[4] = 0x07;
        put_chs(start + n - 1, e + 5);
        st32(e + 8, start);
        st32(e + 12, n);
        made++;
        start = LBA_t(std::min<QWORD>(sz, (QWORD(start) + n + align - 1) / align * align));
    }
    if(!made) return FR_MKFS_ABORTED;
    st32(mbr + 440, now_timestamp());
    st16(mbr + 510, 0xAA55);
    // Partition 0 stands for the whole drive here, because the new table replaces all four
    // entries.
    volumes_forget_drive(pdrv, 0);
    if(disk_write(pdrv, mbr, 0, 1) != RES_OK) return FR_DISK_ERR;
    if(disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}
}
