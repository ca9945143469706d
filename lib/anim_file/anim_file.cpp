#include "anim_file_i.h"

#include <core/tick64.h>
#include <storage.h>
#include <tizo.h>

#include <algorithm>
#include <cstring>
#include <vector>

#define TAG "AnimFile"

/* Sections are a few names; a larger chunk is a broken file, not a reason to allocate. */
#define ANIM_FILE_SECTIONS_CHUNK_MAX 65536u

static_assert(sizeof(AnimFileHeader) == 36);
static_assert(sizeof(AnimFileSection) == 13);
static_assert(sizeof(AnimFileFrameHeader) == 4);

namespace {

constexpr uint32_t kNoFrame = UINT32_MAX;

struct Meta {
    AnimFileHeader header;
    AnimFileInfo info;
    uint8_t* sections;
    AnimFileColorFormat color_format;
    size_t packed_size; /* one frame as stored before encoding */
};

struct Buffers {
    uint8_t* encoded_buffer;
    uint8_t* packed_buffer; /* the output buffer itself for RGB888 */
    uint8_t* color_buffer;
};

struct Sequencer {
    uint32_t requested_file_frame;
    uint32_t loaded_file_frame;
    AnimFileFrameHeader frame_header;
    uint32_t disp_frame_idx;
    uint32_t last_disp_frame;
    uint32_t remaining_duration;
    uint8_t result_flags; /* noted since the last successful load */
    bool stopped;
    bool failing; /* the last load failed: its "Load error" is logged already */
};

struct StartState {
    AnimFileRange active;
    AnimFileRange pending;
    bool is_pending;
};

/* A stored frame as the open check found it. */
struct FrameEntry {
    uint32_t offset;
    uint8_t duration;
};

} // namespace

struct AnimFile {
    const AnimFileSource* source;
    void* source_context;
    Meta meta;
    Buffers buffers;
    Sequencer seq;
    StartState start;
};

static bool read_next(const AnimFile* anim, void* buffer, size_t length) {
    return anim->source->read(anim->source_context, buffer, length) == length;
}

static bool read_at(const AnimFile* anim, uint32_t offset, void* buffer, size_t length) {
    return anim->source->seek(anim->source_context, offset) && read_next(anim, buffer, length);
}

/* Calls visit(entry, name) for each section; false if the chunk holds more entries than the
 * header counts or visit refuses one. */
template <typename Visit>
static bool anim_file_walk_sections(const AnimFile* anim, Visit visit) {
    const uint32_t length = anim->meta.header.sections_chunk_length;
    uint32_t position = 0;
    uint32_t index = 0;
    while(position < length && length - position >= 14) {
        if(index >= anim->meta.header.section_count) return false;
        const uint8_t* entry = anim->meta.sections + position;
        AnimFileSection section;
        memcpy(&section, entry, sizeof(section));
        /* The chunk ends with a 0 byte, so every name ends inside it. */
        const char* name = (const char*)entry + sizeof(AnimFileSection);
        if(!visit(section, name, index)) return false;
        position += 14 + (uint32_t)strlen(name);
        index++;
    }
    return true;
}

static void anim_file_activate(AnimFile* anim, const AnimFileRange& range, uint8_t flag) {
    anim->start.active = range;
    anim->start.is_pending = false;
    anim->seq.disp_frame_idx = range.start;
    anim->seq.last_disp_frame = range.end;
    anim->seq.requested_file_frame = range.start_offset;
    /* Reload even when the range starts on the frame already loaded: its duration is taken
     * again from the frame (or the override) at the load. */
    anim->seq.loaded_file_frame = kNoFrame;
    anim->seq.remaining_duration = range.start_duration_override;
    anim->seq.stopped = false;
    anim->seq.result_flags |= flag;
}

static void anim_file_request_range(AnimFile* anim, const AnimFileRange& range) {
    if((range.flags & AnimFilePlayFlagFinishCurrent) && anim->seq.disp_frame_idx != anim->start.active.end) {
        anim->start.pending = range;
        anim->start.is_pending = true;
    } else {
        anim_file_activate(anim, range, AnimFileFrameFlagSwitchToRequested);
    }
}

