/* FAT12/16/32 and exFAT volumes: types, result codes and the f_* calls.
 *
 * Names, values and semantics follow the FAT library the firmware is written against, so that
 * library can take this layer's place on the board. Paths and names are UTF-8; lookups ignore
 * letter case; long names are kept. A path is "N:/dir/name" with N the logical drive (drive 0
 * when left out); '/' and '\\' both separate, doubled separators count as one. No call locks:
 * one thread at a time uses the layer (the storage service's). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FF_VOLUMES 2 /* logical drives "0:" and "1:" */
#define FF_MIN_SS 512
#define FF_MAX_SS 512
#define FF_FS_LOCK 64 /* files and directories open at once, over all volumes */
#define FF_LFN_BUF 765 /* bytes of a UTF-8 name of 255 UTF-16 units */
#define FF_SFN_BUF 12
#define FF_MULTI_PARTITION 1
#define FF_FS_EXFAT 1

typedef unsigned int UINT;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef WORD WCHAR;
typedef char TCHAR;
typedef QWORD FSIZE_t;
typedef DWORD LBA_t;

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR, /* the disk interface failed */
    FR_INT_ERR, /* inconsistent structures on the volume */
    FR_NOT_READY, /* the drive does not initialise */
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED, /* read-only object, full directory or volume, non-empty directory, wrong access */
    FR_EXIST,
    FR_INVALID_OBJECT, /* not open, or its volume was unmounted or remounted */
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED, /* no FATFS object registered for the drive */
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED, /* refused by the sharing rule: one writer or many readers */
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER,
} FRESULT;

/* Open modes of f_open. FA_OPEN_APPEND includes FA_OPEN_ALWAYS. */
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

/* Volume types in FATFS.fs_type. */
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

/* Attributes in FILINFO.fattrib. */
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_DIR 0x10
#define AM_ARC 0x20

/* Formats of f_mkfs. */
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08

/* Which physical drive and partition a logical drive is: pt 0 finds the volume by itself (a
 * volume at sector 0, else the first FAT partition of the MBR), 1-4 is that MBR partition.
 * The layer's default is {{0, 0}, {1, 0}}; a build defines its own table to replace it. */
typedef struct {
    BYTE pd;
    BYTE pt;
} PARTITION;
extern PARTITION VolToPart[FF_VOLUMES];

/* The current local time as the application gives it: bits 31-25 year from 1980, 24-21 month,
 * 20-16 day, 15-11 hour, 10-5 minute, 4-0 second / 2. The layer's default is a fixed
 * 2025-01-01 00:00:00; the application defines its own to replace it. */
DWORD get_fattime(void);

/* A mounted volume. The caller owns the memory; the fields are the layer's. */
typedef struct {
    BYTE fs_type; /* FS_FAT12..FS_EXFAT, 0 while not mounted */
    BYTE pdrv;
    BYTE ldrv;
    BYTE n_fats;
    BYTE wflag; /* win holds unwritten changes */
    BYTE fsi_flag; /* bit 0: FSInfo to be written, bit 7: no FSInfo */
    WORD id; /* changes with every mount, so objects of an earlier mount are refused */
    WORD n_rootdir; /* FAT12/16 root directory entries */
    WORD csize; /* sectors per cluster */
    DWORD last_clst; /* where the search for a free cluster starts */
    DWORD free_clst; /* free clusters, 0xFFFFFFFF while not counted */
    DWORD n_fatent; /* clusters + 2 */
    DWORD fsize; /* sectors per FAT */
    LBA_t volbase;
    LBA_t fatbase;
    LBA_t dirbase; /* FAT12/16: root directory sector; FAT32/exFAT: root directory cluster */
    LBA_t database;
    LBA_t bitbase; /* exFAT allocation bitmap */
    LBA_t fsi_sect;
    LBA_t winsect;
    void* upcase; /* exFAT up-case table, held by the layer while mounted */
    BYTE win[FF_MAX_SS];
} FATFS;

/* Identity of an open object and where its directory entry lives. */
typedef struct {
    FATFS* fs;
    WORD id;
    BYTE attr;
    BYTE stat; /* exFAT: bit 1 = contiguous clusters without a FAT chain */
    DWORD sclust;
    FSIZE_t objsize;
    DWORD n_cont; /* clusters of a contiguous object */
    DWORD c_scl; /* start cluster of the directory holding the entry */
    DWORD c_size; /* exFAT: size of that directory */
    BYTE c_stat;
    DWORD c_ofs; /* offset of the entry (its first slot) in that directory */
    UINT lockid;
} FFOBJID;

typedef struct {
    FFOBJID obj;
    BYTE flag;
    BYTE err; /* a hard error stops every later call on the file */
    FSIZE_t fptr;
    FSIZE_t valid; /* bytes with written data; reads beyond give zeros (exFAT) */
    DWORD clust; /* cluster of the byte before fptr */
    LBA_t sect; /* sector held in buf, 0 for none */
    LBA_t dir_sect; /* FAT: sector and offset of the short entry */
    UINT dir_ptr;
    BYTE buf[FF_MAX_SS];
} FIL;

