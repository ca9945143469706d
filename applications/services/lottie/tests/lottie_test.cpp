// The Lottie service on its thread with storage: frames by elapsed time compared with rlottie's
// own rendering of the same file, slot overrides, refusals, and a one-frame animation.
#include <gtest/gtest.h>

#include <cJSON.h>
#include <host_kernel.h>

#include <lottie_service.h>
#include <rlottie.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_test.h>
#include <toolbox.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string& image() {
    static const std::string path = storage_test::make_image("lottie.img");
    return path;
}

std::string asset(const std::string& name) {
    std::ifstream in(std::string(TAVRIK_TEST_ASSETS_DIR) + "/lottie/" + name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

void put(Storage* storage, const char* path, const std::string& text) {
    ASSERT_TRUE(storage_simply_write_entire_file(storage, path, text.data(), text.size()));
}

LottieService* start_service() {
    TizoThread* thread = tizo_thread_alloc_ex("LottieSrv", 32768, lottie_srv, nullptr);
    tizo_thread_start(thread);
    LottieService* opened = static_cast<LottieService*>(tizo_record_open(RECORD_LOTTIE));
    tizo_test_heap_mark();
    return opened;
}

struct Frame {
    uint32_t tick;
    Bytes pixels;
    uint64_t at_ns = 0; /* kernel time, for spacings below a tick */
};

struct Recorder {
    std::vector<Frame> frames;
    size_t size = 0;
    /* The service stalls this long in the callback of frame number stall_at (from 0). */
    size_t stall_at = SIZE_MAX;
    uint32_t stall_ms = 0;
    /* Each frame takes this long on the service's thread, holding the processor as a slow
     * renderer would. */
    uint32_t busy_us = 0;
    static void callback(const void* buf, void* context) {
        Recorder* r = static_cast<Recorder*>(context);
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        r->frames.push_back({tizo_get_tick(), Bytes(p, p + r->size), host_kernel_time_ns()});
        if(r->frames.size() == r->stall_at + 1) tizo_delay_ms(r->stall_ms);
        if(r->busy_us) tizo_delay_us(r->busy_us);
    }
};

/* The document with one of its top-level numbers replaced ("fr", "w", ...). */
std::string with_number(std::string json, const std::string& key, const std::string& value) {
    std::string field = "\"" + key + "\": ";
    size_t at = json.find(field);
    EXPECT_NE(at, std::string::npos) << key;
    if(at == std::string::npos) return json;
    at += field.size();
    json.replace(at, json.find_first_of(",}", at) - at, value);
    return json;
}

/* rlottie itself on a document: frame n, premultiplied ARGB32 rows of w * 4 bytes. */
Bytes rlottie_frame(const std::string& json, size_t n, size_t w, size_t h) {
    auto animation = rlottie::Animation::loadFromData(json, "direct", "", false);
    EXPECT_TRUE(animation);
    std::vector<uint32_t> buf(w * h, 0);
    if(animation) animation->renderSync(n, rlottie::Surface(buf.data(), w, h, w * 4));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf.data());
    return Bytes(p, p + buf.size() * 4);
}

/* The colour of a pixel of an ARGB32 frame as 0xRRGGBB. */
uint32_t rgb_at(const Bytes& frame, size_t w, size_t x, size_t y) {
    const uint8_t* p = &frame[(y * w + x) * 4];
    return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

/* The slotted document with its slot written in by hand, as a renderer without slots needs it. */
std::string with_fill(std::string json, const std::string& colour) {
    const std::string reference = "{\"sid\": \"fill_color\"}";
    size_t at = json.find(reference);
    EXPECT_NE(at, std::string::npos);
    if(at != std::string::npos) json.replace(at, reference.size(), "{\"a\": 0, \"k\": " + colour + "}");
    return json;
}

} // namespace

TEST(LottieService, FramesFollowElapsedTimeAndWrapAsRlottieRendersThem) {
    /* sweep: 64x32, 60 frames over 2 s, so 30 fps and a 33 ms period. */
    const std::string json = asset("sweep_64x32.json");
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage* storage) {
        put(storage, "/ext/sweep.json", json);
        LottieService* service = start_service();
        Recorder recorder;
        LottieServiceTask* task = lottie_service_task_alloc(service, Recorder::callback, &recorder);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/sweep.json"));
        LottieServiceTaskInfo info;
        ASSERT_TRUE(lottie_service_task_get_info(task, &info));
        EXPECT_EQ(info.canvas_width, 64);
        EXPECT_EQ(info.canvas_height, 32);
        EXPECT_EQ(info.canvas_stride, 256u);
        EXPECT_EQ(info.canvas_buf_size, 256u * 32);
        recorder.size = info.canvas_buf_size;

        uint32_t start = tizo_get_tick();
        ASSERT_TRUE(lottie_service_task_start(task));
        tizo_delay_ms(1000);
        const std::vector<Frame> first_second = recorder.frames;
        tizo_delay_ms(3500);
        lottie_service_task_free(task);
        size_t after_free = recorder.frames.size();
        tizo_delay_ms(200);
        EXPECT_EQ(recorder.frames.size(), after_free);

        /* One frame at once, then one every 33 ms: 0, 33, ..., 990. */
        ASSERT_EQ(first_second.size(), 31u);
        for(size_t i = 0; i < first_second.size(); i++) {
            const Frame& f = first_second[i];
            uint32_t elapsed = f.tick - start;
            EXPECT_EQ(elapsed, 33 * i) << i;
            size_t frame = (size_t)std::lround(elapsed * 30.0 / 1000.0);
            EXPECT_EQ(f.pixels, rlottie_frame(json, frame, 64, 32)) << "frame " << frame;
        }
        /* After one second the animation is at frame 30 (of 0..59), which differs from frame 0. */
        EXPECT_EQ(std::lround((first_second.back().tick - start) * 30.0 / 1000.0), 30);
        EXPECT_NE(first_second.back().pixels, first_second.front().pixels);

        /* The frame number runs over 0..59 by 59 frames per lap, so after 4.5 s (135 frames)
         * it is at 135 - 2 x 59 = 17. */
        const Frame& last = recorder.frames.back();
        double current = std::fmod((last.tick - start) * 30.0 / 1000.0, 59.0);
        EXPECT_EQ(std::lround(current), 17);
        EXPECT_EQ(last.pixels, rlottie_frame(json, (size_t)std::lround(current), 64, 32));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A renderer slower than the animation's rate: each frame follows the last at once, with no tick
 * lost between them, and the threads below the service still get a tick at least every
 * LOTTIE_SERVICE_BEHIND_MS of frames. */
TEST(LottieService, BehindItsRateFramesFollowAtOnceAndThoseBelowStillRun) {
    const std::string json = with_number(asset("sweep_64x32.json"), "fr", "1000");
    static std::atomic<uint32_t> below_turns;
    static std::atomic<bool> below_stop;
    below_turns = 0;
    below_stop = false;
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage* storage) {
        put(storage, "/ext/fast.json", json);
        LottieService* service = start_service();
        TizoThread* below = tizo_thread_alloc_ex("Below", 2048, [](void*) -> int32_t {
            while(!below_stop) {
                below_turns++;
                tizo_delay_ms(1);
            }
            return 0;
        }, nullptr);
        tizo_thread_set_priority(below, TizoThreadPriorityLow);
        tizo_thread_start(below);
        Recorder recorder;
        recorder.size = 256 * 32;
        constexpr uint32_t kDrawUs = 1500;
        recorder.busy_us = kDrawUs;
        LottieServiceTask* task = lottie_service_task_alloc(service, Recorder::callback, &recorder);
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/fast.json"));
        constexpr uint32_t kRunMs = 1000;
        ASSERT_TRUE(lottie_service_task_start(task));
        tizo_delay_ms(10);
        const uint32_t turns_before = below_turns;
        tizo_delay_ms(kRunMs);
        const uint32_t turns = below_turns - turns_before;
        lottie_service_task_free(task);
        below_stop = true;
        tizo_thread_join(below);
        tizo_thread_free(below);

        /* Frames at once after the last, but for one pause (what is left of the tick under way)
         * after LOTTIE_SERVICE_BEHIND_MS of them. */
        const uint64_t draw_ns = kDrawUs * 1000ull;
        const size_t run_of_frames = LOTTIE_SERVICE_BEHIND_MS * 1000u / kDrawUs;
        size_t at_once = 0, pauses = 0;
        for(size_t i = 1; i < recorder.frames.size(); i++) {
            const uint64_t spacing = recorder.frames[i].at_ns - recorder.frames[i - 1].at_ns;
            /* The draw's own time, and the microsecond of the clock's first reading. */
            if(spacing <= draw_ns + 1000u) {
                at_once++;
                continue;
            }
            EXPECT_LE(spacing, draw_ns + 1000000u + 1000u) << "more than a tick lost, frame " << i;
            EXPECT_GE(at_once, run_of_frames - 1) << "a pause after " << at_once << " frames at once, frame " << i;
            EXPECT_LE(at_once, run_of_frames + 1) << "frame " << i;
            at_once = 0;
            pauses++;
        }
        EXPECT_GE(pauses, kRunMs / (LOTTIE_SERVICE_BEHIND_MS + 4) - 1);
        EXPECT_GE(turns, kRunMs / (LOTTIE_SERVICE_BEHIND_MS + 4)) << "the threads below were held off";
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LottieService, SlotOverridesAndOneFrameAnimations) {
    /* still: 16x16, one frame, a box filled with the slot "fill_color" (green by default). */
    const std::string json = asset("still_16x16.json");
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage* storage) {
        put(storage, "/ext/still.json", json);
        LottieService* service = start_service();
        Recorder recorder;
        recorder.size = 16 * 16 * 4;
        LottieServiceTask* task = lottie_service_task_alloc(service, Recorder::callback, &recorder);
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/still.json"));

        auto render_once = [&]() {
            size_t before = recorder.frames.size();
            EXPECT_TRUE(lottie_service_task_start(task));
            tizo_delay_ms(500);
            EXPECT_EQ(recorder.frames.size(), before + 1) << "a one-frame animation is drawn once";
            return recorder.frames.back().pixels;
        };

        Bytes plain = render_once();
        uint32_t green = rgb_at(plain, 16, 8, 8);
        EXPECT_GT((green >> 8) & 0xFF, green >> 16) << std::hex << green;
        EXPECT_GT((green >> 8) & 0xFF, green & 0xFF) << std::hex << green;
        EXPECT_EQ(plain, rlottie_frame(with_fill(json, "[0.1, 0.8, 0.3, 1]"), 0, 16, 16));

        ASSERT_TRUE(lottie_service_task_override_slot(task, R"({"fill_color": {"p": {"a": 0, "k": [1, 0, 0, 1]}}})"));
        Bytes red = render_once();
        EXPECT_EQ(rgb_at(red, 16, 8, 8), 0xFF0000u);
        EXPECT_EQ(red, rlottie_frame(with_fill(json, "[1, 0, 0, 1]"), 0, 16, 16));

        /* A bad override leaves no override in force. */
        const char* bad[] = {"not json", "[1, 2]", "{}", R"({"fill_color": 3})", R"({"other": {"p": {"a": 0, "k": [0, 0, 1, 1]}}})"};
        for(const char* text : bad) {
            ASSERT_TRUE(lottie_service_task_override_slot(task, R"({"fill_color": {"p": {"a": 0, "k": [0, 0, 1, 1]}}})"));
            EXPECT_FALSE(lottie_service_task_override_slot(task, text)) << text;
            EXPECT_EQ(render_once(), plain) << text;
        }
        lottie_service_task_free(task);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LottieService, RefusesWhatItCannotPlay) {
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage* storage) {
        put(storage, "/ext/no_rate.json", asset("no_frame_rate_16x16.json"));
        put(storage, "/ext/text.json", "this is no animation");
        put(storage, "/ext/big.json", std::string(600 * 1024, ' '));
        std::string huge = asset("still_16x16.json");
        size_t at = huge.find("\"w\": 16");
        ASSERT_NE(at, std::string::npos);
        huge.replace(at, 7, "\"w\": 100000");
        put(storage, "/ext/huge.json", huge);
        put(storage, "/ext/still.json", asset("still_16x16.json"));

        LottieService* service = start_service();
        Recorder recorder;
        LottieServiceTask* task = lottie_service_task_alloc(service, Recorder::callback, &recorder);
        LottieServiceTaskInfo info;
        EXPECT_FALSE(lottie_service_task_get_info(task, &info));
        EXPECT_FALSE(lottie_service_task_start(task));
        EXPECT_FALSE(lottie_service_task_override_slot(task, R"({"fill_color": {"p": {"a": 0, "k": [1, 0, 0, 1]}}})"));
        for(const char* path : {"/ext/missing.json", "/ext/no_rate.json", "/ext/text.json", "/ext/big.json", "/ext/huge.json"}) {
            EXPECT_FALSE(lottie_service_task_set_source(task, path)) << path;
            EXPECT_FALSE(lottie_service_task_get_info(task, &info)) << path;
        }
        EXPECT_TRUE(lottie_service_task_set_source(task, "/ext/still.json"));
        EXPECT_TRUE(lottie_service_task_get_info(task, &info));
        /* A bad source later leaves the earlier one in place. */
        EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/no_rate.json"));
        EXPECT_TRUE(lottie_service_task_get_info(task, &info));
        EXPECT_EQ(info.canvas_width, 16);
        lottie_service_task_free(task);
        EXPECT_TRUE(recorder.frames.empty());
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("/ext/no_rate.json: no frames or no frame rate"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("/ext/big.json: 614400 bytes is no Lottie file"), std::string::npos);
}

TEST(LottieService, AStallWrapsTheFrameAsOftenAsTheAnimationEnded) {
    /* sweep runs frames 0..59 at 30 fps, 59 frames a lap: a 5 s stall passes the end more than
     * twice, and the next frame is where the elapsed time puts it, not beyond the last. */
    const std::string json = asset("sweep_64x32.json");
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage* storage) {
        put(storage, "/ext/sweep.json", json);
        LottieService* service = start_service();
        Recorder recorder;
        recorder.size = 256 * 32;
        recorder.stall_at = 3;
        recorder.stall_ms = 5000;
        LottieServiceTask* task = lottie_service_task_alloc(service, Recorder::callback, &recorder);
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/sweep.json"));
        uint32_t start = tizo_get_tick();
        ASSERT_TRUE(lottie_service_task_start(task));
        tizo_delay_ms(5500);
        lottie_service_task_free(task);

        ASSERT_GT(recorder.frames.size(), 8u);
        const Frame& after = recorder.frames[4];
        uint32_t elapsed = after.tick - start;
        EXPECT_GE(elapsed, 5099u);
        double current = std::fmod(elapsed * 30.0 / 1000.0, 59.0);
        EXPECT_EQ(after.pixels, rlottie_frame(json, (size_t)std::lround(current), 64, 32)) << "frame " << current;
        /* The frames then come on the period's beat again, no burst to catch up. */
        EXPECT_GT(recorder.frames[5].tick, after.tick);
        for(size_t i = 6; i < recorder.frames.size(); i++)
            EXPECT_EQ(recorder.frames[i].tick - recorder.frames[i - 1].tick, 33u) << i;
        const Frame& last = recorder.frames.back();
        current = std::fmod((last.tick - start) * 30.0 / 1000.0, 59.0);
        EXPECT_EQ(last.pixels, rlottie_frame(json, (size_t)std::lround(current), 64, 32)) << "frame " << current;
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

TEST(LottieService, ASourceThatDoesNotFitLeavesTheRunningOneAndRatesAreBounded) {
    const std::string sweep = asset("sweep_64x32.json");
    /* A canvas of 1024 x 1024 pixels, 4 MB: more than the whole heap. */
    const std::string huge = with_number(with_number(asset("still_16x16.json"), "w", "1024"), "h", "1024");
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage* storage) {
        put(storage, "/ext/sweep.json", sweep);
        put(storage, "/ext/huge.json", huge);
        put(storage, "/ext/slow.json", with_number(sweep, "fr", "1e-40"));
        put(storage, "/ext/fast.json", with_number(sweep, "fr", "1e9"));
        LottieService* service = start_service();

        Recorder recorder;
        recorder.size = 256 * 32;
        LottieServiceTask* task = lottie_service_task_alloc(service, Recorder::callback, &recorder);
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/sweep.json"));
        uint32_t start = tizo_get_tick();
        ASSERT_TRUE(lottie_service_task_start(task));
        tizo_delay_ms(100);
        EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/huge.json"));
        size_t before = recorder.frames.size();
        tizo_delay_ms(500);
        /* The sweep goes on as it was: frames keep coming, each the sweep's own. */
        EXPECT_GE(recorder.frames.size(), before + 14);
        LottieServiceTaskInfo info;
        ASSERT_TRUE(lottie_service_task_get_info(task, &info));
        EXPECT_EQ(info.canvas_width, 64);
        const Frame& last = recorder.frames.back();
        double current = std::fmod((last.tick - start) * 30.0 / 1000.0, 59.0);
        EXPECT_EQ(last.pixels, rlottie_frame(sweep, (size_t)std::lround(current), 64, 32));
        lottie_service_task_free(task);

        /* A frame rate all but zero waits the longest period between frames, one huge draws a
         * frame per millisecond at most. */
        for(const char* path : {"/ext/slow.json", "/ext/fast.json"}) {
            SCOPED_TRACE(path);
            Recorder rate;
            rate.size = 256 * 32;
            LottieServiceTask* t = lottie_service_task_alloc(service, Recorder::callback, &rate);
            ASSERT_TRUE(lottie_service_task_set_source(t, path));
            ASSERT_TRUE(lottie_service_task_start(t));
            tizo_delay_ms(1000);
            lottie_service_task_free(t);
            bool slow = strstr(path, "slow") != nullptr;
            if(slow) {
                EXPECT_EQ(rate.frames.size(), 1u);
            } else {
                EXPECT_GE(rate.frames.size(), 900u);
                EXPECT_LE(rate.frames.size(), 1001u);
            }
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
    EXPECT_NE(r.log.find("/ext/huge.json: no memory for a canvas of 4194304 bytes"), std::string::npos) << r.log;
}

namespace {

/* The sweep with its one layer copied count times: as long a file as wanted, every copy a
 * well-formed layer the renderer would draw. */
std::string with_layers(const std::string& json, size_t count) {
    const std::string open = "\"layers\": [";
    size_t start = json.find(open);
    EXPECT_NE(start, std::string::npos);
    start += open.size();
    const size_t end = json.rfind(']');
    const std::string layer = json.substr(start, end - start);
    std::string layers = layer;
    for(size_t i = 1; i < count; i++) layers += "," + layer;
    return json.substr(0, start) + layers + json.substr(end);
}

} // namespace

/* The device's own wave with its layer copied count times (its slot kept): a document of real
 * layers as long as wanted. */
std::string wave_with_layers(size_t count) {
    std::ifstream in(LOTTIE_TEST_WAVE, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    cJSON* root = cJSON_Parse(text.c_str());
    EXPECT_NE(root, nullptr);
    cJSON* layers = cJSON_GetObjectItemCaseSensitive(root, "layers");
    cJSON* layer = cJSON_GetArrayItem(layers, 0);
    for(size_t i = 1; i < count; i++) cJSON_AddItemToArray(layers, cJSON_Duplicate(layer, true));
    char* printed = cJSON_PrintUnformatted(root);
    std::string out(printed);
    cJSON_free(printed);
    cJSON_Delete(root);
    return out;
}

/* A document plays when the heap can hold what its animation holds, however many values its
 * text has (a tree of it would cost some twenty times the text): the wave with 1 to 10 copies of
 * its layer plays, its slot resolved, and the heap comes back once the task goes. One past the
 * share of the heap an animation may hold is refused as too large, whatever the heap holds; one
 * the heap cannot spare at the moment is refused as such, and plays once the heap has room. */
TEST(LottieService, ADocumentTheHeapCanHoldPlaysAndOnePastItsShareIsRefused) {
    const std::string sweep = asset("sweep_64x32.json");
    const std::string too_large = with_layers(sweep, 250);
    ASSERT_LT(too_large.size(), 512u * 1024u);
    const std::string wave2 = wave_with_layers(2);
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage* storage) {
        json_use_firmware_heap();
        ASSERT_GT(3 * too_large.size(), memmgr_get_total_heap() / 4) << "past an animation's share";
        put(storage, "/ext/too_large.json", too_large);
        put(storage, "/ext/wave2.json", wave2);
        LottieService* service = start_service();
        for(size_t copies : {1, 2, 5, 10}) {
            SCOPED_TRACE(copies);
            const std::string wave = wave_with_layers(copies);
            put(storage, "/ext/wave.json", wave);
            const size_t free_before = memmgr_get_free_heap();
            Recorder recorder;
            recorder.size = 72 * 16 * 4;
            LottieServiceTask* task = lottie_service_task_alloc(service, Recorder::callback, &recorder);
            ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/wave.json")) << wave.size() << " bytes";
            ASSERT_TRUE(lottie_service_task_start(task));
            tizo_delay_ms(200);
            ASSERT_FALSE(recorder.frames.empty());
            EXPECT_EQ(recorder.frames.back().pixels.size(), recorder.size);
            /* Refused while one plays: that one goes on. */
            EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/too_large.json"));
            const size_t before = recorder.frames.size();
            tizo_delay_ms(200);
            EXPECT_GT(recorder.frames.size(), before);
            lottie_service_task_free(task);
            EXPECT_EQ(memmgr_get_free_heap(), free_before);
        }
        Recorder recorder;
        recorder.size = 72 * 16 * 4;
        LottieServiceTask* task = lottie_service_task_alloc(service, Recorder::callback, &recorder);
        void* held = tizo_malloc(memmgr_get_free_heap() - memmgr_budget_reserve() - 16 * 1024);
        EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/wave2.json"));
        tizo_free(held);
        EXPECT_TRUE(lottie_service_task_set_source(task, "/ext/wave2.json")) << "the same file, with room";
        EXPECT_GE(memmgr_get_minimum_free_heap(), memmgr_budget_reserve()) << "the reserve kept";
        lottie_service_task_free(task);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
    const std::string refused = "/ext/too_large.json: no memory for a document of " + std::to_string(too_large.size()) + " bytes";
    EXPECT_NE(r.log.find(refused), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("/ext/wave2.json: no memory now for a document of " + std::to_string(wave2.size()) +
                         " bytes, the heap is short"),
        std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("not a Lottie document"), std::string::npos) << r.log;
}

/* Each use of a slot repeats its value: a small document whose slot of 20 KB is used 2,000
 * times would resolve to 40 MB. It is refused as too large, before the renderer or the heap
 * sees it, and the heap is where it was. */
TEST(LottieService, ADocumentWhoseSlotsWouldResolvePastItsShareIsRefused) {
    std::string document = "{\"slots\":{\"x\":{\"p\":\"" + std::string(20000, 'a') + "\"}},\"layers\":[";
    for(int i = 0; i < 2000; i++) document += std::string(i ? "," : "") + "{\"ks\":{\"sid\":\"x\"}}";
    document += "]}";
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage* storage) {
        json_use_firmware_heap();
        put(storage, "/ext/repeated.json", document);
        LottieService* service = start_service();
        Recorder recorder;
        recorder.size = 72 * 16 * 4;
        LottieServiceTask* task = lottie_service_task_alloc(service, Recorder::callback, &recorder);
        const size_t free_before = memmgr_get_free_heap();
        EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/repeated.json"));
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
        EXPECT_GE(memmgr_get_minimum_free_heap(), memmgr_budget_reserve()) << "the reserve kept";
        lottie_service_task_free(task);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
    EXPECT_NE(r.log.find("/ext/repeated.json: no memory for a document of " + std::to_string(document.size()) + " bytes"),
        std::string::npos)
        << r.log;
}
