/* After the last phase of an interval run: a bar per completed cycle lights up, then the ending
 * animation plays once and the summary follows (or at once on Start). */
#include <anim_player.h>
#include <summary_view.h>

#include "mivo_scene_i.h"

namespace {

// on_enter sets both pointers or neither, and on_exit takes a null front_summary to mean that
// nothing was built.
struct EndingScene {
    SummaryView* front_summary;
    AnimPlayer* front_anim;
};

EndingScene* scene_of(MivoApp* app) {
    return mivo_scene_data<EndingScene>(app, MivoAppSceneIdEnding);
}

/* Gui thread under gui_lock. */
void on_anim_frame(AnimPlayer* player, const AnimFileFrameInfo* info, void* context) {
    UNUSED(player);
    // A frame flagged both Finished and Error sends nothing; the scene then stays until Start or a
    // leave event.
    if((info->flags & AnimFileFrameFlagFinished) && !(info->flags & AnimFileFrameFlagError)) {
        mivo_send_custom_event(static_cast<MivoApp*>(context), MivoCustomEventAnimationCompleted);
    }
}

/* Gui thread under gui_lock: the summary has lit its last bar. */
void on_summary_completed(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    EndingScene* scene = scene_of(app);
    widget_set_visible(anim_player_get_base(scene->front_anim), true);
    anim_player_start(scene->front_anim);
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    EndingScene* scene = scene_of(app);
    MivoTimerRunInfo run;
    // The helper has already left for another scene when it returns false, so both pointers stay
    // null.
    if(!mivo_scene_get_interval_run(app, &run)) return;

    mivo_scene_add_key_callback(app, mivo_scene_on_start_key);
    // The lock is held for the whole build because the two widget callbacks run under it too:
    // neither can meet a half-built scene.
    gui_lock(app->gui);
    scene->front_anim = anim_player_alloc(app->front_window);
    Widget* anim = anim_player_get_base(scene->front_anim);
    anim_player_set_source(scene->front_anim, "/ext/apps_assets/mivo/animations/mivo_ending_72x16.anim");
    anim_player_set_section(scene->front_anim, AnimFilePlayFlagNone, "default");
    // The animation waits paused and hidden until on_summary_completed shows and starts it.
    anim_player_pause(scene->front_anim);
    anim_player_set_frame_callback(scene->front_anim, on_anim_frame, app);
    widget_set_visible(anim, false);

    scene->front_summary = summary_view_alloc(app->front_window);
    Widget* summary = summary_view_get_base(scene->front_summary);
    widget_set_align(summary, AlignCenter);
    summary_view_set_completed_callback(scene->front_summary, on_summary_completed, app);
    summary_view_set_cycles_count(scene->front_summary, run.config.interval.cycles_count);
    animate_pos_y(summary, -6, 0, 500);
    gui_unlock(app->gui);
    mivo_start_transition(app);
}

void go_to_finish(MivoApp* app, MivoTransitionType transition) {
    // The transition has to be prepared before the switch, since the next scene's on_enter starts
    // it.
    mivo_prepare_transition(app, transition);
    scene_manager_replace_current_scene(app->scene_manager, MivoAppSceneIdFinish);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    if(mivo_scene_is_leave_event(event)) {
        mivo_prepare_transition(app, MivoTransitionTypeDefault);
        mivo_return_to_start_or_exit(app);
    } else if(event->type == SceneManagerEventTypeCustom) {
        if(event->event == MivoCustomEventStartShortPressed) go_to_finish(app, MivoTransitionTypeSkip);
        if(event->event == MivoCustomEventAnimationCompleted) go_to_finish(app, MivoTransitionTypeEnding);
    }
    // Every event counts as handled, Back included, so the scene manager does not add its own step
    // back.
    return true;
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    EndingScene* scene = scene_of(app);
    // The block is cleared at the end, so a second exit without a new entry stops here.
    if(!scene->front_summary) return;
    // Done before taking the lock, because the helper takes gui_lock itself.
    mivo_scene_remove_key_callback(app, mivo_scene_on_start_key);
    gui_lock(app->gui);
    summary_view_free(scene->front_summary);
    anim_player_free(scene->front_anim);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

// The size must be that of the struct scene_of casts to, as the data block is reached through that
// cast alone.
extern "C" const Scene mivo_scene_ending = {on_enter, on_exit, on_event, sizeof(EndingScene)};
