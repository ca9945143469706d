/* Archives (backups, downloaded bundles) through the reader as unpacking walks them: the
 * compression recognised from the first bytes as on opening (heatshrink behind its "HSDS" header,
 * gzip, or plain tar), then every entry's header, its name as a destination path, and its data. */
#include <cstdint>
#include <cstring>

#include <tizo_fuzz.h>

#include "../heatshrink_i.h"
#include "tar_archive.h"
#include "../tar_archive_i.h"
#include "../ustar_i.h"

namespace {

/* Bounds of one run, well above the seeds: unpacking stops at the free space of the volume. */
constexpr uint64_t kDataLimit = 4u << 20;
// Entries without data add nothing to the byte total, so their number needs a bound of its own.
constexpr int kEntryLimit = 512;

// The run's input, shared by the plain and the decoding readers. Position never passes size, so
// size - position cannot wrap.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t skip; /* the compression header */
    size_t position;
};

int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    Source* s = static_cast<Source*>(context);
    // Gives what is left when less than asked for, and 0 at the end, as the decoder's read
    // callback must.
    size_t n = s->size - s->position < size ? s->size - s->position : size;
    memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return (int32_t)n;
}

int plain_read(void* context, void* data, size_t size) {
    Source* s = static_cast<Source*>(context);
    // All or nothing, unlike source_read: a short read fails and leaves the position where it was.
    if(s->size - s->position < size) return UstarErrorRead;
    memcpy(data, s->data + s->position, size);
    s->position += size;
    return UstarOk;
}

int plain_seek(void* context, uint64_t position) {
    Source* s = static_cast<Source*>(context);
    if(position > s->size) return UstarErrorSeek;
    s->position = (size_t)position;
    return UstarOk;
}

struct Compressed {
    Source* source;
    CompressStreamDecoder* decoder;
};

int decoded_read(void* context, void* data, size_t size) {
    Compressed* c = static_cast<Compressed*>(context);
    // A gzip decoder also answers true for a short read, so the count produced is measured by the
    // position before and after.
    size_t before = compress_stream_decoder_tell(c->decoder);
    if(!compress_stream_decoder_read(c->decoder, static_cast<uint8_t*>(data), size)) return UstarErrorRead;
    return compress_stream_decoder_tell(c->decoder) - before == size ? UstarOk : UstarErrorRead;
}

int decoded_seek(void* context, uint64_t position) {
    Compressed* c = static_cast<Compressed*>(context);
    if(position == 0) {
        // The decoder's reset does not rewind its input. Going back to skip rather than 0 keeps
        // the header from being decoded as data.
        c->source->position = c->source->skip;
        return compress_stream_decoder_reset(c->decoder) ? UstarOk : UstarErrorSeek;
    }
    return compress_stream_decoder_seek(c->decoder, (size_t)position) ? UstarOk : UstarErrorSeek;
}

int no_write(void*, const void*, size_t) {
    return UstarErrorWrite;
}

// Nothing to release here: unpack owns the source and frees the decoder once walk has returned.
int no_close(void*) {
    return UstarOk;
}

void walk(const UstarIo& io) {
    Ustar tar;
    ustar_init(&tar, &io);
    UstarHeader* header = static_cast<UstarHeader*>(tizo_malloc(sizeof(UstarHeader)));
    uint8_t* buffer = static_cast<uint8_t*>(tizo_malloc(16384));
    TizoString* relative = tizo_string_alloc();
    uint64_t total = 0;
    bool ok = ustar_rewind(&tar) == UstarOk;
    for(int entries = 0; ok && entries < kEntryLimit; entries++) {
        if(ustar_read_header(&tar, header) != UstarOk) break;
        // A name without a terminator inside its array would send the string functions of the next
        // call past its end, so it is reported first.
        if(strnlen(header->name, sizeof(header->name)) == sizeof(header->name)) TIZO_FUZZ_FAULT();
        // The answer is not used: an entry with a refused name still has its data read.
        tar_archive_entry_name_normalise(header->name, relative);
        if(header->type == UstarTypeFile || header->type == '\0') {
            // Total never exceeds the limit, so the subtraction cannot wrap, while total + size
            // could for a huge size. With 3 MiB read, an entry of 2 MiB ends the walk.
            if(header->size > kDataLimit - total) break;
            uint64_t left = header->size;
            while(ok && left > 0) {
                // An entry of 40000 bytes is read as 16384, 16384 and 7232.
                size_t chunk = left < 16384 ? (size_t)left : 16384;
                ok = ustar_read_data(&tar, buffer, chunk) == UstarOk;
                left -= chunk;
            }
            total += header->size;
        }
        if(ok) ok = ustar_next(&tar) == UstarOk;
    }
    ustar_close(&tar);
    tizo_string_free(relative);
    tizo_free(buffer);
    tizo_free(header);
}

void unpack(const uint8_t* data, size_t size) {
    Source source = {data, size, 0, 0};
    // The size test comes first because bytes 5 and 6 are read next; a shorter input goes on to
    // the other formats.
    if(size >= 7 && memcmp(data, "HSDS", 4) == 0) {
        // heatshrink_decoder_alloc crashes on sizes out of range, so they are turned away here, as
        // tar_archive_open does.
        if(!heatshrink_decoder_params_valid(data[5], data[6])) return;
        CompressConfigHeatshrink config = {data[5], data[6], 16384};
        // Position starts the first pass behind the header; skip brings each rewind back there.
        source.skip = source.position = 7;
        Compressed c = {&source, compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, &source)};
        if(!c.decoder) return;
        walk(UstarIo{decoded_read, no_write, decoded_seek, no_close, &c});
        compress_stream_decoder_free(c.decoder);
    } else if(size >= 3 && data[0] == 0x1F && data[1] == 0x8B && data[2] == 0x08) {
        Compressed c = {&source, compress_stream_decoder_alloc(CompressTypeGzip, nullptr, source_read, &source)};
        if(!c.decoder) return;
        walk(UstarIo{decoded_read, no_write, decoded_seek, no_close, &c});
        compress_stream_decoder_free(c.decoder);
    } else {
        walk(UstarIo{plain_read, no_write, plain_seek, no_close, &source});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] { unpack(data, size); });
    return 0;
}
