/* Frames from the co-processor on channel 6, of any size and content. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../crypto_backup_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CryptoBackupFrame parsed;
    const CryptoBackupFrameKind kind = crypto_backup_frame_parse(data, size, &parsed);
    if(kind == CryptoBackupFrameKindData) {
        /* A chunk is copied out of the frame: its bytes must lie inside it. */
        if(parsed.data < data || parsed.data + parsed.data_size > data + size) abort();
        uint8_t sum = 0;
        for(uint32_t i = 0; i < parsed.data_size; i++) sum = (uint8_t)(sum + parsed.data[i]);
        volatile uint8_t kept = sum;
        (void)kept;
    }
    return 0;
}
