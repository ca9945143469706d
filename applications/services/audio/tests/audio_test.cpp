/* The audio service against the simulated board: what reaches the audio interface (its
 * audio.wav in the board's data folder), the amplifier's power, the volume file. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include <hal_testing.h>
#include <host_board.h>
#include <host_board_chips.h>
#include <host_board_sai.h>
#include <host_emmc.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_hal_rtc.h>

#include "audio_i.h"

namespace {

using Samples = std::vector<int16_t>;

struct Rig {
    Storage* storage;
    Audio* audio;
};

/* The board as the firmware brings it up for sound (clocks, interrupts, the interface), the
 * storage service on the image, then "AudioSrv" with its application id. */
TizoTestResult run_audio(const std::string& image, const std::function<void(Rig&)>& body) {
    // The run starts with no card fault, whatever an earlier run in the same process had set.
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    // ADD_FAILURE records the error and carries on; a fatal assertion cannot be used here because
    // the function returns a value.
    if(!host_emmc_open(image.c_str(), storage_test::kSectors)) ADD_FAILURE() << "cannot open " << image;
    /* The board's own folder, where the interface writes audio.wav. */
    HalTestDataDir board_dir;
    TizoTestOptions options;
    // Debug level is needed by the tests that look for "fade out finished", which the service logs
    // at that level.
    options.log_level = TizoLogLevelDebug;
    return tizo_test_run(
        [&] {
            hal_test_board_up();
            tizo_hal_rtc_init();
            tizo_hal_clock_init();
            tizo_hal_interrupt_init();
            // A failed assertion leaves only this lambda, so the services are not started and the
            // body does not run.
            ASSERT_TRUE(tizo_hal_sai_init());
            // Storage is started first because audio_srv opens its record and reads the volume
            // file while it starts.
            TizoThread* storage = tizo_thread_alloc_service(STORAGE_THREAD_NAME, 8192, storage_srv, nullptr);
            tizo_thread_set_appid(storage, "storage");
            tizo_thread_start(storage);
            TizoThread* thread = tizo_thread_alloc_service("AudioSrv", 2048, audio_srv, nullptr);
            tizo_thread_set_appid(thread, "audio");
            tizo_thread_start(thread);
            // audio_srv creates its record after the volume, the queue and the saver are set up,
            // so a body that holds the record has a service ready for messages.
            Rig rig{static_cast<Storage*>(tizo_record_open(RECORD_STORAGE)), static_cast<Audio*>(tizo_record_open(RECORD_AUDIO))};
            tizo_test_heap_mark();
            body(rig);
        },
        options);
}

// The path has to lie in /ext/sounds or another folder that exists, since that is the only one
// made here. The assertion on opening ends just this helper; the calling test goes on.
void write_sound(Storage* storage, const char* path, const Samples& samples) {
    storage_simply_mkdir(storage, "/ext/sounds");
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    size_t bytes = samples.size() * sizeof(int16_t);
    // With no samples nothing is written and 0 is compared with 0 bytes, which leaves the empty
    // file that the refusal test needs.
    EXPECT_EQ(samples.empty() ? 0 : storage_file_write(file, samples.data(), bytes), bytes);
    storage_file_close(file);
    storage_file_free(file);
}

Samples constant(size_t count, int16_t value) {
    return Samples(count, value);
}

// Values climb by 37 and wrap at 60000: -30000, -29963, and at index 1622 back to -29986. As 37
// and 60000 share no factor, no value repeats within 60000 samples, so a lost, repeated or swapped
// block shows up in a comparison.
Samples ramp(size_t count) {
    Samples samples(count);
    for(size_t i = 0; i < count; i++) samples[i] = (int16_t)((int32_t)(i * 37 % 60000) - 30000);
    return samples;
}

/* The samples a sound becomes: a fade-in over 45 samples from silence, then the volume. */
Samples faded_in(const Samples& source, float volume) {
    Samples out(source.size());
    for(size_t i = 0; i < source.size(); i++) {
        double gain = std::min<double>(100.0 * (double)i, 4410.0) / 4410.0 * volume;
        out[i] = (int16_t)std::lround((double)source[i] * gain);
    }
    return out;
}

