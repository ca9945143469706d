/* The client side of the storage protocol: each call builds one request, queues it and sleeps on
 * its api lock until the storage thread has answered. */
#include <cstring>

#include "storage_protocol.h"

// Turns calls on files, directories and paths into queued requests, each answered through an
// SAReturn and, for handles, also through file->error_id. Every request goes through storage_send;
// opens that may wait reach it through storage_send_waiting, which repeats a refused open when a
// close event arrives. A File handle is allocated closed, marked with its type by an open, used by
// reads, writes and seeks, then closed and freed. That type decides which close command
// storage_file_free sends, so it must be set before the open request goes out.
#define TAG "StorageApi"

namespace {

/* Requests carry 16-bit counts. */
constexpr size_t kChunk = 65535;
// The one bit used in the event flag that each storage_send_waiting call allocates for itself.
constexpr uint32_t kCloseEvent = 1U << 0;

// data and ret can live on this stack because storage_send returns only after the answer. ret
// starts at zero, so a request that leaves it unwritten reads as false.
bool file_request_bool(File* file, StorageCommand command) {
    tizo_check(file);
    SAData data;
    data.file.file = file;
    SAReturn ret = {};
    storage_send(file->storage, command, &data, &ret);
    return ret.bool_value;
}

// Zero is also the starting value of ret, so a result of 0 alone does not tell an empty answer
// from a request that wrote none.
uint64_t file_request_u64(File* file, StorageCommand command) {
    tizo_check(file);
    SAData data;
    data.file.file = file;
    SAReturn ret = {};
    storage_send(file->storage, command, &data, &ret);
    return ret.uint64_value;
}

FS_Error path_request(Storage* storage, StorageCommand command, const char* path) {
    SAData data;
    data.path.path = path;
    // The id is taken here, on the caller's thread; read on the storage thread it would name that
    // thread instead.
    data.path.thread_id = tizo_thread_get_current_id();
    SAReturn ret = {};
    storage_send(storage, command, &data, &ret);
    return ret.error_value;
}

// The event is not matched to a path: a close of some other file also wakes the waiter, which then
// simply tries again and may be refused again.
void close_event_callback(const void* message, void* context) {
    const StorageEvent* event = static_cast<const StorageEvent*>(message);
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        tizo_event_flag_set(static_cast<TizoEventFlag*>(context), kCloseEvent);
    }
}

// A false result alone covers every failure. Only an entry held open elsewhere can be cured by
// waiting for a close, so other errors must end the wait at once.
bool open_refused(const SAData* data, const SAReturn* ret) {
    return !ret->bool_value && data->fopen.file->error_id == FSE_ALREADY_OPEN;
}

/* The directory record begins with its handle as the file record does. */
bool dir_open_refused(const SAData* data, const SAReturn* ret) {
    return !ret->bool_value && data->dopen.file->error_id == FSE_ALREADY_OPEN;
}

/* A handle opened again without a close (a failed open included) lets its earlier entry go
 * first, so that entry does not hold its path for ever. */
void close_if_open(File* file) {
    if(file->type != FileTypeClosed) file_request_bool(file, StorageCommandFileClose);
}

bool file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode, bool wait) {
    tizo_check(file);
    close_if_open(file);
    // Set before the request, and not undone here when it fails: the next open or
    // storage_file_free then still sends a close for this handle.
    file->type = FileTypeOpenFile;
    SAData data;
    // Only the path pointer is stored. It must stay valid through every repeat of the request,
    // which it does since this call blocks until the last answer.
    data.fopen = {file, path, access_mode, open_mode, tizo_thread_get_current_id()};
    bool result;
    if(wait) {
        SAReturn ret = {};
        storage_send_waiting(file->storage, StorageCommandFileOpen, &data, &ret, open_refused);
        result = ret.bool_value;
    } else {
        SAReturn ret = {};
        storage_send(file->storage, StorageCommandFileOpen, &data, &ret);
        result = ret.bool_value;
    }
    TIZO_LOG_T(TAG, "File %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id, path);
    return result;
}

} // namespace