/* At the range's last display frame: true if playback goes on with another (or the same) range. */
static bool anim_file_range_end(AnimFile* anim) {
    if(anim->start.is_pending) {
        anim_file_activate(anim, anim->start.pending, AnimFileFrameFlagSwitchToRequested);
        return true;
    }
    if(anim->start.active.flags & AnimFilePlayFlagLoop) {
        anim_file_activate(anim, anim->start.active, AnimFileFrameFlagLooping);
        return true;
    }
    anim->seq.result_flags |= AnimFileFrameFlagFinished;
    anim->seq.stopped = true;
    return false;
}

static uint8_t anim_file_take_flags(AnimFile* anim, uint8_t flags) {
    flags |= anim->seq.result_flags;
    anim->seq.result_flags = 0;
    return flags;
}

/* Run-length decoding of size bytes in blocks of block bytes; false on any overrun or a size
 * other than out_size. With out NULL it only checks. */
static bool anim_file_rle_decode(
    const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size, size_t block) {
    size_t ip = 0;
    size_t op = 0;
    while(ip < in_size) {
        uint8_t opcode = in[ip++];
        size_t count = opcode & 0x7F;
        if(opcode & 0x80) {
            size_t bytes = count * block;
            if(in_size - ip < bytes || out_size - op < bytes) return false;
            if(out) memcpy(out + op, in + ip, bytes);
            ip += bytes;
            op += bytes;
        } else {
            if(in_size - ip < block || out_size - op < count * block) return false;
            for(size_t i = 0; i < count; i++) {
                if(out) memcpy(out + op, in + ip, block);
                op += block;
            }
            ip += block;
        }
    }
    return op == out_size;
}

static void anim_file_unpack_gray4(const uint8_t* packed, size_t pixels, uint8_t* out) {
    for(size_t i = 0; i < pixels; i++) {
        uint8_t byte = packed[i / 2];
        uint8_t value = (uint8_t)(((i & 1) ? (byte & 0x0F) : (byte >> 4)) * 16);
        out[i * 3] = value;
        out[i * 3 + 1] = value;
        out[i * 3 + 2] = value;
    }
}

static bool anim_file_load_frame(AnimFile* anim) {
    Sequencer& seq = anim->seq;
    const Meta& meta = anim->meta;
    AnimFileFrameHeader header;
    if(!read_at(anim, seq.requested_file_frame, &header, sizeof(header))) return false;
    uint8_t* target;
    if(header.encoding == AnimFileFrameEncodingRaw) {
        if(header.encoded_length > meta.packed_size) return false;
        target = anim->buffers.packed_buffer;
    } else if(header.encoding == AnimFileFrameEncodingRle) {
        if(!anim->buffers.encoded_buffer || header.encoded_length > meta.header.max_encoded_length ||
           header.duration == 0)
            return false;
        target = anim->buffers.encoded_buffer;
    } else {
        return false;
    }
    if(!read_next(anim, target, header.encoded_length)) return false;
    if(header.encoding == AnimFileFrameEncodingRle) {
        size_t block = meta.color_format == AnimFileColorFormatRgb888 ? 3 : 1;
        if(!anim_file_rle_decode(target, header.encoded_length, anim->buffers.packed_buffer, meta.packed_size, block))
            return false;
    }
    if(meta.color_format == AnimFileColorFormatGray4) {
        anim_file_unpack_gray4(
            anim->buffers.packed_buffer, meta.info.width * meta.info.height, anim->buffers.color_buffer);
    }
    seq.frame_header = header;
    seq.loaded_file_frame = seq.requested_file_frame;
    if(seq.remaining_duration == 0) seq.remaining_duration = header.duration;
    return true;
}

