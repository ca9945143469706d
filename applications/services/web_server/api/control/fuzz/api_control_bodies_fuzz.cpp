/* The device control areas' inputs from outside: the switch body and the volume query. */
#include <string>

#include <tizo_fuzz.h>
#include <toolbox.h>

#include <api_control.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        /* The parse within its budget of the firmware heap, as on the device. */
        json_use_firmware_heap();
        bool has_state = false, state = false, has_startup = false;
        MatterSwitchStartupMode startup = MatterSwitchStartupModeOff;
        bool ok = api_control_parse_switch(reinterpret_cast<const char*>(data), size, &has_state, &state, &has_startup, &startup);
        if(ok && !has_state && !has_startup) TIZO_FUZZ_FAULT();
        if(startup > MatterSwitchStartupModeLast) TIZO_FUZZ_FAULT();
        std::string text(reinterpret_cast<const char*>(data), size);
        unsigned volume = 0;
        if(api_control_parse_volume(text.c_str(), &volume) && volume > 100) TIZO_FUZZ_FAULT();
    });
    return 0;
}
