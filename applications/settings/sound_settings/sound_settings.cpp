/* The sound settings: one scene with a volume slider on each display. The front slider's key
 * changes and Ok or Start (GUI thread) only add up the steps and queue an event; the application
 * thread applies the steps to the volume in force and plays the sample. A volume set elsewhere
 * (REST, the cloud) while the sliders show moves both of them. */
#include "sound_settings.h"

#include <app_desc.h>
#include <core/memmgr.h>
#include <settings_frame.h>

#include <atomic>

#include "slider_view.h"
#include "volume_model.h"

namespace {

constexpr const char* kSample = "/ext/apps_assets/sound_settings/sounds/volume_change.snd";
constexpr uint32_t kBarStart = 0x104224;
constexpr uint32_t kBarEnd = 0x16A34A;

typedef enum : uint32_t {
    SceneEventVolumeChanged = 1,
    SceneEventBackPressed = 2,
    SceneEventVolumeUpdated = 3,
} SceneEvent;

typedef struct {
    SettingsFrame frame; /* first: the scene's context is the instance */
    Audio* audio;
    VolumeModel* model;
} SoundSettings;

typedef struct {
    SliderView* front_slider;
    SliderView* back_slider;
    uint8_t shown; /* percent on both sliders; under gui_lock */
    std::atomic<int32_t> steps; /* the keys' change not applied yet, in percent */
    TizoPubSubSubscription* audio_subscription;
} SettingsSceneSound;

struct LevelImages {
    const char* full;
    const char* half;
    const char* mute;
};

const LevelImages kFrontImages = {
    "/ext/apps_assets/sound_settings/images/speaker_front_100_8x8.image",
    "/ext/apps_assets/sound_settings/images/speaker_front_50_8x8.image",
    "/ext/apps_assets/sound_settings/images/speaker_front_mute_8x8.image",
};
const LevelImages kBackImages = {
    "/ext/apps_assets/sound_settings/images/speaker_back_100_11x11.image",
    "/ext/apps_assets/sound_settings/images/speaker_back_50_11x11.image",
    "/ext/apps_assets/sound_settings/images/speaker_back_mute_11x11.image",
};

SoundSettings* app_of(void* context) {
    return static_cast<SoundSettings*>(context);
}

SettingsSceneSound* data_of(SoundSettings* app) {
    return static_cast<SettingsSceneSound*>(scene_manager_get_scene_data(app->frame.scene_manager, 0));
}

bool on_key(const InputEvent* event, void* context) {
    /* GUI thread under gui_lock: Ok and Start leave like Back. */
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    settings_frame_send_event(&app_of(context)->frame, SceneEventBackPressed);
    return true;
}

void on_slider(int32_t value, void* context) {
    /* GUI thread under gui_lock. A step, not the value: the volume may have changed since the
     * slider last showed it, and a key press moves on from the volume in force. */
    SoundSettings* app = app_of(context);
    SettingsSceneSound* data = data_of(app);
    data->steps.fetch_add(value - data->shown);
    data->shown = static_cast<uint8_t>(value);
    settings_frame_send_event(&app->frame, SceneEventVolumeChanged);
}

void on_audio(const void* message, void* context) {
    /* AudioSrv thread: the sliders move on the application thread. */
    if(static_cast<const AudioEvent*>(message)->type == AudioEventVolumeUpdate) {
        settings_frame_send_event(&app_of(context)->frame, SceneEventVolumeUpdated);
    }
}

uint8_t clamp_percent(int32_t percent) {
    return static_cast<uint8_t>(percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

/* Application thread: both sliders at the volume in force plus the steps still on their way. */
void show_volume(SoundSettings* app) {
    SettingsSceneSound* data = data_of(app);
    const uint8_t volume = volume_model_get(app->model);
    gui_lock(app->frame.gui);
    data->shown = clamp_percent(volume + data->steps.load());
    slider_view_set_value(data->front_slider, data->shown);
    slider_view_set_value(data->back_slider, data->shown);
    gui_unlock(app->frame.gui);
}

/* Application thread: the keys' steps onto the volume in force, and its sample. */
void apply_steps(SoundSettings* app) {
    SettingsSceneSound* data = data_of(app);
    const int32_t steps = data->steps.exchange(0);
    if(steps == 0) return;
    if(!volume_model_step(app->model, steps)) {
        settings_frame_report_not_saved(&app->frame);
    }
    audio_play_file(app->audio, kSample);
}

SliderView* build_slider(Widget* parent, uint8_t volume, const LevelImages& images) {
    SliderView* slider = slider_view_alloc(parent);
    slider_view_set_range(slider, 0, 100);
    slider_view_set_step(slider, 5);
    slider_view_set_value(slider, volume);
    slider_view_set_suffix(slider, "%");
    slider_view_add_level_image(slider, 100, images.full);
    slider_view_add_level_image(slider, 1, images.half);
    slider_view_add_level_image(slider, 0, images.mute);
    return slider;
}

void sound_scene_main_on_enter(void* context) {
    SoundSettings* app = app_of(context);
    SettingsSceneSound* data = data_of(app);
    /* The amplifier stays powered while the slider shows, so each sample plays at once. */
    audio_enable(app->audio);
    data->steps.store(0);
    gui_lock(app->frame.gui);
    data->shown = 0;
    gui_layer_add_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), on_key, app);
    data->front_slider = build_slider(app->frame.front_scene_window, 0, kFrontImages);
    slider_view_set_bar_gradient(data->front_slider, color_hex_to_rgb(kBarStart), color_hex_to_rgb(kBarEnd));
    slider_view_set_callback(data->front_slider, on_slider, app);
    data->back_slider = build_slider(app->frame.back_scene_window, 0, kBackImages);
    gui_unlock(app->frame.gui);
    /* Subscribed before the first read: a change between the two still moves the sliders. */
    data->audio_subscription = tizo_pubsub_subscribe(audio_get_pubsub(app->audio), on_audio, app);
    show_volume(app);
}

bool sound_scene_main_on_event(const SceneManagerEvent* event, void* context) {
    SoundSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(&app->frame);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case SceneEventVolumeChanged:
        apply_steps(app);
        return true;
    case SceneEventVolumeUpdated:
        show_volume(app);
        return true;
    case SceneEventBackPressed:
        scene_manager_handle_back_event(app->frame.scene_manager);
        return true;
    default:
        return false;
    }
}

