/* The host firmware's side of the co-processor: its start and the board's control words. */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <coproc_sim_standard.h>
#include <host_control.h>
#include <version.h>

#include "coproc_link_i.h"

namespace {

// Rebuilds the console line from the words. Only a leading "coproc" is dropped, so "coproc key ok
// short" and "key ok short" both send "key ok short", and a bare "coproc" sends an empty line.
bool forward(int argc, const char* const* argv, HostControlReply* reply, void* context) {
    CoprocLink* link = static_cast<CoprocLink*>(context);
    std::string line;
    for(int i = strcmp(argv[0], "coproc") == 0 ? 1 : 0; i < argc; i++) {
        if(!line.empty()) line += ' ';
        line += argv[i];
    }
    char text[COPROC_LINK_PACKET_MAX];
    bool ok = coproc_link_control(link, line.c_str(), text, sizeof(text));
    // Passed through "%s" so that a percent sign in the answer is not read as a format. The
    // control call must leave a terminated string in text, on failure too.
    if(text[0]) host_control_reply(reply, "%s", text);
    return ok;
}

// Goes to the boot loader on the link and not to the peer's console, so it works the same with the
// program, the in-process simulator or no peer. The leading "bootloader" is stripped.
bool bootloader_word(int argc, const char* const* argv, HostControlReply* reply, void* context) {
    char text[512];
    bool ok = coproc_link_bootloader_control(static_cast<CoprocLink*>(context), argc - 1, argv + 1, text, sizeof(text));
    if(text[0]) host_control_reply(reply, "%s", text);
    return ok;
}

void add_standard_services(CoprocSim* sim, void* context) {
    UNUSED(context);
    coproc_sim_standard_add(sim);
}

// A non-empty TAVRIK_COPROC wins; otherwise the program is looked for beside the running
// executable: /opt/fw/tavrik gives /opt/fw/tavrik-coproc. If the executable's path cannot be read,
// the bare name is returned.
std::string program_path() {
    const char* chosen = getenv("TAVRIK_COPROC");
    if(chosen && *chosen) return chosen;
    char self[PATH_MAX];
    // readlink does not terminate the text, so the path is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if(n <= 0) return "tavrik-coproc";
    std::string path(self, (size_t)n);
    return path.substr(0, path.rfind('/') + 1) + "tavrik-coproc";
}

// The words passed to forward reach the co-processor's console unchanged, so each must be one that
// console knows; the help texts here are separate copies to keep in step with it.
void register_host_controls(CoprocLink* link) {
    host_control_register("key", "press, release or tap a button: key ok|back|start press|release|short|long [MS]", forward, link);
    host_control_register("switch", "move the five-position switch: switch mivo|status|off|apps|settings", forward, link);
    host_control_register("encoder", "turn the encoder one step: encoder DELTA (up when positive; one report whatever its size)", forward, link);
    host_control_register("wifi",
        "access points in range of the simulated radio: wifi [status] | wifi ap SSID SECURITY [PASSPHRASE] [rssi DBM] "
        "[channel N] | wifi remove|up|down SSID | wifi dhcp SSID on|off | wifi rssi SSID DBM | wifi mute on|off",
        forward, link);
    host_control_register("ble",
        "the simulated radio's phone: ble [status] | ble connect [ADDRESS] | ble pair | ble disconnect | "
        "ble write uart_rx|uart_cnt|hm10_rx|battery_level DATA... | ble received [uart|hm10] | ble clear | "
        "ble txdone on|off | ble mute on|off | ble fail status [N]",
        forward, link);
    host_control_register("matter",
        "a Matter controller and the simulated back end: matter [status] | matter commission [CODE] | matter remove FABRIC | "
        "matter on|off|toggle | matter read | matter mute on|off",
        forward, link);
    host_control_register("crypto_backup",
        "the co-processor's user-data area on channel 6: crypto_backup [status] | crypto_backup ack|nack|silent | "
        "crypto_backup stall PERCENT|off | crypto_backup fill SEED",
        forward, link);
    host_control_register("bootloader",
        "the co-processor's boot loader on the second serial port: bootloader [status] | bootloader nak [N] | "
        "bootloader silent [N] | bootloader fail [N] | bootloader eager | bootloader clear",
        bootloader_word, link);
    host_control_register("coproc", "the co-processor's console: faults, status lights, ... (coproc help)", forward, link);
}

} // namespace

extern "C" {

bool coproc_link_host_start(const char* data_dir, bool virtual_time) {
    /* Lives as long as the process: the firmware never lets go of its co-processor. */
    CoprocLink* link = coproc_link_alloc();
    std::string state_dir = std::string(data_dir) + "/coproc";
    // Set before a peer is attached: the boot loader's host_set_property needs the folder when the
    // simulator is a separate program.
    link->state_dir = state_dir;
    bool ok = true;
    if(virtual_time) {
        /* On virtual time a peer in another process would see the firmware's time race ahead of
         * its own, so the simulator runs in-process. */
        CoprocSimConfig config = {version_get_githash(nullptr), state_dir.c_str(), COPROC_LINK_BOOT_MS, COPROC_LINK_BAUD_RATE};
        coproc_link_attach_simulator(link, &config, add_standard_services, nullptr);
    } else {
        std::string program = program_path();
        ok = coproc_link_attach_program(link, program.c_str(), state_dir.c_str());
        // errno still holds the reason from the attach call, so nothing that may change it belongs
        // in between. ETIMEDOUT means the program did not get ready in time, ECHILD that it ended
        // first; other values are ordinary start errors.
        if(!ok && errno == ETIMEDOUT) {
            fprintf(stderr, "tavrik: the co-processor simulator %s did not get ready within %d s\n", program.c_str(),
                COPROC_LINK_PROGRAM_START_MS / 1000);
        } else if(!ok) {
            fprintf(stderr, "tavrik: cannot start the co-processor simulator %s: %s\n", program.c_str(),
                errno == ECHILD ? "it ended before it was ready" : strerror(errno));
        }
    }
    // Done after a failed start as well: the forwarded words then answer that there is no
    // co-processor on the link, and the bootloader word still works.
    register_host_controls(link);
    return ok;
}

} // extern "C"
