/*
 * Puts a storage file behind the generic stream interface. The generic calls reach the operations
 * here through a table of functions, and each operation casts the stream back to its own type and
 * passes the work to the file handle. A stream is allocated first and opened separately, and
 * freeing it releases the handle as well. Replacing bytes in the middle is the one involved
 * operation: it builds the new content in a second stream of this same type and copies it back.
 */
#include <tizo.h>

#include "stream.h"

#define TAG "FileStream"

namespace {

struct FileStream {
    // Must stay the first member: as_file_stream casts a Stream pointer straight to the whole
    // object.
    Stream stream_base;
    // Borrowed from the caller and not released with the stream; it must outlive the stream, as
    // scratch files are made through it.
    Storage* storage;
    File* file;
};

/* Longest scratch name the storage is asked for. */
constexpr uint8_t kScratchNameMax = 255;

void file_stream_free_op(Stream* stream);
bool file_stream_eof_op(Stream* stream);
bool file_stream_clean_op(Stream* stream);
bool file_stream_seek_op(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t file_stream_tell_op(Stream* stream);
size_t file_stream_size_op(Stream* stream);
size_t file_stream_write_op(Stream* stream, const uint8_t* data, size_t size);
size_t file_stream_read_op(Stream* stream, uint8_t* data, size_t size);
bool file_stream_delete_and_insert_op(
    Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context);

// The entries are matched by position, so their order must follow the fields of StreamVTable.
const StreamVTable kFileStreamVTable = {
    file_stream_free_op,
    file_stream_eof_op,
    file_stream_clean_op,
    file_stream_seek_op,
    file_stream_tell_op,
    file_stream_size_op,
    file_stream_write_op,
    file_stream_read_op,
    file_stream_delete_and_insert_op,
};

FileStream* as_file_stream(Stream* stream) {
    tizo_check(stream);
    // The table's address serves as the type tag, so a stream of another kind is stopped here
    // before the cast.
    tizo_check(stream->vtable == &kFileStreamVTable);
    return reinterpret_cast<FileStream*>(stream);
}

void file_stream_free_op(Stream* stream) {
    FileStream* fs = as_file_stream(stream);
    storage_file_free(fs->file);
    tizo_free(fs);
}

bool file_stream_eof_op(Stream* stream) {
    return storage_file_eof(as_file_stream(stream)->file);
}

bool file_stream_clean_op(Stream* stream) {
    FileStream* fs = as_file_stream(stream);
    // The truncate takes no length and cuts at the current position, so the seek to 0 must come
    // first.
    return storage_file_seek(fs->file, 0, true) && storage_file_truncate(fs->file);
}

bool file_stream_seek_op(Stream* stream, int32_t offset, StreamOffset offset_type) {
    FileStream* fs = as_file_stream(stream);
    uint64_t size = storage_file_size(fs->file);
    // Signed and 64 bits wide, so a negative offset can take the sum below zero and be noticed.
    int64_t target;
    switch(offset_type) {
    case StreamOffsetFromCurrent:
        target = (int64_t)storage_file_tell(fs->file) + offset;
        break;
    case StreamOffsetFromStart:
        target = offset;
        break;
    case StreamOffsetFromEnd:
        target = (int64_t)size + offset;
        break;
    default:
        // An unknown offset type takes the path of a target before the start: position 0 and
        // false.
        target = -1;
        break;
    }
    // A target out of range still moves the stream, to the nearer end, and returns false. In a
    // file of 10 bytes at position 4, an offset of -6 leaves it at 0 and one of 20 leaves it at
    // 10; a target of exactly 10 succeeds.
    if(target < 0) {
        storage_file_seek(fs->file, 0, true);
        return false;
    }
    if((uint64_t)target > size) {
        storage_file_seek(fs->file, (uint32_t)size, true);
        return false;
    }
    return storage_file_seek(fs->file, (uint32_t)target, true);
}

size_t file_stream_tell_op(Stream* stream) {
    return (size_t)storage_file_tell(as_file_stream(stream)->file);
}

size_t file_stream_size_op(Stream* stream) {
    return (size_t)storage_file_size(as_file_stream(stream)->file);
}

size_t file_stream_write_op(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(as_file_stream(stream)->file, data, size);
}

size_t file_stream_read_op(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(as_file_stream(stream)->file, data, size);
}

/* The new content is built in a scratch file: the head before the position, the inserted data,
 * the tail after the deleted bytes; then it is copied back over the stream. Until the copy-back
 * begins the stream is untouched; once it has begun the scratch file is the only complete copy,
 * so a failed copy-back keeps it. */
bool file_stream_delete_and_insert_op(
    Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    FileStream* fs = as_file_stream(stream);
    TizoString* name = tizo_string_alloc();
    storage_get_next_filename(fs->storage, STORAGE_EXT_PATH_PREFIX, ".scratch", ".pad", name, kScratchNameMax);
    TizoString* scratch_path = tizo_string_alloc_printf(STORAGE_EXT_PATH_PREFIX "/%s.pad", tizo_string_get_cstr(name));
    tizo_string_free(name);
    const char* path = tizo_string_get_cstr(scratch_path);

    Stream* scratch = file_stream_alloc(fs->storage);
    bool result = false;
    bool keep_scratch = false;
    do {
        if(!file_stream_open(scratch, path, FSAM_READ_WRITE, FSOM_CREATE_NEW)) break;

        // Taken before the rewind, which loses it. A failure from here on does not put the
        // position back, even when the content is unchanged.
        size_t position = stream_tell(stream);
        size_t size = stream_size(stream);
        if(!stream_rewind(stream)) break;
        if(stream_copy(stream, scratch, position) != position) break;

        // Deleting past the end means deleting up to it; without the limit the tail length below
        // would wrap around.
        if(delete_size > size - position) delete_size = size - position;
        if(write_callback && !write_callback(scratch, context)) break;
        // Where the inserted data ends, and where the stream is left on success. Take "abcdef" at
        // position 2 with 3 bytes deleted and "XY" inserted: the scratch file gets "ab", "XY" and
        // "f", and the position becomes 4.
        size_t new_position = stream_tell(scratch);

        // The head copy left the stream at the old position, so a relative seek skips just the
        // deleted bytes.
        if(!stream_seek(stream, (int32_t)delete_size, StreamOffsetFromCurrent)) break;
        size_t tail = size - position - delete_size;
        if(stream_copy(stream, scratch, tail) != tail) break;

        size_t total = stream_size(scratch);
        if(!stream_rewind(scratch) || !stream_rewind(stream)) break;
        // Set before the first byte is copied back, because from then on the stream may hold a mix
        // of old and new content.
        keep_scratch = true;
        if(stream_copy(scratch, stream, total) != total) break;
        // The copy ended at the new length, so this cuts off what remains of a longer old content;
        // in the example, 6 bytes become 5.
        if(!storage_file_truncate(fs->file)) break;
        // The stream is complete now, so the scratch file can go even if the last seek fails.
        keep_scratch = false;
        result = stream_seek(stream, (int32_t)new_position, StreamOffsetFromStart);
    } while(false);

    // The scratch handle is released before its file is removed by path.
    stream_free(scratch);
    if(keep_scratch) {
        TIZO_LOG_E(TAG, "Copy-back failed, the complete content is kept in %s", path);
    } else {
        storage_simply_remove(fs->storage, path);
    }
    // path points into this string, so it is freed only after the log or the removal has used it.
    tizo_string_free(scratch_path);
    return result;
}

} // namespace

// The stream has no file open yet; file_stream_open must succeed before it is read or written.
Stream* file_stream_alloc(Storage* storage) {
    tizo_check(storage);
    FileStream* fs = static_cast<FileStream*>(tizo_malloc(sizeof(FileStream)));
    fs->stream_base.vtable = &kFileStreamVTable;
    fs->storage = storage;
    fs->file = storage_file_alloc(storage);
    return &fs->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return storage_file_open(as_file_stream(stream)->file, path, access_mode, open_mode);
}

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(as_file_stream(stream)->file);
}
