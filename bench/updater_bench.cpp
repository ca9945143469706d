/* An update of a 4 MiB bundle on virtual time: the bundle already on the external volume (as a
 * finished download leaves it), then its SHA-256 check, the unpack into the staging folder, the
 * preparation and the apply, each step's seconds of device time on the simulated eMMC, and beside
 * them the host's own seconds. The simulated eMMC answers at once and computing costs no device
 * time, so the device time is the steps' own waits (the apply's 100 ms before the restart); the
 * host's seconds show the work itself. The download is left out: its time is the network's. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include <host_kernel.h>
#include <tizo_hal_version.h>
#include <updater_platform.h>

#include "../lib/toolbox/tests/toolbox_storage_fixture.h"
#include "bench_checks.h"

using namespace toolbox_test;

namespace {

bool g_reset = false;

std::string make_bundle(size_t payload_size) {
    const std::string dir = temp_dir() + "/bench-bundle";
    shell("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir));
    const std::string stage = "bench stage";
    std::ofstream(dir + "/stage.bin", std::ios::binary) << stage;
    std::string payload(payload_size, '\0');
    std::mt19937 random(7);
    for(char& c : payload) c = (char)(random() & 0xFF);
    std::ofstream(dir + "/fw.dfu", std::ios::binary) << payload;
    std::ofstream(dir + "/update.json") << "{\"version\":1,\"target\":" << (unsigned)tizo_hal_version_get_hw_target()
                                        << ",\"updater_stage\":\"stage.bin\",\"updater_stage_crc32\":"
                                        << crc32_calc_buffer(0, stage.data(), stage.size()) << ",\"updater_dfu\":\"fw.dfu\"}";
    const std::string bundle = temp_dir() + "/bench-bundle.tgz";
    shell("tar -C " + quote(dir) + " -czf " + quote(bundle) + " .");
    return bundle;
}

struct Stopwatch {
    uint64_t device_ns = host_kernel_time_ns();
    std::chrono::steady_clock::time_point host = std::chrono::steady_clock::now();
    /* Device and host seconds since the start. */
    std::pair<double, double> read() const {
        return {(double)(host_kernel_time_ns() - device_ns) / 1e9,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - host).count()};
    }
};

} // namespace

int main() {
    const bool short_run = getenv("TAVRIK_BENCH_SHORT") != nullptr;
    const size_t size = short_run ? 512 * 1024 : 4 * 1024 * 1024;
    const std::string bundle = make_bundle(size);
    const Bytes data = read_host_file(bundle);
    std::string sha;
    shell("sha256sum " + quote(bundle) + " | cut -c1-64", &sha);
    sha = sha.substr(0, 64);
    printf("Update of a %.1f MiB bundle (incompressible firmware image) from the eMMC, virtual time\n",
        (double)data.size() / (1024.0 * 1024.0));
    updater_platform.battery_charge = [](Updater*) -> uint8_t { return 80; };
    updater_platform.sl_info_settled = [] { return SlInfoReadinessReady; };
    updater_platform.sl_info_value = [](const char* key, char* value, size_t size) {
        snprintf(value, size, "%s", strcmp(key, "sl_nwp_encrypt") == 0 ? "none" : "false");
        return SlInfoStatusOk;
    };
    updater_platform.shutdown_and_reset = [] { g_reset = true; };
    std::pair<double, double> steps[4] = {};
    bool ok = false;
    TizoTestOptions options;
    options.timeout_ms = 600000;
    TizoTestResult r = run_with_storage(
        [&](Storage* storage) {
            static int power;
            tizo_record_create("power", &power);
            TizoThread* thread = tizo_thread_alloc_service("UpdaterSvc", 4096, updater_srv, nullptr);
            tizo_thread_set_appid(thread, "updater");
            tizo_thread_start(thread);
            Updater* u = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
            /* The service runs for good, as on the device: the heap check counts from here. */
            tizo_test_heap_mark();
            storage_common_mkdir(storage, "/ext/update");
            if(!put_file(storage, UPDATER_BUNDLE_PATH, data) || updater_session_start(u) != UpdaterStatusOk) return;
            Stopwatch watch;
            ok = updater_verify_bundle_sha(u, nullptr, sha.c_str(), true) == UpdaterStatusOk;
            steps[0] = watch.read();
            watch = Stopwatch();
            ok = ok && updater_unpack(u, nullptr, nullptr, nullptr, true) == UpdaterStatusOk;
            steps[1] = watch.read();
            watch = Stopwatch();
            ok = ok && updater_installation_prepare(u, nullptr, true) == UpdaterStatusOk;
            steps[2] = watch.read();
            watch = Stopwatch();
            if(ok) updater_installation_apply(u, true);
            steps[3] = watch.read();
            ok = ok && g_reset;
            updater_session_stop(u);
        },
        options);
    if(!ok || !r.finished) {
        printf("  the update failed\n%s\n%s\n", r.crash_message.c_str(), r.log.c_str());
        return 1;
    }
    const char* names[] = {"SHA-256 check", "unpack", "prepare", "apply"};
    double device = 0, host = 0;
    for(int i = 0; i < 4; i++) {
        printf("  %-14s %6.2f s of device time, %6.2f s on the host\n", names[i], steps[i].first, steps[i].second);
        device += steps[i].first;
        host += steps[i].second;
    }
    printf("  %-14s %6.2f s of device time, %6.2f s on the host (%.0f KiB/s of bundle)\n", "whole update", device, host,
        (double)data.size() / 1024.0 / host);
    return bench_checks_status();
}