static AnimFileFrameInfo anim_file_load(AnimFile* anim, AnimFileFrameInfo result) {
    if(!anim_file_load_frame(anim)) {
        /* Every step tries the frame again: while storage fails, one line says so, not one a
         * frame. */
        if(!anim->seq.failing) TIZO_LOG_E(TAG, "Load error");
        anim->seq.failing = true;
        result.flags = AnimFileFrameFlagError;
        return result;
    }
    anim->seq.failing = false;
    uint8_t flags = AnimFileFrameFlagNone;
    if(anim->seq.disp_frame_idx == anim->seq.last_disp_frame) {
        flags |= AnimFileFrameFlagLast;
        anim_file_range_end(anim);
    }
    result.flags = anim_file_take_flags(anim, flags);
    return result;
}

AnimFileFrameInfo anim_file_frame(AnimFile* anim) {
    tizo_check(anim);
    tizo_check(anim->buffers.color_buffer);
    Sequencer& seq = anim->seq;
    AnimFileFrameInfo result = {AnimFileFrameFlagNone, seq.disp_frame_idx};

    if(seq.requested_file_frame != seq.loaded_file_frame) return anim_file_load(anim, result);
    if(seq.stopped || seq.remaining_duration == 0) {
        result.flags = AnimFileFrameFlagNoChange;
        return result;
    }
    if(seq.disp_frame_idx == seq.last_disp_frame) {
        /* A one-frame range activated while its frame was already counted down. */
        if(!anim_file_range_end(anim)) {
            result.flags = anim_file_take_flags(anim, AnimFileFrameFlagNoChange);
            return result;
        }
        return anim_file_load(anim, result);
    }
    seq.disp_frame_idx++;
    seq.remaining_duration--;
    if(seq.remaining_duration > 0) {
        uint8_t flags = AnimFileFrameFlagNoChange;
        if(seq.disp_frame_idx == seq.last_disp_frame) {
            /* The range ends inside a frame that stands for longer: the same picture is its
             * last display frame, and the next step starts what follows, as after a load. */
            flags |= AnimFileFrameFlagLast;
            anim_file_range_end(anim);
        }
        result.flags = anim_file_take_flags(anim, flags);
        return result;
    }
    seq.requested_file_frame += (uint32_t)sizeof(AnimFileFrameHeader) + seq.frame_header.encoded_length;
    return anim_file_load(anim, result);
}

bool anim_file_is_stopped(const AnimFile* anim) {
    tizo_check(anim);
    return anim->seq.stopped && anim->seq.requested_file_frame == anim->seq.loaded_file_frame;
}

/* The open checks past the header: every frame header inside the frames chunk, frames that
 * decode to exactly one picture, sections that start on a stored frame and whose display frames
 * are all covered by frames of the chunk. */
static const char* anim_file_check_frames(AnimFile* anim, std::vector<FrameEntry>& frames, uint8_t* encoded) {
    const AnimFileHeader& h = anim->meta.header;
    const uint32_t first = 36 + h.sections_chunk_length;
    const uint64_t end = (uint64_t)first + h.frames_chunk_length;
    uint64_t position = first;
    while(position < end) {
        if(end - position < sizeof(AnimFileFrameHeader)) return "a frame header lies beyond the frames chunk";
        AnimFileFrameHeader header;
        if(!read_at(anim, (uint32_t)position, &header, sizeof(header))) return "frame header read failed";
        if(end - position - sizeof(header) < header.encoded_length) return "a frame lies beyond the frames chunk";
        if(header.encoding == AnimFileFrameEncodingRaw) {
            if(header.encoded_length != anim->meta.packed_size) return "a raw frame is not the size of the picture";
        } else if(header.encoding == AnimFileFrameEncodingRle) {
            if(header.encoded_length > h.max_encoded_length) return "an encoded frame is longer than the header says";
            if(header.duration == 0) return "an encoded frame has duration 0";
            /* Decoded once here, so that playing never meets a bad frame. */
            size_t block = anim->meta.color_format == AnimFileColorFormatRgb888 ? 3 : 1;
            if(!read_next(anim, encoded, header.encoded_length) ||
               !anim_file_rle_decode(encoded, header.encoded_length, nullptr, anim->meta.packed_size, block))
                return "an encoded frame does not decode to one picture";
        } else {
            return "unknown frame encoding";
        }
        frames.push_back({(uint32_t)position, header.duration});
        position += sizeof(header) + header.encoded_length;
    }
    if(frames.empty()) return "no frames";

    const char* problem = nullptr;
    anim_file_walk_sections(anim, [&](const AnimFileSection& s, const char* name, uint32_t index) {
        if(s.start > s.end || s.end >= h.display_frame_count) {
            problem = "a section lies outside the display frames";
            return false;
        }
        size_t i = 0;
        while(i < frames.size() && frames[i].offset != s.frame_offs)
            i++;
        if(i == frames.size()) {
            problem = "a section does not start on a stored frame";
            return false;
        }
        uint64_t needed = (uint64_t)s.end - s.start + 1;
        uint64_t covered = 0;
        uint32_t duration = s.duration_override ? s.duration_override : frames[i].duration;
        for(;;) {
            /* A raw frame of duration 0 stays on screen: nothing after it is read. */
            if(duration == 0) break;
            covered += duration;
            if(covered >= needed) break;
            if(++i == frames.size()) {
                problem = "a section runs beyond the last frame";
                return false;
            }
            duration = frames[i].duration;
        }
        return true;
    });
    return problem;
}

