/* Pushed when the timer service brings the timer up: it makes way for the Timer scene (the one on
 * the stack, or a new one in its own place). */
#include "mivo_scene_i.h"

namespace {

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    mivo_prepare_transition(app, MivoTransitionTypeAutomatic);
    if(scene_manager_search_and_switch_to_previous_scene(app->scene_manager, MivoAppSceneIdTimer)) return;
    gui_lock(app->gui);
    widget_set_visible(nav_bar_get_base(app->nav_bar), false);
    mirror_card_set_show_header(app->timer_card, false);
    mirror_card_set_show_footer(app->timer_card, false);
    widget_set_visible(mirror_card_get_base(app->timer_card), true);
    gui_unlock(app->gui);
    scene_manager_replace_current_scene(app->scene_manager, MivoAppSceneIdTimer);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    UNUSED(event);
    UNUSED(context);
    return true;
}

void on_exit(void* context) {
    UNUSED(context);
}

} // namespace

extern "C" const Scene mivo_scene_show_timer = {on_enter, on_exit, on_event, 0};
