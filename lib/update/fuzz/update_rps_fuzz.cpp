/* Co-processor image headers as a bundle brings them. */
#include <cstdint>

#include <tizo_fuzz.h>

#include "update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        UpdaterRpsFwVersion version;
        UpdaterRpsExtFwVersion ext;
        if(updater_rps_parse_version(data, size, &version, &ext)) {
            TizoString* text = tizo_string_alloc();
            updater_rps_format_version(&version, &ext, text);
            // The longest text is chip and ROM at two hex digits each, then six numbers of a dot
            // and up to three digits: 4 + 24 = 28.
            tizo_check(tizo_string_size(text) <= 2 * 2 + 6 * (1 + 3));
            tizo_string_free(text);
        }
    });
    return 0;
}