static const char* anim_file_check(AnimFile* anim) {
    AnimFileHeader& h = anim->meta.header;
    if(!read_at(anim, 0, &h, sizeof(h))) return "header read failed";
    if(memcmp(h.signature, ANIM_FILE_SIGNATURE, 8) != 0) return "bad signature";
    if(h.color_format > AnimFileColorFormatGray4) return "unknown colour format";
    if(h.flags != AnimFileFlagNone) return "unknown flags";
    if(h.section_count == 0) return "no sections";
    if(h.display_frame_count == 0) return "no display frames";
    if(h.width == 0 || h.height == 0) return "width or height is 0";
    /* A player steps once per 1000 / fps ms: 0 would leave it stepping without pause. */
    if(h.fps == 0) return "no frame rate";
    if(h.color_format == AnimFileColorFormatGray4 && ((size_t)h.width * h.height) % 2 != 0)
        return "odd pixel count for 4-bit grey";
    if(anim->source->size(anim->source_context) != 36ull + h.sections_chunk_length + h.frames_chunk_length)
        return "file size does not match the chunks";
    if(h.sections_chunk_length == 0 || h.sections_chunk_length > ANIM_FILE_SECTIONS_CHUNK_MAX)
        return "bad sections chunk length";
    /* Every encoded frame lies in the frames chunk: a longer maximum would only size a buffer. */
    if(h.max_encoded_length > h.frames_chunk_length) return "bad maximum encoded length";

    anim->meta.color_format = (AnimFileColorFormat)h.color_format;
    anim->meta.info.width = h.width;
    anim->meta.info.height = h.height;
    anim->meta.info.fps = h.fps;
    anim->meta.info.frames = h.display_frame_count;
    anim->meta.info.out_buffer_size = (size_t)h.width * h.height * 3;
    anim->meta.packed_size = anim->meta.color_format == AnimFileColorFormatGray4 ? (size_t)h.width * h.height / 2 :
                                                                                   anim->meta.info.out_buffer_size;

    /* Sized by the file: taken within the heap's guard, as every buffer below. */
    anim->meta.sections = (uint8_t*)memmgr_guard_alloc(h.sections_chunk_length);
    if(!anim->meta.sections) return "no memory now for its sections";
    if(!read_at(anim, 36, anim->meta.sections, h.sections_chunk_length)) return "sections read failed";
    if(anim->meta.sections[h.sections_chunk_length - 1] != 0) return "sections chunk does not end with 0";
    if(h.sections_chunk_length < 14) return "no default section";
    AnimFileSection first;
    memcpy(&first, anim->meta.sections, sizeof(first));
    if(strcmp((const char*)anim->meta.sections + sizeof(AnimFileSection), "default") != 0 || first.start != 0 ||
       first.end != h.display_frame_count - 1 || first.frame_offs != 36 + h.sections_chunk_length)
        return "bad default section";
    if(!anim_file_walk_sections(anim, [](const AnimFileSection&, const char*, uint32_t) { return true; }))
        return "more sections than counted";

    std::vector<FrameEntry> frames;
    uint8_t* encoded = h.max_encoded_length ? (uint8_t*)memmgr_guard_alloc(h.max_encoded_length) : nullptr;
    if(h.max_encoded_length && !encoded) return "no memory now for its frames";
    const char* problem = anim_file_check_frames(anim, frames, encoded);
    memmgr_guard_free(encoded);
    if(problem) return problem;
    if(!anim_file_set_section(anim, AnimFilePlayFlagNone, "default")) return "no default section";
    return nullptr;
}

