/* A stream client's text message as it arrives, any bytes of any length: it is a choice of the
 * front or the back display, or refused without touching the output. */
#include <tizo_fuzz.h>

#include <cstddef>
#include <cstdint>

#include <api_screen.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        uint8_t display = 0xAA;
        bool chosen = api_screen_parse_choice(mg_str_n(reinterpret_cast<const char*>(data), size), &display);
        if(chosen && display != GuiDisplayIdFront && display != GuiDisplayIdBack) TIZO_FUZZ_FAULT();
        if(!chosen && display != 0xAA) TIZO_FUZZ_FAULT();
    });
    return 0;
}
