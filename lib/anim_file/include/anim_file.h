/* Frame animations stored as ".anim" files: RGB888 or 4-bit grey frames, raw or run-length
 * encoded, each shown for a number of display frames, with named sections (ranges of display
 * frames) that can be selected, looped or chained. The reader takes one frame at a time from
 * storage into the caller's RGB888 buffer.
 *
 * No thread and no lock: one AnimFile is used by one thread at a time (the Gui thread in
 * practice). Every call blocks on the storage service while it reads. */
#pragma once

#include <stddef.h>
#include <stdint.h>


#ifdef __cplusplus
extern "C" {
#endif

/* The storage service's client (storage.h); declared here so that the file tools can use the
 * layout below without the service. */
typedef struct Storage Storage;

#define ANIM_FILE_SIGNATURE "bicycle0"

typedef enum : uint8_t {
    AnimFileFlagNone = 0,
} AnimFileFlag;

typedef enum : uint8_t {
    AnimFileColorFormatRgb888 = 0,
    AnimFileColorFormatGray4 = 1,
} AnimFileColorFormat;

typedef enum : uint8_t {
    AnimFileFrameEncodingRaw = 0,
    AnimFileFrameEncodingRle = 1,
} AnimFileFrameEncoding;

/* The 36-byte file header, little-endian, unaligned. */
typedef struct __attribute__((packed)) {
    char signature[8];
    uint8_t flags; /* AnimFileFlag */
    uint8_t width;
    uint8_t height;
    uint8_t color_format; /* AnimFileColorFormat */
    uint8_t fps;
    uint16_t max_encoded_length; /* largest run-length encoded payload; 0 if none */
    uint8_t unused;
    uint32_t sections_chunk_length;
    uint32_t frames_chunk_length;
    uint32_t section_count;
    uint32_t file_frame_count;
    uint32_t display_frame_count;
} AnimFileHeader;

/* One entry of the sections chunk, followed by its NUL-terminated name. */
typedef struct __attribute__((packed)) {
    uint32_t start; /* first display frame */
    uint32_t end; /* last display frame, inclusive */
    uint32_t frame_offs; /* file offset of the frame header of the frame shown at start */
    uint8_t duration_override; /* display frames that frame lasts from start on; 0: its own */
    char name[];
} AnimFileSection;

/* The header of every stored frame, followed by encoded_length payload bytes. */
typedef struct __attribute__((packed)) {
    uint8_t encoding; /* AnimFileFrameEncoding */
    uint8_t duration; /* display frames the frame is shown */
    uint16_t encoded_length;
} AnimFileFrameHeader;

typedef struct {
    size_t width;
    size_t height;
    size_t fps;
    size_t frames; /* display frames */
    size_t out_buffer_size; /* width x height x 3: the output is always RGB888 */
} AnimFileInfo;

/* Bits. */
typedef enum : uint8_t {
    AnimFilePlayFlagNone = 0,
    AnimFilePlayFlagFinishCurrent = 1, /* switch only after the current section's last frame */
    AnimFilePlayFlagLoop = 2, /* restart the section at its end */
} AnimFilePlayFlag;

/* Bits: the result of one step. */
typedef enum : uint8_t {
    AnimFileFrameFlagNone = 0,
    AnimFileFrameFlagError = 1,
    AnimFileFrameFlagLast = 2, /* the picture now standing is the section's last display frame */
    AnimFileFrameFlagFinished = 4,
    AnimFileFrameFlagLooping = 8,
    AnimFileFrameFlagSwitchToRequested = 16,
    AnimFileFrameFlagNoChange = 32, /* the output buffer was not changed */
} AnimFileFrameFlag;

typedef struct {
    uint8_t flags; /* AnimFileFrameFlag bits */
    size_t index; /* the display frame index at the start of the step */
} AnimFileFrameInfo;

typedef struct {
    uint32_t start;
    uint32_t end;
    uint32_t start_offset; /* file offset of the first frame */
    uint8_t start_duration_override;
    uint8_t flags; /* AnimFilePlayFlag bits */
} AnimFileRange;

typedef struct AnimFile AnimFile;

/* Opens path read-only and checks the whole file: header, sections and every frame header, so
 * that a file that opens plays without frame errors unless storage fails. Selects "default"
 * with no flags. A bad file logs the reason and "Load error" (tag "AnimFile") and gives NULL. */
AnimFile* anim_file_alloc(Storage* storage, const char* path);
/* What playing the file at path holds of the heap, from its header alone: the reader, its
 * sections and frame buffers, and out_buffers output buffers of out_buffer_size bytes (the
 * caller's). 0 when it cannot be read or does not start as an animation does. Blocks on the
 * storage service. */
size_t anim_file_heap_size(Storage* storage, const char* path, size_t out_buffers);
/* Frees the internal buffers and closes the file; the caller's output buffer stays. */
void anim_file_free(AnimFile* anim);
AnimFileInfo anim_file_info(const AnimFile* anim);
/* Binds the caller's buffer of out_buffer_size bytes and allocates the internal buffers (sized by
 * the file, within the heap's guard). Once per AnimFile; a second call or a NULL buffer is a
 * crash. False when the heap cannot spare the buffers now: the file is then only to be freed. */
bool anim_file_set_out_buf(AnimFile* anim, void* buffer);
/* Requests the section of that name (the last one if several have it); false if none. */
bool anim_file_set_section(AnimFile* anim, uint8_t flags, const char* name);
/* One display-frame step, called at the file's frame rate; loads a frame into the output
 * buffer when one is due. Needs the output buffer bound. */
AnimFileFrameInfo anim_file_frame(AnimFile* anim);
/* True once a section without a loop has ended and nothing follows it: until a section is set,
 * every step leaves the picture as it stands. */
bool anim_file_is_stopped(const AnimFile* anim);

#ifdef __cplusplus
}
#endif
