/* Storage: the client interface of the storage service "StorageSrv", the only owner of the two
 * FAT volumes on the eMMC ("/bkp", the backup volume, read-only after start-up; "/ext", the
 * external volume). Paths beginning with "/data" or "/assets" are resolved with the application
 * id of the calling thread to "/ext/apps_data/<appid>" and "/ext/apps_assets/<appid>".
 *
 * Every call runs on the caller's thread and blocks it until the storage thread has handled the
 * request; there are no time-outs, and after storage_common_shutdown every call blocks for good.
 * A NULL handle or Storage is a crash. Calls of different threads interleave per request: a
 * chunked read or write, a copy or a recursive remove is not atomic for other clients.
 * Get the Storage with tizo_record_open(RECORD_STORAGE). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

#define STORAGE_EXT_PATH_PREFIX "/ext"
#define STORAGE_BKP_PATH_PREFIX "/bkp"
#define STORAGE_APP_DATA_PATH_PREFIX "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"

#define EXT_PATH(path) STORAGE_EXT_PATH_PREFIX "/" path
#define BKP_PATH(path) STORAGE_BKP_PATH_PREFIX "/" path
#define APP_DATA_PATH(path) STORAGE_APP_DATA_PATH_PREFIX "/" path
#define APP_ASSETS_PATH(path) STORAGE_APP_ASSETS_PATH_PREFIX "/" path

typedef struct Storage Storage;

/* A handle for one open file or one open directory at a time, reusable after a close. It keeps
 * the error of the last request made on it. */
typedef struct File File;

typedef enum : uint8_t {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

/* Bits. */
typedef enum : uint8_t {
    FSAM_READ = 1,
    FSAM_WRITE = 2,
    FSAM_READ_WRITE = 3,
} FS_AccessMode;

/* Bits that may be combined. */
typedef enum : uint8_t {
    FSOM_OPEN_EXISTING = 1, /* an existing file only */
    FSOM_OPEN_ALWAYS = 2, /* created when missing */
    FSOM_OPEN_APPEND = 4, /* as FSOM_OPEN_ALWAYS, positioned at the end */
    FSOM_CREATE_NEW = 8, /* created; an existing file gives FSE_EXIST */
    FSOM_CREATE_ALWAYS = 16, /* created, or an existing file emptied */
} FS_OpenMode;

#define FSF_DIRECTORY (1U << 0)

typedef struct {
    uint8_t flags; /* FSF_DIRECTORY */
    uint64_t size; /* bytes */
} FileInfo;

typedef enum : uint8_t {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

/* A volume and the card it lives on. kb_total and kb_free come in steps of 512 KiB. */
typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; /* sectors */
    uint16_t sector_size; /* bytes */
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

typedef enum : uint8_t {
    StorageEventTypeCardMount = 0, /* never published */
    StorageEventTypeCardUnmount = 1, /* never published */
    StorageEventTypeCardMountError = 2, /* never published */
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

/* The service thread's body (service table entry), and its thread's name; the service's target
 * (storage) gives it, not this library. */
int32_t storage_srv(void* p);
#define STORAGE_THREAD_NAME "StorageSrv"

/* The channel of StorageEvents. Subscribers run on the storage thread and must not call the
 * storage service from their callback (it would wait for itself). */
TizoPubSub* storage_get_pubsub(Storage* storage);

/* Handles. */
File* storage_file_alloc(Storage* storage);
/* Closes the handle first when it is open (file or directory), then frees it. */
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
const char* storage_file_get_error_desc(File* file);
/* Text of an error; "unknown error" for values outside FS_Error. */
const char* storage_error_get_desc(FS_Error error);

static inline bool file_info_is_dir(const FileInfo* file_info) {
    return (file_info->flags & FSF_DIRECTORY) != 0;
}

/* Files; each call sets the handle's error. */

/* Opens a file. The handle counts as open whatever the outcome, so a failed open must still be
 * closed or freed. While another client holds the path in a conflicting way (a writer, or any
 * open when this one writes) the call waits until some file or directory is closed and tries
 * again; a caller that itself holds the path in a conflicting way would wait for ever. */
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
/* The same without the wait: a path held in a conflicting way fails at once with
 * FSE_ALREADY_OPEN. For threads that serve others and must not stall on a file. */
bool storage_file_try_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
/* Moves up to the given count in requests of at most 65535 bytes; returns the count moved, short
 * on an error (see storage_file_get_error) or at the end of the file. */
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read);
size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write);
/* To offset from the start, or forward by offset from the current position. Beyond the end a
 * file open for writing grows. */
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_eof(File* file);
/* Cuts the file at the current position. */
bool storage_file_truncate(File* file);

/* Directories. */

/* Opens a directory; the handle counts as open whatever the outcome. Waits like
 * storage_file_open while the path is held by another client. */
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
/* Room for the longest name either volume holds: 255 UTF-16 units as UTF-8 (three bytes each)
 * and the terminator. A name buffer smaller than this reads a long name cut. */
#define STORAGE_NAME_SIZE 766u
/* The next entry: its info and name (cut to name_length bytes with the terminator); either may
 * be NULL. False with FSE_NOT_EXIST after the last entry, false with the error otherwise. */
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);

