/* The start-up hook that follows the update state, and the screen thread "UpdateUi". */
#include "update_ui_i.h"

#include <toolbox.h>

// Subscribes to the updater's state at start-up and, when a download, verification or unpack
// begins with no session marked active, starts a thread that runs one screen. That thread builds
// its windows, enters the chosen scene and stays in an event loop until a scene, a timer or the
// exit semaphore stops it, then takes everything down. Keys from the Gui thread and state changes
// from the updater's thread reach it through two message queues, so the scenes handle both on the
// screen's own thread. The shared UpdateUiStartup carries the first scene and the two semaphores
// that keep screen threads from overlapping.
#define TAG UPDATE_UI_TAG

namespace {

constexpr uint32_t kQueueDepth = 8;
constexpr uint32_t kQueueWaitMs = 3000;
constexpr uint32_t kJoinWaitMs = 3000;

/* Allocated once by the hook and never freed. */
struct UpdateUiStartup {
    TizoSemaphore* exit_thread_semaphore; /* a token asks the running screen to end */
    TizoSemaphore* join_thread_semaphore; /* taken while a screen thread exists */
    UpdateUiSceneIdx startup_scene_idx;
    // Set when a screen is spawned and cleared by SessionStop. In between, a further ActionBegin,
    // such as Unpack after Download, spawns nothing: the running screen changes scene by itself.
    bool is_updater_session_active;
};

bool on_key(const InputEvent* event, void* context) {
    /* The Gui thread with gui_lock held, which the screen's thread needs to draw: waiting here
     * for room in its queue could only stall both, so a key that finds the queue full is
     * dropped. Every key is taken, so nothing below the screen sees one. */
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    if(tizo_message_queue_put(ui->input_queue, event, 0) != TizoStatusOk) {
        TIZO_LOG_E(TAG, "Failed to put an item into input queue.");
    }
    return true;
}

// Drains the queue with zero-wait reads, so one wake-up handles all the keys that have gathered.
// Only a short press of Back reaches the current scene; the rest are dropped here.
void on_input(void* object, void* context) {
    UNUSED(object);
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    InputEvent event;
    while(tizo_message_queue_get(ui->input_queue, &event, 0) == TizoStatusOk) {
        if(event.key == InputKeyBack && event.type == InputTypeShort) scene_manager_handle_back_event(ui->scene_manager);
    }
}

void on_event(void* object, void* context) {
    UNUSED(object);
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    scene_manager_handle_queued_events(ui->scene_manager, ui->event_queue);
}

void on_exit_request(void* object, void* context) {
    // Takes back the token that woke the loop, without waiting, so the same request is not left
    // for the next screen.
    tizo_semaphore_acquire(static_cast<TizoSemaphore*>(object), 0);
    tizo_event_loop_stop(static_cast<UpdateUi*>(context)->event_loop);
}

Widget* black_window(Gui* gui, GuiDisplayId display) {
    Widget* window = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display));
    widget_set_background_color(window, color_hexa_to_rgb(0x000000FF));
    widget_set_scrollbar_mode(window, WidgetScrollBarModeOff);
    return window;
}

int32_t screen_thread(void* context) {
    UpdateUiStartup* startup = static_cast<UpdateUiStartup*>(context);
    TIZO_LOG_T(TAG, "UI thread is running...");
    UpdateUi* ui = static_cast<UpdateUi*>(tizo_calloc(1, sizeof(UpdateUi)));
    ui->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    ui->updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
    ui->scene_manager = scene_manager_alloc(update_ui_internal_scenes, UpdateUiSceneIdxCount, ui);
    ui->event_loop = tizo_event_loop_alloc();
    ui->input_queue = tizo_message_queue_alloc(kQueueDepth, sizeof(InputEvent));
    ui->event_queue = tizo_message_queue_alloc(kQueueDepth, sizeof(uint32_t));
    // These strings live as long as the screen, not a scene, because the scene that fails fills
    // them and the Failure scene reads them after the switch.
    ui->failure_preset = {tizo_string_alloc(), tizo_string_alloc(), tizo_string_alloc()};

    gui_lock(ui->gui);
    GuiLayer* layer = gui_get_layer(ui->gui, GuiLayerIdSystem);
    gui_layer_add_input_callback(layer, on_key, ui);
    ui->front_scene_window = black_window(ui->gui, GuiDisplayIdFront);
    ui->back_scene_window = black_window(ui->gui, GuiDisplayIdBack);
    gui_unlock(ui->gui);

    tizo_event_loop_subscribe_message_queue(ui->event_loop, ui->input_queue, TizoEventLoopEventIn, on_input, ui);
    tizo_event_loop_subscribe_message_queue(ui->event_loop, ui->event_queue, TizoEventLoopEventIn, on_event, ui);
    tizo_event_loop_subscribe_semaphore(
        ui->event_loop, startup->exit_thread_semaphore, TizoEventLoopEventIn, on_exit_request, ui);
    /* The token that ended the screen before this one. */
    tizo_semaphore_acquire(startup->exit_thread_semaphore, 0);
    // The scene is entered before the loop runs. The event its state subscription queues waits in
    // event_queue until the loop starts.
    scene_manager_next_scene(ui->scene_manager, startup->startup_scene_idx);
    tizo_event_loop_run(ui->event_loop);

    // Goes while the windows, the loop and the records still exist: the scenes' exit handlers
    // unsubscribe from the state, free layouts inside the windows and free a timer of this loop.
    scene_manager_free(ui->scene_manager);
    tizo_event_loop_unsubscribe(ui->event_loop, startup->exit_thread_semaphore);
    tizo_event_loop_unsubscribe(ui->event_loop, ui->event_queue);
    tizo_event_loop_unsubscribe(ui->event_loop, ui->input_queue);
    gui_lock(ui->gui);
    widget_free(ui->back_scene_window);
    widget_free(ui->front_scene_window);
    // Removed under gui_lock, which on_key runs with, so no key can be on its way into input_queue
    // when the queue is freed below.
    gui_layer_remove_input_callback(layer, on_key);
    gui_unlock(ui->gui);
    tizo_string_free(ui->failure_preset.back_detail_text);
    tizo_string_free(ui->failure_preset.back_primary_text);
    tizo_string_free(ui->failure_preset.front_text);
    tizo_message_queue_free(ui->event_queue);
    tizo_message_queue_free(ui->input_queue);
    tizo_event_loop_free(ui->event_loop);
    tizo_record_close(RECORD_UPDATER);
    tizo_record_close(RECORD_GUI);
    tizo_free(ui);
    TIZO_LOG_T(TAG, "UI thread is exiting...");
    return 0;
}