static void anim_file_refuse(const char* name, const char* problem) {
    TIZO_LOG_E(TAG, "%s: %s", name, problem);
    TIZO_LOG_E(TAG, "Load error");
}

AnimFile* anim_file_alloc_source(const AnimFileSource* source, void* context, const char* name) {
    tizo_check(source);
    tizo_check(name);
    AnimFile* anim = (AnimFile*)tizo_calloc(1, sizeof(AnimFile));
    anim->source = source;
    anim->source_context = context;
    anim->seq.requested_file_frame = kNoFrame;
    anim->seq.loaded_file_frame = kNoFrame;
    if(const char* problem = anim_file_check(anim)) {
        anim_file_refuse(name, problem);
        anim_file_free(anim);
        return nullptr;
    }
    return anim;
}

/* A file on storage, read through a buffer of its own: a player reads a small header and then
 * a frame from the next place in the file, and each storage call is a round trip to the
 * storage thread (two task switches), so the frames that follow come out of one read. The
 * buffer holds a whole file of up to 8 KiB, which then loops without asking storage again,
 * and 8 KiB of a larger one.
 *
 * A read error leaves the storage's file failed for good, so the source closes it and opens it
 * again: first kReopenFirstMs after the error, then after twice the last wait, up to
 * kReopenMaxMs. Until then every read fails at once without asking storage; a card that failed
 * for a moment is read again soon, and one that stays failed is not asked on every frame. */
constexpr size_t kStorageSourceBufferMax = 8192;
constexpr uint64_t kUnknownPosition = UINT64_MAX;
constexpr uint32_t kReopenFirstMs = 200;
constexpr uint32_t kReopenMaxMs = 5000;

struct StorageSource {
    File* file;
    char* path;
    uint64_t size;
    uint64_t pos; /* where the reader is */
    uint64_t file_pos; /* where the file is (kUnknownPosition after a failed call) */
    uint64_t buffer_start;
    size_t buffer_length;
    bool closed; /* by a read error, until reopen_at */
    bool recovering; /* from a read error: nothing read since */
    uint64_t reopen_at; /* ms of uptime */
    uint32_t reopen_wait_ms; /* 0 once a read has succeeded */
    size_t buffer_size;
    uint8_t* buffer; /* buffer_size bytes, taken within the heap's guard */
};

static size_t storage_source_buffer_size(uint64_t file_size) {
    return (size_t)std::clamp<uint64_t>(file_size, 1, kStorageSourceBufferMax);
}

static uint64_t storage_source_now_ms() {
    return tizo_get_tick64() * 1000u / tizo_kernel_get_tick_frequency();
}

/* Closes the file (a failed open holds its path too) until the next try. A file that fails
 * again before anything was read from it waits twice as long as the last time. */
static void storage_source_failed(StorageSource* s) {
    storage_file_close(s->file);
    s->closed = true;
    s->recovering = true;
    s->file_pos = kUnknownPosition;
    s->buffer_length = 0;
    s->reopen_wait_ms = s->reopen_wait_ms ? std::min(s->reopen_wait_ms * 2, kReopenMaxMs) : kReopenFirstMs;
    s->reopen_at = storage_source_now_ms() + s->reopen_wait_ms;
}

/* A file that was read well last time and fails now may only have been let go by storage (a
 * volume mounted again after a card error drops every open file, also one that was idle
 * through the error): it is opened again at once, before its read counts as failed, so that a
 * card that answered again long ago costs no frame. False when the open fails too, or when the
 * file was failing already; then the read fails as before. */
