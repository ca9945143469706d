/* Lottie frame time in LottieSrv beside rlottie rendering the same document directly on this
 * thread; ratio = direct time over service time (goal 0.9 or more), taken per round, each round
 * both in turn on the same moment of the host. The document runs at 1000 frames per second and
 * takes longer than a millisecond to draw, so the service draws frame after frame, each a new
 * frame, giving the threads of its priority their turn between them (this one among them, which
 * must get its turn to free the task) and a tick to those below now and then; its frame time is
 * the time between two callbacks. */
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
#include "bench_rounds.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kFramesPerRound = 120;
constexpr uint32_t kServiceRunMs = 600;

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


/* rlottie directly on this thread: every other frame, as the service advances by its own
 * drawing time, from frame `first` on; the seconds per frame. */
double render_directly(rlottie::Animation* animation, std::vector<uint32_t>& buf, size_t w, size_t h, int first) {
    Clock::time_point start = Clock::now();
    for(int i = 0; i < kFramesPerRound; i++) {
        std::fill(buf.begin(), buf.end(), 0);
        animation->renderSync((size_t)((first + i) * 2) % animation->totalFrame(), rlottie::Surface(buf.data(), w, h, w * 4));
    }
    return seconds_since(start) / kFramesPerRound;
}

} // namespace

int main() {
    std::ifstream in(std::string(TAVRIK_TEST_ASSETS_DIR) + "/lottie/bench_640x320.json", std::ios::binary);
    std::string json((std::istreambuf_iterator<char>(in)), {});
    if(json.empty()) {
        fprintf(stderr, "lottie bench: no bench_640x320.json\n");
        return 1;
    }
    auto animation = rlottie::Animation::loadFromData(json, "bench", "", false);
    if(!animation) return 1;
    size_t w = 0, h = 0;
    animation->size(w, h);
    std::vector<uint32_t> buf(w * h);
    const int rounds = bench_size(kRounds, 2);

    /* Each round renders directly, then lets the service draw, on the same moment of a host
     * that other work may load: the ratio is taken per round. */
    std::string image = storage_test::make_image("lottie_bench.img");
    std::vector<double> direct_ms, service_ms, ratios;
    bool ok = true;
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 600000;
    options.log_level = TizoLogLevelWarn;
    TizoTestResult r = storage_test::run_storage(
        image,
        [&](Storage* storage) {
            ok = storage_simply_write_entire_file(storage, "/ext/bench.json", json.data(), json.size());
            if(!ok) return;
            TizoThread* thread = tizo_thread_alloc_ex("LottieSrv", 32768, lottie_srv, nullptr);
            tizo_thread_start(thread);
            LottieService* lottie = static_cast<LottieService*>(tizo_record_open(RECORD_LOTTIE));
            /* The service runs for good, as on the device: the heap check counts from here. */
            tizo_test_heap_mark();
            for(int round = 0; round < rounds && ok; round++) {
                const double direct = render_directly(animation.get(), buf, w, h, round * kFramesPerRound);
                Frames frames;
                LottieServiceTask* task = lottie_service_task_alloc(lottie, on_frame, &frames);
                ok = lottie_service_task_set_source(task, "/ext/bench.json") && lottie_service_task_start(task);
                if(ok) tizo_delay_ms(kServiceRunMs);
                lottie_service_task_free(task);
                ok = ok && frames.count > 10;
                if(!ok) break;
                const double service = std::chrono::duration<double>(frames.last - frames.first).count() / (frames.count - 1);
                direct_ms.push_back(direct * 1000);
                service_ms.push_back(service * 1000);
                ratios.push_back(direct / service);
            }
        },
        options);
    host_emmc_close();
    if(!r.finished || !ok) {
        fprintf(stderr, "lottie bench failed\n%s\n", r.log.c_str());
        return 1;
    }
    const double ratio = bench_median(ratios);
    const double direct = bench_median(direct_ms), service = bench_median(service_ms);
    printf("lottie: %zux%zu frame: LottieSrv %.3f ms, rlottie directly %.3f ms, ratio %s (goal >= 0.9: %s); of "
           "each service frame %.3f ms (%.0f %%) is the renderer's own and %.3f ms the rest: the service's loop, "
           "the turns it gives the threads of its priority after each frame and the tick it leaves those below "
           "every %u ms of frames behind the animation's rate\n",
        w, h, service, direct, bench_spread(ratios, "%.2f").c_str(), ratio >= 0.9 ? "met" : "MISSED",
        std::min(direct, service), 100.0 * std::min(direct, service) / service, std::max(service - direct, 0.0),
        (unsigned)LOTTIE_SERVICE_BEHIND_MS);
    return bench_checks_status();
}
