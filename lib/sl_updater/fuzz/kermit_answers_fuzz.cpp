/* The boot loader's answers as the line brings them: any bytes fed to a sender in the middle of
 * a transfer, after a Send-Init answer that has set long packets up. */
#include <cstdint>
#include <cstring>

#include <kermit.h>
#include <tizo.h>
#include <tizo_fuzz.h>

namespace {

size_t file_read(void* context, uint8_t* buffer, size_t length) {
    size_t* left = static_cast<size_t*>(context);
    size_t n = length < *left ? length : *left;
    memset(buffer, 0x23, n);
    *left -= n;
    return n;
}

size_t line_send(void*, const uint8_t*, size_t length) {
    return length;
}

const kermit_io_t kIo = {file_read, line_send};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        size_t left = 20000;
        kermit_t* k = kermit_alloc(&kIo, &left);
        tizo_check(kermit_start(k, 2));
        bool ok = true;
        /* In pieces, as chunks from the port arrive. */
        for(size_t at = 0; at < size && ok; at += 7) {
            ok = kermit_feed_serial_data(k, data + at, size - at < 7 ? size - at : 7);
        }
        if(!ok) {
            uint8_t more = 1;
            tizo_check(!kermit_feed_serial_data(k, &more, 1));
        }
        tizo_check(kermit_get_chunk_size(k) * 2 + 1 <= KERMIT_MAX_EXT_PACKET_LENGTH);
        kermit_free(k);
    });
    return 0;
}
