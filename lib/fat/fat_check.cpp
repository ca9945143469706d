/* Reclaiming clusters that no directory entry owns. A write cut off by a power loss can leave
 * clusters allocated (in the FAT, or in the exFAT allocation bitmap) that no file reached yet,
 * and a chain that grew beyond its file's size; both are space lost for good unless someone
 * walks the whole tree. On exFAT the tail past the size is ended in the FAT as well as freed in
 * the bitmap: a link left into freed clusters would lead the file's next growth into whatever
 * file gets them next. A move cut off between writing the new entry and removing the old one
 * leaves two entries on one chain: the second one the walk meets is removed, since removing
 * either name later would free the other's data; but a replacing rename cut off there marks
 * its target, and the target is the one kept. The walk reads every directory first and
 * changes nothing until it has seen all of them: any entry or chain it cannot read makes it
 * give up with the volume as it was. */
#include <map>
#include <vector>

#include "fat_i.h"

namespace fat {

namespace {

/* A directory still to be read. */
struct PendingDir {
    DWORD sclust;
    QWORD size;
    bool contiguous;
};

/* The slots of an entry to remove: a second entry on a chain that has an owner. */
struct Removal {
    PendingDir dir;
    DWORD first_slot; /* byte offset in the directory */
    UINT slots;
};

/* A file entry with clusters, where the walk met it. */
struct Owner {
    Removal where;
    DWORD mark_slot; /* the slot that holds the replacing mark */
    bool replacing;
};

struct Walk {
    FATFS* fs;
    std::vector<bool> owned;
    std::vector<PendingDir> dirs;
    /* FAT entries to end early: chains that run past their file's size. */
    std::vector<DWORD> chain_ends;
    std::vector<Removal> removals;
    /* The first file entry met on each chain. */
    std::map<DWORD, Owner> owners;
    /* Entries whose replacing mark is cleared. */
    std::vector<Owner> unmark;