void on_thread_state(TizoThread* thread, TizoThreadState state, void* context) {
    if(state != TizoThreadStateStopped) return;
    // The thread object is freed before the join token goes back, so whoever takes the token finds
    // the old screen completely gone.
    tizo_thread_free(thread);
    tizo_semaphore_release(static_cast<UpdateUiStartup*>(context)->join_thread_semaphore);
}

void on_update_state(const void* item, void* context) {
    /* On the thread that set the cell, mostly "UpdaterSvc". */
    const UpdaterUpdateState* state = static_cast<const UpdaterUpdateState*>(item);
    UpdateUiStartup* startup = static_cast<UpdateUiStartup*>(context);
    if(state->event == UpdaterUpdateEventSessionStop) {
        startup->is_updater_session_active = false;
        return;
    }
    // For example, Download's ActionBegin opens the screen and sets the flag; the Unpack that
    // follows in the same session returns here.
    if(state->event != UpdaterUpdateEventActionBegin || startup->is_updater_session_active) return;
    UpdateUiSceneIdx scene;
    switch(state->action) {
    case UpdaterUpdateActionDownload: scene = UpdateUiSceneIdxDownload; break;
    case UpdaterUpdateActionShaVerification:
    case UpdaterUpdateActionUnpack: scene = UpdateUiSceneIdxPrepare; break;
    default: return;
    }
    TIZO_LOG_T(TAG, "Preparing to spawn UI thread...");
    tizo_semaphore_release(startup->exit_thread_semaphore);
    // Holds up the thread that set the state for at most 3000 ms. On a timeout the session flag is
    // still false, so the next matching ActionBegin tries again. After success the token stays
    // taken until on_thread_state returns it.
    if(tizo_semaphore_acquire(startup->join_thread_semaphore, kJoinWaitMs) != TizoStatusOk) {
        TIZO_LOG_E(TAG, "Failed to join running UI thread.");
        return;
    }
    startup->is_updater_session_active = true;
    // Must be written before the thread starts, as screen_thread reads it to choose its first
    // scene.
    startup->startup_scene_idx = scene;
    TIZO_LOG_T(TAG, "Spawning UI thread...");
    TizoThread* thread = tizo_thread_alloc_ex("UpdateUi", 2048, screen_thread, startup);
    // Callback and context are set before the start: a Stopped state that went unnoticed would
    // never return the join token, and no later screen could open.
    tizo_thread_set_state_callback(thread, on_thread_state);
    tizo_thread_set_state_context(thread, startup);
    tizo_thread_start(thread);
}

} // namespace

// With the queue full this blocks the caller for up to 3000 ms, then logs and drops the event. The
// event carries no state: if progress moves from 40 to 41 before the loop gets to it, both queued
// events read 41.
void update_ui_send_state_event(UpdateUi* ui) {
    const uint32_t event = UPDATE_UI_EVENT_STATE;
    if(tizo_message_queue_put(ui->event_queue, &event, kQueueWaitMs) != TizoStatusOk) {
        TIZO_LOG_E(TAG, "Failed to put an item into event queue.");
    }
}

void update_ui_show_failure(UpdateUi* ui, const char* front, const char* back_primary, const char* back_detail) {
    tizo_string_set_str(ui->failure_preset.front_text, front);
    tizo_string_set_str(ui->failure_preset.back_primary_text, back_primary);
    tizo_string_set_str(ui->failure_preset.back_detail_text, back_detail);
    scene_manager_replace_current_scene(ui->scene_manager, UpdateUiSceneIdxFailure);
}

extern "C" void update_ui_startup(void) {
    UpdateUiStartup* startup = static_cast<UpdateUiStartup*>(tizo_calloc(1, sizeof(UpdateUiStartup)));
    startup->exit_thread_semaphore = tizo_semaphore_alloc(1, 0);
    // Starts with its token present, since no screen thread exists yet, so the first spawn does
    // not wait. The exit semaphore starts empty because nothing has asked a screen to end.
    startup->join_thread_semaphore = tizo_semaphore_alloc(1, 1);
    Updater* updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
    // Comes last because on_update_state uses both semaphores as soon as a state arrives.
    tizo_state_subscribe(updater_get_update_state(updater), on_update_state, startup);
}
