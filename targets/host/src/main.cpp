/* The firmware's entry on the host target. The command line chooses the board's data folder,
 * the clock and an optional run time; everything after that is the firmware's own start-up. */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <coproc_link.h>
#include <host_board.h>
#include <host_control.h>
#include <host_displays.h>
#include <host_emmc.h>
#include <host_kernel.h>
#include <host_netstat.h>
#include <mqtt.h>
#include <network.h>
#include <tavrik.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <updater.h>
#include <updater_platform.h>
#include <version.h>

#include "coproc_flash_control.h"
#include "heap_control.h"
#include "update_boot.h"
#include "update_stage_host.h"

namespace {

// What the command line asked for. Zero or an empty string stands for an option that was not
// given: run_for 0 sets no end to the run, and autoupdate_period 0 leaves the updater's own period
// in place.
struct Options {
    std::string data_dir = ".device";
    double run_for = 0;
    bool virtual_time = false;
    std::string cloud_url;
    double cloud_ping = 0;
    double autoupdate_period = 0;
    uint32_t tick_start = 0;
};

// Help that was asked for (status 0) goes to standard output, a complaint to standard error. It
// never returns, so callers need no path for going on afterwards.
[[noreturn]] void usage(const char* program, int status) {
    fprintf(status ? stderr : stdout,
        "usage: %s [--data DIR] [--for SECONDS] [--virtual] [--cloud URL] [--cloud-ping SECONDS]\n"
        "          [--autoupdate-period SECONDS] [--tick-start MS]\n"
        "  --data DIR     the board's state folder (default .device)\n"
        "  --for SECONDS  power off after that many seconds\n"
        "  --virtual      run on virtual time\n"
        "  --cloud URL    where the cloud broker is reached (mqtts://HOST:PORT, a broker of your own)\n"
        "  --cloud-ping SECONDS  keep-alive ping interval of the cloud link (default 600)\n"
        "  --autoupdate-period SECONDS  how often the automatic update looks whether it may install (default 300)\n"
        "  --tick-start MS  the kernel's tick at start, up to 4294967295 (the 32-bit tick wraps 4294967296 ms in)\n",
        program);
    exit(status);
}

// Reads the arguments from left to right, so a repeated option takes its last value. Anything
// wrong ends the process with status 2 here, before a folder is made or the board is touched.
Options parse(int argc, char** argv) {
    Options o;
    for(int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop's own step then
        // passes it. With "--data X --virtual", i goes from 1 to 2 here and the loop continues at
        // 3. The next argument is taken whatever it looks like, even another option.
        auto value = [&]() -> std::string {
            if(i + 1 >= argc) usage(argv[0], 2);
            return argv[++i];
        };
        if(a == "--data") {
            o.data_dir = value();
        } else if(a == "--for") {
            std::string v = value();
            char* end = nullptr;
            o.run_for = strtod(v.c_str(), &end);
            // A character left at end means trailing text, so "10s" is refused. An empty value
            // parses as 0 and falls to the test for a positive number.
            if(!end || *end || o.run_for <= 0) {
                fprintf(stderr, "--for needs a positive number of seconds, not '%s'\n", v.c_str());
                exit(2);
            }
        } else if(a == "--cloud") {
            o.cloud_url = value();
        } else if(a == "--cloud-ping") {
            std::string v = value();
            char* end = nullptr;
            o.cloud_ping = strtod(v.c_str(), &end);
            // The upper bound also keeps the later conversion to milliseconds within 32 bits:
            // 86400 s is 86400000 ms.
            if(!end || *end || o.cloud_ping <= 0 || o.cloud_ping > 86400) {
                fprintf(stderr, "--cloud-ping needs a number of seconds up to 86400, not '%s'\n", v.c_str());
                exit(2);
            }
        } else if(a == "--autoupdate-period") {
            std::string v = value();
            char* end = nullptr;
            o.autoupdate_period = strtod(v.c_str(), &end);
            // The lower bound keeps the period from becoming 0 ms when main converts it, which
            // would read as no period at all.
            if(!end || *end || o.autoupdate_period < 0.05 || o.autoupdate_period > 86400) {
                fprintf(stderr, "--autoupdate-period needs a number of seconds from 0.05 up to 86400, not '%s'\n", v.c_str());
                exit(2);
            }
        } else if(a == "--tick-start") {
            std::string v = value();
            char* end = nullptr;
            // strtoull reports a number too large for it through errno and does not clear an older
            // error, so errno has to be zero beforehand.
            errno = 0;
            const unsigned long long ms = strtoull(v.c_str(), &end, 10);
            // A minus sign is refused by hand because strtoull accepts one and negates the result
            // in unsigned arithmetic: "-18446744073709551615" would come out as 1. An empty value
            // needs its own test too, as it would otherwise pass as tick 0.
            if(v.empty() || v[0] == '-' || !end || *end || errno || ms > UINT32_MAX) {
                fprintf(stderr, "--tick-start needs a number of milliseconds up to 4294967295, not '%s'\n", v.c_str());
                exit(2);
            }
            o.tick_start = (uint32_t)ms;
        } else if(a == "--virtual") {
            o.virtual_time = true;
        } else if(a == "-h" || a == "--help") {
            usage(argv[0], 0);
        } else {
            fprintf(stderr, "unknown option '%s'\n", a.c_str());
            usage(argv[0], 2);
        }
    }
    return o;
}

/* The build puts the assets beside the programs: bin/../assets. */
std::string build_assets_dir() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    // readlink adds no terminator, so the string is built from the length it returns. On failure
    // the folder is left empty.
    if(n <= 0) return {};
    std::string path(exe, (size_t)n);
    // Two cuts at the last slash: /out/bin/prog becomes /out/bin, then /out, which gives
    // /out/assets.
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/assets";
}

