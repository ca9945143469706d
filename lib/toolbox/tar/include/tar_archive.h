/* Tar archives on the storage volumes: unpacking (plain ustar, or compressed with gzip or with
 * heatshrink behind a 7-byte "HSDS" header, recognised from the first bytes) with an optional
 * filter and renamer, and packing of single files and whole directory trees (plain ustar only).
 * Every call blocks on the storage service; an archive is used by one thread at a time. A NULL
 * archive or decoder is a crash. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <storage.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
    TarOpenModeReadGzip = 'g',
    TarOpenModeReadAuto = 'a',
} TarOpenMode;

typedef struct TarArchive TarArchive;

/* Answers whether the entry is unpacked. */
typedef bool (*TarArchiveFileFilterCb)(const char* name, bool is_directory, void* context);
/* May change an entry's name before the destination path is formed from it. */
typedef void (*TarArchiveNameConverter)(TizoString* name);

TarArchive* tar_archive_alloc(Storage* storage);
/* Closes the archive when it is open and frees it. */
void tar_archive_free(TarArchive* archive);
/* Read modes open an existing file; write mode makes a new one beside path (see
 * tar_archive_commit). Auto mode recognises
 * heatshrink, gzip or tar from the content (anything else is read as tar). False (the file
 * closed again) when the file cannot be opened or its compression header is not valid. An
 * archive is opened once (a second open is a crash); free it to close it. */
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_set_file_callback(TarArchive* archive, TarArchiveFileFilterCb callback, void* context);
/* Most bytes tar_archive_unpack_to may write in all: the smaller of the free space the
 * destination volume has when unpacking starts less TAR_ARCHIVE_FREE_RESERVE (the volume never
 * fills up), and TAR_ARCHIVE_DEFAULT_RATIO times the archive file's size (a guard against
 * archives that decompress a thousandfold; text logs shrink a few hundredfold). */
#define TAR_ARCHIVE_DEFAULT_RATIO 512u
#define TAR_ARCHIVE_FREE_RESERVE (1024u * 1024u)
/* Creates every accepted directory and file under destination, and the folders an entry's name
 * passes through when the archive has no entry of their own. Entry names that are absolute or
 * contain ".." (or "\") are refused, as is an archive that would write more than the limit. Each
 * file is written under a temporary name beside it and renamed over its own name once whole, so
 * any failure stops with false and leaves the entries before it whole and the one it stopped at
 * as it was before. */
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);
/* Why the last tar_archive_unpack_to stopped, for a person to read ("" after a success). */
const char* tar_archive_get_error(const TarArchive* archive);

/* Writing, in write mode. A file entry is its header, then exactly size bytes of data blocks,
 * then tar_archive_file_finalize; tar_archive_finalize ends the archive. */
bool tar_archive_dir_add_element(TarArchive* archive, const char* path);
bool tar_archive_file_add_header(TarArchive* archive, const char* path, uint64_t size);
bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data, size_t length);
/* Pads the entry to the tar block size; false when fewer bytes than its size were written (the
 * rest is filled with zeros so that the archive stays readable). */
bool tar_archive_file_finalize(TarArchive* archive);
bool tar_archive_finalize(TarArchive* archive);
/* Write mode: closes the archive, which is written beside its path, and moves it over path; true
 * only when the close and the move succeeded. Call it once every write (and the finalize) has
 * succeeded; freeing the archive without it discards what was written. After it the archive is
 * closed. A file at path keeps what it had until the commit succeeds. */
bool tar_archive_commit(TarArchive* archive);
/* Adds the file at path under the name with size bytes of its content. */
bool tar_archive_add_file(TarArchive* archive, const char* path, const char* name, uint64_t size);
/* Adds everything under the directory path (not the directory itself) under prefix (required;
 * "" puts the entries at the top of the archive). The archive file itself is left out. */
bool tar_archive_add_dir(TarArchive* archive, const char* path, const char* prefix);

/* Decoders of compressed input, reading the compressed bytes through a callback. */
typedef enum : uint8_t {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
} CompressType;

typedef struct {
    uint16_t window_sz2; /* log2 of the window, 4 to 15 */
    uint16_t lookahead_sz2; /* log2 of the look-ahead, 3 to window_sz2 - 1 */
    uint16_t input_buffer_sz; /* bytes of compressed input buffered */
} CompressConfigHeatshrink;

typedef struct CompressStreamDecoder CompressStreamDecoder;

/* Fills buffer with up to size compressed bytes: the count, 0 at the end, negative on an error. */
typedef int32_t (*CompressStreamDecoderReadCallback)(void* context, uint8_t* buffer, size_t size);

/* A heatshrink decoder needs config; a gzip decoder takes none and is NULL when zlib cannot be
 * initialised. */
CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type, const void* config, CompressStreamDecoderReadCallback read_cb, void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);
/* Gzip: true when at least one byte was produced (fewer than size at the end of the data).
 * Heatshrink: true only when exactly size bytes were produced. */
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* buffer, size_t size);
/* Forward to an output position; false for a position behind the bytes produced (logged). */
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);
/* Bytes produced so far. */
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);
/* Back to the start of the output; the caller puts the input back to its start. */
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder);

#ifdef __cplusplus
}
#endif
