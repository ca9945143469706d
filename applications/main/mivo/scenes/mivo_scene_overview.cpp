/* The overview of an interval run before it starts: the work and rest lengths over a background
 * animation, for 2.25 s or until Ok or Start. */
#include <anim_player.h>
#include <overview_label.h>
#include <run_later.h>

#include "mivo_scene_i.h"

namespace {

constexpr uint32_t kOverviewMs = 2250;

// on_enter fills all three or none. on_exit goes by front_overview_label, and a non-null label
// means there is a run_later to cancel.
struct OverviewScene {
    AnimPlayer* front_bg_anim;
    OverviewLabel* front_overview_label;
    RunLater* run_later;
};

OverviewScene* scene_of(MivoApp* app) {
    return mivo_scene_data<OverviewScene>(app, MivoAppSceneIdOverview);
}

bool on_key(const InputEvent* event, void* context) {
    // Only a short press of Ok or Start is taken; other input returns false and stays unhandled.
    if(event->type != InputTypeShort) return false;
    MivoApp* app = static_cast<MivoApp*>(context);
    if(event->key == InputKeyOk) {
        mivo_send_custom_event(app, MivoCustomEventOkShortPressed);
    } else if(event->key == InputKeyStart) {
        mivo_send_custom_event(app, MivoCustomEventStartShortPressed);
    } else {
        return false;
    }
    return true;
}

void go_to_timer(MivoApp* app, MivoTransitionType transition) {
    mivo_prepare_transition(app, transition);
    scene_manager_replace_current_scene(app->scene_manager, MivoAppSceneIdTimer);
}

// Runs on the event loop's thread, not the Gui thread, so it can switch scenes directly where
// on_key has to queue an event.
void on_timeout(void* context) {
    go_to_timer(static_cast<MivoApp*>(context), MivoTransitionTypeAutomatic);
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    OverviewScene* scene = scene_of(app);
    MivoTimerPreset preset;
    mivo_get_timer_preset(app, &preset);
    if(preset.timer_config.mode != MivoTimerModeInterval) {
        /* The preset changed since Start read it: nothing to give an overview of. */
        scene_manager_replace_current_scene(app->scene_manager, MivoAppSceneIdTimer);
        return;
    }
    mivo_scene_add_key_callback(app, on_key);
    gui_lock(app->gui);
    scene->front_bg_anim = anim_player_alloc(app->front_window);
    anim_player_set_source(scene->front_bg_anim, "/ext/apps_assets/mivo/animations/overview_72x16.anim");
    scene->front_overview_label = overview_label_alloc(app->front_window);
    // The label takes minutes: 1500000 ms / 60000 = 25.
    overview_label_set_intervals(scene->front_overview_label, preset.timer_config.interval.work_time_ms / 60000,
        preset.timer_config.interval.rest_time_ms / 60000);
    gui_unlock(app->gui);
    // Started after the widgets are built and past the early return, so the delay only runs for a
    // scene that is really shown.
    scene->run_later = run_later(app->event_loop, on_timeout, app, kOverviewMs);
    mivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        mivo_prepare_transition(app, MivoTransitionTypeDefault);
        // Returning false leaves Back to the scene manager, which goes to the previous scene.
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case MivoCustomEventOkShortPressed:
    case MivoCustomEventStartShortPressed:
        // Skip marks a key press, while on_timeout passes Automatic for the same switch.
        go_to_timer(app, MivoTransitionTypeSkip);
        break;
    // Unlike Back, this picks its own destination, so the two are handled apart here instead of
    // through mivo_scene_is_leave_event.
    case MivoCustomEventReturnToStart:
        mivo_prepare_transition(app, MivoTransitionTypeAutomatic);
        mivo_return_to_start_or_exit(app);
        break;
    default:
        break;
    }
    return true;
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    OverviewScene* scene = scene_of(app);
    // Nothing was built when the preset was not an interval one.
    if(!scene->front_overview_label) return;
    // Cancelled first, so that a key press that ends the scene early leaves no timeout behind to
    // switch scenes again. It is also needed after the timer has fired, to free the record.
    run_later_cancel(scene->run_later);
    mivo_scene_remove_key_callback(app, on_key);
    gui_lock(app->gui);
    overview_label_free(scene->front_overview_label);
    anim_player_free(scene->front_bg_anim);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

extern "C" const Scene mivo_scene_overview = {on_enter, on_exit, on_event, sizeof(OverviewScene)};
