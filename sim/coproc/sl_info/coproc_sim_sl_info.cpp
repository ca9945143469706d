/*
 * When the firmware opens the channel, this walks the simulator's properties by index and sends
 * each in a frame of its own. Bytes coming the other way are only logged. The service object holds
 * nothing but the simulator pointer, so no state carries over between openings.
 */
#include "coproc_sim_sl_info.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kChannel = 9;
constexpr size_t kTextSize = 129;
constexpr size_t kFrameSize = 2 * kTextSize + 1;

struct SlInfo {
    CoprocSim* sim;
};

void peer_ready(void* service) {
    CoprocSim* sim = static_cast<SlInfo*>(service)->sim;
    size_t count = coproc_sim_property_count(sim);
    for(size_t i = 0; i < count; i++) {
        // Zeroed for each property, so the space after a short text goes out as zeros; snprintf
        // cuts longer ones to 128 characters and a NUL.
        uint8_t frame[kFrameSize] = {};
        snprintf(reinterpret_cast<char*>(frame), kTextSize, "%s", coproc_sim_property_key(sim, i));
        snprintf(reinterpret_cast<char*>(frame) + kTextSize, kTextSize, "%s", coproc_sim_property_value(sim, i));
        // Three properties send 0, 0, 1 here.
        frame[kFrameSize - 1] = i + 1 == count ? 1 : 0;
        coproc_sim_send(sim, kChannel, frame, sizeof(frame));
    }
    coproc_sim_log(sim, "sl_info: %zu properties sent", count);
}

void receive(void* service, const uint8_t* data, size_t size) {
    (void)data;
    coproc_sim_log(static_cast<SlInfo*>(service)->sim, "sl_info: %zu unexpected bytes from the firmware dropped", size);
}

const CoprocSimServiceDescriptor kDescriptor = {
    "sl_info",
    kChannel,
    nullptr,
    nullptr,
    nullptr,
    peer_ready,
    receive,
    nullptr,
    coproc_sim_delete_service<SlInfo>,
};

} // namespace

extern "C" void coproc_sim_sl_info_add(CoprocSim* sim) {
    coproc_sim_add_service(sim, &kDescriptor, new SlInfo{sim});
}
