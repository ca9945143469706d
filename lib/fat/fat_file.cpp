/*
 * Opens, reads, writes, positions, truncates and closes files on FAT and exFAT volumes. The public
 * calls check the handle, then work through fp->fptr, fp->clust and the one-sector buffer fp->buf,
 * which mirrors sector fp->sect. Whole sectors go straight between the caller's memory and the
 * disk, while partial ones pass through the buffer. kFaDirty marks a buffer not yet written and
 * kFaModified a directory entry that is out of date; sync_file settles both. A failure halfway
 * through a transfer is kept in fp->err, which later calls return until f_close releases the
 * handle.
 */
#include <algorithm>

#include "fat_i.h"

using namespace fat;

namespace {

constexpr UINT kZeroSectors = 16;
const BYTE kZeros[kZeroSectors * kSS] = {};

// Makes the error stick: check_file hands it back on later calls, because position, buffer and
// chain may no longer agree.
FRESULT abort_file(FIL* fp, FRESULT res) {
    fp->err = BYTE(res);
    return res;
}

// Must run before buf is loaded with another sector. On failure the dirty flag stays set, so the
// data still counts as unwritten.
FRESULT flush_buf(FIL* fp) {
    if(!(fp->flag & kFaDirty)) return FR_OK;
    if(disk_write(fp->obj.fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) return FR_DISK_ERR;
    fp->flag &= BYTE(~kFaDirty);
    return FR_OK;
}

/* Sets fp->clust to the cluster of byte ofs - 1 (0 for ofs 0), walking on from the current
 * cluster when that is on the way. */
FRESULT seek_clust(FIL* fp, FSIZE_t ofs) {
    FATFS* fs = fp->obj.fs;
    if(ofs == 0) {
        fp->clust = 0;
        return FR_OK;
    }
    DWORD bcs = cluster_bytes(fs);
    // With 4096-byte clusters, offset 4096 gives target 0, not 1. On a boundary clust stays on the
    // cluster before it, and the next read or write steps forward.
    DWORD target = DWORD((ofs - 1) / bcs);
    DWORD c = fp->obj.sclust, idx = 0;
    // Chains link forward only, so the walk resumes from the current cluster if that is at or
    // before the target, and otherwise restarts at sclust. fp->fptr must still hold the old
    // position here; callers change it afterwards. With 4096-byte clusters, fptr 5000 and ofs
    // 12288 give index 1 and target 2, so one step is enough.
    if(fp->fptr > 0 && fp->clust && DWORD((fp->fptr - 1) / bcs) <= target) {
        c = fp->clust;
        idx = DWORD((fp->fptr - 1) / bcs);
    }
    if(c < 2) return FR_INT_ERR;
    for(; idx < target; idx++) {
        FRESULT res = chain_next(fs, &fp->obj, c, &c);
        if(res != FR_OK) return res;
        if(!c) return FR_INT_ERR;
    }
    fp->clust = c;
    return FR_OK;
}

/* Writes btw bytes at the pointer from src, or zeros when src is NULL. */
FRESULT write_data(FIL* fp, const BYTE* src, UINT btw, UINT* bw) {
    FATFS* fs = fp->obj.fs;
    DWORD bcs = cluster_bytes(fs);
    FRESULT res;
    *bw = 0;
    while(btw) {
        FSIZE_t fptr = fp->fptr;
        DWORD cur = fp->clust;
        // On a cluster boundary clust still names the previous cluster, so the next one is fetched
        // or allocated. A file without clusters gets its first one here, and sclust records it.
        // The last argument of create_chain is true once the pointer is at or past the recorded
        // size.
        if(fptr % bcs == 0) {
            if(fptr == 0) {
                cur = fp->obj.sclust;
                if(!cur) {
                    if((res = create_chain(&fp->obj, 0, &cur)) != FR_OK) return res;
                    fp->obj.sclust = cur;
                }
            } else if((res = create_chain(&fp->obj, fp->clust, &cur, fptr >= fp->obj.objsize)) != FR_OK) {
                return res;
            }
            // No error but no cluster either means the volume is full. The loop ends with FR_OK
            // and the short *bw tells the caller.
            if(!cur) break;
        }
        if(cur < 2) return FR_INT_ERR;
        UINT in_clust = UINT(fptr % bcs);
        UINT csect = in_clust / kSS;
        LBA_t sect = clst2sect(fs, cur) + csect;
        UINT sofs = UINT(fptr % kSS);
        UINT n;
        if(sofs == 0 && btw >= kSS) {
            UINT cc = std::min<UINT>(btw / kSS, fs->csize - csect);
            // kZeros holds only 16 sectors, so a longer run of zeros takes several passes.
            if(!src) cc = std::min(cc, kZeroSectors);
            if(disk_write(fs->pdrv, src ? src : kZeros, sect, cc) != RES_OK) return FR_DISK_ERR;
            win_forget(fs, sect, cc);
            // The direct write covered the buffered sector. The buffer takes the new content and
            // loses its dirty mark, or a later flush would put old bytes over the new ones.
            if(fp->sect >= sect && fp->sect - sect < cc) {
                memcpy(fp->buf, src ? src + (fp->sect - sect) * kSS : kZeros, kSS);
                fp->flag &= BYTE(~kFaDirty);
            }
            n = cc * kSS;
        } else {
            if(fp->sect != sect) {
                if((res = flush_buf(fp)) != FR_OK) return res;
                // File offset of the sector's first byte. The sector is read only if it holds
                // written data; otherwise it starts as zeros. With valid at 700 and start at 512,
                // the first 188 bytes are kept and the other 324 cleared.
                FSIZE_t start = fptr - sofs;
                if(start < fp->valid) {
                    if(disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) {
                        // The failed read may have changed buf, so it must not pass for any
                        // sector. Sector 0 is never file data and serves as "none".
                        fp->sect = 0;
                        return FR_DISK_ERR;
                    }
                    if(fp->valid - start < kSS) {
                        UINT keep = UINT(fp->valid - start);
                        memset(fp->buf + keep, 0, kSS - keep);
                    }
                } else {
                    memset(fp->buf, 0, kSS);
                }
                fp->sect = sect;
            }
            n = std::min<UINT>(kSS - sofs, btw);
            if(src) {
                memcpy(fp->buf + sofs, src, n);
            } else {
                memset(fp->buf + sofs, 0, n);
            }
            fp->flag |= kFaDirty;
        }
        // The position moves only after the transfer worked, so clust is again the cluster of byte
        // fptr - 1. objsize and valid only ever grow here.
        fp->clust = cur;
        fp->fptr += n;
        if(fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
        if(fp->fptr > fp->valid) fp->valid = fp->fptr;
        fp->flag |= kFaModified;
        if(src) src += n;
        btw -= n;
        *bw += n;
    }
    return FR_OK;
}

/* Zeros from the end of the written data up to the pointer, which lies beyond it. */
FRESULT fill_gap(FIL* fp, bool* full) {
    FSIZE_t target = fp->fptr;
    FRESULT res = seek_clust(fp, fp->valid);
    if(res != FR_OK) return res;
    fp->fptr = fp->valid;
    while(fp->fptr < target) {
        // The gap can be larger than a UINT count on exFAT, so it is filled in pieces of at most 1
        // GiB.
        UINT chunk = UINT(std::min<FSIZE_t>(target - fp->fptr, 0x40000000));
        UINT bw;
        if((res = write_data(fp, nullptr, chunk, &bw)) != FR_OK) return res;
        if(bw < chunk) {
            *full = true;
            return FR_OK;
        }
    }
    *full = false;
    return FR_OK;
}

// Callback for xset_update: set is the file's exFAT entry set, with the file entry at byte 0 and
// the stream extension at byte 32. It sets the archive bit, the modified and accessed times, the
// flags, both lengths and the first cluster.
void edit_file(BYTE* set, void* arg) {
    const FIL* fp = static_cast<const FIL*>(arg);
    DWORD tm = now_timestamp();
    st16(set + 4, WORD(ld16(set + 4) | AM_ARC));
    st32(set + 12, tm);
    st32(set + 16, tm);
    set[21] = 0;
    set[23] = 0;
    set[24] = 0;
    // A file without clusters must not claim to be contiguous or have a length, so both lengths
    // are stored as 0.
    bool alloc = fp->obj.sclust != 0;
    set[33] = BYTE(0x01 | (alloc ? fp->obj.stat & kStatContiguous : 0));
    st64(set + 40, alloc ? fp->valid : 0);
    st32(set + 52, fp->obj.sclust);
    st64(set + 56, alloc ? fp->obj.objsize : 0);
}

/* Data first, then the chain (through the window), then the entry: an interrupted sync leaves
 * the entry describing data that is on the disk. */
FRESULT sync_file(FIL* fp) {
    if(!(fp->flag & kFaModified)) return FR_OK;
    FATFS* fs = fp->obj.fs;
    FRESULT res = flush_buf(fp);
    if(res != FR_OK) return res;
    if(is_exfat(fs)) {
        res = xset_update(&fp->obj, edit_file, fp);
    } else {
        res = win_move(fs, fp->dir_sect);
        if(res == FR_OK) {
            BYTE* e = fs->win + fp->dir_ptr;
            DWORD tm = now_timestamp();
            e[11] |= AM_ARC;
            // The first cluster is split over two fields. The high half has a meaning only on
            // FAT32 and is written as 0 on FAT12 and FAT16.
            st16(e + 20, fs->fs_type == FS_FAT32 ? WORD(fp->obj.sclust >> 16) : 0);
            st16(e + 26, WORD(fp->obj.sclust));
            st32(e + 28, DWORD(fp->obj.objsize));
            // The low half of tm is the time and the high half the date, so this one store fills
            // the write time and write date. The access field holds a date alone, hence tm >> 16.
            st32(e + 22, tm);
            st16(e + 18, WORD(tm >> 16));
            fs->wflag = 1;
        }
    }
    if(res != FR_OK) return res;
    fp->flag &= BYTE(~kFaModified);
    return sync_fs(fs);
}

// Entry check for the calls that use an open file. f_close calls validate directly instead,
// because it must release the handle even after an error.
FRESULT check_file(FIL* fp, FATFS** fs) {
    FRESULT res = validate(fp ? &fp->obj : nullptr, fs);
    if(res == FR_OK && fp->err) res = FRESULT(fp->err);
    return res;
}

void edit_emptied(BYTE* set, void* arg) {
    DWORD tm = *static_cast<DWORD*>(arg);
    st16(set + 4, WORD(ld16(set + 4) | AM_ARC));
    st32(set + 8, tm);
    st32(set + 12, tm);
    st32(set + 16, tm);
    set[33] = 0x01;
    st64(set + 40, 0);
    st32(set + 52, 0);
    st64(set + 56, 0);
}

/* Empties an existing file for FA_CREATE_ALWAYS: the entry loses its clusters before they are
 * freed. */
FRESULT empty_file(DIR* dj, Entry* ent) {
    FATFS* fs = dj->obj.fs;
    // Copy of the cluster data taken before the entry is cleared; remove_chain needs it
    // afterwards.
    FFOBJID old;
    obj_from_entry(&old, dj, ent);
    DWORD tm = now_timestamp();
    FRESULT res;
    if(is_exfat(fs)) {
        res = xset_update(&old, edit_emptied, &tm);
    } else {
        res = win_move(fs, ent->last_sect);
        if(res == FR_OK) {
            BYTE* e = fs->win + ent->last_ofs % kSS;
            e[11] |= AM_ARC;
            st32(e + 14, tm);
            st16(e + 18, WORD(tm >> 16));
            st16(e + 20, 0);
            st32(e + 22, tm);
            st16(e + 26, 0);
            st32(e + 28, 0);
            fs->wflag = 1;
        }
    }
    // The cleared entry must reach the disk before the chain is freed, or an interruption could
    // leave a file pointing at clusters that another file may take.
    if(res == FR_OK) res = win_sync(fs);
    if(res == FR_OK && old.sclust) res = remove_chain(&old, old.sclust, 0);
    // f_open builds the handle from ent next, so it must show an empty file too.
    ent->sclust = 0;
    ent->size = ent->valid = 0;
    ent->stat = 0;
    return res;
}

}

extern "C" {

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if(!fp) return FR_INVALID_OBJECT;
    // A failed open leaves fs null, so the object does not look like an open file.
    fp->obj.fs = nullptr;
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, mode);
    if(res != FR_OK) return res;
    DIR dj;
    dj.obj.fs = fs;
    PathResult pr;
    res = follow_path(&dj, path, &pr);
    if(res == FR_OK && pr.root) res = FR_INVALID_NAME;
    // Any mode bit besides FA_READ, even a create flag alone, asks for write access to the lock.
    int acc = (mode & ~FA_READ) ? 1 : 0;
    Entry* ent = &pr.ent;
    if(res == FR_OK) res = lock_check(fs, dj.obj.sclust, ent->blk_ofs, acc);
    bool changed = false;
    if(mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
        if(res == FR_NO_FILE) {
            // Room in the lock table is checked before the entry is made; otherwise a full table
            // would leave a new file behind a failed open.
            res = lock_room() ? FR_OK : FR_TOO_MANY_OPEN_FILES;
            if(res == FR_OK) {
                BYTE raw[64];
                make_raw(fs, AM_ARC, now_timestamp(), 0, 0, 0, raw);
                res = dir_register(&dj, pr.name, pr.name_len, raw, ent);
                changed = true;
            }
        } else if(res == FR_OK) {
            // Tested before FA_CREATE_NEW, so an existing directory or read-only file gives
            // FR_DENIED rather than FR_EXIST.
            if(ent->attr & (AM_RDO | AM_DIR)) {
                res = FR_DENIED;
            } else if(mode & FA_CREATE_NEW) {
                res = FR_EXIST;
            } else if(mode & FA_CREATE_ALWAYS) {
                res = empty_file(&dj, ent);
                changed = true;
            }
        }
    } else if(res == FR_OK) {
        if(ent->attr & AM_DIR) {
            res = FR_NO_FILE;
        } else if((mode & FA_WRITE) && (ent->attr & AM_RDO)) {
            res = FR_DENIED;
        }
    }
    if(res == FR_OK && changed) res = sync_fs(fs);
    if(res != FR_OK) return res;

    obj_from_entry(&fp->obj, &dj, ent);
    // The directory's first cluster and the entry's offset in it identify the file, matching the
    // lock_check call above.
    fp->obj.lockid = lock_add(fs, dj.obj.sclust, ent->blk_ofs, acc);
    if(!fp->obj.lockid) {
        fp->obj.fs = nullptr;
        return FR_INT_ERR;
    }
    fp->dir_sect = ent->last_sect;
    fp->dir_ptr = ent->last_ofs % kSS;
    fp->flag = mode & (FA_READ | FA_WRITE);
    fp->err = 0;
    fp->fptr = 0;
    // Keeps valid at or below objsize, whatever the entry says.
    fp->valid = std::min<FSIZE_t>(ent->valid, ent->size);
    fp->clust = 0;
    fp->sect = 0;
    // FA_OPEN_APPEND includes the FA_OPEN_ALWAYS bit, so only its own bit 0x20 is tested. The lock
    // is already held here and has to be given back if the seek fails.
    if(mode & 0x20) {
        res = seek_clust(fp, fp->obj.objsize);
        if(res != FR_OK) {
            lock_release(fp->obj.lockid);
            fp->obj.fs = nullptr;
            return res;
        }
        fp->fptr = fp->obj.objsize;
    }
    return FR_OK;
}

FRESULT f_close(FIL* fp) {
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if(res != FR_OK) return res;
    /* The object is released even when the last flush fails: a handle that cannot be closed
     * would hold its file locked until the next mount. */
    if(fp->err) {
        res = FRESULT(fp->err);
    } else if(fp->flag & FA_WRITE) {
        res = sync_file(fp);
    }
    lock_release(fp->obj.lockid);
    fp->obj.fs = nullptr;
    return res;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    if(br) *br = 0;
    FATFS* fs;
    FRESULT res = check_file(fp, &fs);
    if(res != FR_OK) return res;
    if(!br || (!buff && btr)) return FR_INVALID_PARAMETER;
    if(!(fp->flag & FA_READ)) return FR_DENIED;
    // Cuts the request at the end of the file: size 1000, pointer 900 and btr 512 leave 100 bytes.
    // The inner min keeps the subtraction from wrapping below zero.
    btr = UINT(std::min<FSIZE_t>(btr, fp->obj.objsize - std::min(fp->fptr, fp->obj.objsize)));
    BYTE* out = static_cast<BYTE*>(buff);
    DWORD bcs = cluster_bytes(fs);
    while(btr) {
        FSIZE_t fptr = fp->fptr;
        DWORD cur = fp->clust;
        if(fptr % bcs == 0) {
            if(fptr == 0) {
                cur = fp->obj.sclust;
            } else if((res = chain_next(fs, &fp->obj, fp->clust, &cur)) != FR_OK) {
                return abort_file(fp, res);
            }
        }
        if(cur < 2) return abort_file(fp, FR_INT_ERR);
        UINT csect = UINT(fptr % bcs) / kSS;
        LBA_t sect = clst2sect(fs, cur) + csect;
        UINT sofs = UINT(fptr % kSS);
        UINT n;
        if(sofs == 0 && btr >= kSS) {
            UINT cc = std::min<UINT>(btr / kSS, fs->csize - csect);
            if(disk_read(fs->pdrv, out, sect, cc) != RES_OK) return abort_file(fp, FR_DISK_ERR);
            // The buffer holds newer data than the disk for this sector, so it is laid over what
            // was just read.
            if((fp->flag & kFaDirty) && fp->sect >= sect && fp->sect - sect < cc) {
                memcpy(out + (fp->sect - sect) * kSS, fp->buf, kSS);
            }
            n = cc * kSS;
        } else {
            if(fp->sect != sect) {
                if((res = flush_buf(fp)) != FR_OK) return abort_file(fp, res);
                if(disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) {
                    fp->sect = 0;
                    return abort_file(fp, FR_DISK_ERR);
                }
                fp->sect = sect;
            }
            n = std::min<UINT>(kSS - sofs, btr);
            memcpy(out, fp->buf + sofs, n);
        }
        // Bytes past valid were never written and must read as zeros, not as old disk content.
        // With valid at 700, a read of 488 bytes from 512 keeps 188 and clears 300.
        if(fptr + n > fp->valid) {
            FSIZE_t from = std::max(fptr, fp->valid) - fptr;
            memset(out + from, 0, size_t(n - from));
        }
        fp->clust = cur;
        fp->fptr += n;
        out += n;
        btr -= n;
        *br += n;
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    if(bw) *bw = 0;
    FATFS* fs;
    FRESULT res = check_file(fp, &fs);
    if(res != FR_OK) return res;
    if(!bw || (!buff && btw)) return FR_INVALID_PARAMETER;
    if(!(fp->flag & FA_WRITE)) return FR_DENIED;
    // A FAT file ends at 4 GiB - 1 because its size field has 32 bits. At pointer 0xFFFFFF00 a
    // request for 512 bytes shrinks to 255.
    if(!is_exfat(fs)) btw = UINT(std::min<FSIZE_t>(btw, 0xFFFFFFFFull - fp->fptr));
    if(btw == 0) return FR_OK;
    // After an exFAT seek past the written data, the bytes between must become zeros first, since
    // this write moves valid beyond them. If the volume fills up meanwhile, the caller sees FR_OK
    // with *bw at 0.
    if(fp->fptr > fp->valid) {
        bool full;
        if((res = fill_gap(fp, &full)) != FR_OK) return abort_file(fp, res);
        if(full) return FR_OK;
    }
    res = write_data(fp, static_cast<const BYTE*>(buff), btw, bw);
    return res == FR_OK ? res : abort_file(fp, res);
}

FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    FATFS* fs;
    FRESULT res = check_file(fp, &fs);
    if(res != FR_OK) return res;
    if(ofs > fp->obj.objsize && !(fp->flag & FA_WRITE)) ofs = fp->obj.objsize;
    if(!is_exfat(fs)) ofs = std::min<FSIZE_t>(ofs, 0xFFFFFFFFull);
    if(ofs <= fp->obj.objsize) {
        if((res = seek_clust(fp, ofs)) != FR_OK) return abort_file(fp, res);
        fp->fptr = ofs;
        return FR_OK;
    }
    FSIZE_t end = fp->obj.objsize;
    if((res = seek_clust(fp, end)) != FR_OK) return abort_file(fp, res);
    fp->fptr = end;
    if(!is_exfat(fs)) {
        UINT bw;
        // On FAT the new range is written as zeros at once. On a full volume this still returns
        // FR_OK, with the pointer where the zeros stopped, so a caller has to compare it with ofs.
        res = write_data(fp, nullptr, UINT(ofs - end), &bw);
        return res == FR_OK ? res : abort_file(fp, res);
    }
    /* exFAT records how far the data was written, so growing needs clusters but no zeros. */
    DWORD bcs = cluster_bytes(fs);
    // Clusters held and needed, rounded up. With 4096-byte clusters, growing from 5000 to 10000
    // gives 2 and 3, so one is added.
    QWORD have = (end + bcs - 1) / bcs;
    QWORD need = (ofs + bcs - 1) / bcs;
    DWORD c = fp->clust;
    for(; have < need; have++) {
        DWORD n;
        if((res = create_chain(&fp->obj, c, &n, true)) != FR_OK) return abort_file(fp, res);
        if(!n) break;
        if(!fp->obj.sclust) fp->obj.sclust = n;
        c = n;
    }
    // If the volume ran out of clusters, the size stops at the last one obtained: 8192 in the
    // example above instead of 10000. valid stays as it was, so f_read returns zeros for the new
    // part.
    FSIZE_t reach = std::min<FSIZE_t>(ofs, have * bcs);
    if(reach > end) {
        fp->obj.objsize = reach;
        fp->fptr = reach;
        fp->clust = c;
        fp->flag |= kFaModified;
    }
    return FR_OK;
}

FRESULT f_truncate(FIL* fp) {
    FATFS* fs;
    FRESULT res = check_file(fp, &fs);
    if(res != FR_OK) return res;
    if(!(fp->flag & FA_WRITE)) return FR_DENIED;
    if(fp->fptr >= fp->obj.objsize) return FR_OK;
    if((res = flush_buf(fp)) != FR_OK) return abort_file(fp, res);
    fp->obj.objsize = fp->fptr;
    fp->valid = std::min(fp->valid, fp->fptr);
    fp->flag |= kFaModified;
    // The fields of fp->obj are cleared below for an empty file, while remove_chain still needs
    // the old start and chain state.
    FFOBJID old = fp->obj;
    DWORD cut = 0, prev = 0;
    if(fp->fptr == 0) {
        cut = fp->obj.sclust;
        fp->obj.sclust = 0;
        fp->obj.stat = 0;
        fp->obj.n_cont = 0;
    } else if((res = chain_next(fs, &fp->obj, fp->clust, &cut)) != FR_OK) {
        return abort_file(fp, res);
    }
    prev = fp->clust;
    // The buffered sector may lie in a cluster about to be freed. It was flushed above, so nothing
    // is lost.
    fp->sect = 0;
    // The shorter entry goes to disk before the clusters are released, in the same order as
    // empty_file.
    if((res = sync_file(fp)) != FR_OK) return abort_file(fp, res);
    if(cut) {
        FFOBJID* chain = fp->fptr == 0 ? &old : &fp->obj;
        res = remove_chain(chain, cut, fp->fptr == 0 ? 0 : prev);
        if(res == FR_OK) res = sync_fs(fs);
        if(res != FR_OK) return abort_file(fp, res);
    }
    return FR_OK;
}

FRESULT f_sync(FIL* fp) {
    FATFS* fs;
    FRESULT res = check_file(fp, &fs);
    if(res != FR_OK) return res;
    res = sync_file(fp);
    return res == FR_OK ? res : abort_file(fp, res);
}
}
