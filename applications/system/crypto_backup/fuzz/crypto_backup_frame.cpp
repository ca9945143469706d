/* Frames from the co-processor on channel 6, of any size and content, through the channel's
 * receive callback, during a run and after it: only a chunk during the run fills the run's
 * buffer, never beyond the user-data area and by no more than the chunk and the one it may have
 * held back (a co-processor that gives no offsets is told apart by its second chunk); a chunk at
 * the offset next due is always taken while it fits; each answer to the request awaited (its
 * address, or none) is kept (the last command, one release of the answer's semaphore); and
 * nothing else changes anything.
 *
 * Input: frames, each a 2-byte little-endian length and that many bytes (the last may be
 * shorter); a length with its top bit set ends the run before its frame. */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tizo_fuzz.h>

#include "crypto_backup_cli.h"
#include "../crypto_backup_cli_i.h"
#include "crypto_backup_frame.h"

namespace {

constexpr uint32_t kAwaited = CRYPTO_BACKUP_TAG_FIRST + 5;

void feed(const uint8_t* data, size_t size) {
    CryptoBackupLink* link = crypto_backup_link_alloc();
    link->active = true;
    link->awaited_address = kAwaited;
    uint32_t last_cmd = link->last_cmd;
    bool answered = false;
    std::vector<uint8_t> frame;
    while(size >= 2) {
        const size_t word = data[0] | (data[1] << 8);
        data += 2;
        size -= 2;
        if(word & 0x8000) link->active = false;
        const size_t length = std::min<size_t>(word & 0x7FFF, size);
        /* A copy of exactly the frame: a read beyond it shows. */
        frame.assign(data, data + length);
        data += length;
        size -= length;
        CryptoBackupEvent parsed;
        const CryptoBackupFrameKind kind = crypto_backup_frame_parse(frame.data(), frame.size(), &parsed);
        const bool chunk = link->active && kind == CryptoBackupFrameKindData;
        const size_t before = tizo_stream_buffer_bytes_available(link->data);
        const bool due = chunk && parsed.address == link->read_offset && before + parsed.data_size <= CRYPTO_BACKUP_AREA_SIZE;
        crypto_backup_link_receive(frame.data(), frame.size(), link);
        const size_t now = tizo_stream_buffer_bytes_available(link->data);
        if(now < before || now > CRYPTO_BACKUP_AREA_SIZE) TIZO_FUZZ_FAULT();
        if(now != before && (!chunk || now - before > parsed.data_size + sizeof(link->held))) TIZO_FUZZ_FAULT();
        if(due && now < before + parsed.data_size) TIZO_FUZZ_FAULT();
        if(link->active && kind == CryptoBackupFrameKindAnswer && (parsed.address == 0 || parsed.address == kAwaited)) {
            last_cmd = parsed.cmd;
            answered = true;
        }
        if(link->last_cmd != last_cmd) TIZO_FUZZ_FAULT();
        if(tizo_semaphore_get_count(link->answer) != (answered ? 1u : 0u)) TIZO_FUZZ_FAULT();
    }
    crypto_backup_link_free(link);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] { feed(data, size); });
    return 0;
}
