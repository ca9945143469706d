/*
 * Carries out the path-level calls: listing directories, stat, unlink, mkdir, rename, replace and
 * the volume label. Calls that take a path pick the volume with find_volume and resolve the rest
 * with follow_path or, for labels, scan the root directory; calls on an open DIR begin with
 * validate. Disk changes are made in the one-sector window fs->win and flagged in wflag, so a
 * pointer into the window holds only until the next win_move. Calls that change the volume finish
 * with sync_fs, and the steps before it are ordered for the case of a cut between them.
 */
#include "fat_i.h"

using namespace fat;

namespace {

/* The start cluster a ".." entry records for the directory parent: 0 for the root. */
DWORD dotdot_cluster(const FATFS* fs, DWORD parent) {
    // A FAT32 root has a real start cluster, yet ".." must store 0 for it: with dirbase 2, parent
    // 2 gives 0 and parent 9 stays 9.
    return (fs->fs_type == FS_FAT32 && parent == fs->dirbase) ? 0 : parent;
}

// A slot offset is unique only inside one directory, so the directory's start cluster is compared
// too. The lock table identifies objects by the same pair.
bool same_entry(const DIR* a, const Entry* ea, const DIR* b, const Entry* eb) {
    return a->obj.sclust == b->obj.sclust && ea->blk_ofs == eb->blk_ofs;
}

/* The label entry of the root directory; dp is left on it. */
FRESULT find_label(FATFS* fs, DIR* dp, bool* found) {
    *found = false;
    dir_root(dp, fs);
    FRESULT res = dir_sdi(dp, 0);
    while(res == FR_OK) {
        if((res = win_move(fs, dp->sect)) != FR_OK) return res;
        const BYTE* e = &fs->win[dp->dptr % kSS];
        if(e[0] == 0) return FR_OK;
        // Masking the archive bit accepts a label stored as 0x28, while a long-name slot (0x0F)
        // still differs from 0x08. A cleared exFAT label has type 0x03 and so does not count as
        // found.
        if(is_exfat(fs) ? e[0] == 0x83 : (e[0] != 0xE5 && (e[11] & 0x3F & ~AM_ARC) == kAttrVol)) {
            *found = true;
            return FR_OK;
        }
        res = dir_next(dp, false);
    }
    return res == FR_NO_FILE ? FR_OK : res;
}

// Control characters must be refused before strchr runs, because strchr would also match a 0
// against the end of its list.
bool label_char_ok(const FATFS* fs, WCHAR c) {
    if(c < 0x20 || c == 0x7F) return false;
    if(is_exfat(fs)) return !(c < 0x80 && strchr("\"*/:<>?\\|", int(c)));
    return c < 0x80 && !strchr("\"*+,./:;<=>?[\\]|", int(c));
}

// Copies the label into the boot sector and, on FAT32, into the backup that offset 50 names. A
// backup number of 0 or one outside the reserved area is ignored, so the write cannot land in the
// FAT. The second win_move writes out the first sector.
FRESULT write_bpb_label(FATFS* fs, const BYTE* label11) {
    FRESULT res = win_move(fs, fs->volbase);
    if(res != FR_OK) return res;
    bool fat32 = fs->fs_type == FS_FAT32;
    WORD backup = fat32 ? ld16(fs->win + 50) : 0;
    memcpy(fs->win + (fat32 ? 71 : 43), label11, 11);
    fs->wflag = 1;
    if(backup && backup < fs->fatbase - fs->volbase) {
        if((res = win_move(fs, fs->volbase + backup)) != FR_OK) return res;
        memcpy(fs->win + 71, label11, 11);
        fs->wflag = 1;
    }
    return FR_OK;
}

}

