/*
 * Decompresses gzip or heatshrink data on demand, pulling compressed bytes through a caller's
 * callback. compress_stream_decoder_alloc picks the format and its table of operations, and the
 * other public functions check the decoder and call through that table. Compressed bytes go into
 * decode_buffer, then into zlib or the heatshrink decoder, whose output is written straight into
 * the reader's buffer. Positions count decompressed bytes and only move forward, a seek being a
 * read whose output is thrown away. Going back takes a reset, after which the callback must
 * deliver the data from its beginning again, since the decoder cannot rewind the source.
 */
#include <zlib.h>

#include <cstring>

#include "heatshrink_i.h"
#include "tar_archive.h"

#define TAG "Compress"

namespace {

constexpr size_t kGzipInputBuffer = 8192;
constexpr size_t kGzipSeekStep = 1024;
/* zlib's window bits for inflate with the gzip wrapper. */
constexpr int kGzipWindowBits = 31;

// kGzipOps and kHeatshrinkOps fill this by position, so a change of member order has to be made in
// both.
struct DecoderOps {
    void (*free)(CompressStreamDecoder* decoder);
    bool (*read)(CompressStreamDecoder* decoder, uint8_t* buffer, size_t size);
    bool (*seek)(CompressStreamDecoder* decoder, size_t position);
    size_t (*tell)(CompressStreamDecoder* decoder);
    bool (*reset)(CompressStreamDecoder* decoder);
};

} // namespace

struct CompressStreamDecoder {
    const DecoderOps* ops;
    bool input_ended;
    size_t decode_buffer_size;
    // Used by heatshrink as the number of bytes waiting at the front of decode_buffer; for gzip,
    // zlib's next_in and avail_in keep that place instead.
    size_t decode_buffer_position;
    uint8_t* decode_buffer;
    CompressStreamDecoderReadCallback read_cb;
    void* read_context;
};

