/* Lottie frame time in LottieSrv beside rlottie rendering the same document directly on this
 * thread; ratio = direct time over service time (goal 0.9 or more). The document runs at 1000
 * frames per second and takes longer than a millisecond to draw, so the service draws frame
 * after frame, each a new frame, with the one tick between them that it leaves the threads of
 * its priority and below (this one among them, which must get its turn to free the task), and
 * its frame time is the time between two callbacks. */
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <host_emmc.h>
#include <lottie_service.h>
#include <rlottie.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_test.h>

#include "bench_checks.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 600;
constexpr uint32_t kServiceRunMs = 3000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Frames {
    int count = 0;
    Clock::time_point first;
    Clock::time_point last;
};

void on_frame(const void*, void* context) {
    Frames* frames = static_cast<Frames*>(context);
    frames->last = Clock::now();
    if(frames->count++ == 0) frames->first = frames->last;
}

} // namespace

int main() {
    std::ifstream in(std::string(TAVRIK_TEST_ASSETS_DIR) + "/lottie/bench_640x320.json", std::ios::binary);
    std::string json((std::istreambuf_iterator<char>(in)), {});
    if(json.empty()) {
        fprintf(stderr, "lottie bench: no bench_640x320.json\n");
        return 1;
    }

    /* rlottie directly, the frames 0..n-1 over and over. */
    auto animation = rlottie::Animation::loadFromData(json, "bench", "", false);
    if(!animation) return 1;
    size_t w = 0, h = 0;
    animation->size(w, h);
    std::vector<uint32_t> buf(w * h);
    Clock::time_point start = Clock::now();
    for(int i = 0; i < kFrames; i++) {
        std::fill(buf.begin(), buf.end(), 0);
        /* Every other frame, as the service advances by its own drawing time. */
        animation->renderSync((size_t)(i * 2) % animation->totalFrame(), rlottie::Surface(buf.data(), w, h, w * 4));
    }
    double direct = seconds_since(start) / kFrames;

    std::string image = storage_test::make_image("lottie_bench.img");
    double service = 0;
    bool ok = false;
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 600000;
    options.log_level = TizoLogLevelWarn;
    TizoTestResult r = storage_test::run_storage(
        image,
        [&](Storage* storage) {
            if(!storage_simply_write_entire_file(storage, "/ext/bench.json", json.data(), json.size())) return;
            TizoThread* thread = tizo_thread_alloc_ex("LottieSrv", 32768, lottie_srv, nullptr);
            tizo_thread_start(thread);
            LottieService* lottie = static_cast<LottieService*>(tizo_record_open(RECORD_LOTTIE));
            /* The service runs for good, as on the device: the heap check counts from here. */
            tizo_test_heap_mark();
            Frames frames;
            LottieServiceTask* task = lottie_service_task_alloc(lottie, on_frame, &frames);
            if(!lottie_service_task_set_source(task, "/ext/bench.json")) return;
            if(!lottie_service_task_start(task)) return;
            tizo_delay_ms(kServiceRunMs);
            lottie_service_task_free(task);
            ok = frames.count > 10;
            if(ok) service = std::chrono::duration<double>(frames.last - frames.first).count() / (frames.count - 1);
        },
        options);
    host_emmc_close();
    if(!r.finished || !ok) {
        fprintf(stderr, "lottie bench failed\n%s\n", r.log.c_str());
        return 1;
    }
    printf("lottie: %zux%zu frame: LottieSrv %.3f ms, rlottie directly %.3f ms, ratio %.2f (goal >= 0.9)\n", w, h,
        service * 1000, direct * 1000, direct / service);
    return bench_checks_status();
}