extern "C" {

// On success the directory stays registered as a reader until f_closedir, which keeps f_unlink and
// f_rename off it. The root has no entry to lock and is opened without one.
FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if(!dp) return FR_INVALID_OBJECT;
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, 0);
    if(res != FR_OK) {
        dp->obj.fs = nullptr;
        return res;
    }
    dp->obj.fs = fs;
    PathResult pr;
    res = follow_path(dp, path, &pr);
    if(res == FR_NO_FILE) res = FR_NO_PATH;
    if(res == FR_OK && !pr.root) {
        if(!(pr.ent.attr & AM_DIR)) {
            res = FR_NO_PATH;
        } else {
            // dir_enter overwrites dp, but the lock is keyed by the directory that holds the
            // entry, so the parent's position is saved first.
            DIR parent = *dp;
            dir_enter(dp, &parent, &pr.ent);
            res = lock_check(fs, parent.obj.sclust, pr.ent.blk_ofs, 0);
            if(res == FR_OK) {
                dp->obj.lockid = lock_add(fs, parent.obj.sclust, pr.ent.blk_ofs, 0);
                if(!dp->obj.lockid) res = FR_TOO_MANY_OPEN_FILES;
            }
        }
    }
    if(res == FR_OK) res = dir_sdi(dp, 0);
    if(res != FR_OK) {
        if(dp->obj.lockid) lock_release(dp->obj.lockid);
        dp->obj.fs = nullptr;
    }
    return res;
}

FRESULT f_closedir(DIR* dp) {
    FATFS* fs;
    FRESULT res = validate(dp ? &dp->obj : nullptr, &fs);
    if(res != FR_OK) return res;
    if(dp->obj.lockid) lock_release(dp->obj.lockid);
    dp->obj.fs = nullptr;
    return FR_OK;
}

// A null fno rewinds the listing. The end is reported as FR_OK with a zeroed fno, which callers
// recognise by the empty name.
FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    FATFS* fs;
    FRESULT res = validate(dp ? &dp->obj : nullptr, &fs);
    if(res != FR_OK) return res;
    if(!fno) return dir_sdi(dp, 0);
    Entry ent;
    res = dir_read(dp, &ent);
    if(res == FR_NO_FILE) {
        dp->sect = 0;
        memset(fno, 0, sizeof *fno);
        return FR_OK;
    }
    if(res != FR_OK) return res;
    fill_info(fno, &ent);
    dp->blk_ofs = ent.blk_ofs;
    res = dir_next(dp, false);
    // Running out of slots while stepping ahead is no error here, as an entry has just been
    // delivered; the following call reports the end.
    return res == FR_NO_FILE ? FR_OK : res;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, 0);
    if(res != FR_OK) return res;
    DIR dj;
    dj.obj.fs = fs;
    PathResult pr;
    res = follow_path(&dj, path, &pr);
    // The root has no directory entry, so there is nothing to fill fno from.
    if(res == FR_OK && pr.root) return FR_INVALID_NAME;
    if(res == FR_OK && fno) fill_info(fno, &pr.ent);
    return res;
}

FRESULT f_unlink(const TCHAR* path) {
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, FA_WRITE);
    if(res != FR_OK) return res;
    DIR dj;
    dj.obj.fs = fs;
    PathResult pr;
    res = follow_path(&dj, path, &pr);
    if(res == FR_OK && pr.root) return FR_INVALID_NAME;
    if(res != FR_OK) return res;
    const Entry& ent = pr.ent;
    if((res = lock_check(fs, dj.obj.sclust, ent.blk_ofs, 2)) != FR_OK) return res;
    if(ent.attr & AM_RDO) return FR_DENIED;
    if(ent.attr & AM_DIR) {
        DIR sub;
        dir_enter(&sub, &dj, &ent);
        Entry inner;
        // Reading one entry settles whether the directory is empty: FR_OK means something is in
        // it, and FR_NO_FILE lets the removal go on.
        res = dir_sdi(&sub, 0);
        if(res == FR_OK) res = dir_read(&sub, &inner);
        if(res == FR_OK) return FR_DENIED;
        if(res != FR_NO_FILE) return res;
    }
    // The start cluster and chain details are captured now because remove_chain needs them after
    // the entry is gone.
    FFOBJID obj;
    obj_from_entry(&obj, &dj, &ent);
    /* The entry goes before its clusters: an interrupted removal can only lose free space. */
    res = dir_remove(&dj, &ent);
    if(res == FR_OK) res = win_sync(fs);
    if(res == FR_OK && obj.sclust) res = remove_chain(&obj, obj.sclust, 0);
    if(res == FR_OK) res = sync_fs(fs);
    return res;
}

