/* The storage service's request protocol: what a client call puts on the service's queue and
 * what it gets back. Only the storage client (this library: storage_api.cpp, storage_helpers.cpp)
 * and the storage service (applications/services/storage) include it; everything else calls the
 * functions of storage.h. The service answers every request with its api lock, on its thread. */
#pragma once

#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Total time an open (or a writer's hold) waits for a conflicting holder to let the path go
 * before it gives up with FSE_ALREADY_OPEN; long enough for any request of another client and
 * most writes, short enough that a client holding the path itself (or a file left open) is
 * reported instead of hanging for ever. */
#define STORAGE_OPEN_WAIT_MS 10000U

typedef enum : uint8_t {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

struct File {
    uint32_t file_id; /* the open-list entry, set when the open is handled; 0 for none */
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id; /* the back end's raw result */
    Storage* storage;
};

typedef enum : uint8_t {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonShutdown = 28,
    /* A move within one volume by the file system itself: no data is copied, and a file at the
     * new path is replaced; FSE_ALREADY_OPEN while either path, or anything under the old one, is
     * open or held. Paths on two volumes give FSE_NOT_IMPLEMENTED. */
    StorageCommandCommonRename = 29,
    /* storage_common_remove_leftovers, walked by the service itself. */
    StorageCommandCommonRemoveLeftovers = 30,
    /* A writer's hold of a path (SADataCHold): FSE_ALREADY_OPEN while another writer holds it, a
     * path inside it or a folder around it, or has one of them open for writing. */
    StorageCommandCommonHold = 31,
    /* The end of the hold whose temporary is given (SADataCHold, path unused); announced as a
     * file close, so that the writers waiting for the path try again. */
    StorageCommandCommonRelease = 32,
    /* storage_simply_remove_recursive in one request (SADataPath): a file, or a folder with
     * everything inside it; FSE_ALREADY_OPEN, with nothing removed, while anything at or under
     * the path is open or held. */
    StorageCommandCommonRemoveTree = 33,
    StorageCommandLast = StorageCommandCommonRemoveTree,
} StorageCommand;

typedef struct {
    File* file;
    const char* path;
    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    TizoThreadId thread_id;
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
    const char* path;
    TizoThreadId thread_id;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    TizoThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    TizoThreadId thread_id;
} SADataCStat;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    TizoThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    TizoString* path;
    TizoThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    bool check_subdir;
    TizoThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    const char* old_path;
    const char* new_path;
    TizoThreadId thread_id;
    bool replace; /* false: an entry at new_path gives FSE_EXIST, checked at the move itself */
    /* When not NULL, the source of a move across volumes whose copy old_path is: it goes once
     * the copy is in place, and the move is refused whole (nothing moved, nothing removed) when
     * it could not go (in use, read-only). */
    const char* remove_after;
} SADataCRename;

typedef struct {
    const char* path; /* the path a writer writes */
    const char* temporary; /* where it writes it, moved onto path at its end */
    TizoThreadId thread_id;
} SADataCHold;

typedef struct {
    File* file;
} SADataFile;

typedef struct {
    const char* path;
    TizoThreadId thread_id;
} SADataPath;

typedef struct {
    const char* path;
    SDInfo* info;
    TizoThreadId thread_id;
} SAInfo;

typedef struct {
    bool readonly;
} SAReadOnly;

typedef struct {
    uint32_t id;
} SADataError;

typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataCRename crename;
    SADataCHold chold;
    SADataFile file;
    SADataPath path;
    SAInfo sdinfo;
    SAReadOnly readonly;
    SADataError error;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef struct {
    TizoApiLock lock;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

/* What a client reaches of the service's instance: the queue its requests go to and the channel
 * of the service's events. The instance (struct Storage, the service's own) begins with it, so a
 * Storage* found through the record is also a StorageEndpoint*. */
typedef struct StorageClaims StorageClaims;

typedef struct {
    TizoMessageQueue* message_queue; /* StorageMessages, handled one at a time in order */
    TizoPubSub* pubsub; /* StorageEvents */
    StorageClaims* claims; /* the temporaries writers hold (storage_temporary_claim) */
} StorageEndpoint;

static inline StorageEndpoint* storage_endpoint(Storage* storage) {
    return (StorageEndpoint*)storage;
}

/* Queues one request and sleeps on its api lock until the storage thread has answered it. Any
 * thread but the storage thread. */
void storage_send(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret);

/* Sends a request, and while it is refused because another client holds its path (held()
 * says so from the answer) sends it again after each close anywhere, for at most
 * STORAGE_OPEN_WAIT_MS in all. The subscription comes first, so a close between a refusal and
 * the wait is not lost. Any thread but the storage thread. */
void storage_send_waiting(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret,
    bool (*held)(const SAData* data, const SAReturn* ret));

/* The claims of one service instance: made with the instance, on the storage thread. */
StorageClaims* storage_claims_alloc(void);
/* True when a claimed path is path itself or lies inside it (compared as given, after the
 * claim's alias resolution). Any thread. */
bool storage_claims_cover(Storage* storage, bool (*inside)(const char* parent, const char* path), const char* path);

/* The name a leftover of a failed write has: "NAME.N.part~" of a file written beside its target
 * (a folder for a tree being copied), ".unpack~N" of a tar entry being unpacked. */
bool storage_is_leftover_name(const char* name);

#ifdef __cplusplus
}
#endif
