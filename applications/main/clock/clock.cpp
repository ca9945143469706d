/* The clock's thread: arguments, records, the windows of both displays, keys and custom events,
 * the 100 ms tick and the settings file. */
#include "clock_i.h"

#include <settings_frame.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Both queues hold eight items, and both are filled without waiting, so a ninth item that arrives
// before the clock's thread has read any is dropped with a log line.
constexpr uint32_t kQueueDepth = 8;
constexpr uint32_t kTickMs = 100;
constexpr const char* kSettingsPath = "/data/settings.json";
constexpr const char* kTimeRecord = "time";
constexpr const char* kNavBarImage = "/ext/shared/images/apps_menu_back_12x12.image";
constexpr const char* kSelectMask = "/ext/shared/animations/transition_select_72x16.anim";

const SettingProviderBoolInterface kShowDate = {true};
const SettingProviderBoolInterface kShowSeconds = {false};
// The offsets are taken from ClockSettingsV1, while loading and saving pass ClockSettings objects,
// so the two have to agree in layout.
const SettingProviderSetting kSettingsMembers[] = {
    {"show_date", &kShowDate, nullptr, offsetof(ClockSettingsV1, show_date), SettingProviderSettingTypeBool},
    {"show_seconds", &kShowSeconds, nullptr, offsetof(ClockSettingsV1, show_seconds), SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kSettingsStruct = {nullptr, kSettingsMembers, COUNT_OF(kSettingsMembers)};

/* A change the card did not take outlives the run that made it: the next run starts with it and
 * saves it again, so it is in force and never lost while the device runs. */
struct Unsaved {
    // Set by clock_free from the saver's state and cleared by the clock_settings_load of the next
    // run.
    bool due;
    ClockSettings value;
};
// Lives outside Clock because each run frees its own. It starts zeroed, so the first run finds
// nothing due and reads the file.
Unsaved g_unsaved;

// The saver's callback. It writes to_save and not settings, so a new value has to be in to_save
// before the saver is asked to run. The result tells the saver whether the file took it.
bool write_settings(void* context) {
    Clock* clock = static_cast<Clock*>(context);
    SettingProvider* provider = setting_provider_alloc(kSettingsPath, 1, nullptr, 0);
    const bool ok = setting_provider_save(provider, &clock_settings_v1, &clock->to_save);
    setting_provider_free(provider);
    return ok;
}

void hide_notice(Clock* clock) {
    // The first label stands for both, since show_not_saved makes them under one lock. This makes
    // the call harmless when no notice is up, as in clock_free.
    if(!clock->notice[0]) return;
    gui_lock(clock->gui);
    // A reference to the pointer, so that setting it to null changes the array and a second call
    // finds nothing to free.
    for(Label*& label : clock->notice) {
        label_free(label);
        label = nullptr;
    }
    gui_unlock(clock->gui);
}

void on_notice_timer(void* context) {
    hide_notice(static_cast<Clock*>(context));
}

void show_not_saved(Clock* clock) {
    // Without this a second failed save would overwrite the pointers of labels still on the
    // displays. It comes before the lock because hide_notice takes the lock itself.
    hide_notice(clock);
    gui_lock(clock->gui);
    clock->notice[0] = settings_notice_alloc(clock->gui, GuiDisplayIdFront, SETTINGS_NOT_SAVED_FRONT);
    clock->notice[1] = settings_notice_alloc(clock->gui, GuiDisplayIdBack, SETTINGS_NOT_SAVED_BACK);
    gui_unlock(clock->gui);
    tizo_event_loop_timer_start(clock->notice_timer, SETTINGS_FRAME_NOTICE_MS);
}

// Splits at each space or tab. For "-s  foo" the words are "-s", an empty one between the two
// spaces, which is passed over, and "foo", which is logged as unknown. The last step moves start
// past the end of the text and so ends the loop.
void parse_arguments(ClockArguments* arguments, const char* text) {
    arguments->do_skip_menu = false;
    if(!text) return;
    std::string words(text);
    size_t start = 0;
    while(start < words.size()) {
        size_t end = words.find_first_of(" \t", start);
        if(end == std::string::npos) end = words.size();
        std::string word = words.substr(start, end - start);
        if(word == "-s" || word == "--skip-menu") {
            arguments->do_skip_menu = true;
        } else if(!word.empty()) {
            TIZO_LOG_W(CLOCK_TAG, "Unknown argument: %s.", word.c_str());
        }
        start = end + 1;
    }
}

bool on_key(const InputEvent* event, void* context) {
    /* Gui thread under gui_lock: the put never waits, so a busy application cannot stall the
     * displays; a Back that finds the queue full is dropped. */
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    Clock* clock = static_cast<Clock*>(context);
    if(tizo_message_queue_put(clock->input_queue, event, 0) != TizoStatusOk) {
        TIZO_LOG_E(CLOCK_TAG, "Failed to put an item into input queue.");
    }
    // A Back that was dropped still counts as handled, so the caller gets the same answer whether
    // or not the queue had room.
    return true;
}

// Signal 0 asks the application to end: stopping the loop lets clock_entry go on to clock_free.
// Other signals are reported as not handled.
bool on_signal(uint32_t signal, void* arg, void* context) {
    UNUSED(arg);
    if(signal != 0) return false;
    tizo_event_loop_stop(static_cast<Clock*>(context)->event_loop);
    return true;
}

void on_input(void* object, void* context) {
    UNUSED(object);
    Clock* clock = static_cast<Clock*>(context);
    InputEvent event;
    // Empties the queue in one go, as several presses may be waiting. Only a short Back is ever
    // put in it, so the event itself is not looked at again.
    while(tizo_message_queue_get(clock->input_queue, &event, 0) == TizoStatusOk) {
        // The current scene gets the press first. Only when the scene manager does not take it is
        // the desktop asked to put the apps menu in the clock's place.
        if(scene_manager_handle_back_event(clock->scene_manager)) continue;
        if(!desktop_replace_current_app(clock->desktop, "apps_menu", "clock")) {
            /* The desktop is busy: stay, and show the menu rather than an empty screen. */
            TIZO_LOG_W(CLOCK_TAG, "The desktop did not take the request; staying");
            scene_manager_next_scene(clock->scene_manager, ClockSceneIdxMain);
        }
    }
}

void on_event(void* object, void* context) {
    UNUSED(object);
    Clock* clock = static_cast<Clock*>(context);
    scene_manager_handle_queued_events(clock->scene_manager, clock->event_queue);
}

void on_tick(void* context) {
    /* Ticks are not queued: a late one is simply the next one. */
    scene_manager_handle_custom_event(static_cast<Clock*>(context)->scene_manager, ClockCustomEventTick);
}

Clock* clock_alloc(const char* args) {
    // Zeroed memory matters: hide_notice relies on the labels starting as null, and clock_free on
    // updater staying null when there is no such record.
    Clock* clock = static_cast<Clock*>(calloc(1, sizeof(Clock)));
    parse_arguments(&clock->arguments, args);
    clock->event_loop = tizo_event_loop_alloc();
    clock->input_queue = tizo_message_queue_alloc(kQueueDepth, sizeof(InputEvent));
    clock->event_queue = tizo_message_queue_alloc(kQueueDepth, sizeof(uint32_t));
    clock->scene_manager = scene_manager_alloc(clock_internal_scenes, ClockSceneIdxCount, clock);
    clock->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    clock->time = static_cast<Time*>(tizo_record_open(kTimeRecord));
    clock->desktop = static_cast<Desktop*>(tizo_record_open(RECORD_DESKTOP));
    /* No automatic update restarts the device while the clock shows. The updater starts with the
     * services, before any application; only a build without it lacks the record. */
    if(tizo_record_exists(RECORD_UPDATER)) {
        clock->updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
        updater_pause_autoupdates(clock->updater);
    }
    clock->timer = tizo_event_loop_timer_alloc(clock->event_loop, on_tick, TizoEventLoopTimerTypePeriodic, clock);
    clock->notice_timer =
        tizo_event_loop_timer_alloc(clock->event_loop, on_notice_timer, TizoEventLoopTimerTypeOnce, clock);
    // The saver has to exist before the settings are loaded, since loading may hand it a save left
    // from the last run or a read to be done later. The settings in turn are loaded before the
    // first scene is entered.
    clock->saver = saver_alloc(clock->event_loop, CLOCK_TAG, "the clock settings", write_settings, clock);
    clock_settings_load(clock);

    gui_lock(clock->gui);
    // The GUI thread can call on_key as soon as the lock is released. The input queue already
    // exists by then, and a press waits in it until the event loop runs.
    gui_layer_add_input_callback(gui_get_layer(clock->gui, GuiLayerIdMain), on_key, clock);
    GuiLayer* main = gui_get_layer(clock->gui, GuiLayerIdMain);
    Widget* front_root = gui_layer_get_root_widget(main, GuiDisplayIdFront);
    clock->front_scene_window = widget_alloc(front_root);
    // Made after the scene window under the same root, so it is drawn over the scene.
    clock->front_transition_overlay = transition_overlay_alloc(front_root);
    transition_overlay_set_pressed_widget(clock->front_transition_overlay, clock->front_scene_window);
    clock->back_container = flex_layout_alloc(gui_layer_get_root_widget(main, GuiDisplayIdBack), FlexLayoutTypeColumn);
    clock->back_nav_bar = nav_bar_alloc(flex_layout_get_base(clock->back_container));
    nav_bar_set_header_image(clock->back_nav_bar, kNavBarImage);
    nav_bar_push_location(clock->back_nav_bar, "CLOCK");
    Widget* nav = nav_bar_get_base(clock->back_nav_bar);
    widget_set_height(nav, 14);
    widget_set_margin(nav, 1, 0, 0, 2);
    clock->back_scene_window = widget_alloc(flex_layout_get_base(clock->back_container));
    // The scene window takes the height that the navigation bar and its margins leave in the
    // column.
    flex_layout_set_child_widget_grow(clock->back_container, clock->back_scene_window, 1);
    gui_unlock(clock->gui);

    tizo_event_loop_subscribe_message_queue(
        clock->event_loop, clock->input_queue, TizoEventLoopEventIn, on_input, clock);
    tizo_event_loop_subscribe_message_queue(
        clock->event_loop, clock->event_queue, TizoEventLoopEventIn, on_event, clock);
    tizo_event_loop_timer_start(clock->timer, kTickMs);

    if(clock->arguments.do_skip_menu) {
        gui_lock(clock->gui);
        widget_set_visible(nav, false);
        gui_unlock(clock->gui);
        // The clock scene is entered directly, without the main scene before it, and the bar that
        // names the location is hidden to match.
        scene_manager_next_scene(clock->scene_manager, ClockSceneIdxClock);
    } else {
        scene_manager_next_scene(clock->scene_manager, ClockSceneIdxMain);
    }
    return clock;
}

void clock_free(Clock* clock) {
    // The scenes go first, while the windows, the timers and the saver they may use still exist.
    scene_manager_free(clock->scene_manager);
    // Asked before saver_free, because the answer is gone with the saver, and after the scenes, so
    // that a save made while they close is counted. The value is stored either way but is used
    // only when due is set.
    g_unsaved.due = saver_is_due(clock->saver);
    g_unsaved.value = clock->to_save;
    saver_free(clock->saver);
    hide_notice(clock);
    tizo_event_loop_timer_free(clock->notice_timer);
    tizo_event_loop_timer_stop(clock->timer);
    tizo_event_loop_timer_free(clock->timer);
    gui_lock(clock->gui);
    // on_key runs under the GUI lock, so once it is removed here no call can be in progress or
    // still to come. Only after that may the input queue be freed.
    gui_layer_remove_input_callback(gui_get_layer(clock->gui, GuiLayerIdMain), on_key);
    // The overlay holds a pointer to the front scene window as its pressed widget, so it is freed
    // before that window.
    transition_overlay_free(clock->front_transition_overlay);
    widget_free(clock->front_scene_window);
    // The navigation bar and the back scene window are children of this container and go with it,
    // so they are not freed one by one.
    flex_layout_free(clock->back_container);
    gui_unlock(clock->gui);
    // The queues are taken out of the loop before they are freed, and the loop is freed last,
    // after its timers and subscriptions are gone.
    tizo_event_loop_unsubscribe(clock->event_loop, clock->input_queue);
    tizo_event_loop_unsubscribe(clock->event_loop, clock->event_queue);
    tizo_message_queue_free(clock->input_queue);
    tizo_message_queue_free(clock->event_queue);
    tizo_event_loop_free(clock->event_loop);
    // Undoes the pause made in clock_alloc. Without it automatic updates would stay paused after
    // the clock has closed.
    if(clock->updater) {
        updater_resume_autoupdates(clock->updater);
        tizo_record_close(RECORD_UPDATER);
    }
    tizo_record_close(RECORD_DESKTOP);
    tizo_record_close(kTimeRecord);
    tizo_record_close(RECORD_GUI);
    free(clock);
}

void show_transition(Clock* clock, const TransitionOverlayPreset* preset) {
    // One lock spans both calls, so the displays cannot draw between the new preset and the start
    // of the transition.
    gui_lock(clock->gui);
    transition_overlay_set_preset(clock->front_transition_overlay, preset);
    transition_overlay_show(clock->front_transition_overlay);
    gui_unlock(clock->gui);
}

} // namespace

const SettingProviderSetting clock_settings_v1 = {nullptr, &kSettingsStruct, nullptr, 0, SettingProviderSettingTypeStruct};

void clock_get_local_time(Clock* clock, DateTime* date_time) {
    *date_time = time_get_local_time(clock->time).dt;
}

TimeSettingTimeFormat clock_get_time_format(Clock* clock) {
    TimeSettingsV1 settings;
    time_get_settings(clock->time, &settings);
    return settings.time_format;
}

// Never waits for room. The clock's own thread is the one that empties this queue, so a waiting
// put from that thread would block for good.
void clock_send_event(Clock* clock, uint32_t event) {
    if(tizo_message_queue_put(clock->event_queue, &event, 0) != TizoStatusOk) {
        TIZO_LOG_E(CLOCK_TAG, "Failed to put an item into event queue.");
    }
}

/* The file, once the card that could not read it when the clock opened answers: a choice made
 * since stays, the other comes from the file. */
static bool read_settings(void* context) {
    Clock* clock = static_cast<Clock*>(context);
    SettingProvider* provider = setting_provider_alloc(kSettingsPath, 1, nullptr, 0);
    // Loads over to_save, which holds the choices made since the clock opened, so those are what
    // the file's values are merged into.
    const bool read = setting_provider_load_over(provider, &clock_settings_v1, &clock->to_save, nullptr);
    setting_provider_free(provider);
    // Taken over only after a successful read; otherwise the settings in use stay as they are.
    if(read) clock->settings = clock->to_save;
    return read;
}

// A change left unsaved by the last run wins over the file, which is older than it. Otherwise the
// file is read, and if it could not be read at all the saver is asked to try again later through
// read_settings.
void clock_settings_load(Clock* clock) {
    if(g_unsaved.due) {
        clock->settings = g_unsaved.value;
        clock->to_save = g_unsaved.value;
        // Cleared because the saver now carries the change. If this save fails too, clock_free
        // asks the saver again and sets the flag anew.
        g_unsaved.due = false;
        saver_save(clock->saver);
        return;
    }
    SettingProvider* provider = setting_provider_alloc(kSettingsPath, 1, nullptr, 0);
    setting_provider_load(provider, &clock_settings_v1, &clock->settings);
    if(setting_provider_file_unread(provider)) saver_read_later(clock->saver, read_settings);
    setting_provider_free(provider);
    // Both start out equal, so a write without any change would store the values just loaded.
    clock->to_save = clock->settings;
}

// The copy comes first because write_settings reads to_save and not the argument. When the saver
// reports failure the notice appears on both displays, and the value stays in to_save for another
// attempt.
void clock_settings_save(Clock* clock, const ClockSettings* settings) {
    clock->to_save = *settings;
    if(!saver_save(clock->saver)) show_not_saved(clock);
}

// Quick in and slow out, 100 ms against 1000 ms, with the shape taken from an animation file.
// clock_show_back_transition is even, 200 ms each way, and uses a plain colour, so it needs no
// file.
void clock_show_select_transition(Clock* clock) {
    TransitionOverlayPreset preset = {};
    preset.type = TransitionOverlayTypeMask;
    preset.blend_mode = TransitionOverlayBlendModeAdd;
    preset.timings.in_ms = 100;
    preset.timings.out_ms = 1000;
    preset.effect = TransitionOverlayEffectPress;
    preset.color = color_hex_to_rgb(0x000000);
    preset.file_path = kSelectMask;
    show_transition(clock, &preset);
}

void clock_show_back_transition(Clock* clock) {
    TransitionOverlayPreset preset = {};
    preset.type = TransitionOverlayTypeColor;
    preset.blend_mode = TransitionOverlayBlendModeNormal;
    preset.timings.in_ms = 200;
    preset.timings.out_ms = 200;
    preset.effect = TransitionOverlayEffectNone;
    preset.color = color_hex_to_rgb(0x000000);
    preset.file_path = nullptr;
    show_transition(clock, &preset);
}

// The context is the argument text and may be null, which parse_arguments accepts.
extern "C" int32_t clock_entry(void* context) {
    Clock* clock = clock_alloc(static_cast<const char*>(context));
    tizo_thread_set_signal_callback(tizo_thread_get_current(), on_signal, clock);
    tizo_event_loop_run(clock->event_loop);
    // Removed before clock_free, because on_signal would otherwise reach the event loop through a
    // freed Clock.
    tizo_thread_set_signal_callback(tizo_thread_get_current(), nullptr, nullptr);
    clock_free(clock);
    return 0;
}