// Allocates and zeroes a cluster, adds the dot entries on FAT, and registers the name last, so the
// new entry never refers to a cluster with old contents.
FRESULT f_mkdir(const TCHAR* path) {
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, FA_WRITE);
    if(res != FR_OK) return res;
    DIR dj;
    dj.obj.fs = fs;
    PathResult pr;
    res = follow_path(&dj, path, &pr);
    if(res == FR_OK) return FR_EXIST;
    if(res != FR_NO_FILE) return res;
    FFOBJID obj;
    memset(&obj, 0, sizeof obj);
    obj.fs = fs;
    DWORD ncl;
    if((res = create_chain(&obj, 0, &ncl)) != FR_OK) return res;
    if(!ncl) return FR_DENIED;
    DWORD tm = now_timestamp();
    res = clear_cluster(fs, ncl);
    if(res == FR_OK && !is_exfat(fs)) {
        res = win_move(fs, clst2sect(fs, ncl));
        if(res == FR_OK) {
            DWORD parent = dotdot_cluster(fs, dj.obj.sclust);
            BYTE raw[64];
            make_raw(fs, AM_DIR, tm, ncl, 0, 0, raw);
            memcpy(fs->win, raw, 32);
            // make_raw supplies the attributes, times and cluster; the 11 name bytes are then
            // blanked and the dots set.
            memset(fs->win, ' ', 11);
            fs->win[0] = '.';
            make_raw(fs, AM_DIR, tm, parent, 0, 0, raw);
            memcpy(fs->win + 32, raw, 32);
            memset(fs->win + 32, ' ', 11);
            fs->win[32] = fs->win[33] = '.';
            fs->wflag = 1;
        }
    }
    if(res == FR_OK) {
        BYTE raw[64];
        // An exFAT directory records its size, here one cluster, while a FAT directory entry
        // carries 0.
        make_raw(fs, AM_DIR, tm, ncl, is_exfat(fs) ? cluster_bytes(fs) : 0, obj.stat, raw);
        Entry ent;
        res = dir_register(&dj, pr.name, pr.name_len, raw, &ent);
    }
    if(res != FR_OK) {
        remove_chain(&obj, ncl, 0);
        return res;
    }
    return sync_fs(fs);
}

// The drive in path_new is only checked and skipped; the rename takes place on the volume of
// path_old. The new entry is written before the old one is removed, so a failure between the two
// leaves the file reachable.
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
    const TCHAR* pn = path_new;
    if(drive_number(&pn) < 0) return FR_INVALID_DRIVE;
    FATFS* fs;
    FRESULT res = find_volume(&path_old, &fs, FA_WRITE);
    if(res != FR_OK) return res;
    DIR djo;
    djo.obj.fs = fs;
    PathResult pro;
    res = follow_path(&djo, path_old, &pro);
    if(res == FR_OK && pro.root) return FR_INVALID_NAME;
    if(res != FR_OK) return res;
    const Entry& old = pro.ent;
    if((res = lock_check(fs, djo.obj.sclust, old.blk_ofs, 2)) != FR_OK) return res;

    DIR djn;
    djn.obj.fs = fs;
    PathResult prn;
    // Passing the moved directory's own start cluster makes follow_path refuse a target inside it,
    // which would cut the subtree off from the root.
    res = follow_path(&djn, pn, &prn, (old.attr & AM_DIR) ? old.sclust : 0);
    if(res == FR_OK) {
        if(prn.root) return FR_INVALID_NAME;
        // Finding the source itself is allowed, so a name can be changed in letter case alone.
        if(!same_entry(&djo, &old, &djn, &prn.ent)) return FR_EXIST;
    } else if(res != FR_NO_FILE) {
        return res;
    }
    BYTE raw[64];
    memcpy(raw, old.raw, sizeof raw);
    // The copied entry may carry a mark from an interrupted replace, which must not follow the
    // file to its new name.
    raw[replacing_byte(fs)] &= BYTE(~kReplacing);
    Entry created;
    res = dir_register(&djn, prn.name, prn.name_len, raw, &created);
    if(res == FR_OK) res = dir_remove(&djo, &old);
    // A directory that moved to another parent needs its ".." entry repointed. The cluster is
    // split over two fields: 0x00012345 stores 0x2345 at offset 26 and 0x0001 at offset 20. exFAT
    // directories have no such entry.
    if(res == FR_OK && !is_exfat(fs) && (old.attr & AM_DIR) && djn.obj.sclust != djo.obj.sclust && old.sclust) {
        res = win_move(fs, clst2sect(fs, old.sclust));
        BYTE* e = fs->win + 32;
        if(res == FR_OK && e[0] == '.' && e[1] == '.') {
            DWORD parent = dotdot_cluster(fs, djn.obj.sclust);
            st16(e + 26, WORD(parent));
            st16(e + 20, fs->fs_type == FS_FAT32 ? WORD(parent >> 16) : 0);
            fs->wflag = 1;
        }
    }
    if(res == FR_OK) res = sync_fs(fs);
    return res;
}