void sound_scene_main_on_exit(void* context) {
    SoundSettings* app = app_of(context);
    SettingsSceneSound* data = data_of(app);
    tizo_pubsub_unsubscribe(audio_get_pubsub(app->audio), data->audio_subscription);
    data->audio_subscription = nullptr;
    gui_lock(app->frame.gui);
    gui_layer_remove_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), on_key);
    slider_view_free(data->front_slider);
    slider_view_free(data->back_slider);
    gui_unlock(app->frame.gui);
    data->front_slider = nullptr;
    data->back_slider = nullptr;
    audio_disable(app->audio);
}

const Scene sound_scene_main = {sound_scene_main_on_enter, sound_scene_main_on_exit, sound_scene_main_on_event, sizeof(SettingsSceneSound)};
const SceneArray sound_settings_scenes[1] = {&sound_scene_main};

const SettingsFrameConfig kConfig = {
    "sound_settings", 8, sound_settings_scenes, 1, "SOUND", nullptr, true, false, nullptr,
};

} // namespace

extern "C" int32_t sound_settings_entry(void* arg) {
    if(arg) {
        /* On the menu's thread before it takes gui_lock: the volume is the audio service's answer. */
        SettingsAppDescriptor* descriptor = static_cast<SettingsAppDescriptor*>(arg);
        settings_app_descriptor_set(descriptor, "Sound", "/ext/apps_assets/sound_settings/images/speaker_front_8x8.image",
            "/ext/apps_assets/sound_settings/images/speaker_back_100_11x11.image");
        VolumeModel* model = volume_model_alloc();
        volume_model_format(model, descriptor->menu_extra);
        volume_model_free(model);
        return 0;
    }
    SoundSettings* app = static_cast<SoundSettings*>(tizo_malloc(sizeof(SoundSettings)));
    settings_frame_alloc(&app->frame, &kConfig, app);
    app->audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    app->model = volume_model_alloc();
    scene_manager_next_scene(app->frame.scene_manager, 0);
    settings_frame_run(&app->frame);
    settings_frame_free(&app->frame);
    volume_model_free(app->model);
    tizo_record_close(RECORD_AUDIO);
    tizo_free(app);
    return 0;
}
