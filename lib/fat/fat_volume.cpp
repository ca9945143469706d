/*
 * Mounts FAT and exFAT volumes and manages their clusters, sector window and open-object locks.
 * find_volume maps a path to a registered volume and mounts it on first use, where check_fs
 * recognises the format and mount_fat or mount_exfat fills in the geometry. FAT and bitmap access
 * passes through win_move, which writes a changed window before loading another sector, so changes
 * must set wflag. Chain functions build on fat_get, fat_put and the bitmap calls. Mount ids and
 * the lock table tie open objects to a mount, and volume_forget invalidates both.
 */
#include <algorithm>
#include <vector>

#include "fat_i.h"

namespace fat {

namespace {

// Indexed by logical drive. The objects belong to the caller of f_mount; null means the drive is
// not registered.
FATFS* g_volumes[FF_VOLUMES];
// Each successful mount takes a new number, so an object opened under an earlier mount fails
// validate.
WORD g_mount_id;

// One open object, identified by its directory's start cluster and the offset of its first slot. A
// null fs marks a free place in the table.
struct Lock {
    const FATFS* fs;
    DWORD clu;
    DWORD ofs;
    UINT ctr; /* readers, or kWriter */
};
constexpr UINT kWriter = 0x100;
Lock g_locks[FF_FS_LOCK];

} // namespace

DWORD fat_eoc_min(const FATFS* fs) {
    switch(fs->fs_type) {
    case FS_FAT12: return 0xFF8;
    case FS_FAT16: return 0xFFF8;
    case FS_FAT32: return 0x0FFFFFF8;
    default: return 0xFFFFFFF8;
    }
}

DWORD fat_eoc(const FATFS* fs) {
    switch(fs->fs_type) {
    case FS_FAT12: return 0xFFF;
    case FS_FAT16: return 0xFFFF;
    case FS_FAT32: return 0x0FFFFFFF;
    default: return 0xFFFFFFFF;
    }
}

// Finds the FAT byte at offset bc: with 512-byte sectors, offset 1030 is byte 6 of the FAT's third
// sector. The pointer is good until the window moves.
FRESULT fat_byte(FATFS* fs, DWORD bc, BYTE** p) {
    FRESULT res = win_move(fs, fs->fatbase + bc / kSS);
    if(res == FR_OK) *p = &fs->win[bc % kSS];
    return res;
}

FRESULT bitmap_get(FATFS* fs, DWORD clst, bool* used) {
    // Bit 0 stands for cluster 2, so cluster 12 is bit 10, found in byte 1 as bit 2.
    DWORD bit = clst - 2;
    FRESULT res = win_move(fs, fs->bitbase + bit / 8 / kSS);
    if(res == FR_OK) *used = fs->win[bit / 8 % kSS] >> (bit % 8) & 1;
    return res;
}

FRESULT bitmap_set(FATFS* fs, DWORD clst, DWORD count, bool used) {
    for(DWORD bit = clst - 2; count; count--, bit++) {
        // For neighbouring bits this costs no disk access, since win_move returns at once when the
        // sector is already loaded.
        FRESULT res = win_move(fs, fs->bitbase + bit / 8 / kSS);
        if(res != FR_OK) return res;
        BYTE mask = BYTE(1u << (bit % 8));
        BYTE& b = fs->win[bit / 8 % kSS];
        b = used ? BYTE(b | mask) : BYTE(b & ~mask);
        fs->wflag = 1;
    }
    return FR_OK;
}

FRESULT cluster_free(FATFS* fs, DWORD clst, bool* is_free) {
    if(fs->fs_type == FS_EXFAT) {
        // Starting from "used" means a failed read cannot report the cluster as free; the initial
        // 1 below does the same for FAT.
        bool used = true;
        FRESULT res = bitmap_get(fs, clst, &used);
        *is_free = !used;
        return res;
    }
    DWORD v = 1;
    FRESULT res = fat_get(fs, clst, &v);
    *is_free = v == 0;
    return res;
}

namespace {

/* Finds a free cluster from start on, wrapping around; 0 when there is none. */
FRESULT find_free(FATFS* fs, DWORD start, DWORD* found) {
    *found = 0;
    // A known count of 0 saves scanning the volume. An unknown count is 0xFFFFFFFF and does not
    // stop here.
    if(fs->free_clst == 0) return FR_OK;
    DWORD n = fs->n_fatent - 2;
    // The hint may lie outside the volume: an unknown last_clst of 0xFFFFFFFF plus one wraps to 0,
    // and the search then begins at cluster 2.
    if(start < 2 || start >= fs->n_fatent) start = 2;
    DWORD c = start;
    for(DWORD i = 0; i < n; i++) {
        bool is_free;
        FRESULT res = cluster_free(fs, c, &is_free);
        if(res != FR_OK) return res;
        if(is_free) {
            *found = c;
            return FR_OK;
        }
        if(++c >= fs->n_fatent) c = 2;
    }
    return FR_OK;
}

// Marks c as allocated and as the end of a chain; linking the previous cluster to it is left to
// the caller.
FRESULT take_cluster(FATFS* fs, DWORD c) {
    FRESULT res = fs->fs_type == FS_EXFAT ? bitmap_set(fs, c, 1, true) : FR_OK;
    if(res == FR_OK) res = fat_put(fs, c, fat_eoc(fs));
    if(res != FR_OK) return res;
    fs->last_clst = c;
    // An unknown free count must stay unknown, because decrementing it would make it look like a
    // real number.
    if(fs->free_clst != 0xFFFFFFFF && fs->free_clst) fs->free_clst--;
    fs->fsi_flag |= 1;
    return FR_OK;
}

/* Gives a contiguous exFAT object the FAT chain it has lacked so far. */
FRESULT write_contiguous_chain(FATFS* fs, FFOBJID* obj) {
    // With start cluster 5 and three clusters this writes 5 to 6, 6 to 7 and an end mark in 7. The
    // contiguous flag is cleared after the links are complete, so a failed write leaves the object
    // described as before.
    for(DWORD i = 0; i < obj->n_cont; i++) {
        DWORD c = obj->sclust + i;
        FRESULT res = fat_put(fs, c, i + 1 == obj->n_cont ? fat_eoc(fs) : c + 1);
        if(res != FR_OK) return res;
    }
    obj->stat &= BYTE(~kStatContiguous);
    obj->n_cont = 0;
    return FR_OK;
}

/* Reads a boot sector candidate: 0 FAT, 1 exFAT, 2 a signature but no volume (an MBR),
 * 3 neither, 4 disk error. */
int check_fs(FATFS* fs, LBA_t sect) {
    // Drops whatever the window held, unwritten changes included, so the sector is read afresh.
    fs->wflag = 0;
    fs->winsect = LBA_t(-1);
    if(win_move(fs, sect) != FR_OK) return 4;
    const BYTE* b = fs->win;
    if(ld16(b + 510) != 0xAA55) return 3;
    if(!memcmp(b + 3, "EXFAT   ", 8)) return 1;
    bool jump = b[0] == 0xE9 || (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE8;
    BYTE spc = b[13];
    // Checks the boot sector fields that mount_fat divides by or builds on: a nonzero power of two
    // for the cluster size, one or two FATs, reserved sectors, and nonzero volume and FAT sizes.
    if(jump && ld16(b + 11) == kSS && spc && !(spc & (spc - 1)) && ld16(b + 14) && (b[16] == 1 || b[16] == 2) &&
       (ld16(b + 19) || ld32(b + 32)) && (ld16(b + 22) || ld32(b + 36))) {
        return 0;
    }
    return 2;
}

// Expects the boot sector in the window. FSInfo is read last because that replaces the sector b
// points into.
FRESULT mount_fat(FATFS* fs, LBA_t bsect) {
    const BYTE* b = fs->win;
    DWORD fasize = ld16(b + 22) ? ld16(b + 22) : ld32(b + 36);
    fs->n_fats = b[16];
    fs->csize = b[13];
    fs->n_rootdir = ld16(b + 17);
    // The root directory must fill whole sectors: with 512-byte sectors, 512 entries take 32 of
    // them.
    if(fs->n_rootdir % (kSS / 32)) return FR_NO_FILESYSTEM;
    DWORD tsect = ld16(b + 19) ? ld16(b + 19) : ld32(b + 32);
    DWORD nrsv = ld16(b + 14);
    DWORD sysect = nrsv + fasize * fs->n_fats + fs->n_rootdir / (kSS / 32);
    if(tsect < sysect) return FR_NO_FILESYSTEM;
    DWORD nclst = (tsect - sysect) / fs->csize;
    if(nclst == 0 || nclst > 0x0FFFFFF5) return FR_NO_FILESYSTEM;
    // The cluster count alone decides the FAT type.
    BYTE type = nclst <= 4084 ? FS_FAT12 : nclst <= 65524 ? FS_FAT16 : FS_FAT32;
    fs->n_fatent = nclst + 2;
    fs->volbase = bsect;
    fs->fatbase = bsect + nrsv;
    fs->database = bsect + sysect;
    fs->fsize = fasize;
    DWORD need;
    if(type == FS_FAT32) {
        if(ld16(b + 42) != 0 || fs->n_rootdir != 0) return FR_NO_FILESYSTEM;
        fs->dirbase = ld32(b + 44);
        if(fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
        need = fs->n_fatent * 4;
    } else {
        if(fs->n_rootdir == 0) return FR_NO_FILESYSTEM;
        fs->dirbase = fs->fatbase + fasize * fs->n_fats;
        // Entries of 12 bits take one and a half bytes, rounded up: 5 entries need 8 bytes. The
        // FAT must be large enough for the cluster count.
        need = type == FS_FAT16 ? fs->n_fatent * 2 : fs->n_fatent * 3 / 2 + (fs->n_fatent & 1);
    }
    if(fasize < (need + kSS - 1) / kSS) return FR_NO_FILESYSTEM;
    // 0x80 means there is no usable FSInfo. sync_fs writes it back just when the flag equals 1, so
    // 0x81 leaves that sector alone.
    fs->fsi_flag = 0x80;
    if(type == FS_FAT32 && ld16(b + 48) != 0 && ld16(b + 48) < nrsv) {
        fs->fsi_sect = bsect + ld16(b + 48);
        if(win_move(fs, fs->fsi_sect) == FR_OK && ld32(fs->win) == 0x41615252 && ld32(fs->win + 484) == 0x61417272 &&
           ld32(fs->win + 508) == 0xAA550000) {
            fs->fsi_flag = 0;
            // The last allocated cluster serves as a search hint; the stored free count is not
            // adopted, and f_getfree counts instead.
            fs->last_clst = ld32(fs->win + 492);
        }
    }
    fs->fs_type = type;
    return FR_OK;
}

FRESULT mount_exfat(FATFS* fs, LBA_t bsect) {
    const BYTE* b = fs->win;
    // Accepts 512-byte sectors, clusters of up to 32768 sectors, major version 1, and one or two
    // FATs.
    if(b[108] != 9 || b[109] > 15 || b[105] != 1 || (b[110] != 1 && b[110] != 2)) return FR_NO_FILESYSTEM;
    for(UINT i = 11; i < 64; i++) {
        if(b[i]) return FR_NO_FILESYSTEM;
    }
    fs->n_fats = 1; /* the second FAT of a TexFAT volume is left alone */
    fs->csize = WORD(1u << b[109]);
    fs->fsize = ld32(b + 84);
    fs->volbase = bsect;
    fs->fatbase = bsect + ld32(b + 80);
    fs->database = bsect + ld32(b + 88);
    DWORD nclst = ld32(b + 92);
    if(nclst == 0 || nclst > 0xFFFFFFF5) return FR_NO_FILESYSTEM;
    fs->n_fatent = nclst + 2;
    // Each FAT sector holds 128 entries of four bytes, so 1000 clusters, needing 1002 entries,
    // take at least 8 sectors.
    if(QWORD(fs->fsize) * (kSS / 4) < fs->n_fatent) return FR_NO_FILESYSTEM;
    fs->dirbase = ld32(b + 96);
    if(fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
    fs->fsi_flag = 0x80;
    // The type is set before the volume is fully checked because the root directory walk needs it
    // to read the FAT. If a later check fails, mount_volume resets it.
    fs->fs_type = FS_EXFAT;

    DIR dj;
    dir_root(&dj, fs);
    FRESULT res = dir_sdi(&dj, 0);
    DWORD bm_clust = 0, up_clust = 0, up_sum = 0;
    QWORD bm_size = 0, up_size = 0;
    while(res == FR_OK) {
        res = win_move(fs, dj.sect);
        if(res != FR_OK) break;
        const BYTE* e = &fs->win[dj.dptr % kSS];
        if(e[0] == 0) break;
        // The first bitmap entry and the first up-case entry count; later ones are skipped.
        if(e[0] == 0x81 && !bm_clust) {
            bm_clust = ld32(e + 20);
            bm_size = ld64(e + 24);
        } else if(e[0] == 0x82 && !up_clust) {
            up_sum = ld32(e + 4);
            up_clust = ld32(e + 20);
            up_size = ld64(e + 24);
        }
        res = dir_next(&dj, false);
    }
    if(res != FR_OK && res != FR_NO_FILE) return res;
    // One bit per cluster is needed, rounded up to bytes: 1001 clusters take 126.
    if(bm_clust < 2 || bm_clust >= fs->n_fatent || bm_size < (nclst + 7) / 8) return FR_NO_FILESYSTEM;
    // The bounds correspond to 128 and 65536 uncompressed characters of two bytes.
    if(up_clust < 2 || up_clust >= fs->n_fatent || up_size < 0x100 || up_size > 0x20000) return FR_NO_FILESYSTEM;

    /* The allocation bitmap is addressed as one run of sectors. */
    FFOBJID chain{};
    chain.fs = fs;
    DWORD c = bm_clust;
    DWORD bm_clusters = DWORD((bm_size + cluster_bytes(fs) - 1) / cluster_bytes(fs));
    for(DWORD i = 1; i < bm_clusters; i++) {
        DWORD next;
        res = chain_next(fs, &chain, c, &next);
        if(res != FR_OK) return res;
        // bitmap_get and bitmap_set compute sectors from bitbase without following a chain, so a
        // scattered bitmap cannot be used.
        if(next != c + 1) return FR_NO_FILESYSTEM;
        c = next;
    }
    fs->bitbase = clst2sect(fs, bm_clust);

    std::vector<BYTE> table(static_cast<size_t>(up_size));
    c = up_clust;
    for(QWORD done = 0; done < up_size;) {
        // Copies the table sector by sector across its clusters; the last piece may be shorter
        // than a sector.
        for(UINT s = 0; s < fs->csize && done < up_size; s++) {
            res = win_move(fs, clst2sect(fs, c) + s);
            if(res != FR_OK) return res;
            UINT n = UINT(std::min<QWORD>(kSS, up_size - done));
            memcpy(&table[size_t(done)], fs->win, n);
            done += n;
        }
        if(done < up_size) {
            res = chain_next(fs, &chain, c, &c);
            if(res != FR_OK) return res;
            if(c == 0) return FR_NO_FILESYSTEM;
        }
    }
    DWORD sum = 0;
    for(BYTE v : table) sum = sum32(sum, v);
    // Names are compared through this table, so a damaged one is refused instead of producing
    // wrong matches.
    if(sum != up_sum) return FR_NO_FILESYSTEM;
    fs->upcase = upcase_load(table.data(), UINT(table.size()));
    if(!fs->upcase) return FR_NO_FILESYSTEM;
    return FR_OK;
}

FRESULT mount_volume(FATFS* fs, int vol, BYTE mode) {
    // Clears the previous mount first. This needs fs->upcase to be null or a table made by
    // upcase_load, which f_mount ensures.
    volume_forget(fs);
    fs->pdrv = VolToPart[vol].pd;
    fs->ldrv = BYTE(vol);
    BYTE part = VolToPart[vol].pt;
    DSTATUS stat = disk_initialize(fs->pdrv);
    if(stat & STA_NOINIT) return FR_NOT_READY;
    if(mode && (stat & STA_PROTECT)) return FR_WRITE_PROTECTED;

    LBA_t bsect = 0;
    int fmt = check_fs(fs, 0);
    if(part == 0) {
        if(fmt == 2) {
            // check_fs reloads the window for each candidate, so the partition table is copied out
            // first.
            BYTE mbr[64];
            memcpy(mbr, fs->win + 446, 64);
            for(int i = 0; i < 4; i++) {
                LBA_t start = ld32(mbr + i * 16 + 8);
                if(!mbr[i * 16 + 4] || !start) continue;
                int f = check_fs(fs, start);
                // Takes the first partition that holds a known volume. A disk error also ends the
                // search, so it is reported as such and not as a missing file system.
                if(f <= 1 || f == 4) {
                    fmt = f;
                    bsect = start;
                    break;
                }
            }
        }
    } else if(fmt == 2 && part <= 4) {
        // Partition 2 has its entry at 446 + 16 = 462. The type, start and length must all be
        // nonzero before the start sector is tried.
        const BYTE* e = fs->win + 446 + (part - 1) * 16;
        bsect = ld32(e + 8);
        fmt = (e[4] && bsect && ld32(e + 12)) ? check_fs(fs, bsect) : 3;
    } else if(fmt != 4) {
        // With a partition number given, sector 0 must hold a partition table; a volume starting
        // there directly does not qualify.
        fmt = 3;
    }
    if(fmt == 4) return FR_DISK_ERR;
    if(fmt > 1) return FR_NO_FILESYSTEM;

    fs->free_clst = 0xFFFFFFFF;
    fs->last_clst = 0xFFFFFFFF;
    fs->fsi_sect = 0;
    fs->bitbase = 0;
    FRESULT res = fmt == 1 ? mount_exfat(fs, bsect) : mount_fat(fs, bsect);
    if(res != FR_OK) {
        volume_forget(fs);
        return res;
    }
    fs->id = ++g_mount_id;
    // The id skips 0 when the counter wraps.
    if(!fs->id) fs->id = ++g_mount_id;
    return FR_OK;
}

}

FRESULT win_sync(FATFS* fs) {
    if(!fs->wflag) return FR_OK;
    if(disk_write(fs->pdrv, fs->win, fs->winsect, 1) != RES_OK) return FR_DISK_ERR;
    fs->wflag = 0;
    // A sector of the first FAT is repeated in the second one, fsize sectors further on, so the
    // code that changes the FAT need not care about the copy.
    if(fs->n_fats == 2 && fs->winsect >= fs->fatbase && fs->winsect - fs->fatbase < fs->fsize) {
        if(disk_write(fs->pdrv, fs->win, fs->winsect + fs->fsize, 1) != RES_OK) return FR_DISK_ERR;
    }
    return FR_OK;
}

FRESULT win_move(FATFS* fs, LBA_t sect) {
    if(sect == fs->winsect) return FR_OK;
    FRESULT res = win_sync(fs);
    if(res != FR_OK) return res;
    if(disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
        // After a failed read the buffer contents are unknown, so the window is tied to no sector.
        fs->winsect = LBA_t(-1);
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

// Unwritten changes in the window are dropped as well; a caller that needs them must call win_sync
// first.
void win_forget(FATFS* fs, LBA_t sect, UINT count) {
    if(fs->winsect >= sect && fs->winsect - sect < count) {
        fs->winsect = LBA_t(-1);
        fs->wflag = 0;
    }
}

FRESULT sync_fs(FATFS* fs) {
    FRESULT res = win_sync(fs);
    if(res != FR_OK) return res;
    // FSInfo goes out after the window and before the final CTRL_SYNC, so the disk is asked to
    // finish both.
    if(fs->fs_type == FS_FAT32 && fs->fsi_flag == 1) {
        res = win_move(fs, fs->fsi_sect);
        if(res != FR_OK) return res;
        st32(fs->win + 488, fs->free_clst);
        st32(fs->win + 492, fs->last_clst);
        fs->wflag = 1;
        res = win_sync(fs);
        if(res != FR_OK) return res;
        fs->fsi_flag = 0;
    }
    if(disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

FRESULT fat_get(FATFS* fs, DWORD clst, DWORD* val) {
    if(clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    BYTE* p;
    FRESULT res;
    switch(fs->fs_type) {
    case FS_FAT12: {
        DWORD bc = clst + clst / 2;
        if((res = fat_byte(fs, bc, &p)) != FR_OK) return res;
        DWORD w = *p;
        // An entry can straddle two sectors: with 512-byte sectors, cluster 341 uses bytes 511 and
        // 512. The first byte is therefore saved before the window may move.
        if((res = fat_byte(fs, bc + 1, &p)) != FR_OK) return res;
        w |= DWORD(*p) << 8;
        *val = (clst & 1) ? w >> 4 : w & 0xFFF;
        return FR_OK;
    }
    case FS_FAT16:
        if((res = fat_byte(fs, clst * 2, &p)) != FR_OK) return res;
        *val = ld16(p);
        return FR_OK;
    case FS_FAT32:
        if((res = fat_byte(fs, clst * 4, &p)) != FR_OK) return res;
        *val = ld32(p) & 0x0FFFFFFF;
        return FR_OK;
    case FS_EXFAT:
        if((res = fat_byte(fs, clst * 4, &p)) != FR_OK) return res;
        *val = ld32(p);
        return FR_OK;
    default: return FR_INT_ERR;
    }
}

FRESULT fat_put(FATFS* fs, DWORD clst, DWORD val) {
    if(clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    BYTE* p;
    FRESULT res;
    switch(fs->fs_type) {
    case FS_FAT12: {
        DWORD bc = clst + clst / 2;
        if((res = fat_byte(fs, bc, &p)) != FR_OK) return res;
        *p = (clst & 1) ? BYTE((*p & 0x0F) | (val << 4 & 0xF0)) : BYTE(val);
        // The flag must be set before the second fat_byte call, which may move the window and
        // would otherwise lose this byte. Writing 0xABC for cluster 5 puts C in the high nibble of
        // byte 7 and AB in byte 8.
        fs->wflag = 1;
        if((res = fat_byte(fs, bc + 1, &p)) != FR_OK) return res;
        *p = (clst & 1) ? BYTE(val >> 4) : BYTE((*p & 0xF0) | (val >> 8 & 0x0F));
        fs->wflag = 1;
        return FR_OK;
    }
    case FS_FAT16:
        if((res = fat_byte(fs, clst * 2, &p)) != FR_OK) return res;
        st16(p, WORD(val));
        break;
    case FS_FAT32:
        if((res = fat_byte(fs, clst * 4, &p)) != FR_OK) return res;
        // The top four bits of a FAT32 entry are not part of the cluster number and keep their
        // value.
        st32(p, (ld32(p) & 0xF0000000) | (val & 0x0FFFFFFF));
        break;
    case FS_EXFAT:
        if((res = fat_byte(fs, clst * 4, &p)) != FR_OK) return res;
        st32(p, val);
        break;
    default: return FR_INT_ERR;
    }
    fs->wflag = 1;
    return FR_OK;
}

FRESULT chain_next(FATFS* fs, const FFOBJID* obj, DWORD clst, DWORD* next) {
    if(clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    // A contiguous object has no links to read, so the answer follows from its run: start 10 and
    // length 3 give 11, 12, then 0.
    if(obj->stat & kStatContiguous) {
        *next = (clst - obj->sclust + 1 < obj->n_cont) ? clst + 1 : 0;
        return FR_OK;
    }
    DWORD v;
    FRESULT res = fat_get(fs, clst, &v);
    if(res != FR_OK) return res;
    if(v >= fat_eoc_min(fs)) {
        *next = 0;
        return FR_OK;
    }
    // A link to a free or out-of-range cluster means the chain is damaged, and following it could
    // reach data of other files.
    if(v < 2 || v >= fs->n_fatent) return FR_INT_ERR;
    *next = v;
    return FR_OK;
}

// Returns the existing successor if there is a trusted one, else allocates, preferring the cluster
// right after clst. A full volume gives FR_OK with *ncl 0, so callers must test both.
FRESULT create_chain(FFOBJID* obj, DWORD clst, DWORD* ncl, bool past_end) {
    FATFS* fs = obj->fs;
    FRESULT res;
    *ncl = 0;
    DWORD hint = fs->last_clst + 1;
    if(clst) {
        DWORD next = 0;
        /* On exFAT the bitmap says what is allocated: a link that a cut left behind past a
         * file's size may lead into free space or into another file, so growth past the size
         * never follows one, nor any link into a cluster the bitmap shows free. The link is
         * overwritten below. */
        const bool trust_link = !(is_exfat(fs) && past_end && !(obj->stat & kStatContiguous));
        if(trust_link && (res = chain_next(fs, obj, clst, &next)) != FR_OK) return res;
        if(next && is_exfat(fs) && !(obj->stat & kStatContiguous)) {
            bool used = false;
            if((res = bitmap_get(fs, next, &used)) != FR_OK) return res;
            if(!used) next = 0;
        }
        if(next) {
            *ncl = next;
            return FR_OK;
        }
        hint = clst + 1;
    }
    DWORD c;
    if((res = find_free(fs, hint, &c)) != FR_OK) return res;
    if(!c) return FR_OK;
    // A first exFAT cluster needs just its bitmap bit, as the contiguous flag makes FAT links
    // unnecessary.
    if(fs->fs_type == FS_EXFAT && clst == 0) {
        if((res = bitmap_set(fs, c, 1, true)) != FR_OK) return res;
        obj->stat |= kStatContiguous;
        obj->n_cont = 1;
    } else if(fs->fs_type == FS_EXFAT && (obj->stat & kStatContiguous) && c == clst + 1) {
        if((res = bitmap_set(fs, c, 1, true)) != FR_OK) return res;
        obj->n_cont++;
    } else {
        // The new cluster lies elsewhere. The run so far must get real links before the object can
        // continue as an ordinary chain.
        if(fs->fs_type == FS_EXFAT && (obj->stat & kStatContiguous)) {
            if((res = write_contiguous_chain(fs, obj)) != FR_OK) return res;
        }
        if((res = take_cluster(fs, c)) != FR_OK) return res;
        // The link is made after the new cluster has its end mark, so it cannot reach the disk
        // first and lead into an entry not yet set.
        if(clst && (res = fat_put(fs, clst, c)) != FR_OK) return res;
        *ncl = c;
        return FR_OK;
    }
    fs->last_clst = c;
    if(fs->free_clst != 0xFFFFFFFF && fs->free_clst) fs->free_clst--;
    *ncl = c;
    return FR_OK;
}

FRESULT remove_chain(FFOBJID* obj, DWORD clst, DWORD pclst) {
    FATFS* fs = obj->fs;
    FRESULT res;
    if(clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    if(obj->stat & kStatContiguous) {
        if(clst < obj->sclust || clst - obj->sclust >= obj->n_cont) return FR_INT_ERR;
        // Frees from clst to the end of the run: with start 10, length 5 and clst 12, three
        // clusters go and two remain. The shorter length itself marks the new end, so pclst is not
        // used.
        DWORD count = obj->n_cont - (clst - obj->sclust);
        if((res = bitmap_set(fs, clst, count, false)) != FR_OK) return res;
        obj->n_cont -= count;
        if(fs->free_clst != 0xFFFFFFFF) fs->free_clst += count;
        return FR_OK;
    }
    // The part that stays is closed before anything is freed, so it does not lead into released
    // clusters.
    if(pclst && (res = fat_put(fs, pclst, fat_eoc(fs))) != FR_OK) return res;
    while(clst) {
        DWORD next;
        // The successor is read first because on FAT freeing the cluster erases its link. On exFAT
        // the bitmap bit alone is cleared and the old link stays in the FAT.
        if((res = chain_next(fs, obj, clst, &next)) != FR_OK) return res;
        if(fs->fs_type == FS_EXFAT) {
            res = bitmap_set(fs, clst, 1, false);
        } else {
            res = fat_put(fs, clst, 0);
        }
        if(res != FR_OK) return res;
        if(fs->free_clst != 0xFFFFFFFF) fs->free_clst++;
        fs->fsi_flag |= 1;
        clst = next;
    }
    return FR_OK;
}

/* The zeros reach the disk ahead of what the window still holds: a directory growing by this
 * cluster has its link to it in the window, and a cut must never leave the link written and the
 * cluster's old contents read as entries. */
FRESULT clear_cluster(FATFS* fs, DWORD clst) {
    static const BYTE zeros[kSS] = {};
    const LBA_t sect = clst2sect(fs, clst);
    // A window holding part of this cluster would go on showing the old contents after the zeros
    // are written around it.
    if(fs->winsect >= sect && fs->winsect - sect < fs->csize) {
        FRESULT res = win_sync(fs);
        if(res != FR_OK) return res;
        win_forget(fs, sect, fs->csize);
    }
    for(UINT i = 0; i < fs->csize; i++) {
        if(disk_write(fs->pdrv, zeros, sect + i, 1) != RES_OK) return FR_DISK_ERR;
    }
    return FR_OK;
}

// "0:/a" gives 0 and moves the path to "/a"; "10:/a" gives -1. Without a colon before the first
// separator the drive is 0 and the path is unchanged.
int drive_number(const TCHAR** path) {
    const TCHAR* p = *path;
    if(!p) return -1;
    const TCHAR* q = p;
    while(*q && *q != ':' && *q != '/' && *q != '\\') q++;
    if(*q != ':') return 0;
    if(q - p != 1 || p[0] < '0' || p[0] >= '0' + FF_VOLUMES) return -1;
    *path = q + 1;
    return p[0] - '0';
}

FRESULT find_volume(const TCHAR** path, FATFS** rfs, BYTE mode) {
    *rfs = nullptr;
    int vol = drive_number(path);
    if(vol < 0) return FR_INVALID_DRIVE;
    FATFS* fs = g_volumes[vol];
    if(!fs) return FR_NOT_ENABLED;
    *rfs = fs;
    // Read access is removed from the mode so that any remaining bit means writing, which a
    // protected disk refuses.
    mode &= BYTE(~FA_READ);
    if(fs->fs_type) {
        DSTATUS stat = disk_status(fs->pdrv);
        // A disk that needs initialising again is mounted anew, which invalidates the objects
        // opened before.
        if(!(stat & STA_NOINIT)) {
            if(mode && (stat & STA_PROTECT)) return FR_WRITE_PROTECTED;
            return FR_OK;
        }
    }
    return mount_volume(fs, vol, mode);
}

FRESULT validate(const FFOBJID* obj, FATFS** rfs) {
    *rfs = nullptr;
    if(!obj || !obj->fs || !obj->fs->fs_type || obj->id != obj->fs->id) return FR_INVALID_OBJECT;
    if(disk_status(obj->fs->pdrv) & STA_NOINIT) return FR_INVALID_OBJECT;
    *rfs = obj->fs;
    return FR_OK;
}

// Writes nothing: unsaved window changes are discarded, so a caller that wants them on disk must
// sync first.
void volume_forget(FATFS* fs) {
    lock_clear(fs);
    upcase_free(fs->upcase);
    fs->upcase = nullptr;
    fs->fs_type = 0;
    fs->wflag = 0;
    fs->winsect = LBA_t(-1);
}

void volumes_forget_drive(BYTE pdrv, BYTE part) {
    for(int v = 0; v < FF_VOLUMES; v++) {
        FATFS* fs = g_volumes[v];
        BYTE pt = VolToPart[v].pt;
        // A drive set to partition 0 finds its partition by itself, so it may be affected
        // whichever partition was named.
        if(fs && fs->fs_type && VolToPart[v].pd == pdrv && (part == 0 || pt == 0 || pt == part)) volume_forget(fs);
    }
}

DWORD now_timestamp() {
    return get_fattime();
}

// Readers may share an object; writing, removing or renaming needs it closed. A new object also
// needs a free place in the table, except for access 2, which takes none.
FRESULT lock_check(const FATFS* fs, DWORD clu, DWORD ofs, int acc) {
    bool room = false;
    for(const Lock& l : g_locks) {
        if(!l.fs) {
            room = true;
            continue;
        }
        if(l.fs == fs && l.clu == clu && l.ofs == ofs) return (acc == 0 && l.ctr != kWriter) ? FR_OK : FR_LOCKED;
    }
    return (room || acc == 2) ? FR_OK : FR_TOO_MANY_OPEN_FILES;
}

// Returns the table position plus one, leaving 0 to mean failure. Further readers of one object
// share its place and raise the count.
UINT lock_add(FATFS* fs, DWORD clu, DWORD ofs, int acc) {
    UINT free_slot = 0;
    for(UINT i = 0; i < FF_FS_LOCK; i++) {
        Lock& l = g_locks[i];
        if(l.fs == fs && l.clu == clu && l.ofs == ofs) {
            if(acc != 0 || l.ctr == kWriter) return 0;
            l.ctr++;
            return i + 1;
        }
        if(!l.fs && !free_slot) free_slot = i + 1;
    }
    if(!free_slot) return 0;
    g_locks[free_slot - 1] = {fs, clu, ofs, acc ? kWriter : 1};
    return free_slot;
}

void lock_release(UINT id) {
    if(id == 0 || id > FF_FS_LOCK) return;
    Lock& l = g_locks[id - 1];
    // A writer is alone and frees the place at once, while readers free it when the last one
    // leaves.
    if(l.ctr == kWriter || --l.ctr == 0) l = {};
}

bool lock_room() {
    for(const Lock& l : g_locks) {
        if(!l.fs) return true;
    }
    return false;
}

bool lock_held(const FATFS* fs) {
    for(const Lock& l : g_locks) {
        if(l.fs == fs) return true;
    }
    return false;
}

void lock_clear(const FATFS* fs) {
    for(Lock& l : g_locks) {
        if(l.fs == fs) l = {};
    }
}

}

using namespace fat;

extern "C" {

// Registers fs for a drive, or clears the drive when fs is null. Unless opt is 1 the disk is not
// touched here, and find_volume mounts on first access.
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    const TCHAR* p = path;
    int vol = drive_number(&p);
    if(vol < 0) return FR_INVALID_DRIVE;
    bool known = false;
    for(FATFS*& other : g_volumes) {
        if(fs && other == fs) {
            known = true;
            // An object registered elsewhere is detached first, so no two drives share one.
            other = nullptr;
        }
    }
    if(g_volumes[vol]) volume_forget(g_volumes[vol]);
    if(fs) {
        // An fs not registered before may hold arbitrary memory, and volume_forget would otherwise
        // free that value as a table. A known one keeps its pointer so the table is released.
        if(!known) fs->upcase = nullptr;
        volume_forget(fs);
    }
    g_volumes[vol] = fs;
    if(!fs || opt != 1) return FR_OK;
    FATFS* rfs;
    p = path;
    return find_volume(&p, &rfs, 0);
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, 0);
    if(res != FR_OK) return res;
    if(fatfs) *fatfs = fs;
    // An unknown count, 0xFFFFFFFF, exceeds any real one and forces a scan of every cluster. The
    // result is cached, and allocating and freeing keep it current afterwards.
    if(fs->free_clst > fs->n_fatent - 2) {
        DWORD n = 0;
        for(DWORD c = 2; c < fs->n_fatent; c++) {
            bool is_free;
            if((res = cluster_free(fs, c, &is_free)) != FR_OK) return res;
            n += is_free;
        }
        fs->free_clst = n;
        fs->fsi_flag |= 1;
    }
    if(nclst) *nclst = fs->free_clst;
    return FR_OK;
}
}
