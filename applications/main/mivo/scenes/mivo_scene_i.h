/* What the scene sources share: every scene's Scene record and the helpers they have in common. */
#pragma once

#include "../mivo_app_i.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const Scene mivo_scene_start;
extern const Scene mivo_scene_overview;
extern const Scene mivo_scene_timer;
extern const Scene mivo_scene_next;
extern const Scene mivo_scene_progress;
extern const Scene mivo_scene_ending;
extern const Scene mivo_scene_finish;
extern const Scene mivo_scene_setup;
extern const Scene mivo_scene_setup_timer;
extern const Scene mivo_scene_setup_theme;
extern const Scene mivo_scene_setup_smart_home;
extern const Scene mivo_scene_show_timer;

#ifdef __cplusplus
}
#endif

/* The scene's data block. */
template <typename T> T* mivo_scene_data(MivoApp* app, MivoAppSceneId id) {
    return static_cast<T*>(scene_manager_get_scene_data(app->scene_manager, id));
}

/* Registers a Gui-thread key callback on the Main layer; take no gui_lock. */
void mivo_scene_add_key_callback(MivoApp* app, GuiInputCallback callback);
void mivo_scene_remove_key_callback(MivoApp* app, GuiInputCallback callback);

/* For the scenes that only make sense during an interval run (Progress, Next, Ending): reads the
 * run and returns true when it is one. Otherwise (a snapshot from elsewhere changed the mode
 * under the scene) it leaves the scene for the Timer scene, or for Start (or the application's
 * end) when nothing runs any more, and returns false: the caller builds nothing. */
bool mivo_scene_get_interval_run(MivoApp* app, MivoTimerRunInfo* run_info);
/* Leaves the current scene for the Timer scene, showing the run as it is now without starting
 * or resuming it. */
void mivo_scene_show_current_run(MivoApp* app);
/* Key callback of the scenes that only take Start: Short Start becomes StartShortPressed. */
bool mivo_scene_on_start_key(const InputEvent* event, void* context);

typedef struct TimerIndicator TimerIndicator;
typedef struct TimerLabel TimerLabel;
/* The Timer scene's indicator and time label while that scene is current, else null; under
 * gui_lock. */
TimerIndicator* mivo_scene_timer_get_indicator(MivoApp* app);
TimerLabel* mivo_scene_timer_get_label(MivoApp* app);
/* Back, or the timer service's ReturnToStart: the scenes after a phase treat both alike. */
bool mivo_scene_is_leave_event(const SceneManagerEvent* event);
/* The event handler of the setup scenes whose lists take every key: Back pops the location and
 * is left to the scene manager (the setup menu returns); scene events are taken. */
bool mivo_scene_setup_list_on_event(MivoApp* app, const SceneManagerEvent* event);