    /* A file entry on a chain: the second of two on one chain is removed, unless it is the
     * target of a replacing rename and the first is not. */
    void file_entry(DWORD sclust, bool duplicate, const Owner& entry) {
        if(!sclust) {
            if(entry.replacing) unmark.push_back(entry);
            return;
        }
        if(!duplicate) {
            owners[sclust] = entry;
            if(entry.replacing) unmark.push_back(entry);
            return;
        }
        auto first = owners.find(sclust);
        if(entry.replacing && first != owners.end() && !first->second.replacing) {
            removals.push_back(first->second.where);
            first->second = entry;
            unmark.push_back(entry);
        } else {
            removals.push_back(entry.where);
        }
    }
};

void open_dir(FATFS* fs, const PendingDir& pending, DIR* dir) {
    memset(dir, 0, sizeof *dir);
    dir->obj.fs = fs;
    dir->obj.id = fs->id;
    dir->obj.attr = AM_DIR;
    dir->obj.sclust = pending.sclust;
    dir->obj.objsize = pending.size;
    if(pending.contiguous) {
        dir->obj.stat = kStatContiguous;
        dir->obj.n_cont = DWORD((pending.size + cluster_bytes(fs) - 1) / cluster_bytes(fs));
    }
}

/* Marks the clusters of one object. bytes: how much of the chain belongs to it (0: all of it,
 * for FAT directories, whose size is not recorded). *duplicate: its first cluster has an owner
 * already, and nothing was marked. */
FRESULT mark(Walk& w, DWORD sclust, QWORD bytes, bool contiguous, bool whole_chain, bool* duplicate = nullptr) {
    FATFS* fs = w.fs;
    if(duplicate) *duplicate = false;
    if(sclust == 0) return FR_OK;
    if(sclust < 2 || sclust >= fs->n_fatent) return FR_INT_ERR;
    if(duplicate && w.owned[sclust]) {
        *duplicate = true;
        return FR_OK;
    }
    const QWORD cb = cluster_bytes(fs);
    const QWORD needed = (bytes + cb - 1) / cb;
    if(contiguous) {
        if(needed > fs->n_fatent - sclust) return FR_INT_ERR;
        for(QWORD i = 0; i < needed; i++) w.owned[sclust + i] = true;
        return FR_OK;
    }
    DWORD c = sclust;
    for(QWORD count = 1;; count++) {
        /* Another owner (a cross-link) or a loop: what follows is marked already. */
        if(w.owned[c]) return FR_OK;
        w.owned[c] = true;
        DWORD next = 0;
        FRESULT res = fat_get(fs, c, &next);
        if(res != FR_OK) return res;
        if(next >= fat_eoc_min(fs)) return FR_OK;
        if(next < 2 || next >= fs->n_fatent) return FR_INT_ERR;
        if(!whole_chain && count >= needed) {
            /* The clusters after the file's size hold nothing of it. */
            w.chain_ends.push_back(c);
            return FR_OK;
        }
        c = next;
    }
}

FRESULT walk_fat_dir(Walk& w, const PendingDir& self) {
    FATFS* fs = w.fs;
    DIR dir;
    DIR* dp = &dir;
    open_dir(fs, self, dp);
    FRESULT res = dir_sdi(dp, 0);
    DWORD lfn_start = DWORD(-1);
    while(res == FR_OK) {
        if((res = win_move(fs, dp->sect)) != FR_OK) return res;
        const BYTE* e = &fs->win[dp->dptr % kSS];
        const BYTE c = e[0];
        if(c == 0) return FR_OK;
        const BYTE attr = e[11];
        if(c != 0xE5 && attr == kAttrLfn) {
            if(lfn_start == DWORD(-1)) lfn_start = dp->dptr;
        } else {
            if(c != 0xE5 && c != '.' && !(attr & kAttrVol)) {
                DWORD sclust = ld16(e + 26);
                if(fs->fs_type == FS_FAT32) sclust |= DWORD(ld16(e + 20)) << 16;
                const bool is_dir = attr & AM_DIR;
                bool duplicate = false;
                if((res = mark(w, sclust, ld32(e + 28), false, is_dir, &duplicate)) != FR_OK) return res;
                const DWORD first = lfn_start == DWORD(-1) ? dp->dptr : lfn_start;
                const Removal where = {self, first, UINT((dp->dptr - first) / 32 + 1)};
                if(is_dir) {
                    if(duplicate) {
                        w.removals.push_back(where);
                    } else if(sclust) {
                        w.dirs.push_back({sclust, 0, false});
                    }
                } else {
                    w.file_entry(sclust, duplicate, {where, dp->dptr, bool(e[12] & kReplacing)});
                }
            }
            lfn_start = DWORD(-1);
        }
        res = dir_next(dp, false);
    }
    return res == FR_NO_FILE ? FR_OK : res;
}

FRESULT walk_exfat_dir(Walk& w, const PendingDir& self) {
    FATFS* fs = w.fs;
    DIR dir;
    DIR* dp = &dir;
    open_dir(fs, self, dp);
    FRESULT res = dir_sdi(dp, 0);
    bool in_set = false;
    bool set_is_dir = false;
    bool set_replacing = false;
    DWORD set_start = 0;
    UINT set_slots = 0;
    while(res == FR_OK) {
        if((res = win_move(fs, dp->sect)) != FR_OK) return res;
        const BYTE* e = &fs->win[dp->dptr % kSS];
        const BYTE type = e[0];
        if(type == 0) return FR_OK;
        if(type & 0x80) {
            switch(type) {
            case 0x81: /* allocation bitmap */
            case 0x82: /* up-case table */
                if((res = mark(w, ld32(e + 20), ld64(e + 24), false, false)) != FR_OK) return res;
                in_set = false;
                break;
            case 0x83: /* volume label */
            case 0xA0: /* volume GUID */
            case 0xA1: /* TexFAT padding */
                in_set = false;
                break;
            case 0x85: /* file */
                in_set = true;
                set_is_dir = ld16(e + 4) & AM_DIR;
                set_replacing = e[6] & kReplacing;
                set_start = dp->dptr;
                set_slots = e[1] + 1u;
                break;
            case 0xC0: /* stream extension: the file's clusters */
            case 0xE1: { /* vendor allocation */
                if(!in_set) return FR_NO_FILESYSTEM;
                const DWORD sclust = ld32(e + 20);
                const QWORD size = ld64(e + 24);
                const bool contiguous = e[1] & kStatContiguous;
                bool duplicate = false;
                if((res = mark(w, sclust, size, contiguous, false, type == 0xC0 ? &duplicate : nullptr)) != FR_OK) {
                    return res;
                }
                if(type == 0xC0) {
                    const Removal where = {self, set_start, set_slots};
                    if(!set_is_dir) {
                        w.file_entry(sclust, duplicate, {where, set_start, set_replacing});
                    } else if(duplicate) {
                        w.removals.push_back(where);
                    } else if(sclust) {
                        w.dirs.push_back({sclust, size, contiguous});
                    }
                }
                break;
            }
            case 0xC1: /* name */
            case 0xE0: /* vendor extension */
                if(!in_set) return FR_NO_FILESYSTEM;
                break;
            default:
                /* An entry this layer does not know may own clusters: nothing is reclaimed. */
                return FR_NO_FILESYSTEM;
            }
        }
        res = dir_next(dp, false);
    }
    return res == FR_NO_FILE ? FR_OK : res;
}

} // namespace

} // namespace fat

