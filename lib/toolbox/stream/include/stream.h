/* Streams: a byte stream behind a table of operations, so that copying and editing code works
 * on any kind of stream. The file stream is a Stream over one storage file; its operations block
 * on the storage service. A stream is used by one thread at a time; a NULL stream is a crash. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <storage.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum : uint8_t {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

/* Writes the inserted data into stream; false aborts the delete-and-insert. */
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

typedef struct {
    void (*free)(Stream* stream);
    bool (*eof)(Stream* stream);
    bool (*clean)(Stream* stream);
    bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream* stream);
    size_t (*size)(Stream* stream);
    size_t (*write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*read)(Stream* stream, uint8_t* data, size_t size);
    bool (*delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context);
} StreamVTable;

/* Every kind of stream begins with this member. */
struct Stream {
    const StreamVTable* vtable;
};

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
/* Empties the stream. */
bool stream_clean(Stream* stream);
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
/* Replaces delete_size bytes at the current position with what write_callback (may be NULL)
 * writes; afterwards the position is right after the inserted data. */
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context);
bool stream_rewind(Stream* stream);
/* Copies up to size bytes from the current positions in chunks of at most 512 bytes; stops at
 * the first chunk not read or not written in full; returns the bytes of the complete chunks. */
size_t stream_copy(Stream* from, Stream* to, size_t size);
/* Rewinds both and copies the whole source; 0 when either cannot be rewound. */
size_t stream_copy_full(Stream* from, Stream* to);

/* A closed file stream over the storage service (required). */
Stream* file_stream_alloc(Storage* storage);
/* Opens the file as storage_file_open does; the stream must be a file stream (a crash
 * otherwise). Blocks on storage, also while another client holds the path. */
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
/* The file's last error; the stream must be a file stream. */
FS_Error file_stream_get_error(Stream* stream);

#ifdef __cplusplus
}
#endif