extern "C" {

// Must not be called on the storage thread: it would sleep waiting for an answer that only itself
// could give. The wait has no timeout because data and ret usually point into the caller's stack,
// and returning early would leave the storage thread writing to a dead frame.
void storage_send(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    tizo_check(storage);
    // Created already locked, so the wait below blocks until the storage thread unlocks it, and an
    // answer that arrives before the wait begins is not lost.
    TizoApiLock lock = api_lock_alloc_locked();
    StorageMessage message = {lock, command, data, ret};
    // A full queue blocks the caller instead of dropping the message; going on after a failed put
    // would mean waiting on a lock nobody unlocks.
    tizo_check(tizo_message_queue_put(storage_endpoint(storage)->message_queue, &message, TizoWaitForever) == TizoStatusOk);
    api_lock_wait_unlock_and_free(lock);
}

// Repeats a request while held says it was refused because of another holder, for at most about
// STORAGE_OPEN_WAIT_MS in all, not per attempt. The final answer, refusal included, is left in
// ret. The same data is sent each time, so held and the caller must not rely on it being rebuilt.
void storage_send_waiting(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret,
    bool (*held)(const SAData* data, const SAReturn* ret)) {
    TizoEventFlag* flag = tizo_event_flag_alloc();
    TizoPubSub* pubsub = storage_endpoint(storage)->pubsub;
    // Subscribed before the first attempt: a close that falls between the refusal and the wait
    // still sets the flag, where a later subscription would miss it and sleep out the whole limit.
    TizoPubSubSubscription* subscription = tizo_pubsub_subscribe(pubsub, close_event_callback, flag);
    uint32_t start = tizo_get_tick();
    uint32_t limit = tizo_ms_to_ticks(STORAGE_OPEN_WAIT_MS);
    for(;;) {
        *ret = {};
        storage_send(storage, command, data, ret);
        if(!held(data, ret)) break;
        // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now
        // 0x10 give 0x20, 32 ticks.
        uint32_t elapsed = tizo_get_tick() - start;
        // Also guards the subtraction below: with limit 100 and elapsed 130, limit - elapsed would
        // wrap to a huge wait.
        if(elapsed >= limit) break;
        uint32_t flags = tizo_event_flag_wait(flag, kCloseEvent, TizoFlagWaitAny, limit - elapsed);
        // A wait that ends in an error rather than a close gets one last attempt, whose answer
        // stands whether refused or not.
        if(flags & TizoFlagError) {
            *ret = {};
            storage_send(storage, command, data, ret);
            break;
        }
    }
    // Unsubscribe before freeing: the callback sets this flag through its context pointer.
    tizo_pubsub_unsubscribe(pubsub, subscription);
    tizo_event_flag_free(flag);
}

TizoPubSub* storage_get_pubsub(Storage* storage) {
    tizo_check(storage);
    return storage_endpoint(storage)->pubsub;
}

// Sends no request. The closed type keeps the first open and storage_file_free from sending a
// close for a handle that was never opened. The Storage pointer is kept for all later requests, so
// it must outlive the handle.
File* storage_file_alloc(Storage* storage) {
    tizo_check(storage);
    File* file = static_cast<File*>(tizo_malloc(sizeof(File)));
    file->type = FileTypeClosed;
    file->storage = storage;
    TIZO_LOG_T(TAG, "File/Dir %p alloc", (void*)file);
    return file;
}

// Closes by type, since files and directories take different commands, so callers may free a
// handle without closing it first. The result of that close is dropped; a writer that needs to
// know must call storage_file_close itself.
void storage_file_free(File* file) {
    tizo_check(file);
    if(file->type == FileTypeOpenDir) {
        storage_dir_close(file);
    } else if(file->type == FileTypeOpenFile) {
        storage_file_close(file);
    }
    TIZO_LOG_T(TAG, "File/Dir %p free", (void*)file);
    tizo_free(file);
}

// Answers from the handle's type without a request. The opens set that type before their outcome
// is known, so use their return value to learn whether an open succeeded.
bool storage_file_is_open(File* file) {
    tizo_check(file);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    tizo_check(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    tizo_check(file);
    return file->error_id;
}

const char* storage_file_get_error_desc(File* file) {
    return storage_error_get_desc(storage_file_get_error(file));
}

const char* storage_error_get_desc(FS_Error error) {
    switch(error) {
    case FSE_OK:
        return "OK";
    case FSE_NOT_READY:
        return "filesystem not ready";
    case FSE_EXIST:
        return "file/dir already exist";
    case FSE_NOT_EXIST:
        return "file/dir not exist";
    case FSE_INVALID_PARAMETER:
        return "invalid parameter";
    case FSE_DENIED:
        return "access denied";
    case FSE_INVALID_NAME:
        return "invalid name/path";
    case FSE_INTERNAL:
        return "internal error";
    case FSE_NOT_IMPLEMENTED:
        return "function not implemented";
    case FSE_ALREADY_OPEN:
        return "file is already open";
    }
    // Reached by a value outside the cases above. The strings are literals: callers must not free
    // them.
    return "unknown error";
}

const char* sd_api_get_fs_type_text(SDFsType fs_type) {
    switch(fs_type) {
    case FST_FAT12:
        return "FAT12";
    case FST_FAT16:
        return "FAT16";
    case FST_FAT32:
        return "FAT32";
    case FST_EXFAT:
        return "EXFAT";
    default:
        return "UNKNOWN";
    }
}

// Sleeps while another holder has the path, up to the open limit; storage_file_try_open sends one
// request and reports the refusal at once.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return file_open(file, path, access_mode, open_mode, true);
}

bool storage_file_try_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return file_open(file, path, access_mode, open_mode, false);
}

