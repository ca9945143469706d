// The sound settings over a stand-in audio service that keeps its volume as the real one does:
// the slider opened from the stored volume, each key applying and sounding the new volume, the
// ends of the range, the level images, Ok, Start and Back back to the menu with the amplifier
// released, a slow audio service never holding up the keys, and a volume set elsewhere while the
// sliders show. Golden pictures in tests/golden/.
#include "settings_testing.h"

#include <audio.h>
#include <sound_settings.h>

#include "../slider_view.h"
#include "../volume_model.h"

#include <algorithm>
#include <atomic>
#include <cmath>

using namespace settings_test;

namespace {

struct FakeAudio {
    float volume;
    int holders; /* enables minus disables */
    int enables;
    std::vector<std::pair<std::string, float>> plays; /* the file and the volume it played at */
    TizoSemaphore* hold_play; /* non-null: each play waits for a release */
    bool unsaved; /* a volume set is in force but not saved */
    TizoPubSub* events; /* AudioEvent; the world's, as the service's channel is */
} g_audio;
int g_audio_record;
/* Non-null: the next volume read or step waits for a release. */
std::atomic<TizoSemaphore*> g_hold_read{nullptr};

constexpr const char* kFull = "/ext/apps_assets/sound_settings/images/speaker_back_100_11x11.image";
constexpr const char* kHalf = "/ext/apps_assets/sound_settings/images/speaker_back_50_11x11.image";
constexpr const char* kMute = "/ext/apps_assets/sound_settings/images/speaker_back_mute_11x11.image";
constexpr const char* kSample = "/ext/apps_assets/sound_settings/sounds/volume_change.snd";

void with_audio(float volume, const std::function<void(Gui*)>& body) {
    with_settings_world([&](Gui* gui) {
        g_audio = FakeAudio{};
        g_audio.volume = volume;
        g_audio.events = tizo_pubsub_alloc();
        tizo_record_create(RECORD_AUDIO, &g_audio_record);
        body(gui);
        EXPECT_EQ(g_audio.holders, 0) << "the amplifier is left powered";
    });
}

TizoThread* start() {
    return start_app("Sound settings", "sound_settings", sound_settings_entry);
}

/* The slider's label of that text on the display, or null. */
lv_obj_t* find_label(lv_obj_t* obj, const char* text) {
    if(lv_obj_has_class(obj, &lv_label_class) && strcmp(lv_label_get_text(obj), text) == 0) return obj;
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) {
        if(lv_obj_t* found = find_label(lv_obj_get_child(obj, (int32_t)i), text)) return found;
    }
    return nullptr;
}

bool arrow_disabled(Gui* gui, GuiDisplayId display, const char* arrow) {
    gui_lock(gui);
    lv_obj_t* label = find_label(reinterpret_cast<lv_obj_t*>(gui_test::main_root(gui, display)), arrow);
    bool disabled = label && lv_obj_has_state(label, LV_STATE_DISABLED);
    gui_unlock(gui);
    EXPECT_TRUE(label) << arrow;
    return disabled;
}

/* The source of the one level image on show under obj, "" for none, "several" for more. */
std::string shown_image(lv_obj_t* obj) {
    std::string found;
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) {
        lv_obj_t* child = lv_obj_get_child(obj, (int32_t)i);
        if(lv_obj_has_class(child, &slider_view_image_lvgl_class) && !lv_obj_has_flag(child, LV_OBJ_FLAG_HIDDEN)) {
            found = found.empty() ? static_cast<const char*>(lv_image_get_src(child)) : "several";
        }
    }
    return found;
}

} // namespace

extern "C" {
void audio_enable(Audio*) {
    g_audio.holders++;
    g_audio.enables++;
}
void audio_disable(Audio*) {
    g_audio.holders--;
}
bool audio_play_file(Audio*, const char* path) {
    EXPECT_GT(g_audio.holders, 0) << "played without the amplifier";
    if(g_audio.hold_play) tizo_semaphore_acquire(g_audio.hold_play, TizoWaitForever);
    g_audio.plays.push_back({path, g_audio.volume});
    return true;
}
bool audio_set_volume_saved(Audio*, float volume, uint32_t) {
    g_audio.volume = volume;
    AudioEvent event = {AudioEventVolumeUpdate};
    tizo_pubsub_publish(g_audio.events, &event);
    return !g_audio.unsaved;
}
/* As the service steps: on the volume in force when the step is taken. */
bool audio_step_volume_saved(Audio* audio, int32_t step, uint8_t grid, uint32_t timeout_ms) {
    if(TizoSemaphore* hold = g_hold_read.exchange(nullptr)) tizo_semaphore_acquire(hold, TizoWaitForever);
    const int32_t percent = std::clamp<int32_t>(audio_volume_percent_on_grid(g_audio.volume, grid) + step, 0, 100);
    return audio_set_volume_saved(audio, static_cast<float>(percent) * 0.01f, timeout_ms);
}
float audio_get_volume(Audio*) {
    if(TizoSemaphore* hold = g_hold_read.exchange(nullptr)) tizo_semaphore_acquire(hold, TizoWaitForever);
    return g_audio.volume;
}
TizoPubSub* audio_get_pubsub(Audio*) {
    return g_audio.events;
}
}

