/* Update directories as a server sends them: any bytes up to the size the reader takes, searched
 * for both bundle kinds of the "release" channel. */
#include <cstdint>

#include <tizo_fuzz.h>
#include <toolbox.h>

#include "update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size > UPDATE_DIRECTORY_SIZE_MAX) return 0;
    tizo_fuzz_run([&] {
        json_use_firmware_heap();
        UpdateMetadata metadata;
        update_metadata_init(&metadata);
        const char* text = reinterpret_cast<const char*>(data);
        for(const char* type : {UPDATE_FILE_TYPE_PLAIN, UPDATE_FILE_TYPE_SIGNED}) {
            if(update_parser_metadata_read_text(text, size, "release", type, &metadata) == UpdateDirectoryResultFound) {
                tizo_check(tizo_string_cmp_str(metadata.id, "release") == 0);
            }
        }
        update_metadata_deinit(&metadata);
    });
    return 0;
}
