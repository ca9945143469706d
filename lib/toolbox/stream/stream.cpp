/*
 * Puts a null check in front of the operation table: the basic calls check the stream and pass
 * their arguments on to its vtable, returning the operation's result unchanged. Rewinding and
 * copying are built on those calls alone, so a new kind of stream gets them by filling in the
 * table. A copy moves data through one heap buffer, reading from the source and then writing to
 * the target, and holds no state between calls.
 */
#include "stream.h"

#include <tizo.h>

namespace {

constexpr size_t kCopyChunk = 512;

} // namespace

void stream_free(Stream* stream) {
    tizo_check(stream);
    stream->vtable->free(stream);
}

bool stream_eof(Stream* stream) {
    tizo_check(stream);
    return stream->vtable->eof(stream);
}

bool stream_clean(Stream* stream) {
    tizo_check(stream);
    return stream->vtable->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    tizo_check(stream);
    return stream->vtable->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    tizo_check(stream);
    return stream->vtable->tell(stream);
}

size_t stream_size(Stream* stream) {
    tizo_check(stream);
    return stream->vtable->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    tizo_check(stream);
    return stream->vtable->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    tizo_check(stream);
    return stream->vtable->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    tizo_check(stream);
    return stream->vtable->delete_and_insert(stream, delete_size, write_callback, context);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

size_t stream_copy(Stream* from, Stream* to, size_t size) {
    tizo_check(from);
    tizo_check(to);
    uint8_t* buffer = static_cast<uint8_t*>(tizo_malloc(kCopyChunk));
    size_t copied = 0;
    while(copied < size) {
        size_t chunk = size - copied < kCopyChunk ? size - copied : kCopyChunk;
        if(stream_read(from, buffer, chunk) != chunk) break;
        // On a short write the source has already moved past the whole chunk, so its position can
        // lie beyond the returned count.
        if(stream_write(to, buffer, chunk) != chunk) break;
        copied += chunk;
    }
    tizo_free(buffer);
    return copied;
}

size_t stream_copy_full(Stream* from, Stream* to) {
    // The target is rewound but not emptied, so call stream_clean first if old bytes past the
    // source's length must go.
    if(!stream_rewind(from) || !stream_rewind(to)) return 0;
    return stream_copy(from, to, stream_size(from));
}
