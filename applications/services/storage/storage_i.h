/* The storage service's instance and the back-end table. Private to the storage service (thread,
 * processing, back end, POSIX layer); the request protocol it answers is the client library's
 * storage_protocol.h. */
#pragma once

#include <storage_protocol.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_QUEUE_SIZE 8
#define STORAGE_WORK_STRING_RESERVE 256
#define STORAGE_SHUTDOWN_GATE_OPEN (1U << 0)

typedef enum : uint8_t {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef enum : uint8_t {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef struct StorageFile StorageFile;
struct StorageFile {
    File* file;
    uint32_t id;
    void* file_data; /* the back end's open file or directory */
    TizoString* path; /* after alias resolution */
    FS_AccessMode access_mode; /* 0 for a directory */
    StorageFile* next;
};

typedef struct StorageData StorageData;

/* The back end's operations; each takes the volume first. File and directory operations get the
 * handle's open-list entry and set the handle's error. */
typedef struct {
    struct {
        bool (*open)(StorageData* storage, StorageFile* entry, const char* path, FS_AccessMode access_mode,
            FS_OpenMode open_mode);
        bool (*close)(StorageData* storage, StorageFile* entry);
        uint16_t (*read)(StorageData* storage, StorageFile* entry, void* buff, uint16_t bytes_to_read);
        uint16_t (*write)(StorageData* storage, StorageFile* entry, const void* buff, uint16_t bytes_to_write);
        bool (*seek)(StorageData* storage, StorageFile* entry, uint32_t offset, bool from_start);
        uint64_t (*tell)(StorageData* storage, StorageFile* entry);
        bool (*truncate)(StorageData* storage, StorageFile* entry);
        uint64_t (*size)(StorageData* storage, StorageFile* entry);
        bool (*sync)(StorageData* storage, StorageFile* entry);
        bool (*eof)(StorageData* storage, StorageFile* entry);
    } file;
    struct {
        bool (*open)(StorageData* storage, StorageFile* entry, const char* path);
        bool (*close)(StorageData* storage, StorageFile* entry);
        bool (*read)(StorageData* storage, StorageFile* entry, FileInfo* fileinfo, char* name, uint16_t name_length);
        bool (*rewind)(StorageData* storage, StorageFile* entry);
    } dir;
    struct {
        FS_Error (*stat)(StorageData* storage, const char* path, FileInfo* fileinfo);
        FS_Error (*remove)(StorageData* storage, const char* path);
        FS_Error (*mkdir)(StorageData* storage, const char* path);
        FS_Error (*fs_info)(StorageData* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space);
        bool (*equivalent_path)(const char* path1, const char* path2);
        /* Moves old_path to new_path; with replace a file there is replaced (never a
         * directory), without it any entry there gives FSE_EXIST. */
        FS_Error (*rename)(StorageData* storage, const char* old_path, const char* new_path, bool replace);
    } common;
    struct {
        FS_Error (*mount)(StorageData* storage);
        FS_Error (*unmount)(StorageData* storage);
        FS_Error (*format)(StorageData* storage);
        FS_Error (*info)(StorageData* storage, SDInfo* info);
        const char* (*prefix)(StorageData* storage);
    } storage;
} FS_Api;

struct StorageData {
    const FS_Api* fs_api;
    void* data; /* the back end's volume object */
    StorageStatus status;
    StorageFile* files; /* the open list, newest first */
    uint32_t timestamp; /* real-time clock seconds of the last change */
    bool read_only;
};

/* One writer's hold of a path (StorageCommandCommonHold), from before its first write to the move
 * of its temporary onto the path; both paths after alias resolution. */
typedef struct StorageHold StorageHold;
struct StorageHold {
    TizoString* path;
    TizoString* temporary;
    StorageHold* next;
};

/* Begins with what the clients reach (storage_endpoint). */
struct Storage {
    StorageEndpoint endpoint;
    TizoEventFlag* shutdown_gate;
    StorageData storage[ST_MAX];
    TizoString* path_aliased;
    TizoString* path_storage;
    uint32_t next_file_id;
    StorageHold* holds;
    /* A start-up that failed for the card's sake is tried again at mount_retry_at (a tick);
     * 0: no try is due. */
    uint32_t mount_retry_ms;
    uint32_t mount_retry_at;
};

/* Allocates the instance, attaches the back end and mounts the volumes (first-boot partitioning
 * included); on the storage thread before the record exists. */
Storage* storage_app_alloc(void);
/* Handles one request and unlocks its caller. Storage thread. */
void storage_process_message(Storage* app, StorageMessage* message);

/* Tries the start-up's mounts again once more when they failed for the card's sake, scheduling
 * the next try while they still fail. Storage thread. */
void storage_retry_mount(Storage* app);
/* Ticks until the next mount try is due (0: now), or TizoWaitForever when none is. */
uint32_t storage_mount_retry_wait(Storage* app);

/* Removes the leftovers of failed writes (storage_common_remove_leftovers) from a mounted,
 * writable volume whose client prefix ("/ext", "/bkp") is given; what is claimed or open stays.
 * FSE_OK when none is left, else the first error (logged). Storage thread. */
FS_Error storage_remove_leftovers(Storage* app, StorageData* volume, const char* prefix);

/* Writers' holds (storage_holds.cpp); paths after alias resolution. Storage thread. */
/* FSE_ALREADY_OPEN when another writer holds path, a path inside it or a folder around it, or has
 * one of them open for writing; otherwise path is held for the writer that writes at temporary. */
FS_Error storage_hold_add(Storage* app, const char* path, const char* temporary);
/* Ends the hold of temporary and announces it as a file close; nothing when there is none. */
void storage_hold_release(Storage* app, const char* temporary);
/* True when a hold is at path, inside it or around it. */
bool storage_hold_covers(Storage* app, const char* path);
/* FSE_ALREADY_OPEN when moving old_path onto new_path would change a path a writer holds, unless
 * it is the move of that hold's own temporary onto it. */
FS_Error storage_hold_check_move(Storage* app, const char* old_path, const char* new_path);
/* True when a hold or an open entry of any kind is at path or inside it. */
bool storage_tree_in_use(Storage* app, StorageData* volume, const char* path);
/* FSE_OK when the file or tree at path (the volume's form) is there and may be removed now:
 * nothing in it open, the volume writable. info: what stat found. */
FS_Error storage_tree_removable(Storage* app, StorageData* volume, const char* path, FileInfo* info);
/* Removes path (a file, or a folder with everything in it) on a mounted, writable volume, unless
 * anything at or under it is open or held (FSE_ALREADY_OPEN, nothing removed). FSE_NOT_EXIST when
 * nothing is there. */
FS_Error storage_remove_tree(Storage* app, StorageData* volume, const char* path);

/* Text of a volume status for log lines. */
const char* storage_data_status_text(StorageData* storage);

/* Paths. Volume of a path after aliases: ST_MAX for an invalid one. */
StorageType storage_get_type_by_path(const char* path);
/* False for "." and ".." components, which would let a path leave the folder an alias chose. */
bool storage_path_is_safe(const char* path);
/* True when both name the same object by the FAT layer's rules: letter case, doubled, trailing
 * and backslash separators, and trailing dots and blanks of a name do not count. */
bool storage_path_equal_normalised(const char* path1, const char* path2);
/* True when path is parent or lies inside it, by the same rules. */
bool storage_path_is_inside_normalised(const char* parent, const char* path);

/* The FAT back end. */
void storage_ext_init(StorageData* storage, uint8_t lun);
/* Brings the eMMC up: 0 on success, 1 on failure. */
int storage_ext_init_bsp(void);
FS_Error storage_ext_mk_partititons(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
/* Writes, closes and removes a small file at the root of a mounted volume: false when the card
 * refused any of it (a failing card, or on the host a disk that is full). */
bool storage_ext_takes_writes(StorageData* storage);
typedef enum {
    StorageCardInUse = 0, /* volumes, or data that is not ours to replace */
    StorageCardBlank = 1, /* the first sector is blank: never partitioned */
    StorageCardNoVolumes = 2, /* a partition table, no backup volume and no external one with files */
} StorageCardLayout;

/* What the card holds, for the first-boot layout: a blank card, and one whose first layout was
 * cut off after the partition table, are partitioned and formatted. */
StorageCardLayout storage_ext_card_layout(void);

/* The POSIX file layer; once, at the service's start. */
void storage_posix_api_init(Storage* storage);

#ifdef __cplusplus
}
#endif