using namespace fat;

extern "C" FRESULT f_reclaim(const TCHAR* path, DWORD* reclaimed) {
    if(reclaimed) *reclaimed = 0;
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, FA_WRITE);
    if(res != FR_OK) return res;
    /* Open files may own clusters their entries do not show yet. */
    if(lock_held(fs)) return FR_LOCKED;
    /* The walk keeps a bit per cluster: a boot sector claiming more clusters than the disk
     * holds is refused before that is allocated. */
    LBA_t sectors = 0;
    if(disk_ioctl(fs->pdrv, GET_SECTOR_COUNT, &sectors) != RES_OK) return FR_DISK_ERR;
    if(fs->database > sectors || QWORD(fs->n_fatent - 2) * fs->csize > QWORD(sectors - fs->database)) {
        return FR_NO_FILESYSTEM;
    }

    Walk w{fs, std::vector<bool>(fs->n_fatent, false), {}, {}, {}, {}, {}};
    const PendingDir root = {fs->fs_type == FS_FAT32 || fs->fs_type == FS_EXFAT ? fs->dirbase : 0, 0, false};
    if(root.sclust) {
        /* The root directory has a chain of its own, recorded in no entry. */
        res = mark(w, root.sclust, 0, false, true);
        if(res != FR_OK) return res;
    }
    w.dirs.push_back(root);
    while(res == FR_OK && !w.dirs.empty()) {
        const PendingDir pending = w.dirs.back();
        w.dirs.pop_back();
        res = is_exfat(fs) ? walk_exfat_dir(w, pending) : walk_fat_dir(w, pending);
    }
    if(res != FR_OK) return res;

    DIR dir;
    for(const Removal& r : w.removals) {
        open_dir(fs, r.dir, &dir);
        res = dir_sdi(&dir, r.first_slot);
        for(UINT i = 0; res == FR_OK && i < r.slots; i++) {
            if(i && (res = dir_next(&dir, false)) != FR_OK) break;
            if((res = win_move(fs, dir.sect)) != FR_OK) break;
            BYTE* e = &fs->win[dir.dptr % kSS];
            e[0] = is_exfat(fs) ? BYTE(e[0] & 0x7F) : BYTE(0xE5);
            fs->wflag = 1;
        }
        if(res != FR_OK) return res;
    }
    for(const Owner& o : w.unmark) {
        bool removed = false;
        for(const Removal& r : w.removals) {
            removed |= r.dir.sclust == o.where.dir.sclust && r.first_slot == o.where.first_slot;
        }
        if(removed) continue;
        open_dir(fs, o.where.dir, &dir);
        if((res = set_replacing(&dir, o.mark_slot, false)) != FR_OK) return res;
    }
    DWORD freed = 0, free_count = 0;
    for(DWORD c : w.chain_ends) {
        if((res = fat_put(fs, c, fat_eoc(fs))) != FR_OK) return res;
    }
    const DWORD bad = fat_eoc_min(fs) - 1;
    for(DWORD c = 2; c < fs->n_fatent; c++) {
        if(w.owned[c]) continue;
        if(is_exfat(fs)) {
            bool is_free = false;
            if((res = cluster_free(fs, c, &is_free)) != FR_OK) return res;
            free_count++;
            if(is_free) continue;
            if((res = bitmap_set(fs, c, 1, false)) != FR_OK) return res;
        } else {
            DWORD v = 0;
            if((res = fat_get(fs, c, &v)) != FR_OK) return res;
            if(v == bad) continue;
            free_count++;
            if(v == 0) continue;
            if((res = fat_put(fs, c, 0)) != FR_OK) return res;
        }
        freed++;
    }
    /* A cut can leave FAT32's recorded free count behind the clusters a directory took: the
     * walk has just counted them. */
    const bool count_stale = fs->fs_type == FS_FAT32 && fs->free_clst != free_count;
    if(count_stale) fs->free_clst = free_count;
    if(freed || count_stale || !w.chain_ends.empty() || !w.removals.empty() || !w.unmark.empty()) {
        fs->fsi_flag |= 1;
        if((res = sync_fs(fs)) != FR_OK) return res;
    }
    if(reclaimed) *reclaimed = freed;
    return FR_OK;
}
