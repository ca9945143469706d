/* The end of a run: confetti, "Well done!" (and for an interval run the cycles done), the session
 * sound. Leaving it finalizes the run. */
#include <anim_player.h>
#include <prompt_overlay.h>
#include <summary_label.h>

#include "mivo_scene_i.h"

namespace {

// on_exit tests front_anim to learn whether on_enter built the scene, so the three pointers must
// be set and cleared together.
struct FinishScene {
    AnimPlayer* front_anim;
    SummaryLabel* front_summary;
    PromptOverlay* front_prompt;
};

FinishScene* scene_of(MivoApp* app) {
    return mivo_scene_data<FinishScene>(app, MivoAppSceneIdFinish);
}

/* Gui thread under gui_lock, once per prompt cycle. */
void on_prompt_cycle(void* context) {
    // The context is the label itself, not the application as in the other callbacks here.
    summary_label_switch_display(static_cast<SummaryLabel*>(context));
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    FinishScene* scene = scene_of(app);
    MivoTimerRunInfo run;
    mivo_timer_get_run_info(app->mivo_timer, &run);

    mivo_scene_add_key_callback(app, mivo_scene_on_start_key);
    gui_lock(app->gui);
    scene->front_anim = anim_player_alloc(app->front_window);
    anim_player_set_source(scene->front_anim, "/ext/apps_assets/mivo/animations/finished_confetti_72x16.anim");
    scene->front_summary = summary_label_alloc(app->front_window);
    Widget* summary = summary_label_get_base(scene->front_summary);
    widget_set_align(summary, AlignTopMid);
    widget_set_pos_y(summary, 5);
    scene->front_prompt = prompt_overlay_alloc(app->front_window);
    prompt_overlay_set_animation_target(scene->front_prompt, summary);
    // The cycle count belongs to the interval config, so it is read only in that mode. In other
    // modes no callback is set and the label is never switched.
    if(run.config.mode == MivoTimerModeInterval) {
        summary_label_set_cycles_count(scene->front_summary, run.config.interval.cycles_count);
        prompt_overlay_set_callback(scene->front_prompt, on_prompt_cycle, scene->front_summary);
    }
    gui_unlock(app->gui);
    mivo_start_transition(app);
    mivo_play_sound(app, "/ext/apps_assets/mivo/sounds/session_completed.snd");
}

bool on_event(const SceneManagerEvent* event, void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    bool is_start = event->type == SceneManagerEventTypeCustom && event->event == MivoCustomEventStartShortPressed;
    // Start and the leave events end the run in the same way.
    if(is_start || mivo_scene_is_leave_event(event)) {
        mivo_prepare_transition(app, MivoTransitionTypeDefault);
        // Finalizing comes before the return, which may end the application.
        mivo_timer_finalize(app->mivo_timer);
        mivo_return_to_start_or_exit(app);
    }
    // Other events are taken and ignored, so the scene stays up until the user or the timer
    // service ends it.
    return true;
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    FinishScene* scene = scene_of(app);
    if(!scene->front_anim) return;
    mivo_scene_remove_key_callback(app, mivo_scene_on_start_key);
    gui_lock(app->gui);
    // The prompt goes first: it holds the summary as its animation target and, in an interval run,
    // as its callback context.
    prompt_overlay_free(scene->front_prompt);
    summary_label_free(scene->front_summary);
    anim_player_free(scene->front_anim);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

extern "C" const Scene mivo_scene_finish = {on_enter, on_exit, on_event, sizeof(FinishScene)};