namespace {

/* Another client's volume, as the service announces it. */
void set_volume_elsewhere(float volume) {
    g_audio.volume = volume;
    AudioEvent event = {AudioEventVolumeUpdate};
    tizo_pubsub_publish(g_audio.events, &event);
}

} // namespace

TEST(SoundSettings, TheStoredVolumeReadsRoundedUpToAStepOfFive) {
    struct Case {
        float volume;
        uint8_t percent;
    } cases[] = {{0.0f, 0}, {0.01f, 5}, {0.40f, 40}, {0.41f, 45}, {0.44f, 45}, {0.96f, 100}, {1.0f, 100}};
    for(const Case& c : cases) EXPECT_EQ(volume_model_percent_of(c.volume), c.percent) << c.volume;
}

TEST(SoundSettings, EachUpAppliesAndSoundsTheNextStepUpToTheTop) {
    with_audio(0.41f, [](Gui* gui) {
        TizoThread* app = start();
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            EXPECT_TRUE(shows(gui, display, "45%")) << joined(gui, display);
        }
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "> #FFFFFF SOUND #")) << joined(gui, GuiDisplayIdBack);
        EXPECT_EQ(g_audio.enables, 1);
        expect_screens(gui, "sound_settings_main");
        for(int percent = 50; percent <= 100; percent += 5) {
            press(InputKeyUp);
            EXPECT_NEAR(g_audio.volume, percent * 0.01f, 1e-6) << percent;
            ASSERT_FALSE(g_audio.plays.empty());
            EXPECT_EQ(g_audio.plays.back().first, kSample);
            EXPECT_NEAR(g_audio.plays.back().second, percent * 0.01f, 1e-6) << "the sample plays at the new volume";
        }
        EXPECT_EQ(g_audio.plays.size(), 11u);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "100%")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(arrow_disabled(gui, GuiDisplayIdFront, ">"));
        EXPECT_FALSE(arrow_disabled(gui, GuiDisplayIdFront, "<"));
        /* At the top Up changes nothing and sounds nothing. */
        press(InputKeyUp);
        EXPECT_EQ(g_audio.plays.size(), 11u);
        EXPECT_FLOAT_EQ(g_audio.volume, 1.0f);
        press(InputKeyDown);
        EXPECT_NEAR(g_audio.volume, 0.95f, 1e-6);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "95%")) << joined(gui, GuiDisplayIdBack);
        EXPECT_TRUE(desktop_requests().empty());
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(SoundSettings, AVolumeThatCouldNotBeSavedSaysSoOnBothDisplaysAndStillSounds) {
    with_audio(0.40f, [](Gui* gui) {
        g_audio.unsaved = true;
        TizoThread* app = start();
        press(InputKeyUp);
        EXPECT_NEAR(g_audio.volume, 0.45f, 1e-6);
        EXPECT_EQ(g_audio.plays.size(), 1u);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Not saved", GuiLayerIdTop)) << joined(gui, GuiDisplayIdFront, GuiLayerIdTop);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Could not save\nTrying again", GuiLayerIdTop))
            << joined(gui, GuiDisplayIdBack, GuiLayerIdTop);
        EXPECT_TRUE(stop_app(app));
    });
}

TEST(SoundSettings, OkStartAndBackReturnToTheMenuAndReleaseTheAmplifier) {
    for(InputKey key : {InputKeyOk, InputKeyStart, InputKeyBack}) {
        with_audio(0.0f, [key](Gui* gui) {
            TizoThread* app = start();
            EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "0%")) << joined(gui, GuiDisplayIdFront);
            EXPECT_TRUE(arrow_disabled(gui, GuiDisplayIdBack, "<"));
            /* Down at the bottom is not the slider's: nothing plays. */
            press(InputKeyDown);
            EXPECT_TRUE(g_audio.plays.empty());
            press(key);
            ASSERT_EQ(desktop_requests().size(), 1u) << key;
            EXPECT_EQ(desktop_requests()[0].name, "settings_menu");
            EXPECT_EQ(desktop_requests()[0].args, "sound_settings");
            EXPECT_EQ(g_audio.holders, 0) << key;
            /* The loader's signal 0 still ends it. */
            EXPECT_TRUE(stop_app(app));
        });
    }
}

