/*
 * Gathers the scene records into one table and implements the helpers that several scenes share.
 * Key callbacks only turn input into custom events, which the scenes' event handlers act on later.
 * The run helpers may switch scenes themselves, so a caller has to stop building once they have
 * done so.
 */
#include "mivo_scene_i.h"

extern "C" {

// Position is the only link to the enum: mivo_scene_finish sits at index 6, the value of
// MivoAppSceneIdFinish. A swapped pair would still compile.
const SceneArray mivo_scenes[MivoAppSceneIdMax] = {
    &mivo_scene_start,
    &mivo_scene_overview,
    &mivo_scene_timer,
    &mivo_scene_next,
    &mivo_scene_progress,
    &mivo_scene_ending,
    &mivo_scene_finish,
    &mivo_scene_setup,
    &mivo_scene_setup_timer,
    &mivo_scene_setup_theme,
    &mivo_scene_setup_smart_home,
    &mivo_scene_show_timer,
};

} // extern "C"

void mivo_scene_add_key_callback(MivoApp* app, GuiInputCallback callback) {
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), callback, app);
    gui_unlock(app->gui);
}

void mivo_scene_remove_key_callback(MivoApp* app, GuiInputCallback callback) {
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), callback);
    gui_unlock(app->gui);
}

void mivo_scene_show_current_run(MivoApp* app) {
    app->is_timer_resync_requested = true;
    // A Timer scene already on the stack is reused; only when there is none does one take the
    // current scene's place.
    if(!scene_manager_search_and_switch_to_previous_scene(app->scene_manager, MivoAppSceneIdTimer)) {
        scene_manager_replace_current_scene(app->scene_manager, MivoAppSceneIdTimer);
    }
}

bool mivo_scene_get_interval_run(MivoApp* app, MivoTimerRunInfo* run_info) {
    // run_info is filled in even when the result is false.
    mivo_timer_get_run_info(app->mivo_timer, run_info);
    if(run_info->config.mode == MivoTimerModeInterval) return true;
    TIZO_LOG_W(MIVO_LOG_TAG, "The run is no longer an interval run");
    if(run_info->state == MivoTimerStateIdle) {
        mivo_return_to_start_or_exit(app);
    } else {
        mivo_scene_show_current_run(app);
    }
    return false;
}

bool mivo_scene_on_start_key(const InputEvent* event, void* context) {
    // Other keys and press types return false and stay unhandled.
    if(event->key != InputKeyStart || event->type != InputTypeShort) return false;
    mivo_send_custom_event(static_cast<MivoApp*>(context), MivoCustomEventStartShortPressed);
    return true;
}

bool mivo_scene_is_leave_event(const SceneManagerEvent* event) {
    return event->type == SceneManagerEventTypeBack ||
           (event->type == SceneManagerEventTypeCustom && event->event == MivoCustomEventReturnToStart);
}

bool mivo_scene_setup_list_on_event(MivoApp* app, const SceneManagerEvent* event) {
    if(event->type == SceneManagerEventTypeBack) {
        mivo_pop_location(app);
        mivo_prepare_transition(app, MivoTransitionTypeDefault);
        return false;
    }
    return event->type == SceneManagerEventTypeCustom;
}
