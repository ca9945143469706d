/*
 * Runs the application on an event loop fed by three message queues: Back presses from the Gui
 * thread, scene events, and requests from the timer service. The queue handlers run on the
 * application thread and pass their work to the scene manager, so other threads reach the scenes
 * through a queue. A service request is a heap object shared by both threads, with an atomic
 * holder count deciding who frees it and an atomic phase telling whether the service is still
 * waiting. Start-up publishes the application's record last, and shutdown withdraws it first,
 * answering queued requests meanwhile.
 */
#include "mivo_app_i.h"

#include <cstring>

namespace {

// Input and scene events are put without waiting, so these sizes bound how many may pile up while
// the application thread is busy; beyond them events are dropped with a warning.
constexpr uint32_t kInputQueueSize = 8;
constexpr uint32_t kEventQueueSize = 8;
/* Room for the requests the service leaves unanswered while this thread waits for it. */
constexpr uint32_t kApiQueueSize = 4;
constexpr size_t kPriorityActive = 90;
constexpr size_t kPriorityInactive = 10;

const char* const kTransitionOval = "/ext/apps_assets/mivo/animations/transition_oval_72x16.anim";
const char* const kTransitionSkip = "/ext/apps_assets/mivo/animations/transition_skip_72x16.anim";
const char* const kTransitionSelect = "/ext/shared/animations/transition_select_72x16.anim";
const char* const kTransitionSelectRed = "/ext/apps_assets/mivo/animations/transition_select_red_72x16.anim";
const char* const kTransitionSelectGreen = "/ext/apps_assets/mivo/animations/transition_select_green_72x16.anim";
const char* const kTransitionDoneMivo = "/ext/apps_assets/mivo/animations/transition_done_mivo_72x16.anim";
const char* const kTransitionDoneRest = "/ext/apps_assets/mivo/animations/transition_done_rest_72x16.anim";
const char* const kTransitionFlash = "/ext/apps_assets/mivo/animations/transition_flash_72x16.anim";

// Builds a preset that takes its shape from a file. The path pointer is stored as it is, so it
// must outlive the preset; the constants above do.
TransitionOverlayPreset mask(TransitionOverlayBlendMode blend, uint32_t in_ms, uint32_t out_ms,
    TransitionOverlayEffect effect, const char* path) {
    TransitionOverlayPreset preset = {};
    preset.type = TransitionOverlayTypeMask;
    preset.blend_mode = blend;
    preset.timings.in_ms = in_ms;
    preset.timings.out_ms = out_ms;
    preset.effect = effect;
    preset.file_path = path;
    return preset;
}

// The one preset drawn from a plain colour, opaque black, so it needs no animation file.
TransitionOverlayPreset black() {
    TransitionOverlayPreset preset = {};
    preset.type = TransitionOverlayTypeColor;
    preset.blend_mode = TransitionOverlayBlendModeNormal;
    preset.timings.in_ms = 200;
    preset.timings.out_ms = 200;
    preset.effect = TransitionOverlayEffectNone;
    preset.color = Color{0, 0, 0, 0xFF};
    return preset;
}

bool on_main_layer_key(const InputEvent* event, void* context) {
    /* Gui thread under gui_lock: only Short Back is ours, and it is queued without waiting. */
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    MivoApp* app = static_cast<MivoApp*>(context);
    // Waiting here could deadlock: the caller holds gui_lock, and the application thread may be
    // blocked on that same lock and unable to empty the queue.
    if(tizo_message_queue_put(app->input_queue, event, 0) != TizoStatusOk) {
        TIZO_LOG_W(MIVO_LOG_TAG, "Back dropped: input queue full");
    }
    // True even when the press was dropped, so a full queue does not change how the key is
    // reported.
    return true;
}

// Empties the queue in one call. The event's contents are not looked at because on_main_layer_key
// queues nothing but Short Back.
void on_input_queue(void* object, void* context) {
    UNUSED(object);
    MivoApp* app = static_cast<MivoApp*>(context);
    InputEvent event;
    while(tizo_message_queue_get(app->input_queue, &event, 0) == TizoStatusOk) {
        scene_manager_handle_back_event(app->scene_manager);
    }
}

void on_event_queue(void* object, void* context) {
    UNUSED(object);
    MivoApp* app = static_cast<MivoApp*>(context);
    scene_manager_handle_queued_events(app->scene_manager, app->event_queue);
}

// Gives up one side's hold. With two holders the first call takes the count from 2 to 1 and
// returns; the second takes it to 0 and frees the lock and the request. The caller must not touch
// the request afterwards.
void release_request(MivoApiRequest* request) {
    if(__atomic_sub_fetch(&request->holders, 1, __ATOMIC_ACQ_REL) != 0) return;
    api_lock_free(request->lock);
    tizo_free(request);
}

// Carries out one request, then answers it. With is_running false only the configuration is
// stored; the other types are answered without effect.
void handle_api_message(MivoApp* app, const MivoApiMessage* message, bool is_running) {
    MivoApiRequest* request = message->request;
    uint32_t waiting = MivoApiRequestPhaseWaiting;
    // Succeeds only from Waiting, which means the service is still blocked on this request. If the
    // service has already set Abandoned, the exchange fails, the flag becomes false, and scene
    // code may make blocking calls to the timer service again.
    app->is_service_waiting = __atomic_compare_exchange_n(
        &request->phase, &waiting, MivoApiRequestPhaseTaken, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    switch(request->type) {
    case MivoApiMessageTypeSetConfig:
        // Copied before the running check, so a configuration that arrives during shutdown is
        // still kept.
        app->config = request->config;
        if(is_running) mivo_apply_app_config(app);
        break;
    case MivoApiMessageTypeShowTimer:
        if(!is_running) break;
        if(scene_manager_get_current_scene_id(app->scene_manager) != MivoAppSceneIdTimer) {
            // Set before the scene change so that it is already in place for whatever that change
            // runs.
            app->show_timer_requested = true;
            scene_manager_next_scene(app->scene_manager, MivoAppSceneIdShowTimer);
        }
        break;
    case MivoApiMessageTypeRequestExit:
        if(!is_running) break;
        if(app->run_mode == MivoAppRunModeTimer) {
            mivo_exit(app);
        } else {
            // Goes through the event queue, so the scene handles it in a later callback, after
            // this request has been answered.
            mivo_send_custom_event(app, MivoCustomEventReturnToStart);
        }
        break;
    default:
        tizo_crash("Invalid MivoApiMessageType value");
    }
    // Cleared before the unlock, while the service can still be waiting; from the unlock on, the
    // flag would no longer describe this request.
    app->is_service_waiting = false;
    // The unlock must precede the release: the application's own hold keeps the lock alive here
    // even if the service has timed out and let go.
    api_lock_unlock(request->lock);
    release_request(request);
}

void on_api_queue(void* object, void* context) {
    UNUSED(object);
    MivoApp* app = static_cast<MivoApp*>(context);
    MivoApiMessage message;
    while(tizo_message_queue_get(app->api_queue, &message, 0) == TizoStatusOk) {
        handle_api_message(app, &message, true);
    }
}

/* After the loop has stopped the service may still hold the record with a request queued: it is
 * answered (the configuration is kept, scenes are no longer changed) so the service never waits
 * on an application that is going away. */
void answer_late_requests(MivoApp* app) {
    // Uses the same handler as the running loop, so the lock is released and the holder count
    // settled in the same way.
    MivoApiMessage message;
    while(tizo_message_queue_get(app->api_queue, &message, 0) == TizoStatusOk) {
        handle_api_message(app, &message, false);
    }
}

/* The application thread may itself wait for the timer service (a getter, a full command queue)
 * just as the service asks something of it: the service waits only MIVO_APP_REQUEST_WAIT_MS, and
 * the request, handled later, then reads the run itself instead of counting on the service. */
void send_api_message(MivoApp* app, MivoApiMessageType type, const MivoAppConfig* config) {
    // Runs on the caller's thread. The waits are limited separately: up to 2000 ms for a place in
    // the queue, then up to 2000 ms for the answer, and up to 2000 ms more if the application took
    // the request just as the second wait ended.
    tizo_check(app);
    MivoApiRequest* request = static_cast<MivoApiRequest*>(tizo_calloc(1, sizeof(MivoApiRequest)));
    request->type = type;
    // The request owns its copy, so the caller's config may go away even if the request is handled
    // after this function has returned.
    if(config) request->config = *config;
    request->lock = api_lock_alloc_locked();
    // One hold for the caller and one for the application. Both atomics must be set before the
    // put, since the application thread can take the request at once.
    request->holders = 2;
    request->phase = MivoApiRequestPhaseWaiting;
    MivoApiMessage message = {request};
    if(tizo_message_queue_put(app->api_queue, &message, MIVO_APP_REQUEST_WAIT_MS) != TizoStatusOk) {
        TIZO_LOG_W(MIVO_LOG_TAG, "Request %d dropped: the application took none within %u ms", (int)type,
            (unsigned)MIVO_APP_REQUEST_WAIT_MS);
        // The request never reached the queue, so nobody will give up the application's hold.
        // Dropping the count to 1 lets the release below free it; a plain write is enough because
        // no other thread has seen the request.
        request->holders = 1;
        release_request(request);
        return;
    }
    const uint32_t flags =
        tizo_event_flag_wait(request->lock, TIZO_API_LOCK_EVENT, TizoFlagWaitAny, MIVO_APP_REQUEST_WAIT_MS);
    if(flags & TizoFlagError) {
        uint32_t waiting = MivoApiRequestPhaseWaiting;
        // Settles the race with handle_api_message, as just one of the two exchanges can move the
        // phase away from Waiting. If this one wins, the application will later find Abandoned and
        // know that the service is not blocked.
        if(__atomic_compare_exchange_n(&request->phase, &waiting, MivoApiRequestPhaseAbandoned, false,
               __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            TIZO_LOG_W(MIVO_LOG_TAG, "Request %d not answered within %u ms: the application handles it when it can",
                (int)type, (unsigned)MIVO_APP_REQUEST_WAIT_MS);
        } else {
            /* Taken just now: what it does while the service waits never waits on the service. */
            tizo_event_flag_wait(request->lock, TIZO_API_LOCK_EVENT, TizoFlagWaitAny, MIVO_APP_REQUEST_WAIT_MS);
        }
    }
    // After an abandoned wait the count usually goes from 2 to 1 here, and the application frees
    // the request once it has handled it.
    release_request(request);
}

// Turns the loader's stop signal into a normal end of the loop, so the usual teardown runs; other
// signals are reported as not handled.
bool on_thread_signal(uint32_t signal, void* arg, void* context) {
    UNUSED(arg);
    if(signal != LOADER_SIGNAL_STOP) return false;
    mivo_exit(static_cast<MivoApp*>(context));
    return true;
}

// Creates the widgets of both displays. The caller must hold gui_lock and must have set preset_id,
// which selects the header image.
void build_layout(MivoApp* app) {
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    Widget* front_root = gui_layer_get_root_widget(layer, GuiDisplayIdFront);
    Widget* back_root = gui_layer_get_root_widget(layer, GuiDisplayIdBack);

    app->front_window = widget_alloc(front_root);

    app->back_container = flex_layout_alloc(back_root, FlexLayoutTypeColumn);
    flex_layout_set_spacing(app->back_container, 2);
    app->nav_bar = nav_bar_alloc(flex_layout_get_base(app->back_container));
    widget_set_height(nav_bar_get_base(app->nav_bar), 20);
    widget_set_padding(nav_bar_get_base(app->nav_bar), 2, 2, 0, 0);
    nav_bar_set_header_image(app->nav_bar, mivo_get_global_preset(app)->header_img_path);
    app->back_window = widget_alloc(flex_layout_get_base(app->back_container));
    // The window takes the height that the 20-high navigation bar and the spacing of 2 leave over.
    flex_layout_set_child_widget_grow(app->back_container, app->back_window, 1);

    app->transition_overlay = transition_overlay_alloc(front_root);
    // The overlay refers to front_window from here on, so mivo_free frees the overlay first.
    transition_overlay_set_pressed_widget(app->transition_overlay, app->front_window);

    // A child of the back root rather than of the column, so it is aligned on its own and must be
    // freed separately.
    app->timer_card = mirror_card_alloc(back_root);
    Widget* card = mirror_card_get_base(app->timer_card);
    mirror_card_set_header_text(app->timer_card, "ACTIVE");
    mirror_card_set_footer_secondary_text(app->timer_card, "LEFT");
    widget_set_align(card, AlignCenter);
    widget_set_margin(card, 0, 0, 2, 2);
    widget_set_visible(card, false);

    gui_layer_add_input_callback(layer, on_main_layer_key, app);
}

// Builds the instance in dependency order: queues and records first, then the widgets that use
// them, then the first scene, and the published record at the end.
MivoApp* mivo_alloc(const char* args) {
    // Zeroed memory is relied on: updater stays NULL without its record, and the request flags
    // start false.
    MivoApp* app = static_cast<MivoApp*>(tizo_calloc(1, sizeof(MivoApp)));
    app->event_loop = tizo_event_loop_alloc();
    app->input_queue = tizo_message_queue_alloc(kInputQueueSize, sizeof(InputEvent));
    app->event_queue = tizo_message_queue_alloc(kEventQueueSize, sizeof(uint32_t));
    app->api_queue = tizo_message_queue_alloc(kApiQueueSize, sizeof(MivoApiMessage));
    app->scene_manager = scene_manager_alloc(mivo_scenes, MivoAppSceneIdMax, app);
    app->mivo_timer = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
    app->audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    /* The updater starts with the services, before any application; only a build without it
     * lacks the record. */
    if(tizo_record_exists(RECORD_UPDATER)) app->updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
    app->loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
    app->front_display = static_cast<FrontDisplaySrv*>(tizo_record_open(FRONT_DISPLAY_RECORD));
    app->theme = mivo_theme_alloc();

    app->run_mode = MivoAppRunModeNormal;
    app->preset_id = MivoAppPresetIdMivo;
    // The two words are looked for independently, so "timer custom" gives timer-only mode with the
    // custom profile, and no text leaves normal mode with the first preset.
    if(args) {
        if(strstr(args, "timer")) app->run_mode = MivoAppRunModeTimer;
        if(strstr(args, "custom")) app->preset_id = MivoAppPresetIdCustom;
    }

    gui_lock(app->gui);
    build_layout(app);
    gui_unlock(app->gui);

    tizo_event_loop_subscribe_message_queue(
        app->event_loop, app->input_queue, TizoEventLoopEventIn, on_input_queue, app);
    tizo_event_loop_subscribe_message_queue(
        app->event_loop, app->event_queue, TizoEventLoopEventIn, on_event_queue, app);
    tizo_event_loop_subscribe_message_queue(app->event_loop, app->api_queue, TizoEventLoopEventIn, on_api_queue, app);

    // In timer-only mode no scene is entered here; the first one comes with a ShowTimer request.
    if(app->run_mode == MivoAppRunModeNormal) scene_manager_next_scene(app->scene_manager, MivoAppSceneIdStart);

    audio_enable(app->audio);
    // From this point other threads can send requests, so the queue and everything a request
    // touches must already exist.
    tizo_record_create(MIVO_APP_RECORD, app);
    return app;
}

// Takes the instance apart after the loop has stopped. Requests are shut off first, then the
// scenes, the widgets, the records and finally the queues and the loop.
void mivo_free(MivoApp* app) {
    // Destroying fails while the record is still held. A holder may be blocked on a request, so
    // each round answers what is queued; merely waiting would hold both sides up.
    while(!tizo_record_destroy(MIVO_APP_RECORD)) {
        answer_late_requests(app);
        tizo_delay_ms(1);
    }
    // Catches a request queued between the last round and the successful destroy.
    answer_late_requests(app);
    audio_disable(app->audio);
    /* The run ends with the application. */
    mivo_timer_stop(app->mivo_timer);
    // Done regardless of the configuration, so the display is not left blank once the application
    // has gone.
    front_display_set_blanked(app->front_display, false);
    // Freed while widgets, records and queues still exist, since the scenes work with them.
    scene_manager_free(app->scene_manager);

    gui_lock(app->gui);
    // Removed under the lock before the input queue is freed, so the Gui thread can no longer put
    // a key into it.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), on_main_layer_key);
    transition_overlay_free(app->transition_overlay);
    widget_free(app->front_window);
    mirror_card_free(app->timer_card);
    // The navigation bar and back_window were created inside this container and are not freed on
    // their own.
    flex_layout_free(app->back_container);
    gui_unlock(app->gui);

    if(app->updater) tizo_record_close(RECORD_UPDATER);
    tizo_record_close(FRONT_DISPLAY_RECORD);
    tizo_record_close(RECORD_LOADER);
    tizo_record_close(RECORD_GUI);
    tizo_record_close(RECORD_AUDIO);
    tizo_record_close(MIVO_TIMER_RECORD);

    // Each queue is unsubscribed before it is freed, and the loop goes last, so the loop holds no
    // reference to a freed queue.
    tizo_event_loop_unsubscribe(app->event_loop, app->api_queue);
    tizo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    tizo_event_loop_unsubscribe(app->event_loop, app->input_queue);
    tizo_message_queue_free(app->api_queue);
    tizo_message_queue_free(app->event_queue);
    tizo_message_queue_free(app->input_queue);
    tizo_event_loop_free(app->event_loop);
    mivo_theme_free(app->theme);
    tizo_free(app);
}

} // namespace

extern "C" {

// Indexed by MivoAppPresetId, so the rows must keep the order of that enum.
const MivoAppGlobalPreset mivo_app_global_presets[MivoAppPresetIdMax] = {
    {"/ext/apps_assets/mivo/images/header_mivo_41x16.image",
        "/ext/apps_assets/mivo/animations/start_logo_mivo_41x16.anim", MivoTimerProfileIdMivo},
    {"/ext/apps_assets/mivo/images/header_custom_41x16.image",
        "/ext/apps_assets/mivo/animations/start_logo_custom_41x16.anim", MivoTimerProfileIdCustom},
};

// Indexed by MivoTransitionType, so a new type needs its row at the same position. For example,
// MivoTransitionTypeWorkDone is 6 and picks the seventh row: 134 ms in, 500 ms out.
const TransitionOverlayPreset mivo_transitions[MivoTransitionTypeMax] = {
    black(),
    mask(TransitionOverlayBlendModeMultiply, 340, 340, TransitionOverlayEffectNone, kTransitionOval),
    mask(TransitionOverlayBlendModeAdd, 250, 250, TransitionOverlayEffectNone, kTransitionSkip),
    mask(TransitionOverlayBlendModeAdd, 100, 1000, TransitionOverlayEffectPress, kTransitionSelect),
    mask(TransitionOverlayBlendModeAdd, 100, 1000, TransitionOverlayEffectPress, kTransitionSelectRed),
    mask(TransitionOverlayBlendModeAdd, 100, 1000, TransitionOverlayEffectPress, kTransitionSelectGreen),
    mask(TransitionOverlayBlendModeAdd, 134, 500, TransitionOverlayEffectNone, kTransitionDoneMivo),
    mask(TransitionOverlayBlendModeAdd, 134, 500, TransitionOverlayEffectNone, kTransitionDoneRest),
    mask(TransitionOverlayBlendModeAdd, 125, 125, TransitionOverlayEffectNone, kTransitionFlash),
};

// The thread's whole life: build, run until mivo_exit stops the loop, tear down.
int32_t mivo_app(void* args) {
    MivoApp* app = mivo_alloc(static_cast<const char*>(args));
    TizoThread* thread = tizo_thread_get_current();
    tizo_thread_set_signal_callback(thread, on_thread_signal, app);
    tizo_event_loop_run(app->event_loop);
    // Cleared before the teardown so that a late stop signal cannot reach a freed instance.
    tizo_thread_set_signal_callback(thread, nullptr, nullptr);
    mivo_free(app);
    return 0;
}

void mivo_set_config(MivoApp* app, const MivoAppConfig* config) {
    // Checked here because send_api_message accepts a null config for the requests that carry
    // none.
    tizo_check(config);
    send_api_message(app, MivoApiMessageTypeSetConfig, config);
}

void mivo_show_timer(MivoApp* app) {
    send_api_message(app, MivoApiMessageTypeShowTimer, nullptr);
}

void mivo_request_exit(MivoApp* app) {
    send_api_message(app, MivoApiMessageTypeRequestExit, nullptr);
}

bool mivo_send_custom_event(MivoApp* app, uint32_t event) {
    tizo_check(app);
    if(tizo_message_queue_put(app->event_queue, &event, 0) == TizoStatusOk) return true;
    TIZO_LOG_W(MIVO_LOG_TAG, "Event %lu dropped: event queue full", (unsigned long)event);
    return false;
}

void mivo_prepare_transition(MivoApp* app, MivoTransitionType type) {
    // Guards the table lookup below; MivoTransitionTypeMax itself is refused.
    tizo_check(type < MivoTransitionTypeMax);
    gui_lock(app->gui);
    // Preset and show share one lock, so the Gui thread cannot draw between them.
    transition_overlay_set_preset(app->transition_overlay, &mivo_transitions[type]);
    transition_overlay_show(app->transition_overlay);
    gui_unlock(app->gui);
}

void mivo_start_transition(MivoApp* app) {
    gui_lock(app->gui);
    transition_overlay_start(app->transition_overlay);
    gui_unlock(app->gui);
}

void mivo_set_priority(MivoApp* app, bool is_active) {
    loader_set_priority(app->loader, is_active ? kPriorityActive : kPriorityInactive);
}

void mivo_set_front_display_blanking(MivoApp* app, bool is_blanked) {
    // Both conditions must hold: with the work-only setting off, a call with is_blanked true still
    // unblanks.
    front_display_set_blanked(app->front_display, app->config.is_show_work_only_enabled && is_blanked);
}

void mivo_push_location(MivoApp* app, const char* name) {
    gui_lock(app->gui);
    nav_bar_push_location(app->nav_bar, name);
    gui_unlock(app->gui);
}

void mivo_pop_location(MivoApp* app) {
    gui_lock(app->gui);
    nav_bar_pop_location(app->nav_bar);
    gui_unlock(app->gui);
}

bool mivo_return_to_start_scene(MivoApp* app) {
    return scene_manager_search_and_switch_to_previous_scene(app->scene_manager, MivoAppSceneIdStart);
}

void mivo_return_to_start_or_exit(MivoApp* app) {
    // The search for the Start scene also serves as the mode test, so run_mode is not consulted.
    if(!mivo_return_to_start_scene(app)) mivo_exit(app);
}

// Only asks the loop to stop; mivo_app frees the instance after tizo_event_loop_run returns.
void mivo_exit(MivoApp* app) {
    tizo_event_loop_stop(app->event_loop);
}

void mivo_apply_app_config(MivoApp* app) {
    // A failed read leaves the theme unchanged, so without the explicit default the previous theme
    // would stay in use.
    if(!mivo_theme_read(app->theme, app->config.theme_name)) {
        TIZO_LOG_W(MIVO_LOG_TAG, "Setting default theme");
        mivo_theme_set_default(app->theme);
    }
    // Sent after the theme is settled, so scenes handling the event read the new one.
    mivo_send_custom_event(app, MivoCustomEventAppConfigChanged);
}

const MivoAppGlobalPreset* mivo_get_global_preset(MivoApp* app) {
    tizo_check(app->preset_id < MivoAppPresetIdMax);
    return &mivo_app_global_presets[app->preset_id];
}

MivoTimerProfileId mivo_get_profile_id(MivoApp* app) {
    return mivo_get_global_preset(app)->timer_profile_id;
}

void mivo_get_timer_preset(MivoApp* app, MivoTimerPreset* preset) {
    mivo_timer_get_preset(app->mivo_timer, mivo_get_profile_id(app), preset);
}

void mivo_set_timer_preset(MivoApp* app, const MivoTimerPreset* preset) {
    mivo_timer_set_preset(app->mivo_timer, mivo_get_profile_id(app), preset);
}

// Takes only the app_config part of the preset. The theme is not reloaded and no event is sent;
// mivo_apply_app_config does that.
void mivo_load_app_config(MivoApp* app) {
    MivoTimerPreset preset;
    mivo_get_timer_preset(app, &preset);
    app->config = preset.app_config;
}

void mivo_play_sound(MivoApp* app, const char* path) {
    if(!audio_play_file(app->audio, path)) TIZO_LOG_W(MIVO_LOG_TAG, "Cannot play %s", path);
}

void animate_pos_y(Widget* widget, int32_t from, int32_t to, uint32_t time_ms) {
    tizo_check(widget);
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, widget);
    lv_anim_set_values(&anim, from, to);
    lv_anim_set_duration(&anim, time_ms);
    lv_anim_set_delay(&anim, 10);
    lv_anim_set_exec_cb(&anim, [](void* var, int32_t value) { lv_obj_set_y(static_cast<lv_obj_t*>(var), value); });
    lv_anim_set_path_cb(&anim, lv_anim_path_custom_bezier3);
    // LVGL scales these by 1024, so the control points are (0.5, 0) and (0.5, 2.5). The 2.5 lifts
    // the curve to about 1.48 before it returns to 1: a move from 0 to 10 reaches about 14, then
    // settles at 10.
    lv_anim_set_bezier3_param(&anim, 512, 0, 512, 2560);
    // LVGL copies the descriptor, so the local variable may go out of scope; the widget must
    // outlive the animation.
    lv_anim_start(&anim);
}

} // extern "C"