TEST(SoundSettings, KeysKeepMovingTheSliderWhileTheAudioServiceIsSlow) {
    with_audio(0.5f, [](Gui* gui) {
        g_audio.hold_play = tizo_semaphore_alloc(100, 0);
        TizoThread* app = start();
        /* The application thread is stuck in the first play; the GUI thread must never wait on
         * its full queue. */
        for(int i = 0; i < 20; i++) press(InputKeyDown, 20);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "0%")) << joined(gui, GuiDisplayIdFront);
        EXPECT_TRUE(g_audio.plays.empty());
        for(int i = 0; i < 100; i++) tizo_semaphore_release(g_audio.hold_play);
        gui_test::settle(300);
        /* The changes that found room were applied; the others were dropped, not waited for. */
        EXPECT_FALSE(g_audio.plays.empty());
        EXPECT_LE(g_audio.plays.size(), 9u);
        press(InputKeyUp);
        EXPECT_NEAR(g_audio.volume, 0.05f, 1e-6) << "the next key applies the slider's value";
        EXPECT_TRUE(stop_app(app));
        tizo_semaphore_free(g_audio.hold_play);
        g_audio.hold_play = nullptr;
    });
}

TEST(SoundSettings, AVolumeSetElsewhereMovesBothSlidersAndTheNextKeyStepsFromIt) {
    with_audio(0.40f, [](Gui* gui) {
        TizoThread* app = start();
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "40%")) << joined(gui, GuiDisplayIdFront);
        set_volume_elsewhere(0.70f);
        gui_test::settle(100);
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            EXPECT_TRUE(shows(gui, display, "70%")) << joined(gui, display);
        }
        press(InputKeyUp);
        EXPECT_NEAR(g_audio.volume, 0.75f, 1e-6);
        /* Another client's volume lands while the application's step is on its way. */
        TizoSemaphore* hold = tizo_semaphore_alloc(1, 0);
        g_hold_read.store(hold);
        press(InputKeyUp);
        set_volume_elsewhere(0.20f);
        tizo_semaphore_release(hold);
        gui_test::settle(300);
        EXPECT_NEAR(g_audio.volume, 0.25f, 1e-6) << "the key's step goes onto the volume in force";
        for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
            EXPECT_TRUE(shows(gui, display, "25%")) << joined(gui, display);
        }
        EXPECT_EQ(g_audio.plays.size(), 2u);
        EXPECT_TRUE(stop_app(app));
        g_hold_read.store(nullptr);
        tizo_semaphore_free(hold);
    });
}

TEST(SoundSettings, TheLevelImageFollowsTheValue) {
    with_settings_world([](Gui* gui) {
        struct Case {
            int32_t value;
            const char* image;
        } cases[] = {{0, kMute}, {1, kHalf}, {50, kHalf}, {99, kHalf}, {100, kFull}};
        gui_lock(gui);
        SliderView* slider = slider_view_alloc(gui_test::main_root(gui, GuiDisplayIdBack));
        slider_view_add_level_image(slider, 100, kFull);
        slider_view_add_level_image(slider, 1, kHalf);
        slider_view_add_level_image(slider, 0, kMute);
        lv_obj_t* obj = &slider_view_get_base(slider)->obj;
        for(const Case& c : cases) {
            slider_view_set_value(slider, c.value);
            EXPECT_EQ(shown_image(obj), c.image) << c.value;
        }
        /* Clamped into a new range, and no image below the lowest level. */
        slider_view_set_range(slider, -10, 40);
        EXPECT_EQ(slider_view_get_value(slider), 40);
        EXPECT_EQ(shown_image(obj), kHalf);
        slider_view_set_value(slider, -3);
        EXPECT_EQ(shown_image(obj), "");
        slider_view_free(slider);
        gui_unlock(gui);
    });
}

TEST(SoundSettings, TheMenuRowShowsTheVolume) {
    with_audio(0.41f, [](Gui*) {
        Described d = describe(sound_settings_entry);
        EXPECT_EQ(d.front_title, "Sound");
        EXPECT_EQ(d.menu_extra, "45%");
        EXPECT_EQ(d.front_icon, "/ext/apps_assets/sound_settings/images/speaker_front_8x8.image");
        EXPECT_EQ(d.back_icon, "/ext/apps_assets/sound_settings/images/speaker_back_100_11x11.image");
        EXPECT_TRUE(d.display_in_menu);
    });
}
