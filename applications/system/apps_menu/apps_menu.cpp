/* The apps menu's thread: the remembered application, the windows of both displays, keys,
 * signals and custom events. */
#include "apps_menu_i.h"

#include <cstdlib>
#include <cstring>

namespace {

// Runs the apps menu, or hands over to the application remembered in the settings. The entry
// function loads the settings and then either asks the desktop to start that application or builds
// the windows and runs the event loop. Keys and signals don't act on the scenes directly: they go
// through queues of one item, which the loop empties on the menu's own thread. Changes to the
// settings go through a saver that calls back to write the file, and one still unwritten at the
// end is kept in a global for the next run.
constexpr const char* kSettingsPath = "/data/settings.json";
constexpr const char* kNavBarImage = "/ext/shared/images/apps_menu_back_12x12.image";
/* A desktop busy with other requests is asked again a little later, a few times. */
constexpr int kStartTries = 20;
// With 20 tries the pauses add up to 20 * 50 = 1000 ms before the menu is shown instead.
constexpr uint32_t kStartRetryMs = 50;

const SettingProviderStringInterface kActiveApplication = {nullptr, "", APPS_MENU_ACTIVE_APPLICATION_SIZE};
// Ties the JSON key to the struct field by its offset, so the field's type must stay a character
// array that fits the string size above.
const SettingProviderSetting kSettingsMembers[] = {
    {"active_application", &kActiveApplication, nullptr, offsetof(AppsMenuSettingsV1, active_application),
        SettingProviderSettingTypeString},
};
const SettingProviderStructInterface kSettingsStruct = {nullptr, kSettingsMembers, COUNT_OF(kSettingsMembers)};

/* A change the card did not take, kept for the next run. */
struct Unsaved {
    bool due;
    AppsMenuSettings value;
};
// Outlives the AppsMenu instance, which is freed at the end of each run. It starts out zeroed, so
// the first run reads the file.
Unsaved g_unsaved;

// The saver's callback: it writes whatever app->settings holds at the moment of the call, and its
// result tells the saver whether the write worked.
bool write_settings(void* context) {
    SettingProvider* provider = setting_provider_alloc(kSettingsPath, 1, nullptr, 0);
    const bool ok = setting_provider_save(provider, &apps_menu_settings_v1, &static_cast<AppsMenu*>(context)->settings);
    setting_provider_free(provider);
    return ok;
}

void settings_load(AppsMenu* app) {
    // The kept value is newer than the file, so the file isn't read, and the save is asked for
    // again. The saver must therefore exist before this is called.
    if(g_unsaved.due) {
        app->settings = g_unsaved.value;
        saver_save(app->saver);
        return;
    }
    SettingProvider* provider = setting_provider_alloc(kSettingsPath, 1, nullptr, 0);
    setting_provider_load(provider, &apps_menu_settings_v1, &app->settings);
    setting_provider_free(provider);
}

bool on_key(const InputEvent* event, void* context) {
    /* Gui thread under gui_lock: never waits; a Back that finds the queue taken is dropped. */
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    AppsMenu* app = static_cast<AppsMenu*>(context);
    if(tizo_message_queue_put(app->input_queue, event, 0) != TizoStatusOk) {
        TIZO_LOG_W(APPS_MENU_TAG, "Back dropped: the previous one is not handled yet");
    }
    // The key counts as handled even when it was dropped, so it isn't passed on to someone else.
    return true;
}

// Signal 0 ends the loop, which takes run_menu on to its cleanup; signal 1 tells the scenes
// through the event queue. Other numbers are reported as unhandled.
bool on_signal(uint32_t signal, void* arg, void* context) {
    UNUSED(arg);
    AppsMenu* app = static_cast<AppsMenu*>(context);
    if(signal == 0) {
        tizo_event_loop_stop(app->event_loop);
        return true;
    }
    if(signal == 1) {
        apps_menu_send_event(app, AppsMenuCustomEventAboutToExit);
        return true;
    }
    return false;
}

void on_input(void* object, void* context) {
    UNUSED(object);
    AppsMenu* app = static_cast<AppsMenu*>(context);
    InputEvent event;
    // The event's content isn't looked at, since on_key lets nothing but a short Back into the
    // queue.
    while(tizo_message_queue_get(app->input_queue, &event, 0) == TizoStatusOk) {
        scene_manager_handle_back_event(app->scene_manager);
    }
}

void on_event(void* object, void* context) {
    UNUSED(object);
    AppsMenu* app = static_cast<AppsMenu*>(context);
    scene_manager_handle_queued_events(app->scene_manager, app->event_queue);
}

void run_menu(AppsMenu* app) {
    app->event_loop = tizo_event_loop_alloc();
    app->input_queue = tizo_message_queue_alloc(1, sizeof(InputEvent));
    app->event_queue = tizo_message_queue_alloc(1, sizeof(uint32_t));
    // Set after the loop and the event queue exist, because on_signal uses both.
    tizo_thread_set_signal_callback(tizo_thread_get_current(), on_signal, app);
    app->scene_manager = scene_manager_alloc(apps_menu_scenes, AppsMenuSceneCount, app);
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));

    gui_lock(app->gui);
    GuiLayer* main = gui_get_layer(app->gui, GuiLayerIdMain);
    // From the moment the lock is released on_key can run, so its queue had to be allocated before
    // this.
    gui_layer_add_input_callback(main, on_key, app);
    app->front_scene_window = widget_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
    app->back_container = flex_layout_alloc(gui_layer_get_root_widget(main, GuiDisplayIdBack), FlexLayoutTypeColumn);
    flex_layout_set_spacing(app->back_container, 2);
    app->back_nav_bar = nav_bar_alloc(flex_layout_get_base(app->back_container));
    nav_bar_set_header_image(app->back_nav_bar, kNavBarImage);
    nav_bar_set_header_text(app->back_nav_bar, "APPS");
    Widget* nav = nav_bar_get_base(app->back_nav_bar);
    widget_set_height(nav, 14);
    widget_set_padding(nav, 1, 0, 0, 0);
    app->back_scene_window = widget_alloc(flex_layout_get_base(app->back_container));
    // The scene window takes the height left under the bar of 14 and the spacing of 2.
    flex_layout_set_child_widget_grow(app->back_container, app->back_scene_window, 1);
    gui_unlock(app->gui);

    tizo_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, TizoEventLoopEventIn, on_input, app);
    tizo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, TizoEventLoopEventIn, on_event, app);
    scene_manager_next_scene(app->scene_manager, AppsMenuSceneStart);
    // The main scene goes on top of the start scene, so going back from it finds the start scene
    // beneath.
    if(app->launching_application) scene_manager_next_scene(app->scene_manager, AppsMenuSceneMain);

    // Blocks until the loop is stopped; everything after it is cleanup.
    tizo_event_loop_run(app->event_loop);

    scene_manager_free(app->scene_manager);
    gui_lock(app->gui);
    // on_key runs under gui_lock, so once it is removed here nothing can put into the input queue,
    // which is freed further down.
    gui_layer_remove_input_callback(main, on_key);
    widget_free(app->front_scene_window);
    // The navigation bar and the back scene window are children of this container and go with it.
    flex_layout_free(app->back_container);
    gui_unlock(app->gui);
    tizo_record_close(RECORD_GUI);
    // The loop must let go of a queue before that queue is freed.
    tizo_event_loop_unsubscribe(app->event_loop, app->input_queue);
    tizo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    tizo_message_queue_free(app->input_queue);
    tizo_message_queue_free(app->event_queue);
    tizo_thread_set_signal_callback(tizo_thread_get_current(), nullptr, nullptr);
    tizo_event_loop_free(app->event_loop);
}

