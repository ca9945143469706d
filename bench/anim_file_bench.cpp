/* .anim frames decoded per second from the eMMC image through storage, beside what the front
 * display needs (its frames per second over 60): a 72x16 RGB888 animation of 24 frames, each a
 * frame of its own, looped by the reader. */
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <anim_file.h>
#include <host_emmc.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_test.h>

#include "bench_checks.h"

namespace {

using Clock = std::chrono::steady_clock;
// With 24 frames in the file, 3000 steps play the section 125 times over.
constexpr int kSteps = 3000;
constexpr double kDisplayFps = 60;

} // namespace

int main() {
    std::ifstream in(std::string(TAVRIK_TEST_ASSETS_DIR) + "/anim/front_sweep_72x16.anim", std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    if(file.empty()) {
        fprintf(stderr, "anim_file bench: no front_sweep_72x16.anim\n");
        return 1;
    }
    std::string image = storage_test::make_image("anim_bench.img");
    double per_second = 0;
    int loaded = 0, errors = 0;
    TizoTestOptions options;
    // The rate is taken from a steady clock, so the run has to use real time.
    options.virtual_time = false;
    options.timeout_ms = 600000;
    options.log_level = TizoLogLevelWarn;
    TizoTestResult r = storage_test::run_storage(
        image,
        [&](Storage* storage) {
            // This and the later early return leave loaded at 0, which the check after the run
            // reports as a failure.
            if(!storage_simply_write_entire_file(storage, "/ext/sweep.anim", file.data(), file.size())) return;
            AnimFile* anim = anim_file_alloc(storage, "/ext/sweep.anim");
            if(!anim) return;
            // Sized from the file's own header information and declared outside the loop, so the
            // buffer outlives the reader that writes into it.
            std::vector<uint8_t> out(anim_file_info(anim).out_buffer_size);
            anim_file_set_out_buf(anim, out.data());
            anim_file_set_section(anim, AnimFilePlayFlagLoop, "default");
            Clock::time_point start = Clock::now();
            for(int i = 0; i < kSteps; i++) {
                uint8_t flags = anim_file_frame(anim).flags;
                if(flags & AnimFileFrameFlagError) errors++;
                else if(!(flags & AnimFileFrameFlagNoChange)) loaded++;
            }
            // Covers the loop alone; writing the file and opening it come before the clock starts.
            per_second = loaded / std::chrono::duration<double>(Clock::now() - start).count();
            anim_file_free(anim);
        },
        options);
    host_emmc_close();
    if(!r.finished || loaded != kSteps || errors) {
        fprintf(stderr, "anim_file bench failed (%d frames, %d errors)\n%s\n", loaded, errors, r.log.c_str());
        return 1;
    }
    // A ratio above 1 means decoding outpaces the display: 1200 frames/s against 60 would print
    // 20.0.
    printf("anim_file: 72x16 RGB888 frames decoded from the eMMC image: %.0f frames/s, display needs %.0f, "
           "ratio %.1f\n",
        per_second, kDisplayFps, per_second / kDisplayFps);
    return bench_checks_status();
}