static bool storage_source_revive(StorageSource* s) {
    if(s->closed || s->reopen_wait_ms != 0) return false;
    storage_file_close(s->file);
    if(!storage_file_open(s->file, s->path, FSAM_READ, FSOM_OPEN_EXISTING) || storage_file_size(s->file) != s->size ||
       s->pos > UINT32_MAX || !storage_file_seek(s->file, (uint32_t)s->pos, true)) {
        return false;
    }
    s->file_pos = s->pos;
    return true;
}

/* False while the file is closed after an error and not yet due to be opened again, or when
 * opening it again failed. A file of another size is another file: the checks made at the open
 * do not hold for it. */
static bool storage_source_open(StorageSource* s) {
    if(!s->closed) return true;
    if(storage_source_now_ms() < s->reopen_at) return false;
    if(!storage_file_open(s->file, s->path, FSAM_READ, FSOM_OPEN_EXISTING) || storage_file_size(s->file) != s->size) {
        storage_source_failed(s);
        return false;
    }
    s->closed = false;
    s->file_pos = 0;
    return true;
}

static bool storage_source_place(StorageSource* s) {
    if(!storage_source_open(s)) return false;
    if(s->file_pos == s->pos) return true;
    if(s->pos > UINT32_MAX || !storage_file_seek(s->file, (uint32_t)s->pos, true)) {
        if(storage_file_get_error(s->file) == FSE_OK) {
            s->file_pos = kUnknownPosition;
            return false;
        }
        if(storage_source_revive(s)) return true;
        storage_source_failed(s);
        return false;
    }
    s->file_pos = s->pos;
    return true;
}

static bool storage_source_seek(void* context, uint32_t offset) {
    StorageSource* s = static_cast<StorageSource*>(context);
    s->pos = offset;
    /* Past the end the storage says what a seek does. */
    return offset <= s->size || storage_source_place(s);
}

/* Reads into out from the file's position; a short read that is not the end of the file is a
 * read error. */
static size_t storage_source_read_file(StorageSource* s, uint8_t* out, size_t length) {
    size_t n = storage_file_read(s->file, out, length);
    if(n < length && storage_file_get_error(s->file) != FSE_OK) {
        if(storage_source_revive(s)) n = storage_file_read(s->file, out, length);
        if(n < length && storage_file_get_error(s->file) != FSE_OK) {
            storage_source_failed(s);
            return 0;
        }
    }
    s->file_pos += n;
    if(s->recovering) {
        TIZO_LOG_I(TAG, "%s: read again after a read error", s->path);
        s->recovering = false;
    }
    s->reopen_wait_ms = 0;
    return n;
}

static size_t storage_source_read(void* context, void* out, size_t length) {
    StorageSource* s = static_cast<StorageSource*>(context);
    uint8_t* bytes = static_cast<uint8_t*>(out);
    size_t done = 0;
    while(done < length) {
        if(s->pos >= s->buffer_start && s->pos < s->buffer_start + s->buffer_length) {
            size_t n = (size_t)std::min<uint64_t>(length - done, s->buffer_start + s->buffer_length - s->pos);
            memcpy(bytes + done, s->buffer + (s->pos - s->buffer_start), n);
            s->pos += n;
            done += n;
            continue;
        }
        if(s->pos >= s->size || !storage_source_place(s)) break;
        if(length - done >= s->buffer_size) {
            size_t n = storage_source_read_file(s, bytes + done, length - done);
            s->pos += n;
            done += n;
            break;
        }
        size_t n = storage_source_read_file(s, s->buffer, s->buffer_size);
        s->buffer_start = s->pos;
        s->buffer_length = n;
        if(n == 0) break;
    }
    return done;
}

static uint64_t storage_source_size(void* context) {
    return static_cast<StorageSource*>(context)->size;
}

static void storage_source_free(void* context) {
    StorageSource* s = static_cast<StorageSource*>(context);
    storage_file_free(s->file);
    memmgr_guard_free(s->buffer);
    tizo_free(s->path);
    tizo_free(s);
}

static const AnimFileSource kStorageSource = {
    storage_source_seek, storage_source_read, storage_source_size, storage_source_free};