/* In place of the jump into the update stage in SRAM, the host runs the stage's steps. */
void on_jump(uint32_t address) {
    // The stage gets the whole SRAM buffer, which platform_boot_jump_to_stage filled just before
    // the jump. A jump to another address does nothing here.
    if(address == 0x20000000u) host_update_stage_run(platform_boot_sram(), PLATFORM_BOOT_SRAM_SIZE);
}

// Runs as a kernel event at the time set with --for. The request makes tizo_run return in main,
// with stop code 0.
void end_of_run(void*) {
    host_kernel_request_stop(HostKernelStopRequested, 0);
}

} // namespace

// The order matters: the data folder is claimed before anything uses it, the overrides and the
// clock are set before the core starts, and the update boot is decided before the scheduler runs.
int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    // A folder that already exists is the usual case on a second run. Only the last component is
    // created, so a missing parent is an error.
    if(mkdir(options.data_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "cannot make the data folder %s: %s\n", options.data_dir.c_str(), strerror(errno));
        return 1;
    }
    char why[512];
    // A second process on the same folder ends here, before it can change the first one's state.
    switch(host_board_claim_data_dir(options.data_dir.c_str(), why, sizeof(why))) {
    case HostDataDirClaimed: break;
    case HostDataDirInUse:
        fprintf(stderr, "tavrik: %s: one device per data folder (stop that one, or give this one another --data)\n",
            why);
        return 1;
    case HostDataDirUnwritable:
        fprintf(stderr, "tavrik: %s: the data folder %s cannot be written (give the device one it may write with --data)\n",
            why, options.data_dir.c_str());
        return 1;
    }
    host_board_set_command_line(argc, argv);
    host_board_set_data_dir(options.data_dir.c_str());
    host_board_set_assets_dir(build_assets_dir().c_str());
    // Must be in place before the boot mode is looked at below, since the update boot ends in a
    // jump.
    host_board_set_jump_handler(on_jump);
    /* TAVRIK_POWER_CUT reaches the updater's steps too (the factory reset's among them). */
    updater_set_power_cut_point(platform_boot_power_cut_point);
    char installed[64];
    host_installed_firmware_version(installed, sizeof(installed));
    version_set_installed_text(installed);
    /* A simulated device reaches only the peers a person gave it, never the real device's cloud
     * and update server. */
    const MqttLinkOverrides link = {options.cloud_url.c_str(), (uint32_t)(options.cloud_ping * 1000), true};
    // The URL pointer in link belongs to options, a local of main, so it stays valid while the
    // kernel runs. A ping interval that was not given is passed as 0.
    mqtt_set_link_overrides(&link);
    updater_set_default_server_reachable(false);
    if(options.autoupdate_period > 0) updater_platform.autoupdate_period_ms = (uint32_t)(options.autoupdate_period * 1000);
    network_set_netstat_stack(&host_netstat_stack);
    if(!host_control_start(options.data_dir.c_str())) return 1;
    HostKernelConfig config{options.virtual_time ? HostClockVirtual : HostClockReal, options.tick_start};
    host_kernel_configure(&config);

    tizo_init();
    tizo_hal_init_early();
    /* The parts of the board beyond the core chips: the displays and the eMMC's controls. */
    host_displays_power_on();
    host_emmc_control_register();
    /* The co-processor on the powered board: the simulator program, or in-process on virtual time. */
    coproc_link_host_start(options.data_dir.c_str(), options.virtual_time);
    coproc_flash_control_register();
    heap_control_register();

    // Only allocated here. It is started after the boot mode check, so an update boot goes by
    // without the firmware's own start-up.
    TizoThread* init = tizo_thread_alloc_ex("Init", 4096, init_task, nullptr);
    tizo_thread_set_priority(init, TizoThreadPriorityInit);

    if(tizo_hal_nvm_get_boot_mode() == TizoHalNvmBootModeUpdate) {
        tizo_delay_ms(200);
        platform_boot_power_cut_point("boot-start");
        // Cleared before the update is tried, so a failure or power cut from here on leads to a
        // normal start and not to the same update over and over. A cut at "boot-start" still
        // leaves the update mode set.
        tizo_hal_nvm_set_boot_mode(TizoHalNvmBootModeNormal);
        platform_boot_power_cut_point("boot-mode-cleared");
        platform_boot_to_update();
        // Reached when platform_boot_to_update comes back, as it does when one of its steps fails;
        // the board then starts afresh in the mode set above.
        tizo_hal_power_reset();
    }

    tizo_thread_start(init);
    if(options.run_for > 0) {
        // Event times are in nanoseconds: 1.5 s becomes 1500000000. It is queued before tizo_run
        // because that call does not return until the kernel stops.
        host_kernel_event_at((uint64_t)(options.run_for * 1e9), 0, end_of_run, nullptr);
    }
    tizo_run();
    if(host_kernel_stop_reason() == HostKernelStopRequested) {
        fprintf(stderr, "tavrik: stopped after %g s\n", options.run_for);
        /* State the data folder could not take is lost: that is no clean run. */
        const char* unwritten = host_board_write_failure();
        // Only a stop code of 0 is turned into a failure; another code already tells of one and is
        // returned as it is.
        if(unwritten && host_kernel_stop_code() == 0) {
            fprintf(stderr, "tavrik: the host could not write %s; the board's state is not whole\n", unwritten);
            return 1;
        }
        return host_kernel_stop_code();
    }
    // A kernel that stopped for a reason other than a request is treated as a crash, not as an
    // exit status.
    tizo_crash("Kernel is Dead");
}
