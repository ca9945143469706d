/* Internals of the FAT layer shared by its sources. */
#pragma once

#include <cstring>

#include "diskio.h"
#include "ff.h"

namespace fat {

constexpr UINT kSS = FF_MAX_SS;
constexpr UINT kMaxName = 255; /* UTF-16 units of a long name */
constexpr BYTE kStatContiguous = 0x02;
constexpr BYTE kFaModified = 0x40;
constexpr BYTE kFaDirty = 0x80;
constexpr DWORD kFatDirMax = 0x200000; /* 65536 entries */
constexpr DWORD kExfatDirMax = 0x10000000;
constexpr BYTE kAttrVol = 0x08;
constexpr BYTE kAttrLfn = 0x0F;
constexpr BYTE kAttrMask = AM_RDO | AM_HID | AM_SYS | AM_DIR | AM_ARC;
/* Set in a reserved bit of an entry (the short entry's byte 12 on FAT, the file entry's byte 6
 * on exFAT) while a replacing rename has pointed it at the file that replaces it and the
 * file's old entry may still be there: of two entries on one chain, the marked one is kept. */
constexpr BYTE kReplacing = 0x01;
inline UINT replacing_byte(const FATFS* fs) { return fs->fs_type == FS_EXFAT ? 6 : 12; }

inline WORD ld16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }
inline DWORD ld32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
inline QWORD ld64(const BYTE* p) { return QWORD(ld32(p)) | QWORD(ld32(p + 4)) << 32; }
inline void st16(BYTE* p, WORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
inline void st32(BYTE* p, DWORD v) {
    st16(p, WORD(v));
    st16(p + 2, WORD(v >> 16));
}
inline void st64(BYTE* p, QWORD v) {
    st32(p, DWORD(v));
    st32(p + 4, DWORD(v >> 32));
}
/* One step of the rotate-right-and-add checksums of the on-disk formats. */
inline WORD sum16(WORD sum, BYTE v) { return WORD(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + v); }
inline DWORD sum32(DWORD sum, BYTE v) { return ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + v; }
inline bool is_exfat(const FATFS* fs) { return fs->fs_type == FS_EXFAT; }

WCHAR upcase_builtin(WCHAR c);
/* The up-case table this layer writes on exFAT volumes, compressed as on disk. */
const BYTE* upcase_table(UINT* size);
/* Loads a volume's up-case table (size bytes, compressed or not); NULL when malformed. */
void* upcase_load(const BYTE* data, UINT size);
void upcase_free(void* table);
WCHAR upcase_volume(const FATFS* fs, WCHAR c);
/* Decodes one UTF-8 path segment character; -1 when malformed. */
long utf8_next(const char** s);
/* Appends the UTF-8 form of name to out (cap bytes with the terminator); false when it does
 * not fit. Unpaired surrogates become '?'. */
bool utf16_to_utf8(const WCHAR* name, UINT len, char* out, UINT cap);
/* Converts a UTF-8 string to UTF-16; false when malformed or longer than cap units. */
bool utf8_to_utf16(const char* s, WCHAR* out, UINT cap, UINT* len);

/* Disk access through the volume's one-sector window. */
FRESULT win_sync(FATFS* fs);
FRESULT win_move(FATFS* fs, LBA_t sect);
/* Writes the window, FSInfo and asks the disk to finish. */
FRESULT sync_fs(FATFS* fs);
/* The window must not hide sectors that are written around it. */
void win_forget(FATFS* fs, LBA_t sect, UINT count);
inline LBA_t clst2sect(const FATFS* fs, DWORD clst) { return fs->database + LBA_t(clst - 2) * fs->csize; }
inline DWORD cluster_bytes(const FATFS* fs) { return DWORD(fs->csize) * kSS; }

/* The smallest end-of-chain value of the volume's FAT, and the one this layer writes. */
DWORD fat_eoc_min(const FATFS* fs);
DWORD fat_eoc(const FATFS* fs);
/* exFAT allocation bitmap: one cluster's bit, and count bits from clst set or cleared. */
FRESULT bitmap_get(FATFS* fs, DWORD clst, bool* used);
FRESULT bitmap_set(FATFS* fs, DWORD clst, DWORD count, bool used);
/* Free by the bitmap on exFAT, by the FAT otherwise. */
FRESULT cluster_free(FATFS* fs, DWORD clst, bool* is_free);
FRESULT fat_get(FATFS* fs, DWORD clst, DWORD* val);
FRESULT fat_put(FATFS* fs, DWORD clst, DWORD val);
/* The cluster after clst in obj's chain, 0 at its end. */
FRESULT chain_next(FATFS* fs, const FFOBJID* obj, DWORD clst, DWORD* next);
/* The cluster after clst, allocating and linking one when clst ends the chain (clst 0 starts a
 * new chain). *ncl is 0 when the volume is full. past_end: clst is the last cluster the object's
 * recorded size covers, so on exFAT a link out of it is stale and not followed. */
FRESULT create_chain(FFOBJID* obj, DWORD clst, DWORD* ncl, bool past_end = false);
/* Frees the chain from clst; pclst (0 for none) becomes its end. */
FRESULT remove_chain(FFOBJID* obj, DWORD clst, DWORD pclst);
/* Zeroes a cluster through the window. */
FRESULT clear_cluster(FATFS* fs, DWORD clst);

/* Resolves the drive of *path (advancing past "N:"), mounting it when needed. mode carries
 * FA_WRITE or a create flag when the call will write. */
FRESULT find_volume(const TCHAR** path, FATFS** rfs, BYTE mode);
int drive_number(const TCHAR** path);
FRESULT validate(const FFOBJID* obj, FATFS** rfs);
/* Forgets a mounted volume: open objects become invalid. */
void volume_forget(FATFS* fs);
/* Forgets the mounted volumes that may lie on partition part of physical drive pdrv (0: on
 * any partition). */
void volumes_forget_drive(BYTE pdrv, BYTE part);
DWORD now_timestamp();

/* Sharing rule: acc 0 read, 1 write, 2 remove or rename. */
FRESULT lock_check(const FATFS* fs, DWORD clu, DWORD ofs, int acc);
UINT lock_add(FATFS* fs, DWORD clu, DWORD ofs, int acc);
void lock_release(UINT id);
void lock_clear(const FATFS* fs);
/* True when an object of fs is open. */
bool lock_held(const FATFS* fs);
/* True when one more object can be opened. */
bool lock_room();

/* A decoded directory entry. */
struct Entry {
    WCHAR name[kMaxName + 1];
    UINT name_len;
    BYTE sfn[11];
    bool has_lfn;
    BYTE attr;
    DWORD sclust;
    QWORD size;
    QWORD valid;
    BYTE stat;
    DWORD mtime;
    DWORD blk_ofs; /* first slot */
    DWORD last_ofs; /* last slot (the short entry on FAT) */
    LBA_t last_sect;
    BYTE raw[64]; /* FAT: the short entry; exFAT: file and stream entries */
};

/* A path resolved to an entry or to its missing last segment. */
struct PathResult {
    WCHAR name[kMaxName + 1]; /* last segment */
    UINT name_len;
    bool root; /* the path named the root directory */
    Entry ent;
};

FRESULT dir_sdi(DIR* dp, DWORD ofs);
FRESULT dir_next(DIR* dp, bool stretch);
FRESULT dir_read(DIR* dp, Entry* ent);
/* Sets dp to the root directory of fs. */
void dir_root(DIR* dp, FATFS* fs);
/* Sets dp to the directory of ent (found in parent). */
void dir_enter(DIR* dp, const DIR* parent, const Entry* ent);
/* Walks path from the root; on FR_NO_FILE dp is the directory that would hold the last
 * segment. A directory with start cluster avoid (0 for none) on the way gives FR_INVALID_NAME. */
FRESULT follow_path(DIR* dp, const TCHAR* path, PathResult* pr, DWORD avoid = 0);
/* Writes a new entry named name in dp from raw (FAT short entry / exFAT file and stream
 * entries); ent receives its location. */
FRESULT dir_register(DIR* dp, const WCHAR* name, UINT len, const BYTE* raw, Entry* ent);
FRESULT dir_remove(DIR* dp, const Entry* ent);
/* Fills an object from its entry found in dir. */
void obj_from_entry(FFOBJID* obj, const DIR* dir, const Entry* ent);
/* Rewrites the exFAT entry set of obj through edit(set, arg); edit may change the file and
 * stream entries only, which are all that is written back. */
FRESULT xset_update(FFOBJID* obj, void (*edit)(BYTE* set, void* arg), void* arg);
void fill_info(FILINFO* fno, const Entry* ent);
/* The entry template dir_register takes: attributes, times tm, start cluster and size. */
void make_raw(const FATFS* fs, BYTE attr, DWORD tm, DWORD clst, QWORD size, BYTE stat, BYTE* raw);
WORD xdir_sum(const BYTE* set);
/* Sets or clears the replacing mark of the entry in directory dir whose short entry (FAT) or
 * file entry (exFAT) is at slot offset ofs; dir's position moves. */
FRESULT set_replacing(DIR* dir, DWORD ofs, bool on);

}
