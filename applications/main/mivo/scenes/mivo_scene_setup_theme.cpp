/* The theme picker: the built-in theme and every theme folder that reads as one, previewed on
 * both displays. Whatever leaves the front picker (Ok, Start or Back) takes the theme on show. */
#include <storage.h>
#include <theme_picker.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mivo_scene_i.h"

namespace {

// Loads the themes into a list owned by the scene, offers them through one model shared by a
// picker on each display, and stores the one picked. The front picker reports an index on the Gui
// thread, on_pick queues it, and accept runs on the application's side to save the name, set the
// live theme and go back. Ownership runs in layers: the pickers use the model and the model
// borrows the themes, so on_exit frees them in that order.
constexpr size_t kThemeNameSize = 64; /* 63 characters and the terminator */

struct SetupThemeScene {
    ThemePickerModel* picker_model;
    ThemePicker* front_picker;
    ThemePicker* back_picker;
    /* The themes the model borrows. */
    std::vector<MivoTheme*>* themes;
};

SetupThemeScene* scene_of(MivoApp* app) {
    return mivo_scene_data<SetupThemeScene>(app, MivoAppSceneIdSetupTheme);
}

/* Gui thread under gui_lock. */
void on_pick(uint32_t index, void* context) {
    // on_event takes only values below MivoCustomEventIndexMax as picks, so a larger index is
    // dropped here instead of being mistaken for another custom event.
    if(index < MivoCustomEventIndexMax) mivo_send_custom_event(static_cast<MivoApp*>(context), index);
}

void read_themes(std::vector<MivoTheme*>* themes) {
    // Goes in first, so the list has at least one theme even when the folder is absent or holds
    // nothing readable.
    themes->push_back(mivo_theme_alloc_default());
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    File* dir = storage_file_alloc(storage);
    std::vector<std::string> names;
    if(storage_dir_open(dir, MIVO_THEMES_PATH)) {
        FileInfo info;
        char name[kThemeNameSize];
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            // Only folders count as themes; plain files are passed over.
            if(file_info_is_dir(&info)) names.emplace_back(name);
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    tizo_record_close(RECORD_STORAGE);
    /* Read after the listing is closed: reading a theme opens files in the same folder. */
    for(const std::string& name : names) {
        MivoTheme* theme = mivo_theme_alloc();
        // A folder that cannot be read, or that reads as the default theme already in the list, is
        // freed at once. The others belong to the list until on_exit.
        if(mivo_theme_read(theme, name.c_str()) && !mivo_theme_is_default(theme)) {
            themes->push_back(theme);
        } else {
            mivo_theme_free(theme);
        }
    }
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    SetupThemeScene* scene = scene_of(app);
    scene->themes = new std::vector<MivoTheme*>();
    // Done before gui_lock is taken, so reading from storage does not hold up drawing.
    read_themes(scene->themes);
    scene->picker_model = theme_picker_model_alloc();
    for(MivoTheme* theme : *scene->themes) theme_picker_model_add_item(scene->picker_model, theme);
    // Looks up the theme in use so that both pickers open on it. If it is not in the list, for
    // example because its folder has gone, the pickers keep their initial item.
    uint32_t current = theme_picker_model_get_item_index(scene->picker_model, app->theme);

    gui_lock(app->gui);
    scene->front_picker = theme_picker_alloc(app->front_window);
    widget_set_align(theme_picker_get_base(scene->front_picker), AlignCenter);
    theme_picker_set_model(scene->front_picker, scene->picker_model);
    theme_picker_set_callback(scene->front_picker, on_pick, app);
    scene->back_picker = theme_picker_alloc(app->back_window);
    widget_set_align(theme_picker_get_base(scene->back_picker), AlignCenter);
    theme_picker_set_model(scene->back_picker, scene->picker_model);
    if(current != THEME_PICKER_MODEL_NO_ITEM) {
        theme_picker_set_current_item(scene->front_picker, current);
        theme_picker_set_current_item(scene->back_picker, current);
    }
    gui_unlock(app->gui);
    mivo_start_transition(app);
}

void accept(MivoApp* app, SetupThemeScene* scene, uint32_t index) {
    // Guards the lookup against an index the model does not have.
    if(index >= theme_picker_model_get_item_count(scene->picker_model)) return;
    const MivoTheme* theme = theme_picker_model_get_item(scene->picker_model, index);
    MivoTimerPreset preset;
    mivo_get_timer_preset(app, &preset);
    snprintf(preset.app_config.theme_name, sizeof(preset.app_config.theme_name), "%s", mivo_theme_get_name(theme));
    // Must come before scene_manager_previous_scene: theme is borrowed from this scene's list,
    // which on_exit frees.
    mivo_theme_set(app->theme, theme);
    app->config = preset.app_config;
    mivo_set_timer_preset(app, &preset);
    mivo_pop_location(app);
    mivo_prepare_transition(app, MivoTransitionTypeDefault);
    scene_manager_previous_scene(app->scene_manager);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    /* Back reaches the picker first (it reports the theme on show), so it is taken here. */
    if(event->type == SceneManagerEventTypeBack) return true;
    if(event->type == SceneManagerEventTypeCustom && event->event < MivoCustomEventIndexMax) {
        accept(app, scene_of(app), event->event);
    }
    return true;
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    SetupThemeScene* scene = scene_of(app);
    if(!scene->themes) return;
    gui_lock(app->gui);
    // Pickers first, then the model they read, then the themes the model borrows. Any other order
    // would leave one of them pointing at freed memory.
    theme_picker_free(scene->front_picker);
    theme_picker_free(scene->back_picker);
    gui_unlock(app->gui);
    theme_picker_model_free(scene->picker_model);
    for(MivoTheme* theme : *scene->themes) mivo_theme_free(theme);
    delete scene->themes;
    *scene = {};
}

} // namespace

extern "C" const Scene mivo_scene_setup_theme = {on_enter, on_exit, on_event, sizeof(SetupThemeScene)};