typedef struct {
    FFOBJID obj;
    DWORD dptr; /* offset of the current entry */
    DWORD clust;
    LBA_t sect; /* sector of the current entry, 0 at the end */
    DWORD blk_ofs; /* first slot of the last entry read */
} DIR;

typedef struct {
    FSIZE_t fsize;
    WORD fdate; /* last modification, packed as get_fattime's high and low halves */
    WORD ftime;
    BYTE fattrib;
    TCHAR altname[FF_SFN_BUF + 1]; /* the short name on FAT, empty on exFAT */
    TCHAR fname[FF_LFN_BUF + 1]; /* empty at the end of a directory */
} FILINFO;

typedef struct {
    BYTE fmt; /* FM_* set; 0 is FM_ANY */
    BYTE n_fat; /* 1 or 2 FATs (FAT12/16/32); 0 is 1 */
    UINT align; /* data alignment in sectors; 0 asks the disk (GET_BLOCK_SIZE) */
    UINT n_root; /* FAT12/16 root directory entries; 0 is 512 */
    DWORD au_size; /* cluster size in bytes; 0 chooses by volume size */
} MKFS_PARM;

/* Registers fs for the drive of path (NULL unregisters; open objects of the old one become
 * invalid). opt 1 mounts at once and returns the mount's result, opt 0 defers the mount to
 * the first call that needs the volume. */
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
#define f_unmount(path) f_mount(0, path, 0)

/* Opens or creates a file; mode combines FA_READ/FA_WRITE with one FA_OPEN or FA_CREATE mode.
 * A file open for writing cannot be opened again (FR_LOCKED). */
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
/* Flushes (when written) and closes; the handle is closed even when the flush fails. */
FRESULT f_close(FIL* fp);
/* Moves up to btr bytes; *br is the count moved, short at the end of the file. */
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
/* *bw short of btw with FR_OK means the volume is full (or a FAT file reached 4 GiB - 1). */
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
/* Moves the pointer. Beyond the end, a file open for writing grows to ofs with zeros (as far as
 * the free space goes: check f_tell); a read-only one stops at its end. */
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
/* Cuts the file at the pointer. */
FRESULT f_truncate(FIL* fp);
/* Writes the file's data, its cluster chain and then its directory entry. */
FRESULT f_sync(FIL* fp);
#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj.objsize)
#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_error(fp) ((fp)->err)

FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
/* Next entry ("." and ".." are left out); fno->fname empty at the end. fno NULL rewinds. */
FRESULT f_readdir(DIR* dp, FILINFO* fno);
#define f_rewinddir(dp) f_readdir((dp), 0)

/* Information on a file or directory; a volume root has none (FR_INVALID_NAME). fno may be NULL. */
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
/* Removes a file or an empty directory. */
FRESULT f_unlink(const TCHAR* path);
/* Renames or moves within one volume; a drive in path_new is ignored. */
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);
/* f_rename that replaces an existing file at path_new (ours). A cut at any step leaves the old
 * or the new file at path_new, or two entries on the new file that the next f_reclaim settles
 * in favour of path_new; directories at either path give FR_EXIST. */
FRESULT f_replace(const TCHAR* path_old, const TCHAR* path_new);
FRESULT f_mkdir(const TCHAR* path);

/* Free clusters of the drive of path, and its FATFS (fs_type, csize, n_fatent). */
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
/* The label ("N:" prefix optional in path) into label (34 bytes; NULL skips), empty when
 * there is none, and the volume serial number into *vsn (NULL skips). */
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
/* label is an optional "N:" and up to 11 characters; empty removes the label. FAT labels are
 * stored in upper case and take ASCII only. */
FRESULT f_setlabel(const TCHAR* label);

/* Makes a file system on the drive of path: on its MBR partition, or on the whole physical
 * drive without a partition table when the drive's partition is 0 (FM_SFD is implied). The
 * volume is unmounted first. work (len bytes) may be NULL; this layer uses buffers of its own.
 * The rule for the type and cluster size is in README.md. */
FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len);
/* Writes a new MBR on physical drive pdrv with up to four partitions in order; ptbl ends at the
 * first 0; a value of 100 or less is a percentage of the drive, a larger one a sector count.
 * Partitions start on 1 MiB boundaries; one that does not fit is cut to the space left. */
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work);

/* Frees the clusters of the drive of path that no directory entry owns (lost by writes a power
 * cut ended), and ends chains that run past their file's size. The whole tree is read before
 * anything changes; a damaged entry or chain leaves the volume untouched (FR_INT_ERR or
 * FR_NO_FILESYSTEM), open objects on the volume give FR_LOCKED. reclaimed (may be NULL) gets
 * the count of clusters freed. */
FRESULT f_reclaim(const TCHAR* path, DWORD* reclaimed);

/* The upper case of a UTF-16 code unit as this layer folds names on FAT volumes and on the
 * exFAT volumes it formats. */
WCHAR ff_wtoupper(WCHAR c);
/* True when the UTF-8 names a (a_len bytes) and b (b_len bytes) differ in letter case only, by
 * the folding above: callers that compare names (an open list) agree with the layer's lookups.
 * Bytes that are not UTF-8 compare as they are. */
int ff_same_name(const TCHAR* a, UINT a_len, const TCHAR* b, UINT b_len);

#ifdef __cplusplus
}
#endif