FRESULT f_replace(const TCHAR* path_old, const TCHAR* path_new) {
    // A plain rename covers a missing target. The FR_EXIST for an existing one comes before any
    // write, so the paths can be resolved afresh below.
    FRESULT res = f_rename(path_old, path_new);
    if(res != FR_EXIST) return res;
    const TCHAR* pn = path_new;
    drive_number(&pn);
    FATFS* fs;
    if((res = find_volume(&path_old, &fs, FA_WRITE)) != FR_OK) return res;
    DIR djo, djn;
    djo.obj.fs = djn.obj.fs = fs;
    PathResult pro, prn;
    if((res = follow_path(&djo, path_old, &pro)) != FR_OK) return res;
    if((res = follow_path(&djn, pn, &prn)) != FR_OK) return res;
    const Entry& src = pro.ent;
    const Entry& dst = prn.ent;
    if((src.attr | dst.attr) & AM_DIR) return FR_EXIST;
    if(dst.attr & AM_RDO) return FR_DENIED;
    if((res = lock_check(fs, djo.obj.sclust, src.blk_ofs, 2)) != FR_OK) return res;
    if((res = lock_check(fs, djn.obj.sclust, dst.blk_ofs, 2)) != FR_OK) return res;
    FFOBJID replaced;
    // Taken before the target's entry is overwritten, since this is the remaining record of the
    // clusters to free.
    obj_from_entry(&replaced, &djn, &dst);

    /* The target's entry takes the source's data and is marked, then the source's entry goes,
     * then the mark, then the target's old clusters: a cut before the source's entry is gone
     * leaves two entries on one chain, and the mount's reclaim keeps the marked one. */
    if(is_exfat(fs)) {
        struct Take {
            const BYTE* from;
        } take{src.raw};
        res = xset_update(
            &replaced,
            [](BYTE* set, void* arg) {
                // The target keeps its own name, so the name length and hash in bytes 35 to 39
                // stay as they are, and the fields describing the data come from the source.
                const BYTE* from = static_cast<Take*>(arg)->from;
                memcpy(set + 4, from + 4, 2); /* attributes */
                memcpy(set + 8, from + 8, 17); /* times */
                set[6] |= kReplacing;
                set[33] = from[33]; /* flags */
                memcpy(set + 40, from + 40, 8); /* valid data length */
                memcpy(set + 52, from + 52, 12); /* first cluster, data length */
            },
            &take);
    } else if((res = win_move(fs, dst.last_sect)) == FR_OK) {
        BYTE* e = &fs->win[dst.last_ofs % kSS];
        e[11] = src.raw[11];
        // Byte 12 is merged instead of copied because its other bits belong to the target's short
        // name; the 19 bytes from 13 on hold times, cluster and size.
        e[12] = BYTE(e[12] | kReplacing);
        memcpy(e + 13, src.raw + 13, 32 - 13);
        fs->wflag = 1;
    }
    if(res == FR_OK) res = dir_remove(&djo, &src);
    if(res == FR_OK) res = win_sync(fs);
    if(res == FR_OK) res = set_replacing(&djn, is_exfat(fs) ? dst.blk_ofs : dst.last_ofs, false);
    if(res == FR_OK) res = win_sync(fs);
    // An earlier interrupted replace can leave both entries on one chain. Freeing it then would
    // release the clusters the surviving file uses.
    if(res == FR_OK && replaced.sclust && replaced.sclust != src.sclust) {
        res = remove_chain(&replaced, replaced.sclust, 0);
    }
    if(res == FR_OK) res = sync_fs(fs);
    return res;
}

FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, 0);
    if(res != FR_OK) return res;
    if(label) {
        DIR dj;
        bool found;
        if((res = find_label(fs, &dj, &found)) != FR_OK) return res;
        WCHAR name[11];
        UINT n = 0;
        if(found) {
            const BYTE* e = &fs->win[dj.dptr % kSS];
            if(is_exfat(fs)) {
                n = e[1] > 11 ? 11 : e[1];
                for(UINT i = 0; i < n; i++) name[i] = ld16(e + 2 + i * 2);
            } else {
                for(n = 0; n < 11; n++) name[n] = e[n];
                while(n && name[n - 1] == ' ') n--;
            }
        }
        // 34 bytes suffice: 11 units take at most 3 bytes each, plus the terminator.
        utf16_to_utf8(name, n, label, 34);
    }
    if(vsn) {
        if((res = win_move(fs, fs->volbase)) != FR_OK) return res;
        *vsn = ld32(fs->win + (is_exfat(fs) ? 100 : fs->fs_type == FS_FAT32 ? 67 : 39));
    }
    return FR_OK;
}

// An empty label, or one of spaces alone, removes the existing one. The limit of 11 counts UTF-16
// units after trailing spaces are cut.
FRESULT f_setlabel(const TCHAR* label) {
    const TCHAR* p = label;
    FATFS* fs;
    FRESULT res = find_volume(&p, &fs, FA_WRITE);
    if(res != FR_OK) return res;
    WCHAR name[64];
    UINT n;
    if(!utf8_to_utf16(p, name, 64, &n)) return FR_INVALID_NAME;
    while(n && name[n - 1] == ' ') n--;
    if(n > 11) return FR_INVALID_NAME;
    for(UINT i = 0; i < n; i++) {
        if(!label_char_ok(fs, name[i])) return FR_INVALID_NAME;
        if(!is_exfat(fs)) name[i] = upcase_builtin(name[i]);
    }
    DIR dj;
    bool found;
    if((res = find_label(fs, &dj, &found)) != FR_OK) return res;
    if(!found && n) {
        /* A label takes one slot of the root directory. */
        res = dir_sdi(&dj, 0);
        while(res == FR_OK) {
            if((res = win_move(fs, dj.sect)) != FR_OK) return res;
            BYTE c = fs->win[dj.dptr % kSS];
            // On exFAT a clear top bit marks a slot not in use, which covers both 0x00 and a
            // removed label's 0x03.
            if(is_exfat(fs) ? !(c & 0x80) : (c == 0 || c == 0xE5)) break;
            res = dir_next(&dj, true);
        }
        if(res != FR_OK) return res == FR_NO_FILE ? FR_DENIED : res;
        found = true;
    }
    if(found) {
        if((res = win_move(fs, dj.sect)) != FR_OK) return res;
        BYTE* e = &fs->win[dj.dptr % kSS];
        if(is_exfat(fs)) {
            memset(e, 0, 32);
            e[0] = n ? 0x83 : 0x03;
            e[1] = BYTE(n);
            for(UINT i = 0; i < n; i++) st16(e + 2 + i * 2, name[i]);
        } else if(n) {
            memset(e, 0, 32);
            memset(e, ' ', 11);
            for(UINT i = 0; i < n; i++) e[i] = BYTE(name[i]);
            e[11] = kAttrVol;
            DWORD tm = now_timestamp();
            st32(e + 22, tm);
        } else {
            e[0] = 0xE5;
        }
        fs->wflag = 1;
    }
    if(!is_exfat(fs)) {
        BYTE bpb[11];
        memset(bpb, ' ', 11);
        if(n) {
            for(UINT i = 0; i < n; i++) bpb[i] = BYTE(name[i]);
        } else {
            // Without a label, FAT boot sectors hold this fixed text instead of blanks.
            memcpy(bpb, "NO NAME    ", 11);
        }
        if((res = write_bpb_label(fs, bpb)) != FR_OK) return res;
    }
    return sync_fs(fs);
}
}