/* Paths. */

/* fileinfo may be NULL. A volume root ("/ext", "/bkp") has no information (FSE_INVALID_NAME). */
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
/* A file or an empty directory; FSE_ALREADY_OPEN while the path is open or held by a writer. */
FS_Error storage_common_remove(Storage* storage, const char* path);
/* One directory level. */
FS_Error storage_common_mkdir(Storage* storage, const char* path);
/* The time (seconds of the real-time clock) of the last change of the path's volume. */
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
/* Total and free bytes of the path's volume and whether it is read-only; each pointer may be
 * NULL. */
FS_Error storage_common_fs_info(
    Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space, bool* is_read_only);
/* Rewrites path in place with its aliases resolved; creates the application's data folder when
 * the path begins with "/data". */
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, TizoString* path);
/* True when both paths name the same object on the same mounted volume, ignoring letter case,
 * doubled and trailing separators. */
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
bool storage_common_exists(Storage* storage, const char* path);
bool storage_file_exists(Storage* storage, const char* path);
bool storage_dir_exists(Storage* storage, const char* path);
/* Copies a file or a whole directory tree; an existing destination gives FSE_EXIST, a
 * destination inside the source directory FSE_INVALID_NAME. The copy is made under a temporary
 * name beside the destination (held, see storage_temporary_alloc) and moved to it once whole, by
 * a move that replaces nothing: a destination made by another client meanwhile is FSE_EXIST, and
 * a failure leaves no destination. */
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
/* Renames (moves) a file or directory: within a volume in one move of the file system, which a
 * directory with anything under it open or held by a writer refuses at once (FSE_ALREADY_OPEN,
 * nothing changed); across volumes by a copy beside the target, then one request of the storage
 * thread that moves the copy into place and removes the whole source, refused whole when the
 * source cannot go (its error: FSE_ALREADY_OPEN in use, FSE_DENIED read-only; the copy is taken
 * away again and the target stays as it was). Renaming a file onto itself (in any
 * letter case) is FSE_OK and changes nothing; a directory onto itself or into its own subtree is
 * FSE_INVALID_NAME. An existing target file is replaced only by a complete one. A source that does
 * not exist is FSE_INVALID_NAME; either path held by a writer (or open) FSE_ALREADY_OPEN; any
 * other failure is the storage's own error. */
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);

/* Volumes; path names the volume ("/ext", "/bkp" or a path on it). */

/* Makes a new file system on the volume and mounts it; FSE_ALREADY_OPEN while files or
 * directories are open on it. */
