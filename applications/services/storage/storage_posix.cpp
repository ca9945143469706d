/*
 * Gives open storage files small integer descriptors and runs POSIX-style calls on the File behind
 * each one. A table shared through a record maps a descriptor to its File: take_descriptor() fills
 * a slot on open, lookup() turns the number back into the File for the calls that follow, and
 * close empties the slot. storage_posix_fopen() puts a stdio stream on top, whose cookie is the
 * descriptor itself and whose callbacks lead back into the same calls. storage_posix_api_init()
 * has to run first, once, to create the record.
 */
#include "storage_posix.h"

#include <core/mutex_guard.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "storage_i.h"

#define TAG "StoragePosix"

/* The instance lives in a record of its own, so it goes with the runtime it was made in. */
#define STORAGE_POSIX_RECORD "storage_posix"

namespace {

constexpr uint32_t kMaxDescriptors = 65535;

struct StoragePosix {
    Storage* storage;
    TizoMutex* mutex; /* guards the table; I/O runs outside it */
    File** files; /* index = descriptor, NULL = free */
    uint32_t capacity;
};

// Keeps the record open for the length of one call and closes it on each way out. Copying is
// barred because a copy would close the record a second time for a single open.
struct Instance {
    StoragePosix* posix;
    Instance() : posix(static_cast<StoragePosix*>(tizo_record_open(STORAGE_POSIX_RECORD))) {}
    ~Instance() { tizo_record_close(STORAGE_POSIX_RECORD); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
};

// The lowest free slot wins. A full table doubles, 8, 16 and so on to 32768, then stops at 65535
// instead of 65536, and the first new slot is the old capacity. With all of them taken the result
// is -1 and the file still belongs to the caller.
int take_descriptor(StoragePosix* posix, File* file) {
    TizoMutexGuard guard(posix->mutex);
    int fd = -1;
    for(uint32_t i = 0; i < posix->capacity; i++) {
        if(!posix->files[i]) {
            fd = (int)i;
            break;
        }
    }
    if(fd < 0 && posix->capacity < kMaxDescriptors) {
        uint32_t capacity = posix->capacity ? posix->capacity * 2 : 8;
        if(capacity > kMaxDescriptors) capacity = kMaxDescriptors;
        posix->files = static_cast<File**>(tizo_realloc(posix->files, capacity * sizeof(File*)));
        for(uint32_t i = posix->capacity; i < capacity; i++) posix->files[i] = nullptr;
        fd = (int)posix->capacity;
        posix->capacity = capacity;
    }
    if(fd >= 0) posix->files[fd] = file;
    return fd;
}

// With release set, the slot is emptied under the same lock that reads it, so of two closes of one
// descriptor only one gets the File and the other ends with EBADF.
File* lookup(StoragePosix* posix, int fd, bool release) {
    File* file = nullptr;
    {
        TizoMutexGuard guard(posix->mutex);
        if(fd >= 0 && (uint32_t)fd < posix->capacity) {
            file = posix->files[fd];
            if(release) posix->files[fd] = nullptr;
        }
    }
    if(!file) errno = EBADF;
    return file;
}

ssize_t cookie_read(void* cookie, char* buffer, size_t size) {
    return storage_posix_read((int)(intptr_t)cookie, buffer, size);
}

ssize_t cookie_write(void* cookie, const char* buffer, size_t size) {
    ssize_t n = storage_posix_write((int)(intptr_t)cookie, buffer, size);
    /* stdio treats a short write as an error only when told. */
    if(n >= 0 && (size_t)n < size) {
        // Of 100 bytes asked and 40 moved, the result is 40 with errno set; none moved gives -1. A
        // request for 0 bytes never gets here.
        errno = ENOSPC;
        return n > 0 ? n : -1;
    }
    return n;
}

int cookie_seek(void* cookie, off64_t* offset, int whence) {
    off_t position = storage_posix_lseek((int)(intptr_t)cookie, (off_t)*offset, whence);
    if(position < 0) return -1;
    *offset = position;
    return 0;
}

int cookie_close(void* cookie) {
    return storage_posix_close((int)(intptr_t)cookie);
}

} // namespace

extern "C" {

void storage_posix_api_init(Storage* storage) {
    tizo_check(!tizo_record_exists(STORAGE_POSIX_RECORD));
    StoragePosix* posix = static_cast<StoragePosix*>(tizo_malloc(sizeof(StoragePosix)));
    posix->storage = storage;
    posix->mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    // Created last, when the fields above are set, because other threads can open the record from
    // here on.
    tizo_record_create(STORAGE_POSIX_RECORD, posix);
}

int storage_posix_open(const char* path, int flags) {
    Instance instance;
    StoragePosix* posix = instance.posix;
    int access = flags & O_ACCMODE;
    FS_AccessMode access_mode = access == O_WRONLY ? FSAM_WRITE : access == O_RDWR ? FSAM_READ_WRITE : FSAM_READ;
    bool create = flags & O_CREAT;
    bool truncate = flags & O_TRUNC;
    bool append = flags & O_APPEND;
    FS_OpenMode open_mode = FSOM_OPEN_EXISTING;
    // The order matters for "a", which sets both O_CREAT and O_APPEND: append is tested before
    // plain create, so the file does not end up in FSOM_OPEN_ALWAYS.
    if(create && truncate) {
        open_mode = FSOM_CREATE_ALWAYS;
    } else if(append) {
        open_mode = FSOM_OPEN_APPEND;
    } else if(create) {
        open_mode = FSOM_OPEN_ALWAYS;
    }
    File* file = storage_file_alloc(posix->storage);
    bool ok = storage_file_open(file, path, access_mode, open_mode);
    // O_TRUNC without O_CREAT must not make a missing file, so the file is opened as it is and
    // emptied afterwards; a failed truncation fails the open.
    if(ok && truncate && !create) ok = storage_file_truncate(file);
    int fd = -1;
    if(ok) fd = take_descriptor(posix, file);
    if(fd < 0) {
        TIZO_LOG_T(TAG, "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d", path, flags,
            (int)access_mode, (int)open_mode, (int)storage_file_get_error(file));
        storage_file_free(file);
        // If ok is still true, the file opened but the table was full. Other failures all become
        // ENOENT, and the storage error itself goes only to the log.
        errno = ok ? EMFILE : ENOENT;
        return -1;
    }
    TIZO_LOG_T(TAG, "Opened file %s, file %p", path, (void*)file);
    return fd;
}

int storage_posix_close(int fd) {
    Instance instance;
    File* file = lookup(instance.posix, fd, true);
    if(!file) return -1;
    TIZO_LOG_T(TAG, "close %p", (void*)file);
    storage_file_free(file);
    return 0;
}

ssize_t storage_posix_read(int fd, void* buffer, size_t count) {
    Instance instance;
    File* file = lookup(instance.posix, fd, false);
    if(!file) return -1;
    TIZO_LOG_T(TAG, "read %p, count %d", (void*)file, (int)count);
    return (ssize_t)storage_file_read(file, buffer, count);
}

ssize_t storage_posix_write(int fd, const void* buffer, size_t count) {
    Instance instance;
    File* file = lookup(instance.posix, fd, false);
    if(!file) return -1;
    TIZO_LOG_T(TAG, "write %p, count %d", (void*)file, (int)count);
    return (ssize_t)storage_file_write(file, buffer, count);
}

off_t storage_posix_lseek(int fd, off_t offset, int whence) {
    Instance instance;
    File* file = lookup(instance.posix, fd, false);
    if(!file) return -1;
    TIZO_LOG_T(TAG, "lseek %p, pos %d, whence %d", (void*)file, (int)offset, whence);
    // Signed 64 bits, so that a sum outside the range can be seen before it is narrowed: with a
    // size of 100, SEEK_END and -10 give 90, while -101 gives -1 and EINVAL.
    int64_t target;
    if(whence == SEEK_SET) {
        target = offset;
    } else if(whence == SEEK_CUR) {
        target = (int64_t)storage_file_tell(file) + offset;
    } else if(whence == SEEK_END) {
        target = (int64_t)storage_file_size(file) + offset;
    } else {
        errno = EINVAL;
        return -1;
    }
    if(target < 0 || target > (int64_t)UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    if(!storage_file_seek(file, (uint32_t)target, true)) {
        errno = EIO;
        return -1;
    }
    return (off_t)storage_file_tell(file);
}

int storage_posix_fstat(int fd, struct stat* st) {
    Instance instance;
    File* file = lookup(instance.posix, fd, false);
    if(!file) return -1;
    TIZO_LOG_T(TAG, "fstat %p", (void*)file);
    memset(st, 0, sizeof(*st));
    st->st_mode = S_IFREG;
    st->st_size = (off_t)storage_file_size(file);
    return 0;
}

int storage_posix_isatty(int fd) {
    UNUSED(fd);
    return 0;
}

FILE* storage_posix_fopen(const char* path, const char* mode) {
    tizo_check(path && mode);
    int flags;
    switch(mode[0]) {
    case 'r':
        flags = O_RDONLY;
        break;
    case 'w':
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    // An empty mode has already left through the default case, so mode + 1 is still inside the
    // string. Only the access bits change: "w+" keeps O_CREAT and O_TRUNC, and "r+" still needs an
    // existing file.
    if(strchr(mode + 1, '+')) flags = (flags & ~O_ACCMODE) | O_RDWR;
    int fd = storage_posix_open(path, flags);
    if(fd < 0) return nullptr;
    cookie_io_functions_t functions = {cookie_read, cookie_write, cookie_seek, cookie_close};
    FILE* stream = fopencookie((void*)(intptr_t)fd, mode, functions);
    // Without a stream no fclose will come, so the descriptor is given back here.
    if(!stream) storage_posix_close(fd);
    return stream;
}

} // extern "C"