namespace {

// base must come first here and in HeatshrinkStreamDecoder: the operations cast the
// CompressStreamDecoder pointer to the full type.
struct GzipDecoder {
    CompressStreamDecoder base;
    z_stream zlib;
    bool stream_ended;
};

struct HeatshrinkStreamDecoder {
    CompressStreamDecoder base;
    HeatshrinkDecoder* decoder;
    size_t produced;
};

void* zlib_alloc(void* opaque, uInt items, uInt size) {
    return tizo_calloc(items, size);
}

void zlib_free(void* opaque, void* address) {
    tizo_free(address);
}

bool gzip_init(GzipDecoder* gz) {
    // Clearing avail_in makes the next read start by asking the callback for input, which also
    // drops compressed bytes left from before a reset.
    memset(&gz->zlib, 0, sizeof(gz->zlib));
    // Set before inflateInit2, which already allocates through these hooks.
    gz->zlib.zalloc = zlib_alloc;
    gz->zlib.zfree = zlib_free;
    gz->stream_ended = false;
    gz->base.input_ended = false;
    gz->base.decode_buffer_position = 0;
    int result = inflateInit2(&gz->zlib, kGzipWindowBits);
    if(result != Z_OK) {
        TIZO_LOG_E(TAG, "inflateInit2 returned %d", result);
        return false;
    }
    return true;
}

void gzip_free(CompressStreamDecoder* decoder) {
    GzipDecoder* gz = reinterpret_cast<GzipDecoder*>(decoder);
    inflateEnd(&gz->zlib);
    tizo_free(decoder->decode_buffer);
    tizo_free(gz);
}

bool gzip_read(CompressStreamDecoder* decoder, uint8_t* buffer, size_t size) {
    GzipDecoder* gz = reinterpret_cast<GzipDecoder*>(decoder);
    z_stream* z = &gz->zlib;
    z->next_out = buffer;
    z->avail_out = (uInt)size;
    while(z->avail_out > 0 && !gz->stream_ended) {
        // New input is taken only when zlib has used up the old, because the callback overwrites
        // decode_buffer, where next_in still points.
        if(z->avail_in == 0 && !decoder->input_ended) {
            int32_t got = decoder->read_cb(decoder->read_context, decoder->decode_buffer, decoder->decode_buffer_size);
            if(got < 0) return false;
            if(got == 0) decoder->input_ended = true;
            z->next_in = decoder->decode_buffer;
            z->avail_in = (uInt)got;
        }
        // Compared after the call to tell a cut-off stream from one still draining: Z_BUF_ERROR
        // alone only means no progress this time, so the loop gives up once the input has ended
        // and inflate adds no output.
        uInt room_before = z->avail_out;
        /* Called also once the input has ended: inflate may still hold output of a match. */
        int result = inflate(z, Z_NO_FLUSH);
        if(result == Z_STREAM_END) {
            // Decoding ends with the first gzip member: later reads produce nothing, and further
            // bytes in the input are not decoded.
            gz->stream_ended = true;
        } else if(result != Z_OK && result != Z_BUF_ERROR) {
            TIZO_LOG_E(TAG, "gz_read: inflate returned %d (%s)", result, z->msg ? z->msg : zError(result));
            return false;
        } else if(z->avail_in == 0 && decoder->input_ended && z->avail_out == room_before) {
            break;
        }
    }
    return z->avail_out < size;
}

size_t gzip_tell(CompressStreamDecoder* decoder) {
    return (size_t)reinterpret_cast<GzipDecoder*>(decoder)->zlib.total_out;
}

bool gzip_seek(CompressStreamDecoder* decoder, size_t position) {
    size_t at = gzip_tell(decoder);
    /* The stream only goes forward; a backward seek comes from the archive's content (a
     * crafted entry size) and fails like any other bad input. */
    if(position < at) {
        TIZO_LOG_E(TAG, "gz_seek: cannot go back from %lu to %lu", (unsigned long)at, (unsigned long)position);
        return false;
    }
    uint8_t step[kGzipSeekStep];
    while(at < position) {
        // A skip of 2500 bytes takes reads of 1024, 1024 and 452.
        size_t want = position - at < kGzipSeekStep ? position - at : kGzipSeekStep;
        if(!gzip_read(decoder, step, want)) {
            TIZO_LOG_E(TAG, "gz_read error");
            return false;
        }
        // Taken from total_out because a read can succeed with fewer bytes than asked; a
        // successful one yields at least one byte, so the loop advances.
        at = gzip_tell(decoder);
    }
    return true;
}

bool gzip_reset(CompressStreamDecoder* decoder) {
    GzipDecoder* gz = reinterpret_cast<GzipDecoder*>(decoder);
    // Releases zlib's state first, as gzip_init clears the struct and would lose the pointer to
    // it.
    inflateEnd(&gz->zlib);
    return gzip_init(gz);
}

const DecoderOps kGzipOps = {gzip_free, gzip_read, gzip_seek, gzip_tell, gzip_reset};

void hs_free(CompressStreamDecoder* decoder) {
    HeatshrinkStreamDecoder* hs = reinterpret_cast<HeatshrinkStreamDecoder*>(decoder);
    heatshrink_decoder_free(hs->decoder);
    tizo_free(decoder->decode_buffer);
    tizo_free(hs);
}

/* Moves buffered compressed input into the decoder, reading more first while there is room. */
bool hs_feed(HeatshrinkStreamDecoder* hs) {
    CompressStreamDecoder* base = &hs->base;
    while(!base->input_ended && base->decode_buffer_position < base->decode_buffer_size) {
        int32_t got = base->read_cb(base->read_context, base->decode_buffer + base->decode_buffer_position,
            base->decode_buffer_size - base->decode_buffer_position);
        if(got < 0) return false;
        if(got == 0) base->input_ended = true;
        base->decode_buffer_position += (size_t)got;
    }
    size_t consumed = 0;
    // The decoder may take only part of the bytes; the rest moves to the front and is offered
    // again on the next call.
    heatshrink_decoder_sink(hs->decoder, base->decode_buffer, base->decode_buffer_position, &consumed);
    memmove(base->decode_buffer, base->decode_buffer + consumed, base->decode_buffer_position - consumed);
    base->decode_buffer_position -= consumed;
    return true;
}

bool hs_read(CompressStreamDecoder* decoder, uint8_t* buffer, size_t size) {
    HeatshrinkStreamDecoder* hs = reinterpret_cast<HeatshrinkStreamDecoder*>(decoder);
    size_t done = 0;
    while(done < size) {
        size_t got = 0;
        // Output is drained before anything is fed, so that the decoder has room for new input.
        HeatshrinkPollResult poll = heatshrink_decoder_poll(hs->decoder, buffer + done, size - done, &got);
        done += got;
        if(done == size || poll == HeatshrinkPollMore) continue;
        // The end needs both: no more input from the callback and nothing left to hand over.
        // Finishing then either confirms that the output is complete or sends the loop back to
        // poll for the rest.
        if(decoder->input_ended && decoder->decode_buffer_position == 0) {
            if(heatshrink_decoder_finish(hs->decoder) == HeatshrinkFinishDone) break;
            continue;
        }
        if(!hs_feed(hs)) return false;
    }
    if(done != size) return false;
    hs->produced += size;
    return true;
}

size_t hs_tell(CompressStreamDecoder* decoder) {
    return reinterpret_cast<HeatshrinkStreamDecoder*>(decoder)->produced;
}

bool hs_seek(CompressStreamDecoder* decoder, size_t position) {
    HeatshrinkStreamDecoder* hs = reinterpret_cast<HeatshrinkStreamDecoder*>(decoder);
    if(position < hs->produced) {
        TIZO_LOG_E(TAG, "hs_seek: cannot go back from %lu to %lu", (unsigned long)hs->produced,
            (unsigned long)position);
        return false;
    }
    if(position == hs->produced) return true;
    uint8_t* scratch = static_cast<uint8_t*>(tizo_malloc(decoder->decode_buffer_size));
    bool ok = true;
    while(ok && hs->produced < position) {
        size_t want = position - hs->produced;
        // The scratch block is as large as decode_buffer, so a long skip goes in pieces: with 512
        // bytes, skipping 1300 takes 512, 512 and 276.
        if(want > decoder->decode_buffer_size) want = decoder->decode_buffer_size;
        ok = hs_read(decoder, scratch, want);
    }
    tizo_free(scratch);
    return ok;
}

bool hs_reset(CompressStreamDecoder* decoder) {
    HeatshrinkStreamDecoder* hs = reinterpret_cast<HeatshrinkStreamDecoder*>(decoder);
    heatshrink_decoder_reset(hs->decoder);
    hs->produced = 0;
    decoder->decode_buffer_position = 0;
    decoder->input_ended = false;
    return true;
}

const DecoderOps kHeatshrinkOps = {hs_free, hs_read, hs_seek, hs_tell, hs_reset};

} // namespace

CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type, const void* config, CompressStreamDecoderReadCallback read_cb, void* read_context) {
    tizo_check(read_cb);
    if(type == CompressTypeHeatshrink) {
        tizo_check(config);
        const CompressConfigHeatshrink* hs_config = static_cast<const CompressConfigHeatshrink*>(config);
        // With size 0, hs_feed would never call the callback nor mark the input as ended, and
        // hs_read would loop forever.
        tizo_check(hs_config->input_buffer_sz > 0);
        HeatshrinkStreamDecoder* hs = static_cast<HeatshrinkStreamDecoder*>(tizo_malloc(sizeof(HeatshrinkStreamDecoder)));
        hs->base.ops = &kHeatshrinkOps;
        hs->base.decode_buffer_size = hs_config->input_buffer_sz;
        hs->base.decode_buffer = static_cast<uint8_t*>(tizo_malloc(hs_config->input_buffer_sz));
        hs->base.read_cb = read_cb;
        hs->base.read_context = read_context;
        hs->decoder = heatshrink_decoder_alloc((uint8_t)hs_config->window_sz2, (uint8_t)hs_config->lookahead_sz2);
        return &hs->base;
    }
    tizo_check(type == CompressTypeGzip);
    GzipDecoder* gz = static_cast<GzipDecoder*>(tizo_malloc(sizeof(GzipDecoder)));
    gz->base.ops = &kGzipOps;
    gz->base.decode_buffer_size = kGzipInputBuffer;
    gz->base.read_cb = read_cb;
    gz->base.read_context = read_context;
    if(!gzip_init(gz)) {
        tizo_free(gz);
        return nullptr;
    }
    // Allocated after gzip_init has succeeded, so the failure path above has only the struct to
    // free.
    gz->base.decode_buffer = static_cast<uint8_t*>(tizo_malloc(kGzipInputBuffer));
    return &gz->base;
}

void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    tizo_check(decoder);
    decoder->ops->free(decoder);
}

bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* buffer, size_t size) {
    tizo_check(decoder);
    tizo_check(buffer || size == 0);
    // Answered here because gzip_read reports success by output produced and would return false
    // for an empty request.
    if(size == 0) return true;
    return decoder->ops->read(decoder, buffer, size);
}

bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
    tizo_check(decoder);
    return decoder->ops->seek(decoder, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder) {
    tizo_check(decoder);
    return decoder->ops->tell(decoder);
}

bool compress_stream_decoder_reset(CompressStreamDecoder* decoder) {
    tizo_check(decoder);
    return decoder->ops->reset(decoder);
}
