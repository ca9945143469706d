/* The running timer: the theme's indicator with the run's progress, the time left (on the front
 * display and on the back display's card), the pause overlay, the countdown sounds, and the
 * keys that pause, skip and lengthen or shorten the phase. */
#include <pause_overlay.h>
#include <timer_indicator.h>
#include <timer_label.h>

#include <cstdio>

#include "mivo_scene_i.h"

namespace {

// Shows a run that the timer service drives. The service's thread calls on_timer_event, which
// stores the news in TimerScene and queues a custom event; on_event then updates the widgets,
// sounds, priority and blanking on the application's side. Keys take the same queue from the Gui
// thread, and most only ask the service for a change, whose result comes back as an event. With a
// custom theme the label hides during work and returns at intervals, timed by show_label_timer.
// on_enter subscribes before it starts or resyncs a run, and on_exit unsubscribes before it frees
// the widgets.
constexpr uint32_t kLabelHiddenMs = 15000;
constexpr uint32_t kLabelShownMs = 5000;
constexpr int32_t kTimeStepMinutes = 5;

const char* const kSoundTick = "/ext/apps_assets/mivo/sounds/countdown_tick.snd";
const char* const kSoundFinish = "/ext/apps_assets/mivo/sounds/countdown_finish.snd";

// Indexes into mivo_timer_indicator_presets, whose entries must stay in this order.
enum {
    IndicatorPresetWork = 0,
    IndicatorPresetRest = 1,
    IndicatorPresetInfinite = 2,
};

// Fills one table entry. A null path leaves that layer out, as in the Infinite preset, which has
// neither progress nor foreground.
TimerIndicatorPreset indicator_preset(const char* anim, const char* lottie, TimerIndicatorProgressDirection direction,
    uint8_t end_offset, const char* image) {
    TimerIndicatorPreset preset = {};
    preset.background_config.anim_path = anim;
    preset.progress_config.lottie_path = lottie;
    preset.progress_config.direction = direction;
    preset.progress_config.start_offset_px = 0;
    preset.progress_config.end_offset_px = end_offset;
    preset.foreground_config.image_path = image;
    return preset;
}

const TimerIndicatorPreset mivo_timer_indicator_presets[] = {
    indicator_preset("/ext/apps_assets/mivo/animations/particles_mivo_41x16.anim",
        "/ext/apps_assets/mivo/lottie/progress_mivo_41x16.json", TimerIndicatorProgressDirectionHorizontal, 38,
        "/ext/apps_assets/mivo/images/indicator_mivo_41x16.image"),
    indicator_preset("/ext/apps_assets/mivo/animations/particles_rest_41x16.anim",
        "/ext/apps_assets/mivo/lottie/progress_rest_41x16.json", TimerIndicatorProgressDirectionVertical, 22,
        "/ext/apps_assets/mivo/images/indicator_rest_41x16.image"),
    indicator_preset("/ext/apps_assets/mivo/animations/indicator_mivo_72x16.anim", nullptr,
        TimerIndicatorProgressDirectionHorizontal, 0, nullptr),
};

const TimerIndicatorTransition mivo_timer_indicator_transitions[] = {
    {"/ext/apps_assets/mivo/animations/indicator_mivo_transition_72x16.anim", 666, 70, 39},
};

/* Work, Rest. */
const TimerLabelPreset mivo_timer_label_presets[] = {
    {{Color{119, 96, 255, 0xFF}, Color{57, 41, 139, 0xFF}}},
    {{Color{135, 194, 62, 0xFF}, Color{68, 99, 29, 0xFF}}},
};

// Shared between two threads: the subscriber writes the run's fields and the application's
// handlers read them. The widgets are touched only under gui_lock.
struct TimerScene {
    TimerIndicator* timer_indicator;
    TimerLabel* timer_label;
    PauseOverlay* pause_overlay;
    TizoPubSub* timer_pubsub;
    TizoPubSubSubscription* timer_sub;
    TizoEventLoopTimer* show_label_timer;
    // Holds the custom theme's background or image. It lives in the scene because on_state_changed
    // passes on its address.
    TimerIndicatorPreset custom_preset;
    /* Written by the subscriber on the timer service's thread, read here. */
    MivoTimerMode timer_mode;
    // The mode before the last change, kept so that on_state_changed can tell when an infinite run
    // has become a timed one.
    MivoTimerMode prev_timer_mode;
    MivoTimerState timer_state;
    uint32_t time_elapsed_s;
    uint32_t time_remaining_s;
    bool is_custom_theme;
    bool is_paused;
    bool is_force_ended;
    /* A TimerTick is queued and not yet handled: later ticks only update the stored times. */
    bool is_tick_pending;
    // The subscriber's context is the scene, so this is its way to the application's event queue.
    MivoApp* app;
};

TimerScene* scene_of(MivoApp* app) {
    return mivo_scene_data<TimerScene>(app, MivoAppSceneIdTimer);
}

/* The timer service's thread: store and queue, never wait (the application thread may be
 * unsubscribing, which waits for this publish to end). */
void on_timer_event(const void* message, void* context) {
    TimerScene* scene = static_cast<TimerScene*>(context);
    const MivoTimerEvent* event = static_cast<const MivoTimerEvent*>(message);
    switch(event->type) {
    case MivoTimerEventTypeTick:
        scene->time_elapsed_s = event->tick.time_elapsed_s;
        scene->time_remaining_s = event->tick.time_remaining_s;
        // Only the tick that turns the flag from false to true queues an event. If ticks with 10,
        // 9 and 8 s left arrive while the application is busy, one event waits and its handler
        // shows 8.
        if(!__atomic_exchange_n(&scene->is_tick_pending, true, __ATOMIC_ACQ_REL)) {
            if(!mivo_send_custom_event(scene->app, MivoCustomEventTimerTick)) {
                // If the event could not be queued, the flag has to be cleared again; left set, it
                // would keep all later ticks from queuing one.
                __atomic_store_n(&scene->is_tick_pending, false, __ATOMIC_RELEASE);
            }
        }
        break;
    case MivoTimerEventTypeModeChanged:
        // Must come before the next line, which overwrites the old mode.
        scene->prev_timer_mode = scene->timer_mode;
        scene->timer_mode = event->mode_changed.mode;
        mivo_send_custom_event(scene->app, MivoCustomEventTimerModeChanged);
        break;
    case MivoTimerEventTypeStateChanged:
        scene->timer_state = event->state_changed.state;
        mivo_send_custom_event(scene->app, MivoCustomEventTimerStateChanged);
        break;
    case MivoTimerEventTypeIntervalEnded:
        scene->is_force_ended = event->interval_ended.is_forced;
        mivo_send_custom_event(scene->app, MivoCustomEventTimerIntervalEnded);
        break;
    case MivoTimerEventTypePaused:
        scene->is_paused = event->paused.is_paused;
        mivo_send_custom_event(scene->app, MivoCustomEventTimerPaused);
        break;
    default:
        break;
    }
}

/* Gui thread under gui_lock. */
bool on_key(const InputEvent* event, void* context) {
    // Other kinds of press are not taken and stay available to other handlers.
    if(event->type != InputTypeShort) return false;
    MivoApp* app = static_cast<MivoApp*>(context);
    uint32_t custom;
    switch(event->key) {
    case InputKeyUp:
        custom = MivoCustomEventTimeIncrement;
        break;
    case InputKeyDown:
        custom = MivoCustomEventTimeDecrement;
        break;
    case InputKeyOk:
        custom = MivoCustomEventTimerSkip;
        break;
    case InputKeyStart:
        custom = MivoCustomEventStartShortPressed;
        break;
    default:
        return false;
    }
    // This runs on the Gui thread with its lock held, so the key is only queued; on_event calls
    // the timer service later.
    mivo_send_custom_event(app, custom);
    return true;
}

// False for MivoTimerModeMax as well, the value that stands for no mode yet between on_enter and
// the first mode event.
bool is_timed(MivoTimerMode mode) {
    return mode == MivoTimerModeSimple || mode == MivoTimerModeInterval;
}

// True when the label should give way to the theme's picture: a custom theme in a work phase. Rest
// phases use the built-in preset even under a custom theme.
bool label_tweaks(const TimerScene* scene) {
    return scene->is_custom_theme && scene->timer_state == MivoTimerStateWork;
}

void apply_theme(MivoApp* app, TimerScene* scene) {
    if(mivo_theme_is_default(app->theme)) {
        scene->is_custom_theme = false;
        return;
    }
    MivoThemeInfo info;
    mivo_theme_get_info(app->theme, &info);
    // Cleared first, so that switching from an image theme to an animated one does not leave the
    // old image in the foreground.
    scene->custom_preset = {};
    if(info.bg_type == MivoThemeFileTypeImage) {
        scene->custom_preset.foreground_config.image_path = info.bg_path;
    } else {
        scene->custom_preset.background_config.anim_path = info.bg_path;
    }
    scene->is_custom_theme = true;
}

// Only work that is actually running raises the priority and keeps the front display from
// blanking; a pause, a rest or Idle reverses both.
void update_priority_and_blanking(MivoApp* app, const TimerScene* scene) {
    bool is_running_work = scene->timer_state == MivoTimerStateWork && !scene->is_paused;
    mivo_set_priority(app, is_running_work);
    mivo_set_front_display_blanking(app, !is_running_work);
}

/* Remaining time for the back display's card, "MM:SS" below an hour, "H:MM:SS" from it. */
void format_remaining(uint32_t seconds, char* out, size_t size) {
    // 3599 s gives "59:59" and 3600 s gives "1:00:00"; 3725 s gives "1:02:05".
    if(seconds < 3600) {
        snprintf(out, size, "%02lu:%02lu", (unsigned long)(seconds / 60), (unsigned long)(seconds % 60));
    } else {
        snprintf(out, size, "%lu:%02lu:%02lu", (unsigned long)(seconds / 3600), (unsigned long)(seconds / 60 % 60),
            (unsigned long)(seconds % 60));
    }
}

void on_tick(MivoApp* app, TimerScene* scene) {
    // Cleared before the times are read: a tick that arrives from here on queues a new event, so
    // its values are not left undisplayed.
    __atomic_store_n(&scene->is_tick_pending, false, __ATOMIC_RELEASE);
    uint32_t elapsed = scene->time_elapsed_s;
    uint32_t remaining = scene->time_remaining_s;
    // Added in 64 bits, so two large 32-bit values cannot wrap. With 300 s elapsed and 900 s left
    // the total is 1200 and the progress 0.25.
    uint64_t total = (uint64_t)elapsed + remaining;
    /* A run of no length at all is complete, not 0 / 0. */
    float progress = total ? (float)((double)elapsed / (double)total) : 1.0f;
    char text[16];
    format_remaining(remaining, text, sizeof(text));

    gui_lock(app->gui);
    // An infinite run has no end to measure against, so its indicator gets no progress.
    if(scene->timer_mode != MivoTimerModeInfinite) timer_indicator_set_progress(scene->timer_indicator, progress);
    timer_label_set_time(scene->timer_label, remaining);
    mirror_card_set_footer_primary_text(app->timer_card, text);
    // Brings the hidden label back for the final countdown; 5 s on show covers the seconds 3, 2, 1
    // and 0.
    if(label_tweaks(scene) && remaining == 3) {
        timer_label_show(scene->timer_label, true);
        tizo_event_loop_timer_start(scene->show_label_timer, kLabelShownMs);
    }
    gui_unlock(app->gui);

    // Ticks sound at 3, 2 and 1 s and the finish sound at 0. Infinite and Idle are excluded,
    // because a remaining time of 0 does not mean the end of a phase there.
    if(scene->timer_mode != MivoTimerModeInfinite && scene->timer_state != MivoTimerStateIdle) {
        if(remaining >= 1 && remaining <= 3) mivo_play_sound(app, kSoundTick);
        if(remaining == 0) mivo_play_sound(app, kSoundFinish);
    }
}

// The label and the card's footer both show the time left, so they appear only in the timed modes.
void on_mode_changed(MivoApp* app, TimerScene* scene) {
    bool timed = is_timed(scene->timer_mode);
    gui_lock(app->gui);
    if(timed) {
        timer_label_show(scene->timer_label, false);
    } else {
        timer_label_hide(scene->timer_label, false);
    }
    mirror_card_set_show_footer(app->timer_card, timed);
    gui_unlock(app->gui);
}

void on_state_changed(MivoApp* app, TimerScene* scene) {
    // For Idle all three stay null, so the indicator and the label are given no preset.
    const TimerIndicatorPreset* preset = nullptr;
    const TimerIndicatorTransition* transition = nullptr;
    const TimerLabelPreset* label_preset = nullptr;
    switch(scene->timer_state) {
    case MivoTimerStateWork:
        // The custom theme wins over the mode, so an infinite run also shows it instead of the
        // Infinite preset.
        if(scene->is_custom_theme) {
            preset = &scene->custom_preset;
        } else if(scene->timer_mode == MivoTimerModeInfinite) {
            preset = &mivo_timer_indicator_presets[IndicatorPresetInfinite];
        } else {
            preset = &mivo_timer_indicator_presets[IndicatorPresetWork];
            /* An infinite run that became a timed one grows its indicator into the timed one. */
            if(scene->prev_timer_mode == MivoTimerModeInfinite) transition = &mivo_timer_indicator_transitions[0];
        }
        label_preset = &mivo_timer_label_presets[0];
        break;
    case MivoTimerStateRest:
        preset = &mivo_timer_indicator_presets[IndicatorPresetRest];
        label_preset = &mivo_timer_label_presets[1];
        break;
    default:
        break;
    }
    gui_lock(app->gui);
    timer_indicator_set_preset(scene->timer_indicator, preset, transition);
    timer_label_set_preset(scene->timer_label, label_preset);
    // A custom theme starts its work phase with the label hidden, and with a background for when
    // it appears over the picture. Otherwise the label stays up without one, if the mode has a
    // time to show.
    if(label_tweaks(scene)) {
        timer_label_enable_background(scene->timer_label, true);
        timer_label_hide(scene->timer_label, false);
    } else {
        timer_label_enable_background(scene->timer_label, false);
        if(is_timed(scene->timer_mode)) timer_label_show(scene->timer_label, false);
    }
    gui_unlock(app->gui);
    if(label_tweaks(scene)) {
        tizo_event_loop_timer_start(scene->show_label_timer, kLabelHiddenMs);
    } else {
        // Needed when work gives way to rest: a timer still running would hide the label in a
        // phase where it should stay visible.
        tizo_event_loop_timer_stop(scene->show_label_timer);
    }
    update_priority_and_blanking(app, scene);
}

// The one-shot timer's own interval is the state of the cycle. 15000 means the label was hidden
// and is now due, 5000 that it has been shown long enough. Each call restarts the timer with the
// other value, so the label shows for 5 s in every 20.
void on_show_label_timer(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    TimerScene* scene = scene_of(app);
    uint32_t interval = tizo_event_loop_timer_get_interval(scene->show_label_timer);
    gui_lock(app->gui);
    if(interval == kLabelHiddenMs) {
        timer_label_show(scene->timer_label, true);
    } else if(interval == kLabelShownMs) {
        timer_label_hide(scene->timer_label, true);
    } else {
        tizo_crash("Illegal timer label interval");
    }
    gui_unlock(app->gui);
    tizo_event_loop_timer_start(scene->show_label_timer, interval == kLabelHiddenMs ? kLabelShownMs : kLabelHiddenMs);
}

// Pausing stops the label's cycle and leaves the label as it is. Resuming under a custom theme
// hides it and begins a fresh 15 s wait, whatever point the cycle had reached.
void on_paused(MivoApp* app, TimerScene* scene) {
    bool paused = scene->is_paused;
    gui_lock(app->gui);
    pause_overlay_show(scene->pause_overlay, paused);
    mirror_card_set_show_header(app->timer_card, !paused);
    if(!paused && label_tweaks(scene)) timer_label_hide(scene->timer_label, true);
    gui_unlock(app->gui);
    if(!paused && label_tweaks(scene)) {
        tizo_event_loop_timer_start(scene->show_label_timer, kLabelHiddenMs);
    } else {
        tizo_event_loop_timer_stop(scene->show_label_timer);
    }
    update_priority_and_blanking(app, scene);
}

void on_interval_ended(MivoApp* app, TimerScene* scene) {
    MivoTransitionType transition = MivoTransitionTypeWorkDone;
    // Checked first: a phase cut short counts as a skip whether it was work or rest. Idle keeps
    // WorkDone, which fits an interval run, since its last phase is work.
    if(scene->is_force_ended) {
        transition = MivoTransitionTypeSkip;
    } else if(scene->timer_state == MivoTimerStateRest) {
        transition = MivoTransitionTypeRestDone;
    }
    mivo_prepare_transition(app, transition);
    mivo_set_front_display_blanking(app, true);
    /* A phase that ends and waits sends no state change: the stored state is the one that
     * ended; the end of the run has already sent Idle. */
    MivoAppSceneId next = MivoAppSceneIdFinish;
    // An interval run goes to Progress while phases remain and to Ending once Idle has been
    // stored. Other modes go to Finish.
    if(scene->timer_mode == MivoTimerModeInterval) {
        next = scene->timer_state == MivoTimerStateIdle ? MivoAppSceneIdEnding : MivoAppSceneIdProgress;
    }
    scene_manager_next_scene(app->scene_manager, next);
}

// Shows a hidden label for 5 s so that the change can be seen. minutes is negative for a
// decrement. The new time is not set here, but comes back from the service as an event.
void change_time(MivoApp* app, TimerScene* scene, int32_t minutes) {
    if(label_tweaks(scene)) {
        gui_lock(app->gui);
        timer_label_show(scene->timer_label, true);
        gui_unlock(app->gui);
        tizo_event_loop_timer_start(scene->show_label_timer, kLabelShownMs);
    }
    mivo_timer_add_time(app->mivo_timer, minutes);
}

/* Shows a run that changed under another scene as it is now, without starting it. */
void resync(MivoApp* app, TimerScene* scene) {
    MivoTimerRunInfo run;
    MivoTimerSnapshot snapshot;
    mivo_timer_get_run_info(app->mivo_timer, &run);
    mivo_timer_get_snapshot(app->mivo_timer, &snapshot);
    scene->timer_mode = run.config.mode;
    scene->timer_state = run.state;
    // A run that has not started is taken as not paused, without looking at the snapshot's common
    // part.
    scene->is_paused = snapshot.type != MivoTimerSnapshotTypeNotStarted && snapshot.common.is_paused;
    if(snapshot.type == MivoTimerSnapshotTypeSimple) scene->time_remaining_s = snapshot.simple.time_left_ms / 1000;
    if(snapshot.type == MivoTimerSnapshotTypeInterval) {
        // Milliseconds to whole seconds: with a total of 1500000 and 1200000 left, 1200 s remain
        // and 300 s have elapsed.
        scene->time_remaining_s = snapshot.interval.state.time_left_ms / 1000;
        scene->time_elapsed_s =
            (snapshot.interval.state.time_total_ms - snapshot.interval.state.time_left_ms) / 1000;
    }
    // The handlers are called directly, in place of the events this scene missed. Pause comes
    // after state, because on_state_changed may start the label's timer and on_paused has to stop
    // it again if the run is paused.
    on_mode_changed(app, scene);
    on_state_changed(app, scene);
    on_paused(app, scene);
    on_tick(app, scene);
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    TimerScene* scene = scene_of(app);
    *scene = {};
    // Must be set before the subscription below, as on_timer_event sends its events through it.
    scene->app = app;
    /* No automatic update restarts the device while a run shows. */
    if(app->updater) updater_pause_autoupdates(app->updater);
    apply_theme(app, scene);
    mivo_scene_add_key_callback(app, on_key);
    gui_lock(app->gui);
    scene->timer_indicator = timer_indicator_alloc(app->front_window);
    scene->timer_label = timer_label_alloc(app->front_window);
    widget_set_align(timer_label_get_base(scene->timer_label), AlignTopRight);
    scene->pause_overlay = pause_overlay_alloc(app->front_window);
    mirror_card_set_show_header(app->timer_card, true);
    widget_set_visible(mirror_card_get_base(app->timer_card), true);
    gui_unlock(app->gui);
    // Stands for no mode yet. The first mode change copies it into prev_timer_mode, so a run that
    // starts out timed does not play the transition from an infinite one.
    scene->timer_mode = MivoTimerModeMax;
    scene->prev_timer_mode = MivoTimerModeMax;
    scene->timer_state = MivoTimerStateIdle;
    scene->timer_pubsub = mivo_timer_get_pubsub(app->mivo_timer);
    // Subscribed only once the widgets exist, and before the run is started below, so that its
    // first events are not missed.
    scene->timer_sub = tizo_pubsub_subscribe(scene->timer_pubsub, on_timer_event, scene);
    scene->show_label_timer =
        tizo_event_loop_timer_alloc(app->event_loop, on_show_label_timer, TizoEventLoopTimerTypeOnce, app);

    if(app->show_timer_requested && app->is_service_waiting) {
        /* The service brought the timer up and is waiting for this application: it publishes the
         * run as soon as the request is answered. */
    } else if(app->show_timer_requested || app->is_timer_resync_requested) {
        // A one-time request: cleared here so that the next entry starts a run in the normal way.
        app->is_timer_resync_requested = false;
        resync(app, scene);
    } else {
        mivo_timer_start(app->mivo_timer, mivo_get_profile_id(app));
    }
    mivo_start_transition(app);
}

void leave(MivoApp* app) {
    // Stops the run before the scene is left, so that it does not go on with no scene to show it.
    mivo_timer_stop(app->mivo_timer);
    mivo_prepare_transition(app, MivoTransitionTypeDefault);
    mivo_set_front_display_blanking(app, false);
    mivo_return_to_start_or_exit(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    TimerScene* scene = scene_of(app);
    if(event->type == SceneManagerEventTypeBack) {
        // Back on a paused run only resumes it; a second Back then leaves.
        if(scene->is_paused) {
            mivo_timer_toggle(app->mivo_timer);
        } else {
            leave(app);
        }
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case MivoCustomEventTimerTick:
        on_tick(app, scene);
        break;
    case MivoCustomEventTimerModeChanged:
        on_mode_changed(app, scene);
        break;
    case MivoCustomEventTimerStateChanged:
        on_state_changed(app, scene);
        break;
    case MivoCustomEventTimerPaused:
        on_paused(app, scene);
        break;
    case MivoCustomEventTimerIntervalEnded:
        on_interval_ended(app, scene);
        break;
    case MivoCustomEventTimerSkip:
        // Only an interval run has a next phase to skip to, and the key does nothing while the run
        // is paused.
        if(scene->timer_mode == MivoTimerModeInterval && !scene->is_paused) {
            mivo_prepare_transition(app, MivoTransitionTypeSkip);
            // No scene change is made here, so the transition is started directly instead of by a
            // next scene's on_enter.
            mivo_start_transition(app);
            mivo_timer_skip(app->mivo_timer);
        }
        break;
    case MivoCustomEventTimeIncrement:
        change_time(app, scene, kTimeStepMinutes);
        break;
    case MivoCustomEventTimeDecrement:
        change_time(app, scene, -kTimeStepMinutes);
        break;
    case MivoCustomEventStartShortPressed:
        // The overlay is not touched here; it follows when the service reports the pause or the
        // resumption.
        mivo_timer_toggle(app->mivo_timer);
        break;
    case MivoCustomEventReturnToStart:
        mivo_prepare_transition(app, MivoTransitionTypeAutomatic);
        mivo_return_to_start_or_exit(app);
        break;
    case MivoCustomEventAppConfigChanged:
        /* Takes effect at the next state change. */
        apply_theme(app, scene);
        break;
    default:
        break;
    }
    return true;
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    TimerScene* scene = scene_of(app);
    // The service's request has been dealt with. While this flag is set, the setup scenes do not
    // save their values.
    app->show_timer_requested = false;
    mivo_set_priority(app, false);
    // Freed before the widgets, because its callback shows and hides the label.
    tizo_event_loop_timer_free(scene->show_label_timer);
    // Waits for a publish in progress to end, so afterwards the subscriber no longer writes into
    // the scene.
    tizo_pubsub_unsubscribe(scene->timer_pubsub, scene->timer_sub);
    scene->is_force_ended = false;
    scene->is_paused = false;
    mivo_scene_remove_key_callback(app, on_key);
    gui_lock(app->gui);
    mirror_card_set_show_header(app->timer_card, false);
    mirror_card_set_show_footer(app->timer_card, false);
    pause_overlay_free(scene->pause_overlay);
    timer_label_free(scene->timer_label);
    timer_indicator_free(scene->timer_indicator);
    gui_unlock(app->gui);
    // Cleared so that no stale pointers remain in the scene's data after the widgets are freed.
    scene->timer_indicator = nullptr;
    scene->timer_label = nullptr;
    scene->pause_overlay = nullptr;
    scene->timer_sub = nullptr;
    scene->show_label_timer = nullptr;
    // Pairs with the pause in on_enter; without it automatic updates would stay off after the
    // first run.
    if(app->updater) updater_resume_autoupdates(app->updater);
}

} // namespace

extern "C" const Scene mivo_scene_timer = {on_enter, on_exit, on_event, sizeof(TimerScene)};

// Gives code outside this file the live indicator. It is null unless the timer scene is current,
// and the pointer holds only until on_exit frees the widget.
TimerIndicator* mivo_scene_timer_get_indicator(MivoApp* app) {
    if(scene_manager_get_current_scene_id(app->scene_manager) != MivoAppSceneIdTimer) return nullptr;
    return scene_of(app)->timer_indicator;
}

// The same rule for the label: callers must handle null and must not keep the pointer beyond the
// scene.
TimerLabel* mivo_scene_timer_get_label(MivoApp* app) {
    if(scene_manager_get_current_scene_id(app->scene_manager) != MivoAppSceneIdTimer) return nullptr;
    return scene_of(app)->timer_label;
}
