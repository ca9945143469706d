/* Between two phases of an interval run: how many phases of the kind just ended are done, and the
 * bars of the run; after 2 s (or on Start) the prompt to start the next phase. */
#include <progress_counter.h>
#include <progress_view.h>
#include <run_later.h>

#include "mivo_scene_i.h"

namespace {

// Takes a snapshot of the interval run on entry, turns its phase index into counts for the counter
// and the bars, and builds both widgets on the front window. Two paths lead on to the Next scene,
// the delayed on_timeout and the Start key's custom event; both pass through go_to_next and differ
// only in the transition. A leave event goes back to the start or out of the application instead.
// on_exit undoes on_enter and takes a null counter as the sign that nothing was built.
constexpr uint32_t kProgressMs = 2000;

struct ProgressScene {
    ProgressCounter* front_progress_counter;
    ProgressView* front_progress_view;
    RunLater* run_later;
};

ProgressScene* scene_of(MivoApp* app) {
    return mivo_scene_data<ProgressScene>(app, MivoAppSceneIdProgress);
}

void go_to_next(MivoApp* app, MivoTransitionType transition) {
    mivo_prepare_transition(app, transition);
    scene_manager_replace_current_scene(app->scene_manager, MivoAppSceneIdNext);
}

void on_timeout(void* context) {
    go_to_next(static_cast<MivoApp*>(context), MivoTransitionTypeAutomatic);
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    ProgressScene* scene = scene_of(app);
    MivoTimerRunInfo run;
    // Without an interval run nothing is allocated, so the counter stays null and on_exit returns
    // early.
    if(!mivo_scene_get_interval_run(app, &run)) return;
    uint32_t index = run.current_interval_idx;
    uint32_t cycles = run.config.interval.cycles_count;
    uint32_t done = 0;
    uint32_t total = 0;
    switch(run.state) {
    case MivoTimerStateRest:
    case MivoTimerStateIdle:
        /* Work phases done. */
        done = (index + 1) / 2;
        // Even indexes are work phases and odd ones rests. With 3 cycles and index 3 (a rest comes
        // next), done is (3 + 1) / 2 = 2 of 3 work phases.
        total = cycles;
        break;
    case MivoTimerStateWork:
        /* Rests done. */
        done = index / 2;
        // Rests lie only between work phases, so 3 cycles have 2 of them. At index 2 (work comes
        // next) done is 2 / 2 = 1 of 2.
        total = cycles - 1;
        break;
    default:
        tizo_crash("Invalid MivoTimerState value");
    }

    mivo_scene_add_key_callback(app, mivo_scene_on_start_key);
    gui_lock(app->gui);
    scene->front_progress_counter = progress_counter_alloc(app->front_window);
    Widget* counter = progress_counter_get_base(scene->front_progress_counter);
    widget_set_align(counter, AlignTopMid);
    widget_set_pos_y(counter, 3);
    progress_counter_set_values(scene->front_progress_counter, done, total);
    scene->front_progress_view = progress_view_alloc(app->front_window);
    Widget* view = progress_view_get_base(scene->front_progress_view);
    widget_set_align(view, AlignBottomMid);
    /* The phase that has just ended; at index 0 none has. */
    if(index > 0) {
        progress_view_set_progress(scene->front_progress_view, index - 1, cycles, false);
        animate_pos_y(view, -6, 0, 300);
    } else {
        widget_set_visible(view, false);
    }
    gui_unlock(app->gui);
    // The handle is kept for on_exit to cancel: if Start or a leave event comes first, the timeout
    // must not replace whatever scene is current by then.
    scene->run_later = run_later(app->event_loop, on_timeout, app, kProgressMs);
    mivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    if(mivo_scene_is_leave_event(event)) {
        mivo_prepare_transition(app, MivoTransitionTypeDefault);
        mivo_return_to_start_or_exit(app);
    } else if(event->type == SceneManagerEventTypeCustom && event->event == MivoCustomEventStartShortPressed) {
        go_to_next(app, MivoTransitionTypeSkip);
    }
    return true;
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    ProgressScene* scene = scene_of(app);
    if(!scene->front_progress_counter) return;
    run_later_cancel(scene->run_later);
    mivo_scene_remove_key_callback(app, mivo_scene_on_start_key);
    gui_lock(app->gui);
    progress_view_free(scene->front_progress_view);
    progress_counter_free(scene->front_progress_counter);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

extern "C" const Scene mivo_scene_progress = {on_enter, on_exit, on_event, sizeof(ProgressScene)};
