/* The network library's file-system table on the storage service. */
#include <storage.h>
#include <tizo.h>

#include "mongoose_glue.h"

#define TAG "MongooseGlue"

extern "C" bool http_fs_close(void* fd);

namespace {

/* The record, held for the length of one call. */
struct StorageRecord {
    // Opening here and closing in the destructor pairs the two calls on every way out of a
    // function, such as the early return in fs_stat.
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    ~StorageRecord() {
        tizo_record_close(RECORD_STORAGE);
    }
};

// Returns 0 when the path cannot be read, otherwise the read and write flags, with the directory
// flag added for a directory. Either output pointer may be null.
int fs_stat(const char* path, size_t* size, time_t* mtime) {
    TIZO_LOG_D(TAG, "fs_stat: %s", path);
    StorageRecord record;
    FileInfo info;
    if(storage_common_stat(record.storage, path, &info) != FSE_OK) return 0;
    uint32_t timestamp = 0;
    // A missing timestamp does not fail the call: the entry still counts as present, with a time
    // of 0.
    if(storage_common_timestamp(record.storage, path, &timestamp) != FSE_OK) timestamp = 0;
    if(size != nullptr) *size = (uint32_t)info.size;
    if(mtime != nullptr) *mtime = (time_t)timestamp;
    return MG_FS_READ | MG_FS_WRITE | (file_info_is_dir(&info) ? MG_FS_DIR : 0);
}

// The callback runs while the directory is still open, and the name it gets lives in a buffer that
// the next entry overwrites, so it must copy what it keeps. A directory that cannot be opened
// gives no callbacks.
void fs_list(const char* path, void (*fn)(const char*, void*), void* userdata) {
    TIZO_LOG_D(TAG, "fs_list: %s", path);
    StorageRecord record;
    File* dir = storage_file_alloc(record.storage);
    if(storage_dir_open(dir, path)) {
        char name[256];
        while(storage_dir_read(dir, nullptr, name, sizeof(name))) fn(name, userdata);
    }
    storage_dir_close(dir);
    storage_file_free(dir);
}

// The write flag decides the mode even when the read flag is set too: it opens for append, while a
// plain read needs an existing file. The caller owns the returned handle and ends it through
// fs_close or http_fs_close, which free it.
void* fs_open(const char* path, int flags) {
    TIZO_LOG_D(TAG, "fs_open: %s (flags: 0x%x)", path, (unsigned)flags);
    if(flags & MG_FS_DIR) {
        TIZO_LOG_W(TAG, "TODO: %s MG_FS_DIR", "fs_open");
        return nullptr;
    }
    StorageRecord record;
    File* file = storage_file_alloc(record.storage);
    /* Never waits for another holder of the path: the web server's thread serves everyone. */
    bool opened = (flags & MG_FS_WRITE) ? storage_file_try_open(file, path, FSAM_READ_WRITE, FSOM_OPEN_APPEND)
                                        : storage_file_try_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(!opened) {
        storage_file_close(file);
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

void fs_close(void* fd) {
    http_fs_close(fd);
}

size_t fs_read(void* fd, void* buf, size_t len) {
    StorageRecord record;
    size_t result = storage_file_read(static_cast<File*>(fd), buf, len);
    TIZO_LOG_T(TAG, "fs_read: fd=%p, len=%zu, result=%zu", fd, len, result);
    return result;
}

size_t fs_write(void* fd, const void* buf, size_t len) {
    TIZO_LOG_T(TAG, "fs_write: fd=%p, len=%zu", fd, len);
    StorageRecord record;
    size_t result = storage_file_write(static_cast<File*>(fd), buf, len);
    TIZO_LOG_T(TAG, "fs_write: result=%zu", result);
    return result;
}

// Returns 1 or 0 for success or failure, not the new position. The range check comes before the
// cast, which would otherwise turn 0x100000006 into a seek to 6.
size_t fs_seek(void* fd, size_t offset) {
    StorageRecord record;
    size_t result = offset <= UINT32_MAX && storage_file_seek(static_cast<File*>(fd), (uint32_t)offset, true) ? 1 : 0;
    TIZO_LOG_T(TAG, "fs_seek: fd=%p, offset=%zu, result=%zu", fd, offset, result);
    return result;
}

bool fs_rename(const char* from, const char* to) {
    TIZO_LOG_D(TAG, "fs_rename: %s -> %s", from, to);
    StorageRecord record;
    return storage_common_rename(record.storage, from, to) == FSE_OK;
}

bool fs_remove(const char* path) {
    TIZO_LOG_D(TAG, "fs_remove: %s", path);
    StorageRecord record;
    return storage_common_remove(record.storage, path) == FSE_OK;
}

bool fs_mkdir(const char* path) {
    TIZO_LOG_D(TAG, "fs_mkdir: %s", path);
    StorageRecord record;
    FS_Error result = storage_common_mkdir(record.storage, path);
    TIZO_LOG_D(TAG, "fs_mkdir: result=%d", (int)result);
    return result == FSE_OK;
}

} // namespace

extern "C" {

// The entries are matched by position, so their order must follow the members of struct mg_fs.
struct mg_fs mg_fs_tavrik = {
    fs_stat, fs_list, fs_open, fs_close, fs_read, fs_write, fs_seek, fs_rename, fs_remove, fs_mkdir};

struct mg_fs* http_fs_get(void) {
    return &mg_fs_tavrik;
}

bool http_fs_close(void* fd) {
    TIZO_LOG_D(TAG, "fs_close: fd=%p", fd);
    StorageRecord record;
    File* file = static_cast<File*>(fd);
    const bool closed = storage_file_close(file);
    // The error text is read from the file object, so this must come before the free.
    if(!closed) TIZO_LOG_E(TAG, "fs_close: %s", storage_file_get_error_desc(file));
    storage_file_free(file);
    return closed;
}

// The caller releases the block with tizo_free. *size is left untouched when the stat, the size
// limits or the open fail.
char* http_fs_read_whole(const char* path, size_t max_size, size_t* size) {
    struct mg_fs* fs = http_fs_get();
    size_t length = 0;
    if(fs->st(path, &length, nullptr) == 0 || length == 0 || length > max_size) return nullptr;
    void* fd = fs->op(path, MG_FS_READ);
    if(!fd) return nullptr;
    char* text = static_cast<char*>(tizo_malloc(length + 1));
    *size = fs->rd(fd, text, length);
    fs->cl(fd);
    text[*size] = '\0';
    // The size came from an earlier stat, so a read that fails or finds a shorter file ends here:
    // the block is freed, and *size keeps the short count.
    if(*size != length) {
        tizo_free(text);
        return nullptr;
    }
    return text;
}

} // extern "C"
