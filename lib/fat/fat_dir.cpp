/*
 * Reads, searches, grows and edits FAT and exFAT directories, treating both as a run of 32-byte
 * slots addressed by byte offset. A DIR is first placed with dir_sdi and then stepped with
 * dir_next, which sets sect to 0 at the end. follow_path drives lookups: it cuts a path into
 * segments, dir_find compares each with what dir_read decodes into an Entry, and dir_enter turns a
 * match into the next directory. Slots are read and changed in the volume's shared window fs->win,
 * so a pointer into it must not be used after another win_move, and a change needs wflag set. New
 * entries are built complete in memory by dir_register before dir_alloc looks for room.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "fat_i.h"

namespace fat {

namespace {

constexpr UINT kLfnChars = 13;
// Byte positions of the UTF-16 units in a long-name slot; the gaps leave room for the attribute,
// type and checksum bytes (11 to 13) and the cluster word (26).
constexpr BYTE kLfnOffsets[kLfnChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr UINT kSetMax = 19; /* file, stream and 17 name entries */

// Rotates the sum right by one bit before adding each byte: a sum of 0x01 followed by 0x20 becomes
// 0x80 + 0x20 = 0xA0. Long-name slots store the result, which ties them to their short entry.
BYTE sfn_sum(const BYTE* sfn) {
    BYTE sum = 0;
    for(int i = 0; i < 11; i++) sum = BYTE(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

// Hashes the upcased name, low byte before high byte, so names that differ only in case get the
// same hash and dir_find can use it as a first test.
WORD name_hash(const FATFS* fs, const WCHAR* name, UINT len) {
    WORD hash = 0;
    for(UINT i = 0; i < len; i++) {
        WCHAR c = upcase_volume(fs, name[i]);
        hash = sum16(sum16(hash, BYTE(c)), BYTE(c >> 8));
    }
    return hash;
}

bool names_equal(const FATFS* fs, const WCHAR* a, UINT alen, const WCHAR* b, UINT blen) {
    if(alen != blen) return false;
    for(UINT i = 0; i < alen; i++) {
        if(upcase_volume(fs, a[i]) != upcase_volume(fs, b[i])) return false;
    }
    return true;
}

/* The short name as text; lower_bits are the entry's case flags (0 to keep upper case). */
UINT sfn_to_name(const BYTE* sfn, BYTE lower_bits, WCHAR* out) {
    // out needs room for 12 units: 8 for the body, the dot and 3 for the extension. No terminator
    // is written.
    UINT n = 0;
    int body = 8, ext = 3;
    while(body && sfn[body - 1] == ' ') body--;
    while(ext && sfn[8 + ext - 1] == ' ') ext--;
    for(int i = 0; i < body; i++) {
        // A leading 0xE5 would mark the slot as deleted, so a name that starts with that byte is
        // stored with 0x05 instead.
        BYTE c = (i == 0 && sfn[0] == 0x05) ? 0xE5 : sfn[i];
        if((lower_bits & 0x08) && c >= 'A' && c <= 'Z') c = BYTE(c + 0x20);
        out[n++] = c;
    }
    if(ext) {
        out[n++] = '.';
        for(int i = 0; i < ext; i++) {
            BYTE c = sfn[8 + i];
            if((lower_bits & 0x10) && c >= 'A' && c <= 'Z') c = BYTE(c + 0x20);
            out[n++] = c;
        }
    }
    return n;
}

// Lower-case letters are refused, which is why make_sfn gives a name containing them long-name
// slots.
bool sfn_char(WCHAR c) {
    if((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating zero of its string, so c == 0 has to be excluded
    // separately.
    return c < 0x80 && strchr("!#$%&'()-@^_`{}~", int(c)) && c != 0;
}

/* Collects the 13 characters of one long-name entry; false when it is malformed. */
bool pick_lfn(const BYTE* e, UINT ord, bool last, Entry* ent) {
    // Ordinals count from 1, so slot 1 holds characters 0 to 12 and slot 2 holds 13 to 25.
    UINT base = (ord - 1) * kLfnChars;
    bool ended = false;
    for(UINT k = 0; k < kLfnChars; k++) {
        WCHAR w = ld16(e + kLfnOffsets[k]);
        if(ended) {
            // After the terminator the remaining units must be 0xFFFF padding.
            if(w != 0xFFFF) return false;
            continue;
        }
        if(w == 0) {
            // The terminator may appear only in the slot with the highest ordinal, which holds the
            // end of the name.
            if(!last) return false;
            ended = true;
            ent->name_len = base + k;
            continue;
        }
        if(base + k >= kMaxName) return false;
        ent->name[base + k] = w;
    }
    // A name that exactly fills its slots has no terminator: 26 characters end in slot 2 with base
    // 13, giving 13 + 13.
    if(last && !ended) ent->name_len = base + kLfnChars;
    return ent->name_len <= kMaxName;
}

/* The fields of ent that a FAT short entry holds. */
void decode_short_entry(const FATFS* fs, const BYTE* e, Entry* ent) {
    memcpy(ent->sfn, e, 11);
    ent->attr = e[11] & kAttrMask;
    // The upper cluster word counts only on FAT32; on the other FAT types bytes 20 and 21 are
    // ignored.
    ent->sclust = (fs->fs_type == FS_FAT32 ? DWORD(ld16(e + 20)) << 16 : 0) | ld16(e + 26);
    // A FAT entry has a single length, so the valid length equals the size.
    ent->size = ent->valid = ld32(e + 28);
    ent->stat = 0;
    ent->mtime = ld32(e + 22);
    memcpy(ent->raw, e, 32);
}

/* The fields of ent that the file and stream entries of an exFAT set hold. */
void decode_entry_set(const BYTE* set, Entry* ent) {
    // An empty sfn tells fill_info that the entry has no short name.
    ent->sfn[0] = 0;
    ent->attr = set[4] & kAttrMask;
    ent->stat = set[33] & kStatContiguous;
    ent->valid = ld64(set + 40);
    ent->sclust = ld32(set + 52);
    ent->size = ld64(set + 56);
    ent->mtime = ld32(set + 12);
    memcpy(ent->raw, set, 64);
}

// Decodes the next entry at or after dp, leaving dp on its short slot, so the caller must step
// with dir_next before reading again. ord is the long-name ordinal expected next: 0xFF means no
// usable run, 0 means the run is complete.
FRESULT read_fat_entry(DIR* dp, Entry* ent) {
    FATFS* fs = dp->obj.fs;
    BYTE ord = 0xFF, sum = 0xFF;
    while(dp->sect) {
        FRESULT res = win_move(fs, dp->sect);
        if(res != FR_OK) return res;
        const BYTE* e = &fs->win[dp->dptr % kSS];
        BYTE c = e[0];
        // A zero first byte ends the directory, whatever the later slots contain.
        if(c == 0) return FR_NO_FILE;
        BYTE a = e[11] & 0x3F;
        // Deleted slots, dot entries and volume labels are skipped, and they break a long-name run
        // in progress.
        if(c == 0xE5 || (a != kAttrLfn && (c == '.' || (a & kAttrVol)))) {
            ord = 0xFF;
        } else if(a == kAttrLfn) {
            // The slot with bit 0x40 comes first on disk and starts a run: 0x43 sets ord to 3,
            // after which 3, 2 and 1 must follow in that order.
            bool last = c & 0x40;
            if(last) {
                sum = e[13];
                c &= 0xBF;
                ord = c;
                ent->blk_ofs = dp->dptr;
            }
            // One wrong ordinal, checksum or cluster word drops the run, and the short name is
            // then used.
            if(c == ord && c >= 1 && c <= 20 && sum == e[13] && ld16(e + 26) == 0 && pick_lfn(e, c, last, ent)) {
                ord--;
            } else {
                ord = 0xFF;
            }
        } else {
            // The long name counts only if the run reached ordinal 1 and its checksum fits this
            // short name. Slots orphaned by a change to their short entry are thereby ignored.
            ent->has_lfn = ord == 0 && sum == sfn_sum(e) && ent->name_len > 0;
            if(!ent->has_lfn) {
                ent->blk_ofs = dp->dptr;
                ent->name_len = sfn_to_name(e, e[12], ent->name);
            }
            decode_short_entry(fs, e, ent);
            ent->last_ofs = dp->dptr;
            ent->last_sect = dp->sect;
            return FR_OK;
        }
        res = dir_next(dp, false);
        if(res != FR_OK) return res;
    }
    return FR_NO_FILE;
}

// Collects a whole entry set in a local buffer, because its slots can span sectors and the window
// holds only the current one. On success dp is on the set's last slot; a set that fails a check is
// passed over.
FRESULT read_exfat_entry(DIR* dp, Entry* ent) {
    FATFS* fs = dp->obj.fs;
    BYTE set[kSetMax * 32];
    while(dp->sect) {
        FRESULT res = win_move(fs, dp->sect);
        if(res != FR_OK) return res;
        const BYTE* e = &fs->win[dp->dptr % kSS];
        if(e[0] == 0) return FR_NO_FILE;
        bool reexamine = false;
        if(e[0] == 0x85) {
            // Byte 1 counts the slots after the first. The smallest usable set is 3 slots: file,
            // stream and one name.
            UINT n = e[1] + 1u;
            bool ok = n >= 3 && n <= kSetMax;
            memcpy(set, e, 32);
            ent->blk_ofs = dp->dptr;
            for(UINT i = 1; ok && i < n; i++) {
                res = dir_next(dp, false);
                if(res != FR_OK) return res;
                if((res = win_move(fs, dp->sect)) != FR_OK) return res;
                const BYTE* s = &fs->win[dp->dptr % kSS];
                // Slots that belong to a set in use have both top bits set. Any other slot cuts
                // the set short and may itself begin the next one, so it is examined again without
                // stepping.
                if((s[0] & 0xC0) != 0xC0) {
                    ok = false;
                    reexamine = true;
                    break;
                }
                memcpy(set + i * 32, s, 32);
            }
            UINT len = ok ? set[35] : 0;
            // Each name slot holds 15 units, rounded up: 16 units need (16 + 14) / 15 = 2 slots.
            UINT name_ents = (len + 14) / 15;
            // The set may have more slots than the name needs, but not fewer, and the checksum
            // must cover them all.
            ok = ok && set[32] == 0xC0 && len >= 1 && name_ents + 2 <= n && ld16(set + 2) == xdir_sum(set);
            for(UINT k = 0; ok && k < name_ents; k++) ok = set[(2 + k) * 32] == 0xC1;
            if(ok) {
                ent->name_len = len;
                // Unit k is in slot 2 + k / 15, after its 2 leading bytes: unit 16 is at byte 4 of
                // slot 3.
                for(UINT k = 0; k < len; k++) ent->name[k] = ld16(set + (2 + k / 15) * 32 + 2 + (k % 15) * 2);
                ent->has_lfn = true;
                decode_entry_set(set, ent);
                ent->last_ofs = dp->dptr;
                ent->last_sect = dp->sect;
                return FR_OK;
            }
        }
        if(!reexamine && (res = dir_next(dp, false)) != FR_OK) return res;
    }
    return FR_NO_FILE;
}

// Writes n slots from ofs and leaves dp on the last one, which dir_register relies on for last_ofs
// and last_sect.
FRESULT write_slots(DIR* dp, DWORD ofs, const BYTE* data, UINT n) {
    FATFS* fs = dp->obj.fs;
    FRESULT res = dir_sdi(dp, ofs);
    for(UINT i = 0; res == FR_OK && i < n; i++) {
        if(i && (res = dir_next(dp, false)) != FR_OK) break;
        if((res = win_move(fs, dp->sect)) != FR_OK) break;
        memcpy(&fs->win[dp->dptr % kSS], data + i * 32, 32);
        fs->wflag = 1;
    }
    return res;
}

/* Finds n free consecutive slots, growing the directory when needed; dp ends on the last. On
 * exFAT a set never starts in the last slot of a sector, so that its file and stream entries,
 * which change as the file grows, are always written together. */
FRESULT dir_alloc(DIR* dp, UINT n) {
    FATFS* fs = dp->obj.fs;
    FRESULT res = dir_sdi(dp, 0);
    UINT count = 0;
    while(res == FR_OK) {
        if((res = win_move(fs, dp->sect)) != FR_OK) break;
        BYTE c = fs->win[dp->dptr % kSS];
        // On exFAT a clear top bit means free, whether the slot was used before or not; FAT has
        // two separate marks, 0 and 0xE5.
        bool is_free = is_exfat(fs) ? !(c & 0x80) : (c == 0 || c == 0xE5);
        if(!is_free) {
            // The slots must be adjacent, so one in use restarts the count.
            count = 0;
        } else if(!(count == 0 && n >= 2 && is_exfat(fs) && dp->dptr % kSS == kSS - 32)) {
            if(++count == n) return FR_OK;
        }
        res = dir_next(dp, true);
    }
    return res == FR_NO_FILE ? FR_DENIED : res;
}

// Gathers the raw 11-byte names of the slots in use, volume label and dot entries included. It
// moves dp, and reaching the end of the directory counts as success.
FRESULT collect_sfns(DIR* dp, std::vector<std::array<BYTE, 11>>* out) {
    FATFS* fs = dp->obj.fs;
    FRESULT res = dir_sdi(dp, 0);
    while(res == FR_OK) {
        if((res = win_move(fs, dp->sect)) != FR_OK) return res;
        const BYTE* e = &fs->win[dp->dptr % kSS];
        if(e[0] == 0) break;
        if(e[0] != 0xE5 && (e[11] & 0x3F) != kAttrLfn) {
            std::array<BYTE, 11> s;
            memcpy(s.data(), e, 11);
            out->push_back(s);
        }
        res = dir_next(dp, false);
    }
    return res == FR_NO_FILE ? FR_OK : res;
}

/* Makes the short name of name, unique in dp; *need_lfn tells whether long-name entries must go
 * beside it. */
FRESULT make_sfn(DIR* dp, const WCHAR* name, UINT len, BYTE* sfn, bool* need_lfn) {
    memset(sfn, ' ', 11);
    int dot = -1;
    for(UINT i = 0; i < len; i++) {
        if(name[i] == '.') dot = int(i);
    }
    UINT body = dot < 0 ? len : UINT(dot);
    // Bounds the body to 1 to 8 characters and the dot with its extension to 4, and refuses a
    // trailing dot. "README.TXT" has body 6 and 4 left over, so it fits; in "A.B.C" the earlier
    // dot fails sfn_char.
    bool fits = body >= 1 && body <= 8 && len - body <= 4 && !(dot >= 0 && len - body == 1);
    for(UINT i = 0; fits && i < len; i++) fits = int(i) == dot || sfn_char(name[i]);
    if(fits) {
        for(UINT i = 0; i < body; i++) sfn[i] = BYTE(name[i]);
        for(UINT i = body + 1; i < len; i++) sfn[8 + i - body - 1] = BYTE(name[i]);
        *need_lfn = false;
        // This path does not compare the name with the directory, so the name must already be
        // known to be absent, as dir_find reports.
        return FR_OK;
    }
    *need_lfn = true;

    UINT start = 0;
    while(start < len && (name[start] == '.' || name[start] == ' ')) start++;
    int last_dot = -1;
    for(UINT i = start; i < len; i++) {
        if(name[i] == '.') last_dot = int(i);
    }
    UINT body_end = last_dot < 0 ? len : UINT(last_dot);
    BYTE basis[8];
    UINT nb = 0;
    auto map = [](WCHAR c) {
        WCHAR u = upcase_builtin(c);
        return sfn_char(u) ? BYTE(u) : BYTE('_');
    };
    // Spaces and dots are dropped and other unsuitable characters become '_'. "my file.v1.text"
    // gives basis MYFILEV1 and extension TEX, and the first candidate is MYFILE~1 with TEX.
    for(UINT i = start; i < body_end && nb < 8; i++) {
        if(name[i] != ' ' && name[i] != '.') basis[nb++] = map(name[i]);
    }
    if(nb == 0) basis[nb++] = '_';
    UINT ne = 0;
    for(UINT i = body_end + 1; last_dot >= 0 && i < len && ne < 3; i++) {
        if(name[i] != ' ' && name[i] != '.') sfn[8 + ne++] = map(name[i]);
    }

    // The names are read once up front, so trying many numbers does not scan the directory again.
    std::vector<std::array<BYTE, 11>> taken;
    FRESULT res = collect_sfns(dp, &taken);
    if(res != FR_OK) return res;
    // The limit keeps the tail to 7 characters ("~999999"), which fits tail with its terminator
    // and leaves one basis character.
    for(DWORD n = 1; n < 1000000; n++) {
        char tail[8];
        int tl = snprintf(tail, sizeof tail, "~%lu", static_cast<unsigned long>(n));
        UINT keep = std::min<UINT>(nb, 8 - UINT(tl));
        // Only the body is blanked for each try; the extension set above stays in place.
        memset(sfn, ' ', 8);
        memcpy(sfn, basis, keep);
        memcpy(sfn + keep, tail, size_t(tl));
        bool clash = std::any_of(
            taken.begin(), taken.end(), [&](const std::array<BYTE, 11>& s) { return !memcmp(s.data(), sfn, 11); });
        if(!clash) return FR_OK;
    }
    return FR_DENIED;
}

// Reads one path component as UTF-16 and leaves *path at the separator or end. On failure *path is
// unchanged.
FRESULT parse_segment(const TCHAR** path, WCHAR* name, UINT* len) {
    const TCHAR* p = *path;
    UINT n = 0;
    while(*p && *p != '/' && *p != '\\') {
        long cp = utf8_next(&p);
        // cp is signed, so a negative value is refused here together with the control characters.
        if(cp < 0x20 || (cp < 0x80 && strchr("\"*:<>?|\x7F", int(cp)))) return FR_INVALID_NAME;
        if(cp >= 0x10000) {
            if(n + 2 > kMaxName) return FR_INVALID_NAME;
            // Characters above 0xFFFF take two units: 0x1F600 leaves 0xF600 after the subtraction
            // and becomes 0xD83D, 0xDE00.
            name[n++] = WCHAR(0xD800 + ((cp - 0x10000) >> 10));
            name[n++] = WCHAR(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            if(n + 1 > kMaxName) return FR_INVALID_NAME;
            name[n++] = WCHAR(cp);
        }
    }
    *path = p;
    while(n && (name[n - 1] == ' ' || name[n - 1] == '.')) n--;
    // Trailing spaces and dots are gone by now, so "." and ".." end up empty and are refused.
    if(n == 0) return FR_INVALID_NAME;
    *len = n;
    return FR_OK;
}

// Searches from the first slot. On a match dp stays on the entry's last slot; FR_NO_FILE means the
// whole directory was read without one.
FRESULT dir_find(DIR* dp, const WCHAR* name, UINT len, Entry* ent) {
    FATFS* fs = dp->obj.fs;
    FRESULT res = dir_sdi(dp, 0);
    WORD hash = is_exfat(fs) ? name_hash(fs, name, len) : 0;
    while(res == FR_OK) {
        ent->name_len = 0;
        if((res = dir_read(dp, ent)) != FR_OK) return res;
        if(is_exfat(fs)) {
            // Offset 36 is the name hash in the stream slot. Comparing it first avoids most full
            // name comparisons.
            if(ld16(ent->raw + 36) == hash && names_equal(fs, name, len, ent->name, ent->name_len)) return FR_OK;
        } else {
            if(names_equal(fs, name, len, ent->name, ent->name_len)) return FR_OK;
            WCHAR sname[12];
            UINT sl = sfn_to_name(ent->sfn, 0, sname);
            // Without a long name, ent->name already is the short name and was compared above.
            if(ent->has_lfn && names_equal(fs, name, len, sname, sl)) return FR_OK;
        }
        res = dir_next(dp, false);
    }
    return res;
}

void edit_dir_size(BYTE* set, void* arg) {
    const FFOBJID* obj = static_cast<const FFOBJID*>(arg);
    set[33] = BYTE(0x01 | (obj->stat & kStatContiguous));
    st64(set + 40, obj->objsize);
    st64(set + 56, obj->objsize);
}

}

// Bytes 2 and 3 hold the checksum itself and are left out. The length comes from set[1], so the
// caller must have bounded that byte to its buffer first.
WORD xdir_sum(const BYTE* set) {
    UINT n = (set[1] + 1u) * 32;
    WORD sum = 0;
    for(UINT i = 0; i < n; i++) {
        if(i != 2 && i != 3) sum = sum16(sum, set[i]);
    }
    return sum;
}

void dir_root(DIR* dp, FATFS* fs) {
    memset(dp, 0, sizeof *dp);
    dp->obj.fs = fs;
    dp->obj.id = fs->id;
    dp->obj.attr = AM_DIR;
    // Start cluster 0 stands for the fixed root area of the smaller FAT types, which dir_sdi
    // handles separately.
    dp->obj.sclust = (fs->fs_type == FS_FAT32 || fs->fs_type == FS_EXFAT) ? fs->dirbase : 0;
}

void obj_from_entry(FFOBJID* obj, const DIR* dir, const Entry* ent) {
    FATFS* fs = dir->obj.fs;
    memset(obj, 0, sizeof *obj);
    obj->fs = fs;
    obj->id = fs->id;
    obj->attr = ent->attr;
    obj->stat = ent->stat;
    obj->sclust = ent->sclust;
    obj->objsize = ent->size;
    // Rounds up to whole clusters: 5000 bytes in 4096-byte clusters give 2.
    if(obj->stat & kStatContiguous) obj->n_cont = DWORD((ent->size + cluster_bytes(fs) - 1) / cluster_bytes(fs));
    // The c_ fields record the containing directory and the entry's offset in it, so that
    // xset_update can find the entry again later.
    obj->c_scl = dir->obj.sclust;
    obj->c_size = DWORD(dir->obj.objsize);
    obj->c_stat = dir->obj.stat;
    obj->c_ofs = ent->blk_ofs;
}

void dir_enter(DIR* dp, const DIR* parent, const Entry* ent) {
    // Built in a local before dp is cleared, so the result is right even if dp and parent are the
    // same object. The new directory has no position until dir_sdi is called.
    FFOBJID obj;
    obj_from_entry(&obj, parent, ent);
    memset(dp, 0, sizeof *dp);
    dp->obj = obj;
}

FRESULT dir_sdi(DIR* dp, DWORD ofs) {
    FATFS* fs = dp->obj.fs;
    if(ofs >= (is_exfat(fs) ? kExfatDirMax : kFatDirMax) || ofs % 32) return FR_INT_ERR;
    dp->dptr = ofs;
    DWORD clst = dp->obj.sclust;
    // A FAT32 entry that refers to the root may store cluster 0, so it is replaced by the root's
    // real start cluster.
    if(clst == 0 && fs->fs_type >= FS_FAT32) clst = fs->dirbase;
    if(clst == 0) {
        if(ofs / 32 >= fs->n_rootdir) return FR_INT_ERR;
        dp->sect = fs->dirbase + ofs / kSS;
    } else {
        // Follows the chain one cluster at a time until ofs lies within the current one: with
        // 4096-byte clusters, 9216 takes two steps and leaves 1024.
        for(; ofs >= cluster_bytes(fs); ofs -= cluster_bytes(fs)) {
            FRESULT res = chain_next(fs, &dp->obj, clst, &clst);
            if(res != FR_OK) return res;
            if(!clst) return FR_INT_ERR;
        }
        dp->sect = clst2sect(fs, clst) + ofs / kSS;
    }
    // clust stays 0 in the fixed root area, and dir_next uses that to tell it from a cluster
    // chain.
    dp->clust = clst;
    return FR_OK;
}

// Steps one slot. At the end it returns FR_NO_FILE, or with stretch adds a cleared cluster and
// returns FR_DENIED if that is impossible. dptr advances only on success.
FRESULT dir_next(DIR* dp, bool stretch) {
    FATFS* fs = dp->obj.fs;
    if(!dp->sect) return FR_NO_FILE;
    DWORD ofs = dp->dptr + 32;
    if(ofs >= (is_exfat(fs) ? kExfatDirMax : kFatDirMax)) {
        dp->sect = 0;
        return stretch ? FR_DENIED : FR_NO_FILE;
    }
    if(ofs % kSS == 0) {
        dp->sect++;
        if(dp->clust == 0) {
            if(ofs / 32 >= fs->n_rootdir) {
                dp->sect = 0;
                return stretch ? FR_DENIED : FR_NO_FILE;
            }
        } else if(ofs / kSS % fs->csize == 0) {
            DWORD next = 0;
            /* An exFAT directory ends at its recorded size: a cut while it grew can leave a
             * link past it into clusters that were never cleared. */
            const bool past_end = is_exfat(fs) && dp->obj.sclust != fs->dirbase && ofs >= dp->obj.objsize;
            // The root is exempt from the size test because dir_root leaves its objsize at 0.
            FRESULT res = past_end ? FR_OK : chain_next(fs, &dp->obj, dp->clust, &next);
            if(res != FR_OK) return res;
            if(!next) {
                if(!stretch) {
                    dp->sect = 0;
                    return FR_NO_FILE;
                }
                if((res = create_chain(&dp->obj, dp->clust, &next, past_end)) != FR_OK) return res;
                if(!next) {
                    dp->sect = 0;
                    return FR_DENIED;
                }
                // The cluster is cleared before the recorded size grows to include it, so stale
                // data is not taken for entries, and its zero slots mark the end of the directory.
                if((res = clear_cluster(fs, next)) != FR_OK) return res;
                if(is_exfat(fs) && dp->obj.sclust != fs->dirbase) {
                    dp->obj.objsize += cluster_bytes(fs);
                    // Rewrites this directory's own entry in its parent, which moves the window;
                    // callers must call win_move again before touching a slot.
                    if((res = xset_update(&dp->obj, edit_dir_size, &dp->obj)) != FR_OK) return res;
                }
            }
            dp->clust = next;
            dp->sect = clst2sect(fs, next);
        }
    }
    dp->dptr = ofs;
    return FR_OK;
}

FRESULT dir_read(DIR* dp, Entry* ent) {
    ent->name_len = 0;
    return is_exfat(dp->obj.fs) ? read_exfat_entry(dp, ent) : read_fat_entry(dp, ent);
}

// dp must have obj.fs set. FR_NO_FILE means that only the last component is missing: dp is then
// its directory and pr->name the name to create. A missing earlier component gives FR_NO_PATH. For
// the root, pr->ent is not filled in.
FRESULT follow_path(DIR* dp, const TCHAR* path, PathResult* pr, DWORD avoid) {
    FATFS* fs = dp->obj.fs;
    dir_root(dp, fs);
    while(*path == '/' || *path == '\\') path++;
    pr->root = !*path;
    if(pr->root) return dir_sdi(dp, 0);
    for(;;) {
        FRESULT res = parse_segment(&path, pr->name, &pr->name_len);
        if(res != FR_OK) return res;
        while(*path == '/' || *path == '\\') path++;
        // Separators after the component were skipped first, so "a/b/" ends with b as its last
        // component.
        bool last = !*path;
        res = dir_find(dp, pr->name, pr->name_len, &pr->ent);
        if(res == FR_NO_FILE) return last ? FR_NO_FILE : FR_NO_PATH;
        if(res != FR_OK || last) return res;
        if(!(pr->ent.attr & AM_DIR)) return FR_NO_PATH;
        DIR parent = *dp;
        dir_enter(dp, &parent, &pr->ent);
        // Refuses a path that leads through the directory starting at cluster avoid; 0 turns the
        // test off. The last component is not entered and so is not tested.
        if(avoid && dp->obj.sclust == avoid) return FR_INVALID_NAME;
    }
}

// raw supplies attributes, times, cluster and size, 64 bytes on exFAT and 32 on FAT; whatever
// depends on the name is filled in here. ent is decoded from the slots just written, without
// reading them back.
FRESULT dir_register(DIR* dp, const WCHAR* name, UINT len, const BYTE* raw, Entry* ent) {
    FATFS* fs = dp->obj.fs;
    // Room for the larger case: 19 exFAT slots, or 20 long-name slots plus the short one on FAT.
    BYTE slots[kSetMax * 32 > 21 * 32 ? kSetMax * 32 : 21 * 32];
    memset(slots, 0, sizeof slots);
    UINT n;
    FRESULT res;
    if(is_exfat(fs)) {
        UINT name_ents = (len + 14) / 15;
        n = 2 + name_ents;
        memcpy(slots, raw, 64);
        slots[0] = 0x85;
        slots[1] = BYTE(n - 1);
        slots[32] = 0xC0;
        slots[35] = BYTE(len);
        st16(slots + 36, name_hash(fs, name, len));
        for(UINT k = 0; k < name_ents; k++) slots[(2 + k) * 32] = 0xC1;
        for(UINT k = 0; k < len; k++) st16(slots + (2 + k / 15) * 32 + 2 + (k % 15) * 2, name[k]);
        // The checksum covers the other bytes of the set, so it has to be computed last.
        st16(slots + 2, xdir_sum(slots));
    } else {
        BYTE sfn[11];
        bool need_lfn;
        if((res = make_sfn(dp, name, len, sfn, &need_lfn)) != FR_OK) return res;
        UINT n_lfn = need_lfn ? (len + kLfnChars - 1) / kLfnChars : 0;
        n = n_lfn + 1;
        BYTE sum = sfn_sum(sfn);
        for(UINT i = 0; i < n_lfn; i++) {
            // Long-name slots go on disk in descending order: 14 characters give ordinals 0x42 and
            // 0x01, then the short entry.
            UINT ord = n_lfn - i;
            BYTE* e = slots + i * 32;
            e[0] = BYTE(ord | (i == 0 ? 0x40 : 0));
            e[11] = kAttrLfn;
            e[13] = sum;
            for(UINT k = 0; k < kLfnChars; k++) {
                UINT pos = (ord - 1) * kLfnChars + k;
                // A 14-character name puts its last character and a zero in slot 2 and fills the
                // rest with 0xFFFF. At exactly 13 there is no terminator, as pick_lfn expects.
                st16(e + kLfnOffsets[k], pos < len ? name[pos] : pos == len ? WORD(0) : WORD(0xFFFF));
            }
        }
        BYTE* s = slots + n_lfn * 32;
        memcpy(s, raw, 32);
        memcpy(s, sfn, 11);
        // Clears the case flags and any kReplacing bit that came along in raw.
        s[12] = 0;
    }
    if((res = dir_alloc(dp, n)) != FR_OK) return res;
    // dir_alloc leaves dp on the last of the n slots, so the first lies n - 1 slots back.
    DWORD blk = dp->dptr - (n - 1) * 32;
    if(is_exfat(fs) && blk && blk % kSS == 0) {
        /* A never-used slot skipped at a sector end would read as the end of the directory:
         * it becomes a deleted entry. */
        if((res = dir_sdi(dp, blk - 32)) != FR_OK || (res = win_move(fs, dp->sect)) != FR_OK) return res;
        BYTE* e = &fs->win[dp->dptr % kSS];
        if(e[0] == 0) {
            // 0x05 is the file type 0x85 without its in-use bit: read_exfat_entry steps over it
            // and dir_alloc still sees it as free.
            e[0] = 0x05;
            fs->wflag = 1;
        }
    }
    if((res = write_slots(dp, blk, slots, n)) != FR_OK) return res;
    memset(ent, 0, sizeof *ent);
    memcpy(ent->name, name, len * sizeof(WCHAR));
    ent->name_len = len;
    ent->blk_ofs = blk;
    ent->last_ofs = dp->dptr;
    ent->last_sect = dp->sect;
    if(is_exfat(fs)) {
        decode_entry_set(slots, ent);
    } else {
        decode_short_entry(fs, slots + (n - 1) * 32, ent);
    }
    ent->has_lfn = true;
    return FR_OK;
}

// Marks the slots from blk_ofs to last_ofs as deleted and leaves their other bytes alone. The
// file's clusters are not released here.
FRESULT dir_remove(DIR* dp, const Entry* ent) {
    FATFS* fs = dp->obj.fs;
    FRESULT res = dir_sdi(dp, ent->blk_ofs);
    while(res == FR_OK) {
        if((res = win_move(fs, dp->sect)) != FR_OK) break;
        BYTE* e = &fs->win[dp->dptr % kSS];
        e[0] = is_exfat(fs) ? BYTE(e[0] & 0x7F) : BYTE(0xE5);
        fs->wflag = 1;
        // Tested after marking, so an entry of a single slot is handled too.
        if(dp->dptr >= ent->last_ofs) break;
        res = dir_next(dp, false);
    }
    return res;
}

// Lets edit change an exFAT set in memory, then renews the checksum. All slots are read because
// the sum covers them, but two are written back, so edit must stay within the first 64 bytes.
FRESULT xset_update(FFOBJID* obj, void (*edit)(BYTE* set, void* arg), void* arg) {
    FATFS* fs = obj->fs;
    DIR dj;
    memset(&dj, 0, sizeof dj);
    dj.obj.fs = fs;
    dj.obj.sclust = obj->c_scl;
    dj.obj.objsize = obj->c_size;
    dj.obj.stat = obj->c_stat;
    if(dj.obj.stat & kStatContiguous) dj.obj.n_cont = (obj->c_size + cluster_bytes(fs) - 1) / cluster_bytes(fs);
    BYTE set[kSetMax * 32];
    FRESULT res = dir_sdi(&dj, obj->c_ofs);
    UINT n = 1;
    for(UINT i = 0; res == FR_OK && i < n; i++) {
        if(i && (res = dir_next(&dj, false)) != FR_OK) break;
        if((res = win_move(fs, dj.sect)) != FR_OK) break;
        memcpy(set + i * 32, &fs->win[dj.dptr % kSS], 32);
        if(i == 0) {
            // Checked before the count is used, which keeps the loop and xdir_sum inside set.
            if(set[0] != 0x85 || set[1] < 2 || set[1] >= kSetMax) return FR_INT_ERR;
            n = set[1] + 1u;
        }
    }
    // A directory that ends in the middle of the set is an internal error, not a missing file.
    if(res != FR_OK) return res == FR_NO_FILE ? FR_INT_ERR : res;
    edit(set, arg);
    st16(set + 2, xdir_sum(set));
    return write_slots(&dj, obj->c_ofs, set, 2);
}

// ofs is the first slot of the set on exFAT, but the short entry itself on FAT, not its first
// long-name slot.
FRESULT set_replacing(DIR* dir, DWORD ofs, bool on) {
    FATFS* fs = dir->obj.fs;
    if(is_exfat(fs)) {
        // Only the fields that xset_update reads are filled in; the entry's own cluster and size
        // are not needed.
        FFOBJID entry = {};
        entry.fs = fs;
        entry.c_scl = dir->obj.sclust;
        entry.c_size = DWORD(dir->obj.objsize);
        entry.c_stat = dir->obj.stat;
        entry.c_ofs = ofs;
        return xset_update(
            &entry,
            [](BYTE* set, void* arg) {
                set[6] = *static_cast<bool*>(arg) ? BYTE(set[6] | kReplacing) : BYTE(set[6] & ~kReplacing);
            },
            &on);
    }
    FRESULT res = dir_sdi(dir, ofs);
    if(res == FR_OK) res = win_move(fs, dir->sect);
    if(res != FR_OK) return res;
    BYTE* e = &fs->win[dir->dptr % kSS];
    e[12] = on ? BYTE(e[12] | kReplacing) : BYTE(e[12] & ~kReplacing);
    fs->wflag = 1;
    return FR_OK;
}

// raw must have 64 bytes even for FAT, since all of them are cleared. Type bytes, name fields and
// checksum are left for dir_register.
void make_raw(const FATFS* fs, BYTE attr, DWORD tm, DWORD clst, QWORD size, BYTE stat, BYTE* raw) {
    memset(raw, 0, 64);
    if(fs->fs_type == FS_EXFAT) {
        st16(raw + 4, attr);
        st32(raw + 8, tm);
        st32(raw + 12, tm);
        st32(raw + 16, tm);
        // The contiguous flag is kept only when there is a start cluster.
        raw[33] = BYTE(0x01 | (clst ? stat & kStatContiguous : 0));
        st64(raw + 40, size);
        st32(raw + 52, clst);
        st64(raw + 56, size);
    } else {
        raw[11] = attr;
        // tm holds the date in its upper half and the time in its lower, so this sets the creation
        // time and date; the next line stores the date of last access.
        st32(raw + 14, tm);
        st16(raw + 18, WORD(tm >> 16));
        st16(raw + 20, WORD(clst >> 16));
        st32(raw + 22, tm);
        st16(raw + 26, WORD(clst));
        st32(raw + 28, DWORD(size));
    }
}

void fill_info(FILINFO* fno, const Entry* ent) {
    fno->fsize = ent->size;
    fno->fdate = WORD(ent->mtime >> 16);
    fno->ftime = WORD(ent->mtime);
    fno->fattrib = ent->attr;
    // A name that cannot be converted into the buffer is shown as "?" rather than left empty.
    if(!utf16_to_utf8(ent->name, ent->name_len, fno->fname, sizeof fno->fname)) strcpy(fno->fname, "?");
    fno->altname[0] = 0;
    if(ent->sfn[0]) {
        WCHAR sname[12];
        UINT sl = sfn_to_name(ent->sfn, 0, sname);
        utf16_to_utf8(sname, sl, fno->altname, sizeof fno->altname);
    }
}

}
