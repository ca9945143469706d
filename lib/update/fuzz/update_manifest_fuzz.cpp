/* Manifests as a downloaded bundle brings them: any bytes up to the size the reader takes. */
#include <cstdint>
#include <cstring>

#include <tizo_fuzz.h>
#include <toolbox.h>

#include "update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0 || size > UPDATE_MANIFEST_SIZE_MAX) return 0;
    tizo_fuzz_run([&] {
        json_use_firmware_heap();
        UpdateManifest* manifest = updater_manifest_alloc();
        if(updater_manifest_init_from_memory(manifest, reinterpret_cast<const char*>(data), size)) {
            updater_manifest_prefix_paths(manifest, "/ext/update/staging");
            for(int i = UpdateManifestPathStage; i <= UpdateManifestPathDfu; i++) {
                const char* path = tizo_string_get_cstr(updater_manifest_get_path(manifest, (UpdateManifestPath)i));
                const size_t length = strlen(path);
                /* What was accepted stays in the folder. */
                tizo_check(!strstr(path, "/../") && !(length >= 3 && strcmp(path + length - 3, "/..") == 0));
            }
        }
        updater_manifest_free(manifest);
    });
    return 0;
}
