/* The update area's automatic-update body from outside: what it accepts is a window of minutes of
 * the day, and what it refuses leaves the settings as they were. */
#include <cstring>

#include <tizo_fuzz.h>
#include <toolbox.h>

#include <api_update.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        /* The parse within its budget of the firmware heap, as on the device. */
        json_use_firmware_heap();
        UpdaterSettings settings = {};
        settings.autoupdate_enabled = true;
        settings.autoupdate_interval_start = 120;
        settings.autoupdate_interval_end = 300;
        const UpdaterSettings before = settings;
        if(api_update_parse_autoupdate(reinterpret_cast<const char*>(data), size, &settings)) {
            for(int minutes : {settings.autoupdate_interval_start, settings.autoupdate_interval_end}) {
                if(minutes < 0 || minutes > 1439) TIZO_FUZZ_FAULT();
            }
        } else if(memcmp(&before, &settings, sizeof(settings)) != 0) {
            TIZO_FUZZ_FAULT();
        }
    });
    return 0;
}