AnimFile* anim_file_alloc(Storage* storage, const char* path) {
    tizo_check(storage);
    tizo_check(path);
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        anim_file_refuse(path, "open failed");
        storage_file_free(file);
        return nullptr;
    }
    const uint64_t size = storage_file_size(file);
    const size_t buffer_size = storage_source_buffer_size(size);
    uint8_t* buffer = static_cast<uint8_t*>(memmgr_guard_alloc(buffer_size));
    if(!buffer) {
        anim_file_refuse(path, "no memory now for its read buffer");
        storage_file_free(file);
        return nullptr;
    }
    StorageSource* source = static_cast<StorageSource*>(tizo_calloc(1, sizeof(StorageSource)));
    source->file = file;
    source->path = tizo_strdup(path);
    source->size = size;
    source->buffer_size = buffer_size;
    source->buffer = buffer;
    return anim_file_alloc_source(&kStorageSource, source, path);
}

size_t anim_file_heap_size(Storage* storage, const char* path, size_t out_buffers) {
    tizo_check(storage);
    tizo_check(path);
    File* file = storage_file_alloc(storage);
    AnimFileHeader h;
    const bool read = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING) &&
                      storage_file_read(file, &h, sizeof(h)) == sizeof(h);
    const uint64_t file_size = read ? storage_file_size(file) : 0;
    storage_file_free(file);
    if(!read || memcmp(h.signature, ANIM_FILE_SIGNATURE, 8) != 0 || h.sections_chunk_length > ANIM_FILE_SECTIONS_CHUNK_MAX)
        return 0;
    const size_t pixels = (size_t)h.width * h.height;
    size_t heap = sizeof(AnimFile) + sizeof(StorageSource) + storage_source_buffer_size(file_size) + strlen(path) + 1 +
                  h.sections_chunk_length + h.max_encoded_length;
    if(h.color_format == AnimFileColorFormatGray4) heap += pixels / 2;
    return heap + out_buffers * pixels * 3;
}

void anim_file_free(AnimFile* anim) {
    tizo_check(anim);
    memmgr_guard_free(anim->buffers.encoded_buffer);
    if(anim->buffers.packed_buffer != anim->buffers.color_buffer) memmgr_guard_free(anim->buffers.packed_buffer);
    memmgr_guard_free(anim->meta.sections);
    anim->source->free(anim->source_context);
    tizo_free(anim);
}

AnimFileInfo anim_file_info(const AnimFile* anim) {
    tizo_check(anim);
    return anim->meta.info;
}

bool anim_file_set_out_buf(AnimFile* anim, void* buffer) {
    tizo_check(anim);
    tizo_check(buffer);
    tizo_check(!anim->buffers.color_buffer);
    anim->buffers.color_buffer = (uint8_t*)buffer;
    if(anim->meta.header.max_encoded_length)
        anim->buffers.encoded_buffer = (uint8_t*)memmgr_guard_alloc(anim->meta.header.max_encoded_length);
    if(anim->meta.color_format == AnimFileColorFormatGray4)
        anim->buffers.packed_buffer = (uint8_t*)memmgr_guard_alloc(anim->meta.packed_size);
    else
        anim->buffers.packed_buffer = anim->buffers.color_buffer;
    return (anim->buffers.encoded_buffer || !anim->meta.header.max_encoded_length) && anim->buffers.packed_buffer;
}

bool anim_file_set_section(AnimFile* anim, uint8_t flags, const char* name) {
    tizo_check(anim);
    tizo_check(name);
    bool found = false;
    AnimFileRange range = {};
    bool complete = anim_file_walk_sections(anim, [&](const AnimFileSection& s, const char* entry_name, uint32_t) {
        if(strcmp(entry_name, name) == 0) {
            range = {s.start, s.end, s.frame_offs, s.duration_override, flags};
            found = true;
        }
        return true;
    });
    if(!complete) {
        TIZO_LOG_E(TAG, "Load error");
        return false;
    }
    if(!found) return false;
    anim_file_request_range(anim, range);
    return true;
}
