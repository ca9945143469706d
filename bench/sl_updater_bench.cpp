/* The co-processor flasher's Kermit transfer to the simulated boot loader on virtual time, at the
 * three rates the update command tries. Each figure is the image's bytes per second as a share
 * of two bounds: the line's raw capacity (8N1: ten bit times per byte at the rate the port really
 * runs), and what the packets allow: every data packet and its acknowledgement on the line one
 * after the other (the transfer waits for each answer), with no time between them. The goal is
 * 0.9 of the second; what is missing is the turn-around of each packet (the boot loader's
 * answer time, the firmware's wake-up) and the short packets around the data. */
#include <cstdio>
#include <cstdlib>
#include <random>

#include <coproc_link.h>
#include <coproc_sim_standard.h>
#include <host_board_serial.h>
#include <host_kernel.h>
#include <kermit.h>
#include <sl_updater.h>
#include <tizo_hal.h>
#include <tizo_hal_serial_control.h>
#include <version.h>

#include "../lib/toolbox/tests/toolbox_storage_fixture.h"
#include "bench_checks.h"

using namespace toolbox_test;

namespace {

struct Timing {
    uint64_t first_ns = 0;
    uint64_t done_ns = 0;
    static void progress(SlUpdaterProgressPhase phase, uint8_t, void* context) {
        Timing* t = static_cast<Timing*>(context);
        if(phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING && !t->first_ns) t->first_ns = host_kernel_time_ns();
        if(phase == SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL && !t->done_ns) t->done_ns = host_kernel_time_ns();
    }
};

/* Bytes on the line for the data: each packet's prefixed data and its frame (SOH, LEN, SEQ,
 * TYPE, two length bytes, header check, check, CR), and its 6-byte acknowledgement. */
double wire_bytes(const Bytes& image) {
    double total = 0;
    size_t chunk = (KERMIT_MAX_EXT_PACKET_LENGTH - 1) / 2;
    for(size_t at = 0; at < image.size(); at += chunk) {
        size_t end = std::min(image.size(), at + chunk);
        uint8_t out[2];
        for(size_t i = at; i < end; i++) total += (double)kermit_encode_byte(image[i], out);
        total += 9 + 6;
    }
    return total;
}

} // namespace

int main() {
    bool short_run = getenv("TAVRIK_BENCH_SHORT") != nullptr;
    size_t size = short_run ? 200 * 1024 : 1536 * 1024;
    Bytes image(size);
    std::mt19937 random(7);
    for(uint8_t& b : image) b = (uint8_t)random();
    printf("Kermit transfer of a %zu KiB image (random bytes, %.1f %% prefixed) to the simulated boot loader, virtual time\n",
        size / 1024, 100.0 * (wire_bytes(image) - (double)(image.size() / 4511 + 1) * 15 - (double)size) / (double)size);
    bool all_met = true;
    for(uint8_t throttle = 0; throttle < 3; throttle++) {
        Timing timing;
        bool ok = false;
        double port_baud;
        CoprocLink* link = nullptr;
        TizoTestOptions options;
        options.log_level = TizoLogLevelWarn;
        options.timeout_ms = 600000;
        TizoTestResult r = run_with_storage(
            [&](Storage* storage) {
                tizo_hal_clock_init();
                tizo_hal_serial_control_init();
                tizo_hal_serial_control_set_logging_config(TizoHalSerialIdMax, 230400);
                CoprocSimConfig config = {version_get_githash(nullptr), nullptr, COPROC_LINK_BOOT_MS, COPROC_LINK_BAUD_RATE};
                link = coproc_link_alloc();
                coproc_link_set_simulator_log(link, [](const char*, void*) {}, nullptr);
                coproc_link_attach_simulator(link, &config, [](CoprocSim* sim, void*) { coproc_sim_standard_add(sim); }, nullptr);
                /* The serial ports and the co-processor's link stay for the run: the heap check
                 * counts from here. */
                tizo_test_heap_mark();
                if(!put_file(storage, "/ext/image.rps", image)) return;
                SlUpdater* updater = sl_updater_alloc();
                sl_updater_set_progress_callback(updater, Timing::progress, &timing);
                ok = sl_updater_run(updater, "/ext/image.rps", true, 30, throttle);
                sl_updater_free(updater);
            },
            options);
        coproc_link_free(link);
        uint32_t baud = sl_updater_baudrate[throttle].baud;
        /* The port runs at the divider's whole step nearest the rate (160 MHz clock). */
        port_baud = 160e6 / (double)(uint32_t)((160e6 + baud / 2) / baud);
        if(!r.finished || !ok || timing.done_ns <= timing.first_ns) {
            printf("  %7u baud: the flash failed\n%s\n", baud, r.log.c_str());
            all_met = false;
            continue;
        }
        double seconds = (double)(timing.done_ns - timing.first_ns) / 1e9;
        double rate = (double)size / seconds;
        double line = port_baud / 10;
        double allowed = line * (double)size / wire_bytes(image);
        double ratio = rate / allowed;
        bool met = ratio >= 0.9;
        all_met = all_met && met;
        printf("  %7u baud: %.1f s, %.0f bytes/s = %.3f of the line, %.3f of what the packets allow (goal 0.9: %s)\n", baud,
            seconds, rate, rate / line, ratio, met ? "met" : "MISSED");
    }
    return (all_met ? 0 : 1) | bench_checks_status();
}
