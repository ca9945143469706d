/*
 * Decodes fixed-size light commands into one state record, which the console word "lights" prints
 * and coproc_sim_status_lights_get copies out. An accepted command changes only its own part of
 * the record, so a preset and a brightness stand side by side. Reset empties the whole record.
 */
#include "coproc_sim_status_lights.h"

#include <cstring>

namespace {

constexpr uint8_t kChannel = 3;
constexpr size_t kCommandSize = 12;
constexpr uint8_t kCommandRunPreset = 0;
constexpr uint8_t kCommandSetBrightness = 1;

const char* const kPresets[] = {"Off", "StaticColor", "Fade", "RainbowGradient", "Blink"};

struct Lights {
    CoprocSim* sim;
    CoprocSimStatusLights state;
};

const char* preset_name(uint8_t preset) {
    // The preset is stored as received, so a number past the table must not index it.
    return preset < sizeof(kPresets) / sizeof(kPresets[0]) ? kPresets[preset] : "unknown";
}

void receive(void* service, const uint8_t* data, size_t size) {
    Lights* lights = static_cast<Lights*>(service);
    if(size != kCommandSize) {
        coproc_sim_log(lights->sim, "status lights: command of %zu bytes dropped", size);
        return;
    }
    CoprocSimStatusLights& s = lights->state;
    // Byte 8 picks the command and the bytes before it are its payload. For a preset, 01 10 20 30
    // ff with 0 in byte 8 is StaticColor, colour #302010, alpha 255: blue comes first on the wire.
    switch(data[8]) {
    case kCommandRunPreset:
        s.preset_set = true;
        s.preset = data[0];
        s.blue = data[1];
        s.green = data[2];
        s.red = data[3];
        s.alpha = data[4];
        s.commands++;
        coproc_sim_log(lights->sim, "status lights: preset %s colour #%02x%02x%02x alpha %u", preset_name(s.preset), s.red,
            s.green, s.blue, s.alpha);
        break;
    case kCommandSetBrightness:
        // The float is copied as raw bytes because data need not be aligned for one. On a
        // little-endian host 00 00 00 3f gives 0.5.
        memcpy(&s.brightness, data, sizeof(float));
        s.brightness_set = true;
        s.commands++;
        coproc_sim_log(lights->sim, "status lights: brightness %.2f", (double)s.brightness);
        break;
    // A dropped command, here or by its size, leaves the state and the command count as they were.
    default: coproc_sim_log(lights->sim, "status lights: unknown command %u dropped", data[8]); break;
    }
}

bool control(void* service, int argc, const char* const* argv, CoprocSimReply* reply) {
    (void)argv;
    if(argc != 1) {
        coproc_sim_reply(reply, "usage: lights");
        return false;
    }
    const CoprocSimStatusLights& s = static_cast<Lights*>(service)->state;
    if(s.preset_set) {
        coproc_sim_reply(reply, "preset %s colour #%02x%02x%02x alpha %u\n", preset_name(s.preset), s.red, s.green, s.blue,
            s.alpha);
    } else {
        coproc_sim_reply(reply, "preset none\n");
    }
    if(s.brightness_set) {
        coproc_sim_reply(reply, "brightness %.2f", (double)s.brightness);
    } else {
        coproc_sim_reply(reply, "brightness none");
    }
    return true;
}

void reset(void* service) {
    // Clears both _set flags too, so the console says "none" again; the simulator pointer stays.
    static_cast<Lights*>(service)->state = CoprocSimStatusLights{};
}

const char* const kWords[] = {"lights", nullptr};

const CoprocSimServiceDescriptor kDescriptor = {
    "status_lights",
    kChannel,
    kWords,
    "lights              the status lights' last preset, colour and brightness\n",
    reset,
    nullptr,
    receive,
    control,
    coproc_sim_delete_service<Lights>,
};

} // namespace

extern "C" {

void coproc_sim_status_lights_add(CoprocSim* sim) {
    coproc_sim_add_service(sim, &kDescriptor, new Lights{sim, {}});
}

bool coproc_sim_status_lights_get(CoprocSim* sim, CoprocSimStatusLights* out) {
    // The lookup goes by the descriptor's name, and the cast holds because that name was
    // registered with a Lights object.
    Lights* lights = static_cast<Lights*>(coproc_sim_get_service(sim, kDescriptor.name));
    if(!lights) return false;
    *out = lights->state;
    return true;
}

} // extern "C"