/* Hands over to the remembered application; false when the desktop never took the request. */
bool start_remembered(AppsMenu* app) {
    // Stops at the first request the desktop accepts. The waiting blocks this thread, which has no
    // windows or event loop yet at this point.
    for(int attempt = 0; attempt < kStartTries; attempt++) {
        if(desktop_replace_current_app(app->desktop, app->settings.active_application, "-s")) return true;
        tizo_delay_ms(kStartRetryMs);
    }
    TIZO_LOG_W(APPS_MENU_TAG, "The desktop did not take '%s'; showing the menu", app->settings.active_application);
    return false;
}

} // namespace

const SettingProviderSetting apps_menu_settings_v1 = {
    nullptr, &kSettingsStruct, nullptr, 0, SettingProviderSettingTypeStruct};

// Indexed by entry number, so a new index needs a name at the same place; without one the pointer
// there would be null.
const char* const apps_menu_entries[AppsMenuEntryIdxsCount] = {"clock"};

// Doesn't wait: if two events are sent before the loop runs, the first is kept and the second is
// logged and lost. The event queue exists just while run_menu is active.
void apps_menu_send_event(AppsMenu* app, uint32_t event) {
    if(tizo_message_queue_put(app->event_queue, &event, 0) != TizoStatusOk) {
        TIZO_LOG_W(APPS_MENU_TAG, "Event %lu dropped: the previous one is not handled yet", (unsigned long)event);
    }
}

// Call it after changing app->settings; the saver gets to the file through write_settings.
void apps_menu_settings_save(AppsMenu* app) {
    saver_save(app->saver);
}

// A non-null context means the menu was opened with an application's name and is shown at once;
// with null, the remembered application is tried first.
extern "C" int32_t apps_menu_app(void* context) {
    AppsMenu* app = static_cast<AppsMenu*>(calloc(1, sizeof(AppsMenu)));
    app->launching_application = static_cast<const char*>(context);
    app->desktop = static_cast<Desktop*>(tizo_record_open(RECORD_DESKTOP));
    // Comes before settings_load, which may ask it to save straight away.
    app->saver = saver_alloc(nullptr, APPS_MENU_TAG, "the apps menu settings", write_settings, app);
    settings_load(app);
    if(app->launching_application) {
        // Forgets the remembered application, so a later start without a context shows the menu
        // instead of jumping back into it.
        app->settings.active_application[0] = '\0';
        apps_menu_settings_save(app);
        run_menu(app);
    } else if(app->settings.active_application[0] == '\0' || !start_remembered(app)) {
        // Reached with no remembered name or after all tries failed. If the desktop accepted, no
        // windows are built and the run goes straight to the cleanup.
        run_menu(app);
    }
    // Asked before the saver is freed, and the settings are copied before app is; the next run's
    // settings_load picks both up.
    g_unsaved.due = saver_is_due(app->saver);
    g_unsaved.value = app->settings;
    // Freed before app, because app is the context its callback works on.
    saver_free(app->saver);
    tizo_record_close(RECORD_DESKTOP);
    free(app);
    return 0;
}
