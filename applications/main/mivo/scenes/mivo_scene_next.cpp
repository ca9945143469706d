/* The prompt to start the phase that waits: "Start", the phase's arrow and name, and the run's
 * bars with the waiting one blinking. Start resumes the run in the Timer scene. */
#include <anim_player.h>
#include <flex_box.h>
#include <label.h>
#include <progress_view.h>
#include <prompt_overlay.h>

#include "mivo_scene_i.h"

namespace {

// The look of one phase kind. next_preset picks rows by fixed index, 0 for Work and 1 for Rest, so
// their order must not change.
struct MivoSceneNextPreset {
    const char* arrow_anim_path;
    const char* label_text;
    Color label_color;
};

/* By the state that waits: Work, Rest. */
const MivoSceneNextPreset mivo_scene_next_presets[] = {
    {"/ext/apps_assets/mivo/animations/arrow_red_5x5.anim", "MIVO", Color{74, 60, 255, 0xFF}},
    {"/ext/apps_assets/mivo/animations/arrow_green_5x5.anim", "REST", Color{116, 233, 10, 0xFF}},
};

// Any state but Work and Rest is a crash, so on_enter has to turn Idle away before calling this.
const MivoSceneNextPreset* next_preset(MivoTimerState state) {
    if(state == MivoTimerStateWork) return &mivo_scene_next_presets[0];
    if(state == MivoTimerStateRest) return &mivo_scene_next_presets[1];
    tizo_crash("Invalid MivoTimerState value");
}

// A null front_flex tells on_exit that nothing was built. The labels and the arrow are not kept
// here, since they are created inside the flex box and on_exit frees only that.
struct NextScene {
    PromptOverlay* front_prompt;
    FlexBox* front_flex;
    ProgressView* front_progress_view;
    MivoTimerState timer_state;
};

NextScene* scene_of(MivoApp* app) {
    return mivo_scene_data<NextScene>(app, MivoAppSceneIdNext);
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    NextScene* scene = scene_of(app);
    MivoTimerRunInfo run;
    // On false the helper has already switched scenes.
    if(!mivo_scene_get_interval_run(app, &run)) return;
    if(run.state == MivoTimerStateIdle) {
        /* The run ended while the scene was on its way: nothing waits to be started. */
        mivo_return_to_start_or_exit(app);
        return;
    }
    // Kept so that on_event picks the transition for the phase shown on screen, even if the run
    // has moved on since.
    scene->timer_state = run.state;
    const MivoSceneNextPreset* preset = next_preset(run.state);
    uint32_t index = run.current_interval_idx;

    mivo_scene_add_key_callback(app, mivo_scene_on_start_key);
    gui_lock(app->gui);
    scene->front_flex = flex_box_alloc(app->front_window);
    Widget* flex = flex_box_get_base(scene->front_flex);
    flex_box_set_flow(scene->front_flex, FlexBoxFlowRow);
    flex_box_set_align(scene->front_flex, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(scene->front_flex, 2);
    widget_set_align(flex, AlignTopMid);
    widget_set_pos_y(flex, 3);
    Label* start = label_alloc(flex);
    label_set_text(start, "Start");
    AnimPlayer* arrow = anim_player_alloc(flex);
    anim_player_set_source(arrow, preset->arrow_anim_path);
    Label* name = label_alloc(flex);
    label_set_text(name, preset->label_text);
    label_set_text_color(name, preset->label_color);

    scene->front_progress_view = progress_view_alloc(app->front_window);
    Widget* view = progress_view_get_base(scene->front_progress_view);
    widget_set_align(view, AlignBottomMid);
    /* Phase index - 1 is the last one done; before the first phase none is, and the view shows
     * every phase pending with the first one blinking. */
    if(index > 0) {
        // With index 3, phase 2 is passed as the last one done. The check on index also guards the
        // subtraction: for 0 the unsigned result would wrap to 4294967295.
        progress_view_set_progress(scene->front_progress_view, index - 1, run.config.interval.cycles_count, true);
    } else {
        widget_set_visible(view, false);
    }

    scene->front_prompt = prompt_overlay_alloc(app->front_window);
    // The prompt now refers to the flex box, so on_exit must free the prompt before it.
    prompt_overlay_set_animation_target(scene->front_prompt, flex);
    gui_unlock(app->gui);
    mivo_start_transition(app);
}

void back(MivoApp* app) {
    // Leaving gives up the waiting phase: the run is stopped before the scene goes.
    mivo_timer_stop(app->mivo_timer);
    mivo_prepare_transition(app, MivoTransitionTypeDefault);
    mivo_return_to_start_or_exit(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    NextScene* scene = scene_of(app);
    if(mivo_scene_is_leave_event(event)) {
        back(app);
    } else if(event->type == SceneManagerEventTypeCustom) {
        if(event->event == MivoCustomEventStartShortPressed) {
            // Only Work and Rest get past next_preset, so whatever is not Rest here is Work.
            mivo_prepare_transition(app,
                scene->timer_state == MivoTimerStateRest ? MivoTransitionTypeRest : MivoTransitionTypeWork);
            // is_timer_resync_requested is not set here, unlike in mivo_scene_show_current_run,
            // which shows the run without resuming it.
            if(!scene_manager_search_and_switch_to_previous_scene(app->scene_manager, MivoAppSceneIdTimer)) {
                scene_manager_replace_current_scene(app->scene_manager, MivoAppSceneIdTimer);
            }
        }
    }
    // Back is taken as well, because back() has already chosen where to go.
    return true;
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    NextScene* scene = scene_of(app);
    if(!scene->front_flex) return;
    // The helper takes gui_lock itself, so it is called before the lock below.
    mivo_scene_remove_key_callback(app, mivo_scene_on_start_key);
    gui_lock(app->gui);
    prompt_overlay_free(scene->front_prompt);
    progress_view_free(scene->front_progress_view);
    flex_box_free(scene->front_flex);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

extern "C" const Scene mivo_scene_next = {on_enter, on_exit, on_event, sizeof(NextScene)};
