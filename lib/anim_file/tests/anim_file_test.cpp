// The ".anim" reader on a running storage service: open checks against crafted files, decoding
// of raw, run-length and grey frames, and section sequencing stepped in virtual time.
#include <gtest/gtest.h>

#include <anim_file.h>
#include <anim_file_i.h>
#include <anim_writer.h>
#include <host_emmc.h>
#include <host_kernel.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string& image() {
    static const std::string path = storage_test::make_image("anim_file.img");
    return path;
}

TizoTestResult run(const std::function<void(Storage*)>& body) {
    return storage_test::run_storage(image(), body);
}

Bytes read_host(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes built(const std::string& name) {
    Bytes b = read_host(std::string(TAVRIK_TEST_ASSETS_DIR) + "/anim/" + name);
    EXPECT_FALSE(b.empty()) << name;
    return b;
}

void put(Storage* storage, const char* path, const Bytes& bytes) {
    ASSERT_TRUE(storage_simply_write_entire_file(storage, path, bytes.data(), bytes.size()));
}

/* Solid frames of one colour each, w x h. */
anim_writer::Frame solid(uint8_t w, uint8_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t duration) {
    anim_writer::Frame f;
    f.duration = duration;
    for(int i = 0; i < w * h; i++) {
        f.rgb.push_back(r);
        f.rgb.push_back(g);
        f.rgb.push_back(b);
    }
    return f;
}

Bytes encode(const anim_writer::Options& o, const std::vector<anim_writer::Frame>& frames,
             const std::vector<anim_writer::Section>& sections = {}) {
    std::string error;
    Bytes b = anim_writer::encode(o, frames, sections, &error);
    EXPECT_FALSE(b.empty()) << error;
    return b;
}

void set_u32(Bytes& b, size_t at, uint32_t v) {
    for(int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}
uint32_t get_u32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

/* An open AnimFile with its output buffer. */
struct Player {
    AnimFile* anim = nullptr;
    Bytes out;
    explicit Player(Storage* storage, const char* path) {
        anim = anim_file_alloc(storage, path);
        if(anim) {
            out.assign(anim_file_info(anim).out_buffer_size, 0xAA);
            anim_file_set_out_buf(anim, out.data());
        }
    }
    ~Player() {
        if(anim) anim_file_free(anim);
    }
    AnimFileFrameInfo step() {
        return anim_file_frame(anim);
    }
    /* The first pixel as 0xRRGGBB (stored blue first). */
    uint32_t pixel0() const {
        return out[0] | (out[1] << 8) | (out[2] << 16);
    }
};

/* A file in memory as the reader's byte source. */
struct MemorySource {
    const Bytes& bytes;
    size_t position;
};

const AnimFileSource kMemorySource = {
    [](void* c, uint32_t offset) {
        MemorySource* m = static_cast<MemorySource*>(c);
        if(offset > m->bytes.size()) return false;
        m->position = offset;
        return true;
    },
    [](void* c, void* buffer, size_t length) {
        MemorySource* m = static_cast<MemorySource*>(c);
        size_t n = std::min(length, m->bytes.size() - m->position);
        memcpy(buffer, m->bytes.data() + m->position, n);
        m->position += n;
        return n;
    },
    [](void* c) { return (uint64_t) static_cast<MemorySource*>(c)->bytes.size(); },
    [](void*) {},
};

constexpr uint8_t kNone = AnimFileFrameFlagNone;
constexpr uint8_t kLast = AnimFileFrameFlagLast;
constexpr uint8_t kFinished = AnimFileFrameFlagFinished;
constexpr uint8_t kLooping = AnimFileFrameFlagLooping;
constexpr uint8_t kSwitch = AnimFileFrameFlagSwitchToRequested;
constexpr uint8_t kNoChange = AnimFileFrameFlagNoChange;

} // namespace

TEST(AnimFile, RefusesBrokenFilesAtOpen) {
    /* test_steps: 8x4 RGB888, frames of durations 2, 1, 1, 3 (run-length encoded where shorter)
     * and four sections. */
    const Bytes valid = built("test_steps.anim");
    const Bytes gray = built("test_gray.anim");
    ASSERT_GT(valid.size(), 36u);
    const uint32_t sections_length = get_u32(valid, 16);
    const size_t first_frame = 36 + sections_length;
    const size_t last_byte_of_sections = 36 + sections_length - 1;

    struct Case {
        const char* what;
        std::function<void(Bytes&)> mutate;
        const char* reason;
        bool from_gray = false;
    };
    const Case cases[] = {
        {"short header", [](Bytes& b) { b.resize(20); }, "header read failed"},
        {"signature", [](Bytes& b) { b[7] = '1'; }, "bad signature"},
        {"colour format", [](Bytes& b) { b[11] = 2; }, "unknown colour format"},
        {"flags", [](Bytes& b) { b[8] = 1; }, "unknown flags"},
        {"no sections", [](Bytes& b) { set_u32(b, 24, 0); }, "no sections"},
        {"no display frames", [](Bytes& b) { set_u32(b, 32, 0); }, "no display frames"},
        {"width 0", [](Bytes& b) { b[9] = 0; }, "width or height is 0"},
        {"height 0", [](Bytes& b) { b[10] = 0; }, "width or height is 0"},
        {"frame rate 0", [](Bytes& b) { b[12] = 0; }, "no frame rate"},
        {"odd grey size", [](Bytes& b) { b[9] = 7, b[10] = 3; }, "odd pixel count for 4-bit grey", true},
        {"one byte more", [](Bytes& b) { b.push_back(0); }, "file size does not match the chunks"},
        {"one byte less", [](Bytes& b) { b.pop_back(); }, "file size does not match the chunks"},
        {"sections not ended by 0", [&](Bytes& b) { b[last_byte_of_sections] = 'x'; },
         "sections chunk does not end with 0"},
        {"default renamed", [](Bytes& b) { b[36 + 13] = 'D'; }, "bad default section"},
        {"default too short", [](Bytes& b) { set_u32(b, 36 + 4, get_u32(b, 32) - 2); }, "bad default section"},
        {"default not at the first frame", [](Bytes& b) { set_u32(b, 36 + 8, get_u32(b, 36 + 8) + 4); },
         "bad default section"},
        {"more sections than counted", [](Bytes& b) { set_u32(b, 24, 1); }, "more sections than counted"},
        {"frame beyond the chunk", [&](Bytes& b) {
             b[first_frame + 2] = 0xFF;
             b[first_frame + 3] = 0x7F;
         }, "a frame lies beyond the frames chunk"},
        {"frame header cut", [](Bytes& b) {
             b.insert(b.end(), {0, 1});
             set_u32(b, 20, get_u32(b, 20) + 2);
         }, "a frame header lies beyond the frames chunk"},
        {"encoding", [&](Bytes& b) { b[first_frame] = 2; }, "unknown frame encoding"},
        {"maximum longer than the frames chunk", [](Bytes& b) { b[13] = 0xFF, b[14] = 0xFF; },
         "bad maximum encoded length"},
        {"encoded longer than the maximum", [](Bytes& b) { b[13] = 1, b[14] = 0; },
         "an encoded frame is longer than the header says"},
        {"encoded frame of another size", [&](Bytes& b) { b[first_frame + 4] = 0x82; },
         "an encoded frame does not decode to one picture"},
        {"encoded frame of duration 0", [&](Bytes& b) { b[first_frame + 1] = 0; },
         "an encoded frame has duration 0"},
        {"raw frame of another size", [](Bytes& b) {
             const size_t frame = 36 + get_u32(b, 16);
             b[frame + 2] = 15;
             b[frame + 3] = 0;
             b.resize(frame + 4 + 15);
             set_u32(b, 20, 4 + 15);
             set_u32(b, 24, 1);
             set_u32(b, 32, 1);
             set_u32(b, 36 + 4, 0);
         }, "a raw frame is not the size of the picture", true},
        {"display frames beyond the last frame", [](Bytes& b) {
             set_u32(b, 32, get_u32(b, 32) + 1);
             set_u32(b, 36 + 4, get_u32(b, 32) - 1);
         }, "a section runs beyond the last frame"},
        {"section not on a frame", [&](Bytes& b) {
             /* The second section follows "default" (14 + 7 bytes). */
             set_u32(b, 36 + 21 + 8, (uint32_t)first_frame + 1);
         }, "a section does not start on a stored frame"},
        {"section beyond the display frames", [&](Bytes& b) { set_u32(b, 36 + 21 + 4, 99); },
         "a section lies outside the display frames"},
    };

    TizoTestResult r = run([&](Storage* storage) {
        put(storage, "/ext/valid.anim", valid);
        AnimFile* ok = anim_file_alloc(storage, "/ext/valid.anim");
        ASSERT_NE(ok, nullptr);
        anim_file_free(ok);
        EXPECT_EQ(anim_file_alloc(storage, "/ext/missing.anim"), nullptr);

        for(const Case& c : cases) {
            Bytes b = c.from_gray ? gray : valid;
            c.mutate(b);
            put(storage, "/ext/bad.anim", b);
            EXPECT_EQ(anim_file_alloc(storage, "/ext/bad.anim"), nullptr) << c.what;
            std::string log = tizo_test_log_so_far();
            EXPECT_NE(log.find(std::string("/ext/bad.anim: ") + c.reason), std::string::npos) << c.what;
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
    size_t load_errors = 0;
    for(size_t at = r.log.find("Load error"); at != std::string::npos; at = r.log.find("Load error", at + 1))
        load_errors++;
    EXPECT_EQ(load_errors, std::size(cases) + 1);
}

/* A file's own buffers (its sections, its frames) are taken within the heap's guard: with the
 * heap short of them the open, or the binding of the player's picture, is refused as a shortage,
 * not made out of the reserve the firmware keeps, and the same file opens once there is room. */
TEST(AnimFile, AFileTheHeapCannotSpareNowIsRefusedAndOpensLater) {
    /* Grey frames: their output buffers come on top of what the open takes. */
    const Bytes valid = built("test_gray.anim");
    TizoTestResult r = run([&](Storage* storage) {
        put(storage, "/ext/valid.anim", valid);
        AnimFile* probe = anim_file_alloc(storage, "/ext/valid.anim");
        ASSERT_NE(probe, nullptr);
        std::vector<uint8_t> out(anim_file_info(probe).out_buffer_size);
        anim_file_free(probe);
        /* From nothing spare upwards: refused at the open, then (once the file's own buffers
         * fit) at its output buffers, then taken; never a crash. */
        size_t refused_open = 0, refused_out = 0, taken = 0;
        for(size_t spare = 0; spare <= 4096 && !taken; spare += 4) {
            void* held = tizo_malloc(memmgr_get_free_heap() - memmgr_budget_reserve() - spare);
            AnimFile* anim = anim_file_alloc(storage, "/ext/valid.anim");
            if(!anim) {
                EXPECT_EQ(refused_out + taken, 0u) << "refused at the open with " << spare << " bytes spare";
                refused_open++;
            } else if(!anim_file_set_out_buf(anim, out.data())) {
                refused_out++;
            } else {
                taken++;
            }
            if(anim) anim_file_free(anim);
            tizo_free(held);
        }
        EXPECT_GT(refused_open, 0u);
        EXPECT_GT(refused_out, 0u);
        EXPECT_EQ(taken, 1u);
        AnimFile* anim = anim_file_alloc(storage, "/ext/valid.anim");
        ASSERT_NE(anim, nullptr);
        EXPECT_TRUE(anim_file_set_out_buf(anim, out.data()));
        anim_file_free(anim);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
    EXPECT_NE(r.log.find("/ext/valid.anim: no memory now for its "), std::string::npos) << r.log;
}

TEST(AnimFile, DecodesRawRunLengthAndGreyFrames) {
    TizoTestResult r = run([&](Storage* storage) {
        /* The same PNG frames, raw and run-length encoded, give the same pictures: the frame
         * colours red, green, blue, white in the display's blue-green-red byte order, with a
         * black marker pixel at x = frame number in the top row. */
        put(storage, "/ext/rle.anim", built("test_steps.anim"));
        put(storage, "/ext/raw.anim", built("test_steps_raw.anim"));
        Player rle(storage, "/ext/rle.anim");
        Player raw(storage, "/ext/raw.anim");
        ASSERT_TRUE(rle.anim && raw.anim);
        AnimFileInfo info = anim_file_info(rle.anim);
        EXPECT_EQ(info.width, 8u);
        EXPECT_EQ(info.height, 4u);
        EXPECT_EQ(info.fps, 10u);
        EXPECT_EQ(info.frames, 7u);
        EXPECT_EQ(info.out_buffer_size, 8u * 4 * 3);
        const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
        const int frame_at[] = {0, 0, 1, 2, 3, 3, 3};
        for(int display = 0; display < 7; display++) {
            EXPECT_EQ(rle.step().flags & AnimFileFrameFlagError, 0);
            EXPECT_EQ(raw.step().flags & AnimFileFrameFlagError, 0);
            EXPECT_EQ(rle.out, raw.out) << display;
            int f = frame_at[display];
            size_t marker = (size_t)f * 3;
            EXPECT_EQ(rle.out[marker] | rle.out[marker + 1] | rle.out[marker + 2], 0) << display;
            size_t other = (size_t)(f + 1) * 3;
            EXPECT_EQ(rle.out[other] | (rle.out[other + 1] << 8) | (rle.out[other + 2] << 16), colours[f]);
        }

        /* Grey: level n shows as n x 16 on all three bytes, the first pixel in the high nibble. */
        anim_writer::Options o;
        o.width = 2;
        o.height = 1;
        o.gray4 = true;
        o.rle = anim_writer::Rle::Never;
        anim_writer::Frame f;
        f.rgb = {255, 255, 255, 0, 0, 0};
        Bytes file = encode(o, {f});
        EXPECT_EQ(file.back(), 0xF0);
        put(storage, "/ext/g.anim", file);
        Player g(storage, "/ext/g.anim");
        ASSERT_TRUE(g.anim);
        g.step();
        EXPECT_EQ(g.out, (Bytes{240, 240, 240, 0, 0, 0}));

        /* Run-length opcodes: 0x83 copies three blocks, 0x05 repeats one five times. */
        o = anim_writer::Options();
        o.width = 8;
        o.height = 1;
        o.rle = anim_writer::Rle::Always;
        f.rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        for(int i = 0; i < 5; i++)
            f.rgb.insert(f.rgb.end(), {10, 11, 12});
        file = encode(o, {f});
        const Bytes payload = {0x83, 3, 2, 1, 6, 5, 4, 9, 8, 7, 0x05, 12, 11, 10};
        ASSERT_GE(file.size(), payload.size());
        EXPECT_EQ(Bytes(file.end() - (long)payload.size(), file.end()), payload);
        put(storage, "/ext/r.anim", file);
        Player p(storage, "/ext/r.anim");
        ASSERT_TRUE(p.anim);
        p.step();
        Bytes expected = {3, 2, 1, 6, 5, 4, 9, 8, 7};
        for(int i = 0; i < 5; i++)
            expected.insert(expected.end(), {12, 11, 10});
        EXPECT_EQ(p.out, expected);

        /* Both grey files of the build agree as well. */
        put(storage, "/ext/gray.anim", built("test_gray.anim"));
        put(storage, "/ext/gray_rle.anim", built("test_gray_rle.anim"));
        Player a(storage, "/ext/gray.anim");
        Player b(storage, "/ext/gray_rle.anim");
        ASSERT_TRUE(a.anim && b.anim);
        for(int i = 0; i < 3; i++) {
            a.step();
            b.step();
            EXPECT_EQ(a.out, b.out) << i;
            EXPECT_EQ(a.out[1] % 16, 0);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.log.find("Load error"), std::string::npos) << r.log;
}

TEST(AnimFile, LoopsAndFinishesSections) {
    TizoTestResult r = run([&](Storage* storage) {
        anim_writer::Options o;
        o.width = 2;
        o.height = 2;
        put(storage, "/ext/two.anim", encode(o, {solid(2, 2, 255, 0, 0, 2), solid(2, 2, 0, 0, 255, 1)}));

        struct Step {
            size_t index;
            uint8_t flags;
            uint32_t pixel; /* red, green, blue */
        };
        /* Looping default: frame 0 for two display frames, frame 1 last, then frame 0 again. */
        const Step looping[] = {
            {0, kSwitch, 0xFF0000}, {0, kNoChange, 0xFF0000}, {1, kLast | kLooping, 0x0000FF},
            {0, kNone, 0xFF0000}, {0, kNoChange, 0xFF0000}, {1, kLast | kLooping, 0x0000FF},
        };
        /* Without loop: Last and Finished with the last frame, then no change for ever. */
        const Step once[] = {
            {0, kSwitch, 0xFF0000}, {0, kNoChange, 0xFF0000}, {1, kLast | kFinished, 0x0000FF},
            {2, kNoChange, 0x0000FF}, {2, kNoChange, 0x0000FF},
        };
        for(bool loop : {true, false}) {
            Player p(storage, "/ext/two.anim");
            ASSERT_TRUE(p.anim);
            if(loop) {
                ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "default"));
            }
            const Step* steps = loop ? looping : once;
            size_t count = loop ? std::size(looping) : std::size(once);
            for(size_t i = 0; i < count; i++) {
                AnimFileFrameInfo info = p.step();
                EXPECT_EQ(info.index, steps[i].index) << loop << " step " << i;
                EXPECT_EQ(info.flags, steps[i].flags) << loop << " step " << i;
                EXPECT_EQ(p.pixel0(), steps[i].pixel) << loop << " step " << i;
            }
            EXPECT_FALSE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "nothing"));
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* How often the storage thread has run: each storage call is one turn of it. */
uint64_t storage_turns() {
    HostKernelTaskSwitches tasks[64];
    const size_t n = host_kernel_task_switches(tasks, std::size(tasks));
    uint64_t turns = 0;
    for(size_t i = 0; i < n; i++) {
        if(strcmp(tasks[i].name, "StorageSrv") == 0) turns += tasks[i].switches_in;
    }
    return turns;
}

TEST(AnimFile, AFileThatFitsItsBufferLoopsWithoutStorageAndALargerOneInFewReads) {
    TizoTestResult r = run([&](Storage* storage) {
        anim_writer::Options o;
        o.rle = anim_writer::Rle::Never;
        struct Case {
            const char* path;
            uint8_t width, height;
            uint64_t most_turns_per_loop;
        };
        /* 6 raw frames of 16 x 8 (2.4 KB, more than a buffer of 2 KiB held) and of 72 x 16
         * (21 KB: a frame each time from a buffer of 2 KiB, three reads of 8 KiB per loop). */
        const Case cases[] = {{"/ext/small.anim", 16, 8, 0}, {"/ext/large.anim", 72, 16, 4}};
        for(const Case& c : cases) {
            std::vector<anim_writer::Frame> frames;
            for(uint8_t shade = 1; shade <= 6; shade++) frames.push_back(solid(c.width, c.height, shade, 0, 0, 1));
            o.width = c.width;
            o.height = c.height;
            put(storage, c.path, encode(o, frames));
            Player p(storage, c.path);
            ASSERT_TRUE(p.anim) << c.path;
            ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "default"));
            for(int i = 0; i < 6; i++) p.step();
            const uint64_t before = storage_turns();
            constexpr int kLoops = 5;
            for(int i = 0; i < 6 * kLoops; i++) {
                p.step();
                EXPECT_EQ(p.pixel0(), (uint32_t)(i % 6 + 1) << 16) << c.path << " step " << i;
            }
            const uint64_t turns = storage_turns() - before;
            EXPECT_LE(turns, c.most_turns_per_loop * kLoops) << c.path << ": " << turns << " storage calls in " << kLoops
                                                             << " loops";
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(AnimFile, SwitchesSectionsInVirtualTime) {
    /* test_steps at 10 fps: frames of colours red, green, blue, white lasting 2, 1, 1, 3
     * display frames (0-1, 2, 3, 4-6); "middle" is 2-3, "tail" 5-6 (inside the white frame),
     * "one" is 3. */
    TizoTestResult r = run([&](Storage* storage) {
        put(storage, "/ext/steps.anim", built("test_steps.anim"));
        Player p(storage, "/ext/steps.anim");
        ASSERT_TRUE(p.anim);
        const uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF;
        ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "default"));

        struct Step {
            uint32_t tick;
            size_t index;
            uint8_t flags;
            uint32_t colour; /* of pixel 4, right of every frame's marker */
        };
        std::vector<Step> seen;
        const uint32_t period = 1000 / anim_file_info(p.anim).fps;
        const uint32_t start = tizo_get_tick();
        for(uint32_t i = 0; i < 13; i++) {
            uint32_t due = start + i * period;
            if(tizo_get_tick() < due) tizo_delay_ms(due - tizo_get_tick());
            const uint32_t now = tizo_get_tick() - start;
            if(i == 1) {
                ASSERT_TRUE(anim_file_set_section(
                    p.anim, AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop, "middle"));
            }
            AnimFileFrameInfo info = p.step();
            seen.push_back({now, info.index, info.flags, (uint32_t)(p.out[12] | (p.out[13] << 8) | (p.out[14] << 16))});
        }
        /* The request waits for the end of "default" (display frame 6, reached while the white
         * frame stands), then "middle" loops. */
        const Step expected[] = {
            {0, 0, kSwitch, red}, {100, 0, kNoChange, red}, {200, 1, kNone, green}, {300, 2, kNone, blue},
            {400, 3, kNone, white}, {500, 4, kNoChange, white}, {600, 5, kNoChange | kLast | kSwitch, white},
            {700, 2, kNone, green}, {800, 2, kLast | kLooping, blue}, {900, 2, kNone, green},
            {1000, 2, kLast | kLooping, blue}, {1100, 2, kNone, green}, {1200, 2, kLast | kLooping, blue},
        };
        ASSERT_EQ(seen.size(), std::size(expected));
        for(size_t i = 0; i < seen.size(); i++) {
            /* Storage takes a tick or so of virtual time per read. */
            EXPECT_EQ(seen[i].tick / period * period, expected[i].tick) << i;
            EXPECT_EQ(seen[i].index, expected[i].index) << i;
            EXPECT_EQ(seen[i].flags, expected[i].flags) << i;
            EXPECT_EQ(seen[i].colour, expected[i].colour) << i;
        }

        /* "tail" starts inside the white frame: it stands for the two display frames left. */
        ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "tail"));
        EXPECT_EQ(p.step().flags, kSwitch);
        EXPECT_EQ(p.out[12] | (p.out[13] << 8) | (p.out[14] << 16), (int)white);
        AnimFileFrameInfo end = p.step();
        EXPECT_EQ(end.index, 5u);
        EXPECT_EQ(end.flags, kNoChange | kLast | kFinished);
        EXPECT_EQ(p.step().flags, kNoChange);

        /* A one-frame section right away, looping on itself. */
        ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "one"));
        EXPECT_EQ(p.step().flags, kSwitch | kLast | kLooping);
        EXPECT_EQ(p.step().flags, kLast | kLooping);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(AnimFile, LastSectionOfTheNameWinsAndMisuseCrashes) {
    TizoTestResult r = run([&](Storage* storage) {
        anim_writer::Options o;
        o.width = 1;
        o.height = 1;
        put(storage, "/ext/dup.anim",
            encode(o, {solid(1, 1, 1, 1, 1, 1), solid(1, 1, 2, 2, 2, 1), solid(1, 1, 3, 3, 3, 1)},
                   {{"x", 0, 0}, {"x", 2, 2}}));
        Player p(storage, "/ext/dup.anim");
        ASSERT_TRUE(p.anim);
        ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "x"));
        AnimFileFrameInfo info = p.step();
        EXPECT_EQ(info.flags, kSwitch | kLast | kFinished);
        EXPECT_EQ(p.out, (Bytes{3, 3, 3}));
        /* The output buffer is bound once. */
        anim_file_set_out_buf(p.anim, p.out.data());
    });
    EXPECT_TRUE(r.crashed);
    EXPECT_EQ(r.crash_message, "tizo_check failed");
}

TEST(AnimFile, MutatedFilesOpenCleanlyOrNotAtAll) {
    /* Any file the open checks accept plays without a frame error; nothing is read or written
     * outside the buffers (the sanitizer builds of the fuzz target look for that). */
    const Bytes sources[] = {built("test_steps.anim"), built("test_gray_rle.anim")};
    TizoTestResult r = tizo_test_run([&] {
        uint32_t seed = 12345;
        auto next = [&] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 8;
        };
        int opened = 0;
        for(int i = 0; i < 3000; i++) {
            Bytes b = sources[i % 2];
            int changes = 1 + (int)(next() % 4);
            for(int c = 0; c < changes; c++) {
                size_t at = next() % b.size();
                b[at] = (next() % 3 == 0) ? (uint8_t)next() : (uint8_t)(b[at] ^ (1u << (next() % 8)));
            }
            if(next() % 8 == 0) b.resize(next() % b.size());
            MemorySource source{b, 0};
            AnimFile* anim = anim_file_alloc_source(&kMemorySource, &source, "mutant");
            if(!anim) continue;
            opened++;
            Bytes out(anim_file_info(anim).out_buffer_size);
            anim_file_set_out_buf(anim, out.data());
            const char* names[] = {"default", "middle", "tail", "one"};
            for(int step = 0; step < 40; step++) {
                if(step % 10 == 0) anim_file_set_section(anim, (uint8_t)(next() % 4), names[next() % 4]);
                EXPECT_FALSE(anim_file_frame(anim).flags & AnimFileFrameFlagError) << i;
            }
            anim_file_free(anim);
        }
        EXPECT_GT(opened, 100) << opened;
    });
    EXPECT_TRUE(r.finished) << r.crash_message;
}

TEST(AnimFile, ReadsAgainAfterAStorageFaultWithOneLine) {
    /* A file bigger than the reader's buffer, so that its frames are read from the card. The card
     * fails for about a second while the animation plays at its frame rate, then works again. */
    TizoTestResult r = run([&](Storage* storage) {
        anim_writer::Options o;
        o.width = 72;
        o.height = 16;
        o.rle = anim_writer::Rle::Never;
        const uint8_t shades[] = {10, 20, 30, 40, 50, 60};
        std::vector<anim_writer::Frame> frames;
        for(uint8_t s : shades) frames.push_back(solid(72, 16, s, 0, 0, 1));
        put(storage, "/ext/big.anim", encode(o, frames));
        Player p(storage, "/ext/big.anim");
        ASSERT_TRUE(p.anim);
        ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "default"));
        const uint32_t period = 1000 / anim_file_info(p.anim).fps;
        auto play = [&](uint32_t ms) {
            int errors = 0;
            for(uint32_t t = 0; t < ms; t += period) {
                if(p.step().flags & AnimFileFrameFlagError) errors++;
                tizo_delay_ms(period);
            }
            return errors;
        };
        EXPECT_EQ(play(200), 0);

        const size_t log_before = tizo_test_log_so_far().size();
        const uint64_t transfers_before = host_emmc_transfer_count();
        host_emmc_set_fault(HostEmmcFaultTransferError, 0);
        const uint32_t fault_ms = 1000;
        const int errors = play(fault_ms);
        const uint64_t transfers = host_emmc_transfer_count() - transfers_before;
        host_emmc_set_fault(HostEmmcFaultNone, 0);
        EXPECT_GE(errors, (int)(fault_ms / period) - 2);
        /* The card is asked again after a pause that grows, not on every frame. */
        EXPECT_LE(transfers, 16u) << transfers << " transfers in " << fault_ms / period << " frames";

        /* Within the longest pause the frames come again, each once. */
        play(2 * 400);
        const uint32_t before = p.pixel0();
        EXPECT_EQ(play(period * 3), 0);
        EXPECT_NE(p.pixel0(), before);
        const std::string log = tizo_test_log_so_far().substr(log_before);
        size_t lines = 0;
        for(size_t at = log.find("Load error"); at != std::string::npos; at = log.find("Load error", at + 1)) lines++;
        EXPECT_EQ(lines, 1u) << log;
        EXPECT_NE(log.find("/ext/big.anim: read again after a read error"), std::string::npos) << log;
    });
    EXPECT_TRUE(r.finished) << r.log;
}