bool storage_file_close(File* file) {
    tizo_check(file);
    TIZO_LOG_T(TAG, "File %p - %p closed", (void*)file, (void*)(uintptr_t)file->file_id);
    return file_request_bool(file, StorageCommandFileClose);
}

// Returns the bytes actually read, which may be fewer than asked at the end of the file or on an
// error; storage_file_get_error tells the two apart. Asking for 0 bytes sends no request and
// leaves the earlier error in place.
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read) {
    tizo_check(file);
    size_t total = 0;
    uint8_t* p = static_cast<uint8_t*>(buff);
    while(total < bytes_to_read) {
        // Keeps the count within 16 bits so the cast below loses nothing: 100000 bytes go as 65535
        // and then 34465.
        size_t chunk = bytes_to_read - total < kChunk ? bytes_to_read - total : kChunk;
        SAData data;
        data.fread = {file, p + total, (uint16_t)chunk};
        SAReturn ret = {};
        storage_send(file->storage, StorageCommandFileRead, &data, &ret);
        total += ret.uint16_value;
        // A short chunk means nothing more is coming. Without this test a read past the end would
        // answer 0 for ever and the loop would never finish.
        if(file->error_id != FSE_OK || ret.uint16_value < chunk) break;
    }
    return total;
}

size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write) {
    tizo_check(file);
    size_t total = 0;
    const uint8_t* p = static_cast<const uint8_t*>(buff);
    while(total < bytes_to_write) {
        size_t chunk = bytes_to_write - total < kChunk ? bytes_to_write - total : kChunk;
        SAData data;
        data.fwrite = {file, p + total, (uint16_t)chunk};
        SAReturn ret = {};
        storage_send(file->storage, StorageCommandFileWrite, &data, &ret);
        total += ret.uint16_value;
        // A short count can come without an error when the volume is full, so callers must compare
        // the returned total with the length they asked for, as storage_simply_write_entire_file
        // does.
        if(file->error_id != FSE_OK || ret.uint16_value < chunk) break;
    }
    return total;
}

