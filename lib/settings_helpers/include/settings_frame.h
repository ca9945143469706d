/* The frame every settings application stands on: the event loop with its input and event
 * queues, the scene manager, the records, the twin windows (the front scene window, the back
 * column of navigation bar and back scene window), the thread signals and the way back to the
 * settings menu.
 *
 * An application embeds a SettingsFrame in its object, fills a SettingsFrameConfig, and on its
 * own thread calls settings_frame_alloc, enters its first scene, calls settings_frame_run (which
 * returns once the loader's signal 0 has stopped the loop) and settings_frame_free.
 *
 * Keys and events from other threads never wait: the GUI thread and the services put into the
 * queues without waiting, and a full queue drops the item with a warning. */
#pragma once

#include <desktop.h>
#include <flex_layout.h>
#include <gui.h>
#include <label.h>
#include <nav_bar.h>
#include <scene_manager.h>

#include <back_display.h>
#include <front_display.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The custom event the frame sends on signal 1 (the switch has started to move). */
#define SETTINGS_FRAME_EVENT_ABOUT_TO_EXIT 0U
#define SETTINGS_MENU_APPID "settings_menu"
#define SETTINGS_NAV_BAR_IMAGE "/ext/apps_assets/settings/images/settings_back_7x7.image"

/* Application-wide handling of a custom event before the scenes see it (application thread);
 * true when handled, so the current scene does not get it. */
typedef bool (*SettingsFrameEventFilter)(uint32_t event, void* context);

typedef struct {
    const char* appid; /* the argument the menu gets when the application returns to it */
    uint32_t queue_depth; /* of the input queue and of the event queue */
    const SceneArray* scenes;
    uint32_t scene_count;
    const char* location; /* pushed on the navigation bar; null: none */
    const char* header_text; /* the bar's header text; null: none */
    bool signal_callback; /* signal 0 stops the loop, signal 1 sends event 0 */
    bool open_displays; /* also open "front_display" and "back_display" */
    SettingsFrameEventFilter event_filter; /* may be null */
} SettingsFrameConfig;

typedef struct {
    TizoEventLoop* event_loop;
    TizoMessageQueue* input_queue; /* short Back presses from the GUI thread */
    TizoMessageQueue* event_queue; /* 32-bit custom events */
    SceneManager* scene_manager;
    Desktop* desktop;
    Gui* gui;
    FrontDisplaySrv* front_display; /* null unless open_displays */
    BackDisplaySrv* back_display; /* null unless open_displays */
    Widget* front_scene_window;
    FlexLayout* back_container;
    NavBar* back_nav_bar;
    Widget* back_scene_window;
    /* The frame's own. */
    const SettingsFrameConfig* config;
    void* context;
    uint32_t pushed_locations; /* beyond the config's location */
    TizoEventLoopTimer* retry_timer;
    char* pending_name; /* a desktop request to ask again, or null */
    char* pending_args;
    uint32_t retries_left;
    Label* notice[2]; /* front, back; null while none shows */
    TizoEventLoopTimer* notice_timer;
    bool return_after_notice;
} SettingsFrame;

/* Steps of the allocation on the application's thread; context is the scenes' context. */
void settings_frame_alloc(SettingsFrame* frame, const SettingsFrameConfig* config, void* context);
/* Runs the loop until it is stopped. */
void settings_frame_run(SettingsFrame* frame);
/* Frees the scene manager (the current scene exits), the windows, the records and the loop. */
void settings_frame_free(SettingsFrame* frame);

/* Any thread, also the GUI thread under gui_lock: queues the event without waiting; a full
 * queue drops it with a warning. */
void settings_frame_send_event(SettingsFrame* frame, uint32_t event);

/* Application thread: asks the desktop for name with args. A full desktop queue is asked again
 * every 100 ms for up to 3 s (a newer request replaces one still waiting); false when the
 * request had to be kept for later. */
bool settings_frame_replace_app(SettingsFrame* frame, const char* name, const char* args);
/* Back to the settings menu with the application's own row selected. */
void settings_frame_return_to_menu(SettingsFrame* frame);

/* Application thread: a short text over the whole of both displays, above the scenes, for
 * SETTINGS_FRAME_NOTICE_MS; the keys still reach the scene. A new notice replaces one showing. */
#define SETTINGS_FRAME_NOTICE_MS 3000
void settings_frame_show_notice(SettingsFrame* frame, const char* front_text, const char* back_text);
/* The notice's label on one display, for an application without a frame; caller holds gui_lock
 * and frees it with label_free. */
Label* settings_notice_alloc(Gui* gui, GuiDisplayId display, const char* text);
/* The texts of the notice for a change that is in force but could not be saved. */
#define SETTINGS_NOT_SAVED_FRONT "Not saved"
#define SETTINGS_NOT_SAVED_BACK "Could not save\nTrying again"
/* The notice for a change that is in force but could not be saved: the service keeps trying. */
void settings_frame_report_not_saved(SettingsFrame* frame);
/* Back to the settings menu once the notice showing has been read (at once without one). */
void settings_frame_return_to_menu_after_notice(SettingsFrame* frame);

/* Under gui_lock (taken here): the breadcrumbs of the navigation bar. Popping never goes below
 * what the application pushed, so the config's location stays. */
void settings_frame_push_location(SettingsFrame* frame, const char* name);
void settings_frame_pop_location(SettingsFrame* frame);
/* Under gui_lock held by the caller. */
void settings_frame_set_nav_bar_visible(SettingsFrame* frame, bool visible);

#ifdef __cplusplus
}
#endif