FS_Error storage_sd_format(Storage* storage, const char* path);
/* Partitions the eMMC and makes both file systems; path must be "/", and the backup volume must
 * have been made writable (storage_backup_set_readonly). The new volumes are mounted at the next
 * start. */
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
/* Mounts the volume (whatever its state); FSE_DENIED on a read-only volume. */
FS_Error storage_sd_mount(Storage* storage, const char* path);
/* FSE_OK mounted, FSE_NOT_READY not mounted, FSE_INTERNAL damaged, FSE_INVALID_NAME no volume. */
FS_Error storage_sd_status(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
/* Name of a file-system type: "FAT12", "FAT16", "FAT32", "EXFAT", else "UNKNOWN". */
const char* sd_api_get_fs_type_text(SDFsType fs_type);
void storage_backup_set_readonly(Storage* storage, bool readonly);
/* Writes out every file open for writing and stops serving: the last request answered. */
void storage_common_shutdown(Storage* storage);

/* Writing a file whole or not at all: the new content goes to a temporary name beside the file
 * and replaces it in one rename, so that a failure or a power cut at any step leaves the old file
 * (or, for a new name, nothing) and a success is reported only once the new file is in place. */

/* One writer per path. From before its first write to its move into place a writer holds its
 * path, and meanwhile every other writer of that path (or of a path inside it, or of a folder
 * around it) is refused with FSE_ALREADY_OPEN: an open for writing (storage_file_open waits for
 * the hold to end, up to its limit), another hold, a move onto it or away from it, a removal. The
 * move of the hold's own temporary onto the path is the holder's. Readers are not held off: the
 * path keeps what it had until the move. */

/* A temporary name beside path ("path.N.part~", N unique since start-up; aliases resolved; the
 * last name cut before ".N" where the whole would pass the volume's 255 characters),
 * claimed until storage_temporary_free so that storage_common_remove_leftovers leaves it alone,
 * with path held for this writer until then. While another writer holds path or has it open for
 * writing the call waits like storage_file_open for it to let go; NULL (nothing held) when it
 * still has it after that: the caller's write is refused with FSE_ALREADY_OPEN. */
TizoString* storage_temporary_alloc(Storage* storage, const char* path);
/* The same without the wait: NULL at once while another writer has path. For threads that serve
 * others and must not stall on a file. */
TizoString* storage_temporary_try_alloc(Storage* storage, const char* path);
/* Ends the hold of a name from storage_temporary_alloc, gives up its claim and frees it. */
void storage_temporary_free(Storage* storage, TizoString* temporary);
/* The hold alone, for a writer that writes path at a temporary name of its own beside it: waits
 * like storage_temporary_alloc; FSE_OK (also when path is one no writer can have, whose writes
 * fail by themselves), or FSE_ALREADY_OPEN when another writer still has path. */
FS_Error storage_common_hold(Storage* storage, const char* path, const char* temporary);
/* Ends the hold of storage_common_hold. */
void storage_common_release(Storage* storage, const char* temporary);
/* Claims any path (a file, or a folder with everything inside it) against the leftover removal
 * until the matching release; path must have no alias ("/data", "/assets"). */
void storage_temporary_claim(Storage* storage, const char* path);
void storage_temporary_release(Storage* storage, const char* path);
/* Closes file, which was written at temporary, and moves it over path (replacing a file there):
 * FSE_OK only when the handle had no error and the close and the rename succeeded. On a failure
 * the error of the step that failed; temporary is removed as far as the card allows (what it
 * refuses, storage_common_remove_leftovers takes later) and path keeps what it had. */
FS_Error storage_file_close_replace(File* file, const char* temporary, const char* path);
/* Removes what failed writes left on the volume of path: files and folders whose name ends in
 * ".N.part~", files named ".unpack~N"; never one that is claimed or open. FSE_OK when none is left,
 * else the first error. The service does the same itself when it mounts a volume; a writer that
 * succeeds again after failures calls it. */
FS_Error storage_common_remove_leftovers(Storage* storage, const char* path);

/* Simple helpers. */

/* True when removed or when nothing was there. */
bool storage_simply_remove(Storage* storage, const char* path);
/* One directory level that is there afterwards: FSE_OK when made or when a directory is there
 * already (another client's made at the same moment too); FSE_EXIST only for a file in the way. */
FS_Error storage_common_ensure_dir(Storage* storage, const char* path);
/* True when made or already there as a directory. */
bool storage_simply_mkdir(Storage* storage, const char* path);
/* Removes a file or a directory with everything inside it, in one request: while anything at
 * or under path is open or held by a writer nothing is removed and the result is false (as for
 * a card that refuses a removal part-way); true also when nothing was there. */
bool storage_simply_remove_recursive(Storage* storage, const char* path);
/* The same with its error: FSE_ALREADY_OPEN (nothing removed) while anything at or under path is
 * open or held, FSE_NOT_EXIST when nothing is there, else the first error of the card's. */
FS_Error storage_common_remove_tree(Storage* storage, const char* path);
/* Zeroes the buffer and reads at most buf_sz - 1 bytes, so the content is always followed by a
 * zero byte; 0 when the file cannot be opened. */
size_t storage_simply_read_entire_file(Storage* storage, const char* path, void* buffer, size_t buf_sz);
/* Writes length bytes as the whole content of path, beside it first (see storage_file_close_replace):
 * true only when all of them, the close and the move into place succeeded; otherwise path keeps
 * what it had. */
bool storage_simply_write_entire_file(Storage* storage, const char* path, const void* buffer, size_t length);
/* A free name in dirname: filename + extension, else filename + n + extension for n = 1, 2, ...
 * nextfilename gets the name without the extension (filename alone when max_len is not greater
 * than the length of filename). */
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
    const char* fileextension, TizoString* nextfilename, uint8_t max_len);

/* Moves a damaged entry (a file or a folder) at path out of the way of the file that belongs
 * there, to path + suffix, else path + suffix + ".N" for N = 2 up to max, the first name free; past
 * the last one a file kept there before is replaced (*replaced true). aside gets the name used.
 * The rename's error when it could not be moved. */
FS_Error storage_common_move_aside(
    Storage* storage, const char* path, const char* suffix, unsigned max, TizoString* aside, bool* replaced);

#ifdef __cplusplus
}
#endif