/* Everything the interface has played since power-on. */
Samples played() {
    std::ifstream in(std::string(host_board_data_dir()) + "/audio.wav", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    Samples samples;
    if(bytes.size() < 44) return samples;
    samples.resize((bytes.size() - 44) / 2);
    memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

// The model reports a rate of 0 while the interface is stopped.
bool interface_playing() {
    return host_sai_sample_rate() != 0.0;
}

/* The amplifier model sees its enable pin fall a moment later. */
bool amplifier_on() {
    // Each call moves virtual time on by 2 ms, which counts towards the hold-off in the tests that
    // time it.
    tizo_delay_ms(2);
    return host_ns4168_state().powered;
}

/* Waits (virtual time) until the interface has stopped. */
bool wait_silent(uint32_t timeout_ms) {
    for(uint32_t waited = 0; waited < timeout_ms; waited += 5) {
        if(!interface_playing()) return true;
        tizo_delay_ms(5);
    }
    return !interface_playing();
}

// The range is half open and cut at the end of the recording; an empty range counts as silent, so
// the length has to be checked separately.
bool all_zero(const Samples& samples, size_t from, size_t to) {
    for(size_t i = from; i < to && i < samples.size(); i++) {
        if(samples[i] != 0) return false;
    }
    return true;
}

// Both ends are cut to what exists. A recording that is too short gives a shorter vector, and the
// comparison then fails on size instead of reading past the end.
Samples slice(const Samples& samples, size_t from, size_t count) {
    if(from >= samples.size()) return {};
    return Samples(samples.begin() + (long)from, samples.begin() + (long)std::min(samples.size(), from + count));
}

/* One sound played from an idle service: what reached the interface, from its first sample. */
Samples play_alone(Rig& rig, const char* path) {
    size_t before = played().size();
    EXPECT_TRUE(audio_play_file(rig.audio, path)) << path;
    EXPECT_TRUE(wait_silent(5000));
    Samples all = played();
    return slice(all, before, all.size() - before);
}

} // namespace

TEST(AudioSamples, FadesAndVolumeScaleEachSampleWithRoundingAwayFromZero) {
    /* Fade-in from silence: full level after 45 samples. */
    Samples samples = constant(60, 10000);
    // The counter is handed from call to call, as the service does from half to half: 0 here, 4410
    // after the fade-in, and 0 again after the fade-out.
    int32_t fade = 0;
    EXPECT_TRUE(audio_scale_samples(samples.data(), samples.size(), 1.0f, &fade, AudioFadeDirectionIn));
    EXPECT_EQ(samples, faded_in(constant(60, 10000), 1.0f));
    // Sample 44 is scaled at fade 4400: 10000 x 4400 / 4410 is 9977.3. The next step would give
    // 4500 and is clamped to 4410, so sample 45 has full level.
    EXPECT_EQ(samples[44], 9977);
    EXPECT_EQ(samples[45], 10000);
    EXPECT_EQ(fade, AUDIO_FADE_FULL);

    /* Fade-out from full level: silent after 441 samples, and a half after that holds no sound. */
    samples = constant(500, -20000);
    EXPECT_TRUE(audio_scale_samples(samples.data(), samples.size(), 1.0f, &fade, AudioFadeDirectionOut));
    // The fade steps after each sample, so sample 0 still has full level, sample 440 is scaled by
    // 10 / 4410 to -45, and sample 441 is the first at zero.
    for(size_t i = 0; i <= 441; i++) {
        EXPECT_EQ(samples[i], (int16_t)std::lround(-20000.0 * (4410.0 - 10.0 * (double)i) / 4410.0)) << i;
    }
    EXPECT_TRUE(all_zero(samples, 441, samples.size()));
    EXPECT_EQ(fade, 0);
    samples = constant(10, 1000);
    // False is what lets the service mark a half as holding nothing to be heard, and so end the
    // sound once the other half has been played.
    EXPECT_FALSE(audio_scale_samples(samples.data(), samples.size(), 1.0f, &fade, AudioFadeDirectionOut));
    EXPECT_TRUE(all_zero(samples, 0, samples.size()));

    // A fade of 2205 is half of the full 4410, which puts 3 at 1.5 and shows the rounding away
    // from zero. The two extreme samples show that full gain stays within 16 bits.
    const struct {
        int16_t sample;
        int32_t fade;
        float volume;
        int16_t expected;
    } cases[] = {
        {3, 2205, 1.0f, 2}, /* 1.5 */
        {-3, 2205, 1.0f, -2}, /* -1.5 */
        {-32768, 4410, 1.0f, -32768},
        {32767, 4410, 1.0f, 32767},
        {32767, 4410, 0.0f, 0},
        {1001, 4410, 0.5f, 501}, /* 500.5 */
        {1000, 4410, 7.0f, 1000}, /* the volume counts up to 1 */
    };
    for(const auto& c : cases) {
        int16_t sample = c.sample;
        // A copy, because the call steps the fade it is given. The sample is scaled before that
        // step, so the direction does not affect these single-sample results.
        int32_t f = c.fade;
        audio_scale_samples(&sample, 1, c.volume, &f, AudioFadeDirectionOut);
        EXPECT_EQ(sample, c.expected) << c.sample << " at " << c.fade << " volume " << c.volume;
    }
}

// The holder leaves during the hold-off, so first the pending timer and then the playing sound
// keep the amplifier powered. It goes off when the sound ends with nothing queued.
TEST(AudioService, ASoundPlaysWholeAfterTheHoldOffThenSilenceAndTheAmplifierGoesOff) {
    TizoTestResult r = run_audio(storage_test::make_image("audio.img"), [](Rig& rig) {
        /* Sizes around the half (2048 samples) and the buffer (4096): the tail of each is heard. */
        const size_t sizes[] = {1000, 3000, 4096, 5000, 9000};
        // 1000 ends in the first half and 3000 in the second. 4096 fills the buffer exactly, so
        // the first refill reads nothing. 5000 leaves 904 samples for one refill, and 9000 leaves
        // 808 for the fifth half.
        for(size_t count : sizes) {
            SCOPED_TRACE(count);
            Samples source = ramp(count);
            write_sound(rig.storage, "/ext/sounds/ramp.snd", source);
            EXPECT_FALSE(amplifier_on());
            audio_enable(rig.audio);
            EXPECT_TRUE(amplifier_on());
            size_t before = played().size();
            /* Queued during the amplifier's 100 ms hold-off. */
            EXPECT_TRUE(audio_play_file(rig.audio, "/ext/sounds/ramp.snd"));
            // With the 2 ms spent in amplifier_on this is about 82 ms after the enable, still
            // inside the 100 ms.
            tizo_delay_ms(80);
            EXPECT_FALSE(interface_playing());
            audio_disable(rig.audio);
            // Now about 122 ms after the enable. Even the shortest sound is still running, because
            // one half of 2048 samples lasts about 46 ms.
            tizo_delay_ms(40);
            EXPECT_TRUE(interface_playing());
            EXPECT_TRUE(amplifier_on()) << "the sound keeps the amplifier to its end";
            ASSERT_TRUE(wait_silent(5000));
            EXPECT_FALSE(amplifier_on());
            Samples all = played();
            Samples sound = slice(all, before, all.size() - before);
            EXPECT_EQ(slice(sound, 0, count), faded_in(source, 1.0f));
            /* Then silence to the end of the half that held the last samples. */
            size_t end = (count + AUDIO_HALF_SAMPLES - 1) / AUDIO_HALF_SAMPLES * AUDIO_HALF_SAMPLES;
            // For 5000 samples the end is 6144, three halves. Up to one more half is allowed,
            // since the interface runs on until the service thread has handled the report and
            // stopped it.
            EXPECT_GE(sound.size(), end);
            EXPECT_LE(sound.size(), end + AUDIO_HALF_SAMPLES);
            EXPECT_TRUE(all_zero(sound, count, sound.size()));
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
    // An underrun would refill both halves at once and skip samples, so its absence belongs to the
    // claim that each sound is heard whole.
    EXPECT_EQ(r.log.find("Possible SAI underrun"), std::string::npos);
}

TEST(AudioService, VolumeScalesTheSoundIsKeptInItsFileAndIsClampedWhenOutOfRange) {
    std::string image = storage_test::make_image("audio.img");
    // Static because the subscriber is a lambda without captures, which has no other way to reach
    // the list. It is filled on "AudioSrv" and read after the run has ended.
    static std::vector<AudioEventType> events;
    events.clear();
    TizoTestResult r = run_audio(image, [](Rig& rig) {
        EXPECT_FLOAT_EQ(audio_get_volume(rig.audio), 1.0f);
        TizoPubSubSubscription* subscription = tizo_pubsub_subscribe(
            audio_get_pubsub(rig.audio),
            [](const void* message, void*) { events.push_back(static_cast<const AudioEvent*>(message)->type); },
            nullptr);
        Samples source = ramp(3000);
        write_sound(rig.storage, "/ext/sounds/ramp.snd", source);
        audio_enable(rig.audio);
        // Outlasts the 100 ms hold-off, so each play_alone below starts its sound at once.
        tizo_delay_ms(150);
        const struct {
            float set;
            float volume;
        } cases[] = {{1.0f, 1.0f}, {0.5f, 0.5f}, {0.0f, 0.0f}, {3.0f, 1.0f}, {-1.0f, 0.0f}, {0.25f, 0.25f}};
        for(const auto& c : cases) {
            SCOPED_TRACE(c.set);
            audio_set_volume(rig.audio, c.set);
            // audio_set_volume returns before it takes effect, but this request is queued behind
            // it, so the answer already includes the change.
            EXPECT_FLOAT_EQ(audio_get_volume(rig.audio), c.volume);
            Samples sound = play_alone(rig, "/ext/sounds/ramp.snd");
            EXPECT_EQ(slice(sound, 0, source.size()), faded_in(source, c.volume));
        }
        /* Not a number changes nothing and is not sent. */
        audio_set_volume(rig.audio, NAN);
        EXPECT_FLOAT_EQ(audio_get_volume(rig.audio), 0.25f);
        audio_disable(rig.audio);
        // The service writes to "/data/audio.json"; for the application id "audio" that is this
        // folder on the card, and the test reads it by its full path.
        EXPECT_EQ(storage_test::read_text(rig.storage, "/ext/apps_data/audio/audio.json"), "{\n\t\"volume\":\t0.25\n}");
        tizo_pubsub_unsubscribe(audio_get_pubsub(rig.audio), subscription);
    });
    EXPECT_TRUE(r.finished) << r.log;
    // One event for each of the six cases, the clamped ones included. The value that was not a
    // number was dropped before the queue and published nothing.
    EXPECT_EQ(events.size(), 6u);
    for(AudioEventType type : events) EXPECT_EQ(type, AudioEventVolumeUpdate);
    EXPECT_NE(r.log.find("Volume 3.00 from caller is outside 0..1; using 1.00"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Volume -1.00 from caller is outside 0..1; using 0.00"), std::string::npos);
    EXPECT_NE(r.log.find("Volume from caller is not a number; ignored"), std::string::npos);

    /* A restart reads the volume back; a file out of range is clamped. */
    r = run_audio(image, [](Rig& rig) { EXPECT_FLOAT_EQ(audio_get_volume(rig.audio), 0.25f); });
    EXPECT_TRUE(r.finished) << r.log;
    // 1e300 does not fit a float and becomes infinity, which passes the not-a-number check and is
    // clamped to 1. A text value gives the default of 1 without a range warning, hence the null.
    const struct {
        const char* text;
        float volume;
        const char* warning;
    } files[] = {
        {"{\"volume\": 7.5}", 1.0f, "Volume 7.50 from /data/audio.json is outside 0..1; using 1.00"},
        {"{\"volume\": -2}", 0.0f, "Volume -2.00 from /data/audio.json is outside 0..1; using 0.00"},
        {"{\"volume\": 1e300}", 1.0f, "Volume inf from /data/audio.json is outside 0..1; using 1.00"},
        {"{\"volume\": \"loud\"}", 1.0f, nullptr},
    };
    for(const auto& f : files) {
        SCOPED_TRACE(f.text);
        std::string text = f.text;
        // Written in a run with storage alone, so that the audio service meets the changed file
        // only at its next start.
        r = storage_test::run_storage(image, [&](Storage* storage) {
            EXPECT_TRUE(storage_test::write_text(storage, "/ext/apps_data/audio/audio.json", text));
        });
        ASSERT_TRUE(r.finished) << r.log;
        float volume = f.volume;
        r = run_audio(image, [volume](Rig& rig) { EXPECT_FLOAT_EQ(audio_get_volume(rig.audio), volume); });
        EXPECT_TRUE(r.finished) << r.log;
        if(f.warning) {
            EXPECT_NE(r.log.find(f.warning), std::string::npos) << r.log;
        }
    }
}

TEST(AudioService, AVolumeThatCannotBeSavedIsInForceSaysSoAndReachesItsFileOnceTheCardIsBack) {
    std::string image = storage_test::make_image("audio.img");
    TizoTestResult r = run_audio(image, [](Rig& rig) {
        // A save that works comes first, so the file holds 0.4 and the later 0.53 can only have
        // come from the retry.
        EXPECT_TRUE(audio_set_volume_saved(rig.audio, 0.4f, SAVER_WAIT_MS));
        host_emmc_set_fault(HostEmmcFaultTransferError, 0);
        // False tells of the save alone: the service takes the new volume into force before it
        // tries to save, so 0.53 is read back next.
        EXPECT_FALSE(audio_set_volume_saved(rig.audio, 0.53f, SAVER_WAIT_MS));
        EXPECT_FLOAT_EQ(audio_get_volume(rig.audio), 0.53f);
        host_emmc_set_fault(HostEmmcFaultNone, 0);
        /* The retry brings the card up again first. */
        tizo_delay_ms(SAVER_RETRY_MS + 2000);
        EXPECT_EQ(storage_test::read_text(rig.storage, "/ext/apps_data/audio/audio.json"), "{\n\t\"volume\":\t0.53\n}");
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Saved the volume after an earlier failure"), std::string::npos) << r.log;
    // A new service instance has nothing but the file to go by, which confirms the retried save
    // outside the first run.
    r = run_audio(image, [](Rig& rig) { EXPECT_FLOAT_EQ(audio_get_volume(rig.audio), 0.53f); });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A step goes onto the volume in force, read on the slider's grid, and stays within 0..100: a
 * volume another client set after the stepping client last read it is stepped from. */
TEST(AudioService, AStepGoesOntoTheVolumeInForceOnItsGridWithinTheRange) {
    std::string image = storage_test::make_image("audio.img");
    TizoTestResult r = run_audio(image, [](Rig& rig) {
        struct Case {
            float before;
            int32_t step;
            float after;
        };
        // 0.42 counts as 45 on the grid of 5, so a step of 5 gives 50. 0.41 also counts as 45 and
        // goes down to 40. 0.97 counts as 100 and 105 is clamped to 100; 0.03 counts as 5 and -5
        // is clamped to 0.
        const Case cases[] = {
            {0.40f, 5, 0.45f}, {0.42f, 5, 0.50f}, {0.41f, -5, 0.40f}, {0.97f, 5, 1.0f}, {0.03f, -10, 0.0f},
            {0.0f, 5, 0.05f}, {1.0f, 5, 1.0f},
        };
        for(const Case& c : cases) {
            // Returns once queued; the step is queued after it, so it starts from this value
            // without a wait in between.
            audio_set_volume(rig.audio, c.before);
            EXPECT_TRUE(audio_step_volume_saved(rig.audio, c.step, 5, SAVER_WAIT_MS));
            EXPECT_FLOAT_EQ(audio_get_volume(rig.audio), c.after) << c.before << " " << c.step;
        }
        EXPECT_EQ(storage_test::read_text(rig.storage, "/ext/apps_data/audio/audio.json"), "{\n\t\"volume\":\t1\n}");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(AudioVolume, EveryPercentSetReadsBackAsItselfAndOthersRoundToTheNearest) {
    // Both forms are tried because dividing by 100 and multiplying by 0.01 can differ in the last
    // bit of a float, and the service itself uses the second when it steps.
    for(unsigned percent = 0; percent <= 100; percent++) {
        EXPECT_EQ(audio_volume_percent((float)percent / 100.0f), percent);
        EXPECT_EQ(audio_volume_percent((float)percent * 0.01f), percent);
    }
    EXPECT_EQ(audio_volume_percent(0.499f), 50);
    EXPECT_EQ(audio_volume_percent(0.494f), 49);
}

TEST(AudioService, ANewFileFadesTheSoundOutAndFollowsItWithAFreshFadeIn) {
    TizoTestResult r = run_audio(storage_test::make_image("audio.img"), [](Rig& rig) {
        // Two seconds of sound, so it is far from its own end when the second file is requested
        // after 300 ms.
        Samples a = constant(44100 * 2, 8000);
        Samples b = ramp(3000);
        write_sound(rig.storage, "/ext/sounds/a.snd", a);
        write_sound(rig.storage, "/ext/sounds/b.snd", b);
        audio_enable(rig.audio);
        tizo_delay_ms(150);
        size_t before = played().size();
        EXPECT_TRUE(audio_play_file(rig.audio, "/ext/sounds/a.snd"));
        tizo_delay_ms(300);
        // True means that the file exists, holds data and is queued; it starts only after the
        // fade-out has been played.
        EXPECT_TRUE(audio_play_file(rig.audio, "/ext/sounds/b.snd"));
        ASSERT_TRUE(wait_silent(5000));
        audio_disable(rig.audio);
        EXPECT_FALSE(amplifier_on());
        Samples all = played();
        Samples sound = slice(all, before, all.size() - before);

        /* a at full level, then its fade-out to silence over 441 samples. */
        size_t fade = 45;
        while(fade < sound.size() && sound[fade] == 8000) fade++;
        ASSERT_LT(fade, sound.size());
        // The 300 ms before the request come to 13392 samples, all of which must have been played
        // at full level apart from the fade-in.
        EXPECT_GT(fade, (size_t)(0.3 * 44642));
        EXPECT_LT(fade, a.size());
        // The first faded sample still has full level and cannot be told from those before it. The
        // search thus stops one later, at fade 4400, where 8000 becomes 7982; index 440 reaches
        // zero.
        for(size_t i = 0; i <= 440; i++) {
            ASSERT_EQ(sound[fade + i], (int16_t)std::lround(8000.0 * (4400.0 - 10.0 * (double)i) / 4410.0)) << i;
        }
        /* Silence until b starts, within a buffer. */
        size_t start = fade + 440;
        while(start < sound.size() && sound[start] == 0) start++;
        // A fade-out begins at the start of a half and takes 441 samples, so 1607 silent ones
        // follow in that half before the service can switch files.
        EXPECT_LT(start - (fade + 440), (size_t)AUDIO_BUFFER_SAMPLES);
        /* b from its beginning (its first sample, faded from silence, is 0). */
        start--;
        // The second sample of b is -29963 x 100 / 4410, about -679, so the first sample that is
        // not zero lies one after the start.
        EXPECT_EQ(slice(sound, start, b.size()), faded_in(b, 1.0f));
        EXPECT_TRUE(all_zero(sound, start + b.size(), sound.size()));
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("fade out finished"), std::string::npos);
}

TEST(AudioService, StopFadesOutAndForgetsTheQueueAndASecondFileReplacesTheQueuedOne) {
    TizoTestResult r = run_audio(storage_test::make_image("audio.img"), [](Rig& rig) {
        // The sounds have opposite signs, so a single positive sample in the recording would show
        // that a was played.
        write_sound(rig.storage, "/ext/sounds/a.snd", constant(44100, 8000));
        write_sound(rig.storage, "/ext/sounds/b.snd", constant(44100 * 2, -6000));
        audio_enable(rig.audio);
        size_t before = played().size();
        /* Both during the hold-off: only b plays. */
        EXPECT_TRUE(audio_play_file(rig.audio, "/ext/sounds/a.snd"));
        EXPECT_TRUE(audio_play_file(rig.audio, "/ext/sounds/b.snd"));
        // 100 ms of hold-off and then about 300 ms of b.
        tizo_delay_ms(400);
        ASSERT_TRUE(interface_playing());
        /* Stop with a file queued behind the sound: the queue goes too. */
        EXPECT_TRUE(audio_play_file(rig.audio, "/ext/sounds/a.snd"));
        audio_stop(rig.audio);
        // b lasts two seconds, so silence within one second can only come from the stop.
        ASSERT_TRUE(wait_silent(1000));
        EXPECT_TRUE(amplifier_on()) << "the holder keeps it";
        // Gives a file wrongly left in the queue the time to start.
        tizo_delay_ms(500);
        EXPECT_FALSE(interface_playing());
        audio_disable(rig.audio);
        EXPECT_FALSE(amplifier_on());

        Samples all = played();
        Samples sound = slice(all, before, all.size() - before);
        // The first 45 samples belong to the fade-in and lie below full level, so the search for
        // the end of the level starts after them.
        size_t level = 45;
        while(level < sound.size() && sound[level] == -6000) level++;
        EXPECT_GT(level, (size_t)(0.3 * 44642));
        // After the stop, the rest of the current half and the whole next one are still played at
        // full level, at most about 92 ms; 450 ms leaves room for that.
        EXPECT_LT(level, (size_t)(0.45 * 44642));
        for(int16_t sample : sound) EXPECT_LE(sample, 0) << "nothing of a";
        EXPECT_TRUE(all_zero(sound, level + 441, sound.size()));
        EXPECT_LT(sound.size() - (level + 441), (size_t)AUDIO_BUFFER_SAMPLES);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(AudioService, FilesThatCannotPlayAreRefusedAndLogged) {
    TizoTestResult r = run_audio(storage_test::make_image("audio.img"), [](Rig& rig) {
        write_sound(rig.storage, "/ext/sounds/empty.snd", {});
        write_sound(rig.storage, "/ext/sounds/ok.snd", constant(3000, 1234));
        audio_enable(rig.audio);
        tizo_delay_ms(150);
        // With the service idle the refusal comes from load_queued, which opens and reads the file
        // itself. During the hold-off or a sound it comes from playable, which only looks at the
        // file's entry.
        EXPECT_FALSE(audio_play_file(rig.audio, "/ext/sounds/missing.snd"));
        EXPECT_FALSE(audio_play_file(rig.audio, "/ext/sounds/empty.snd"));
        EXPECT_FALSE(interface_playing());
        EXPECT_TRUE(amplifier_on()) << "still held";
        /* The handle is reused: a good file plays after the failures. */
        Samples sound = play_alone(rig, "/ext/sounds/ok.snd");
        EXPECT_EQ(slice(sound, 0, 3000), faded_in(constant(3000, 1234), 1.0f));
        audio_disable(rig.audio);
        EXPECT_FALSE(amplifier_on());

        /* In the hold-off too a file that cannot play is refused at once; with the last holder
         * gone the amplifier goes down at the hold-off's end. */
        audio_enable(rig.audio);
        EXPECT_FALSE(audio_play_file(rig.audio, "/ext/sounds/missing.snd"));
        EXPECT_FALSE(audio_play_file(rig.audio, "/ext/sounds/empty.snd"));
        // A directory has an entry on the card, so it takes playable's separate directory check to
        // refuse it.
        EXPECT_FALSE(audio_play_file(rig.audio, "/ext/sounds"));
        audio_disable(rig.audio);
        // No holder is left, but the pending hold-off timer keeps the power on. When it fires, the
        // empty queue starts nothing and the amplifier is switched off.
        EXPECT_TRUE(amplifier_on());
        tizo_delay_ms(150);
        EXPECT_FALSE(amplifier_on());

        /* While a sound plays, one that cannot follow it leaves it playing. */
        write_sound(rig.storage, "/ext/sounds/long.snd", constant(44100, 1000));
        audio_enable(rig.audio);
        // Queued in a fresh hold-off, so the 200 ms that follow leave about 100 ms of sound
        // playing.
        EXPECT_TRUE(audio_play_file(rig.audio, "/ext/sounds/long.snd"));
        tizo_delay_ms(200);
        ASSERT_TRUE(interface_playing());
        EXPECT_FALSE(audio_play_file(rig.audio, "/ext/sounds/missing.snd"));
        tizo_delay_ms(100);
        EXPECT_TRUE(interface_playing()) << "no fade-out for a file that cannot play";
        audio_stop(rig.audio);
        audio_disable(rig.audio);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Failed to open file: /ext/sounds/missing.snd"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Failed to load file data: /ext/sounds/empty.snd"), std::string::npos) << r.log;

    // The holder count is checked before the file, so the missing file does not matter here and
    // the run ends in the crash.
    r = run_audio(storage_test::make_image("audio.img"), [](Rig& rig) { audio_play_file(rig.audio, "/ext/sounds/any.snd"); });
    EXPECT_TRUE(r.crashed);
    EXPECT_EQ(r.crash_message, "Call audio_enable() before audio_play_file()");
}

TEST(AudioService, TheAmplifierStaysOnUntilTheLastHolderAndADisableTooManyDoesNotUnderflow) {
    TizoTestResult r = run_audio(storage_test::make_image("audio.img"), [](Rig& rig) {
        write_sound(rig.storage, "/ext/sounds/ok.snd", constant(3000, 1234));
        // The count is unsigned: taking one from 0 would give 4294967295, and the next enable
        // would no longer be the first.
        audio_disable(rig.audio);
        EXPECT_FALSE(amplifier_on());
        /* Had the count gone below zero, this enable would not power the amplifier. */
        audio_enable(rig.audio);
        EXPECT_TRUE(amplifier_on());
        audio_enable(rig.audio);
        tizo_delay_ms(150);
        audio_disable(rig.audio);
        EXPECT_TRUE(amplifier_on()) << "one holder left";
        // The amplifier stayed on throughout, so there is no new hold-off and the sound starts at
        // once.
        Samples sound = play_alone(rig, "/ext/sounds/ok.snd");
        EXPECT_EQ(slice(sound, 0, 3000), faded_in(constant(3000, 1234), 1.0f));
        audio_disable(rig.audio);
        EXPECT_FALSE(amplifier_on());
        /* Powered again by a new holder only after it went off. */
        audio_enable(rig.audio);
        EXPECT_TRUE(amplifier_on());
        EXPECT_TRUE(audio_play_file(rig.audio, "/ext/sounds/ok.snd"));
        EXPECT_FALSE(interface_playing()) << "a fresh amplifier settles first";
        audio_disable(rig.audio);
        // Counted from the enable this is past the 100 ms, and 3000 samples take two halves, about
        // 92 ms, so the sound is still running.
        tizo_delay_ms(110);
        EXPECT_TRUE(interface_playing());
        ASSERT_TRUE(wait_silent(1000));
        EXPECT_FALSE(amplifier_on());
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("audio_disable() without audio_enable()"), std::string::npos) << r.log;
}

TEST(AudioService, BothHalvesDueAtOnceAreLoggedRefilledWithNewSamplesAndTheSoundGoesOn) {
    TizoTestResult r = run_audio(storage_test::make_image("audio.img"), [](Rig& rig) {
        Samples source = ramp(20000);
        write_sound(rig.storage, "/ext/sounds/ramp.snd", source);
        write_sound(rig.storage, "/ext/sounds/ok.snd", constant(3000, 1234));
        audio_enable(rig.audio);
        tizo_delay_ms(150);
        size_t before = played().size();
        EXPECT_TRUE(audio_play_file(rig.audio, "/ext/sounds/ramp.snd"));
        // The first half lasts about 46 ms, so its refill has already read source samples 4096 to
        // 6143. The extra refill that follows reads the next 4096, from 6144 on.
        tizo_delay_ms(60);
        /* What the interface reports when the service missed a whole half period. */
        tizo_event_loop_set_custom_event(rig.audio->event_loop, AudioBufferIndexBoth);
        ASSERT_TRUE(wait_silent(3000));
        Samples all = played();
        Samples sound = slice(all, before, all.size() - before);
        /* The source's samples skip ahead where the whole buffer was refilled, and none of the
         * stale ones comes back after it. */
        Samples expected = faded_in(source, 1.0f);
        // Ends as the index of the first sample that departs from the source's order, the place
        // where the extra refill took effect.
        size_t i = 0;
        while(i < sound.size() && i < expected.size() && sound[i] == expected[i]) i++;
        ASSERT_LT(i, expected.size());
        EXPECT_GT(i, (size_t)AUDIO_HALF_SAMPLES);
        // The sample at index 1024 has full level and a value found once in the source. It was
        // heard in the first half, so meeting it again after the break would mean old buffer
        // content was replayed.
        EXPECT_EQ(std::find(sound.begin() + (long)i, sound.end(), expected[AUDIO_HALF_SAMPLES / 2]), sound.end())
            << "a stale sample played again";
        // The extra refill overwrote samples that had not been heard yet, so fewer than 20000 come
        // out, even with the silence at the end.
        EXPECT_LT(sound.size(), source.size());

        // Each start clears the fade, the end-of-file mark and both halves' marks, so the
        // disturbed sound leaves no trace in the next one.
        Samples next = play_alone(rig, "/ext/sounds/ok.snd");
        EXPECT_EQ(slice(next, 0, 3000), faded_in(constant(3000, 1234), 1.0f));
        audio_disable(rig.audio);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Possible SAI underrun"), std::string::npos) << r.log;
}