// The offset is 32 bits wide although tell and size answer in 64, so a single seek from the start
// reaches no further than 4294967295.
bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    tizo_check(file);
    SAData data;
    data.fseek = {file, offset, from_start};
    SAReturn ret = {};
    storage_send(file->storage, StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    return file_request_u64(file, StorageCommandFileTell);
}

uint64_t storage_file_size(File* file) {
    return file_request_u64(file, StorageCommandFileSize);
}

bool storage_file_eof(File* file) {
    return file_request_bool(file, StorageCommandFileEof);
}

bool storage_file_truncate(File* file) {
    return file_request_bool(file, StorageCommandFileTruncate);
}

bool storage_dir_open(File* file, const char* path) {
    tizo_check(file);
    close_if_open(file);
    // Marks the handle as a directory before the request, so that storage_file_free picks the
    // directory close even after a failed open.
    file->type = FileTypeOpenDir;
    SAData data;
    data.dopen = {file, path, tizo_thread_get_current_id()};
    SAReturn ret = {};
    storage_send_waiting(file->storage, StorageCommandDirOpen, &data, &ret, dir_open_refused);
    const bool result = ret.bool_value;
    TIZO_LOG_T(TAG, "Dir %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id, path);
    return result;
}

bool storage_dir_close(File* file) {
    tizo_check(file);
    TIZO_LOG_T(TAG, "Dir %p - %p closed", (void*)file, (void*)(uintptr_t)file->file_id);
    return file_request_bool(file, StorageCommandDirClose);
}

// Gives one entry per call. False means either the end or a failure: list_dir takes FSE_NOT_EXIST
// on the handle as the end and anything else as the real result.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    tizo_check(file);
    SAData data;
    data.dread = {file, fileinfo, name, name_length};
    SAReturn ret = {};
    storage_send(file->storage, StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

// fileinfo may be null when only the existence of the path matters; copy_file and
// storage_get_next_filename call it so.
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    SAData data;
    data.cstat = {path, fileinfo, tizo_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonStat, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_remove_leftovers(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonRemoveLeftovers, path);
}

// A folder that is already there gives FSE_EXIST; storage_common_ensure_dir is the call that
// accepts it.
FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    SAData data;
    data.ctimestamp = {path, timestamp, tizo_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonTimestamp, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_fs_info(
    Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space, bool* is_read_only) {
    SAData data;
    data.cfsinfo = {fs_path, total_space, free_space, is_read_only, tizo_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonFSInfo, &data, &ret);
    return ret.error_value;
}

// path is both input and output: it is rewritten in place, and temporary_alloc relies on this to
// claim the resolved name. No failure is reported to the caller.
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, TizoString* path) {
    tizo_check(path);
    SAData data;
    data.cresolvepath = {path, tizo_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonResolvePath, &data, &ret);
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    SAData data;
    // The false asks whether the two paths are the same; the inside helper sends the same command
    // with true to ask whether the second lies within the first.
    data.cequivpath = {path1, path2, false, tizo_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_mount(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDMount, path);
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDStatus, path);
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    // Unlike the fileinfo of storage_common_stat, info is required here.
    tizo_check(info);
    SAData data;
    data.sdinfo = {path, info, tizo_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandSDInfo, &data, &ret);
    return ret.error_value;
}

// Returns nothing, so a caller cannot learn from it whether the change was accepted.
void storage_backup_set_readonly(Storage* storage, bool readonly) {
    SAData data;
    data.readonly.readonly = readonly;
    SAReturn ret = {};
    storage_send(storage, StorageCommandBackupReadOnly, &data, &ret);
}

void storage_common_shutdown(Storage* storage) {
    // The command takes no arguments; data is zeroed only because the message carries a pointer to
    // one.
    SAData data = {};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonShutdown, &data, &ret);
}

} // extern "C"
