#include "coproc_sim_sl_info.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint8_t kChannel = 9;
constexpr size_t kTextSize = 129;
constexpr size_t kFrameSize = 2 * kTextSize + 1;

struct SlInfo {
    CoprocSim* sim;
};

/* "sl_info silent" is kept in the state folder, like a broken part, so that it holds from the
 * firmware's next start on. */
std::string silent_marker(CoprocSim* sim) {
    const char* dir = coproc_sim_state_dir(sim);
    return dir ? std::string(dir) + "/sl_info.silent" : std::string();
}

bool is_silent(CoprocSim* sim) {
    const std::string marker = silent_marker(sim);
    return !marker.empty() && access(marker.c_str(), F_OK) == 0;
}

void peer_ready(void* service) {
    CoprocSim* sim = static_cast<SlInfo*>(service)->sim;
    if(is_silent(sim)) {
        coproc_sim_log(sim, "sl_info: silent, no properties sent");
        return;
    }
    size_t count = coproc_sim_property_count(sim);
    for(size_t i = 0; i < count; i++) {
        uint8_t frame[kFrameSize] = {};
        snprintf(reinterpret_cast<char*>(frame), kTextSize, "%s", coproc_sim_property_key(sim, i));
        snprintf(reinterpret_cast<char*>(frame) + kTextSize, kTextSize, "%s", coproc_sim_property_value(sim, i));
        frame[kFrameSize - 1] = i + 1 == count ? 1 : 0;
        coproc_sim_send(sim, kChannel, frame, sizeof(frame));
    }
    coproc_sim_log(sim, "sl_info: %zu properties sent", count);
}

void receive(void* service, const uint8_t* data, size_t size) {
    (void)data;
    coproc_sim_log(static_cast<SlInfo*>(service)->sim, "sl_info: %zu unexpected bytes from the firmware dropped", size);
}

bool control(void* service, int argc, const char* const* argv, CoprocSimReply* reply) {
    CoprocSim* sim = static_cast<SlInfo*>(service)->sim;
    const std::string marker = silent_marker(sim);
    const std::string verb = argc >= 2 ? argv[1] : "status";
    if(argc <= 2 && verb == "status") {
        coproc_sim_reply(reply, "sl_info: %s", is_silent(sim) ? "silent" : "answers");
        return true;
    }
    if(argc == 2 && (verb == "silent" || verb == "answer") && !marker.empty()) {
        bool ok = true;
        if(verb == "silent") {
            FILE* file = fopen(marker.c_str(), "w");
            ok = file && fclose(file) == 0;
        } else {
            ok = unlink(marker.c_str()) == 0 || access(marker.c_str(), F_OK) != 0;
        }
        coproc_sim_reply(reply, ok ? "sl_info: %s from the firmware's next opening of channel 9" : "sl_info: cannot keep %s",
            verb == "silent" ? "silent" : "answers");
        return ok;
    }
    coproc_sim_reply(reply, "sl_info [status] | silent | answer");
    return false;
}

const char* const kWords[] = {"sl_info", nullptr};

const CoprocSimServiceDescriptor kDescriptor = {
    "sl_info",
    kChannel,
    kWords,
    "sl_info [status] | silent | answer: the information on channel 9 (kept; from the firmware's next opening)",
    nullptr,
    peer_ready,
    receive,
    control,
    coproc_sim_delete_service<SlInfo>,
};

} // namespace

extern "C" void coproc_sim_sl_info_add(CoprocSim* sim) {
    coproc_sim_add_service(sim, &kDescriptor, new SlInfo{sim});
}
