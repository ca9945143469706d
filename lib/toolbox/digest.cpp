/*
 * Computes CRC-32, MD5 and SHA-256 of whole files in chunks, so a file never has to fit in memory.
 * The CRC works on a file the caller has already opened and leaves it open, while the other two
 * take a closed handle and a path, and digest_file opens and closes it around their update step.
 * The string variants run the binary ones and turn the digest into hex text.
 */
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

#include "toolbox.h"

namespace {

constexpr size_t kCrcChunk = 512;
constexpr size_t kMd5Chunk = 512;
constexpr size_t kSha256Chunk = 32768;

/* Feeds the whole file at path, opened on file, to update in chunks; closes it again. */
template <typename Update>
bool digest_file(File* file, const char* path, size_t chunk, FS_Error* file_error, Update update) {
    tizo_check(file);
    tizo_check(path);
    bool ok = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(ok) {
        uint8_t* buffer = static_cast<uint8_t*>(tizo_malloc(chunk));
        for(;;) {
            size_t got = storage_file_read(file, buffer, chunk);
            // Tested before the count, because a failed read that returns 0 bytes would otherwise
            // pass for the end of the file.
            if(storage_file_get_error(file) != FSE_OK) {
                ok = false;
                break;
            }
            if(got == 0) break;
            update(buffer, got);
        }
        tizo_free(buffer);
    }
    // Read before the close, while the handle still holds the outcome of the open or the last
    // read.
    if(file_error) *file_error = storage_file_get_error(file);
    storage_file_close(file);
    return ok;
}

} // namespace

uint32_t crc32_calc_file(File* file, Crc32ProgressCallback progress, void* context) {
    tizo_check(file);
    tizo_check(storage_file_is_open(file));
    tizo_check(storage_file_seek(file, 0, true));
    uint64_t size = storage_file_size(file);
    uint8_t* buffer = static_cast<uint8_t*>(tizo_malloc(kCrcChunk));
    uint32_t crc = 0;
    uint64_t done = 0;
    while(done < size) {
        size_t got = storage_file_read(file, buffer, kCrcChunk);
        if(got == 0) break;
        crc = crc32_calc_buffer(crc, buffer, got);
        done += got;
        // Reported only when the total is a multiple of the chunk: with full reads, a file of 1300
        // bytes gives 39 and 78 and no final 100.
        if(progress && done % kCrcChunk == 0) progress((uint8_t)(done * 100 / size), context);
    }
    tizo_free(buffer);
    return crc;
}

bool md5_calc_file(File* file, const char* path, uint8_t output[16], FS_Error* file_error) {
    tizo_check(output);
    mbedtls_md5_context md5;
    mbedtls_md5_init(&md5);
    mbedtls_md5_starts_ret(&md5);
    bool ok = digest_file(file, path, kMd5Chunk, file_error,
        [&](const uint8_t* data, size_t size) { mbedtls_md5_update_ret(&md5, data, size); });
    // The digest is written only after a complete read; on failure output keeps what it held.
    if(ok) mbedtls_md5_finish_ret(&md5, output);
    mbedtls_md5_free(&md5);
    return ok;
}

bool sha256_calc_file(File* file, const char* path, uint8_t output[32], FS_Error* file_error) {
    tizo_check(output);
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    // The 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_starts_ret(&sha, 0);
    bool ok = digest_file(file, path, kSha256Chunk, file_error,
        [&](const uint8_t* data, size_t size) { mbedtls_sha256_update_ret(&sha, data, size); });
    if(ok) mbedtls_sha256_finish_ret(&sha, output);
    mbedtls_sha256_free(&sha);
    return ok;
}

bool md5_string_calc_file(File* file, const char* path, TizoString* output, FS_Error* file_error) {
    tizo_check(output);
    uint8_t digest[16];
    if(!md5_calc_file(file, path, digest, file_error)) return false;
    hex_bytes_to_string(digest, sizeof(digest), output);
    return true;
}

bool sha256_string_calc_file(File* file, const char* path, TizoString* output, FS_Error* file_error) {
    tizo_check(output);
    uint8_t digest[32];
    if(!sha256_calc_file(file, path, digest, file_error)) return false;
    hex_bytes_to_string(digest, sizeof(digest), output);
    return true;
}
