/* The start menu: the profile's logo and a two-item menu on both displays, Start or Setup. */
#include <anim_menu.h>
#include <anim_player.h>
#include <menu.h>

#include "mivo_scene_i.h"

namespace {

// Opens the application's main menu and resets what a finished run or a settings visit may have
// left behind: blanking, priority, the navigation bar and the timer card. The front menu queues
// its choice as a custom event and on_event acts on it. Setup leads to the settings scene; Start
// goes through start_chosen, which swaps the navigation bar for the timer card and picks the next
// scene by mode.
enum : uint32_t {
    StartMenuIndexStart = 0,
    StartMenuIndexSetup = 1,
};

struct StartScene {
    // Parent of the logo and the front menu; on_exit frees this and the back menu, not the two
    // children separately.
    FlexLayout* front_layout;
    AnimPlayer* front_logo;
    AnimMenu* front_menu;
    Menu* back_menu;
};

StartScene* scene_of(MivoApp* app) {
    return mivo_scene_data<StartScene>(app, MivoAppSceneIdStart);
}

/* Gui thread: the menus only queue their choice. */
void on_front_choice(size_t index, void* context) {
    mivo_send_custom_event(static_cast<MivoApp*>(context), (uint32_t)index);
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    StartScene* scene = scene_of(app);
    // Loaded and applied on each entry, before the widgets are built, so the menu always starts
    // from the stored settings.
    mivo_load_app_config(app);
    mivo_apply_app_config(app);
    // The timer scene turns blanking on when a phase ends or pauses, so the menu turns it off
    // again.
    mivo_set_front_display_blanking(app, false);
    mivo_set_priority(app, false);

    gui_lock(app->gui);
    // This menu is the root of the location path, so anything pushed by the setup scenes is
    // cleared here.
    nav_bar_reset_location(app->nav_bar);
    widget_set_visible(mirror_card_get_base(app->timer_card), false);
    widget_set_visible(nav_bar_get_base(app->nav_bar), true);

    scene->front_layout = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
    Widget* row = flex_layout_get_base(scene->front_layout);
    scene->front_logo = anim_player_alloc(row);
    anim_player_set_source(scene->front_logo, mivo_get_global_preset(app)->start_anim_path);
    scene->front_menu = anim_menu_alloc(row);
    anim_menu_set_source(scene->front_menu, "/ext/shared/animations/start_menu_31x16.anim", 2);
    anim_menu_set_callback(scene->front_menu, on_front_choice, app);

    scene->back_menu = menu_alloc(app->back_window);
    /* Both menus follow the same keys: only the front one reports, so one Ok is one choice. */
    menu_add_item(scene->back_menu, "Start", "/ext/shared/images/start_11x11.image", nullptr, StartMenuIndexStart,
        nullptr, nullptr);
    menu_add_item(scene->back_menu, "Setup", "/ext/shared/images/setup_11x11.image", nullptr, StartMenuIndexSetup,
        nullptr, nullptr);
    gui_unlock(app->gui);

    mivo_start_transition(app);
}

void start_chosen(MivoApp* app) {
    gui_lock(app->gui);
    widget_set_visible(nav_bar_get_base(app->nav_bar), false);
    // The card appears bare; the timer scene turns on the header, and the footer when the mode is
    // timed.
    mirror_card_set_show_header(app->timer_card, false);
    mirror_card_set_show_footer(app->timer_card, false);
    widget_set_visible(mirror_card_get_base(app->timer_card), true);
    gui_unlock(app->gui);
    mivo_prepare_transition(app, MivoTransitionTypeSelect);
    MivoTimerPreset preset;
    mivo_get_timer_preset(app, &preset);
    // The mode is read from the preset now, so a change just made in Setup counts. Interval goes
    // to Overview first, and the other modes straight to the timer.
    scene_manager_next_scene(app->scene_manager,
        preset.timer_config.mode == MivoTimerModeInterval ? MivoAppSceneIdOverview : MivoAppSceneIdTimer);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    // Back is taken and ignored, so it does not step out of the start menu.
    if(event->type == SceneManagerEventTypeBack) return true;
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == StartMenuIndexStart) {
        start_chosen(app);
    } else if(event->event == StartMenuIndexSetup) {
        mivo_prepare_transition(app, MivoTransitionTypeDefault);
        mivo_push_location(app, "SETUP");
        scene_manager_next_scene(app->scene_manager, MivoAppSceneIdSetup);
    }
    return true;
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    StartScene* scene = scene_of(app);
    gui_lock(app->gui);
    // There is no null check as in the setup scenes, because on_enter has no early return before
    // the widgets are built.
    flex_layout_free(scene->front_layout);
    menu_free(scene->back_menu);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

extern "C" const Scene mivo_scene_start = {on_enter, on_exit, on_event, sizeof(StartScene)};
