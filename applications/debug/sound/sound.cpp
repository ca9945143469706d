/* "Sound": a row per button (START, BACK, OK) chooses one of the ".snd" files of its folder under
 * /ext/sound; pressing the button plays the chosen sound. A long Back ends it. */
#include <cstring>
#include <string>
#include <vector>

#include <audio.h>
#include <gui.h>
#include <label.h>
#include <storage.h>
#include <toolbox.h>
#include <var_item_list.h>

// Builds the three lists of names once at start, shows them as selector rows, and then plays on
// demand. Key events are turned into event bits in on_key, and on_event acts on them in the
// application's loop, where play joins the selected name with its folder and hands the path to the
// audio service. The position in a row is also the index into that button's list, so the lists
// must stay unchanged while the rows exist. They are therefore deleted only after the menu is
// freed.
#define TAG "Sound"

namespace {

typedef enum {
    SoundButtonStart = 0,
    SoundButtonBack = 1,
    SoundButtonOk = 2,
    SoundButtonNum = 3,
} SoundButtonNames;

// Separate bits, so one mask can carry several: 8 + 32 = 40 plays START and then OK.
enum : uint32_t { SoundEventExit = 1, SoundEventStart = 8, SoundEventBack = 16, SoundEventOk = 32 };

const char* const kRowNames[SoundButtonNum] = {"START", "BACK", "OK"};
const char* const kFolders[SoundButtonNum] = {"/ext/sound/START", "/ext/sound/BACK", "/ext/sound/OK"};
// The same folders as kFolders without the leading "/ext/", which play puts back; the two tables
// must be changed together.
const char* const kPathParts[SoundButtonNum] = {"sound/START", "sound/BACK", "sound/OK"};
const char* const kNoData = "No data";
const char* const kExtension = ".snd";

// Holds only pointers, so plain allocated memory will do without a constructor. The name lists are
// created and deleted one by one.
struct Sound {
    TizoEventLoop* event_loop;
    Audio* audio;
    Gui* gui;
    VarItem* var_list_sound_items[SoundButtonNum];
    VarItemList* var_list;
    Label* footer_label;
    std::vector<std::string>* button_sounds[SoundButtonNum];
};

// The strict comparison refuses a name that is nothing but the tail, so cutting the tail off later
// leaves at least one character. For "click.snd" n is 9 and m is 4, and the comparison starts at
// offset 5.
bool ends_with(const char* name, const char* tail) {
    const size_t n = strlen(name), m = strlen(tail);
    return n > m && strcmp(name + n - m, tail) == 0;
}

/* Only files whose names end in ".snd": a name that merely contains it is no sound file. */
bool filter(const char* name, FileInfo* info, void* context) {
    UNUSED(context);
    TIZO_LOG_D(TAG, "Filter %s", name);
    return !(info->flags & FSF_DIRECTORY) && ends_with(name, kExtension);
}

void list_sounds(Storage* storage, const char* folder, std::vector<std::string>* names) {
    DirWalk* walk = dir_walk_alloc(storage);
    dir_walk_set_recursive(walk, false);
    dir_walk_set_filter_cb(walk, filter, nullptr);
    TizoString* path = tizo_string_alloc();
    if(dir_walk_open(walk, folder)) {
        while(dir_walk_read(walk, path, nullptr) == DirWalkOK) {
            std::string name = tizo_string_get_cstr(path);
            // Leaves the bare name: "/ext/sound/START/click.snd" becomes "click.snd" and then
            // "click". Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the
            // whole string. The cut is sound because the filter let through only names with this
            // ending.
            name = name.substr(name.rfind('/') + 1);
            name.resize(name.size() - strlen(kExtension));
            TIZO_LOG_D(TAG, "Add sound: %s", name.c_str());
            names->push_back(name);
        }
    }
    dir_walk_close(walk);
    tizo_string_free(path);
    dir_walk_free(walk);
    // A missing or empty folder still gives one choice, so the row has something to show and index
    // 0 is valid in play.
    if(names->empty()) names->push_back(kNoData);
}

void play(Sound* app, SoundButtonNames button) {
    gui_lock(app->gui);
    // The selection belongs to the interface and is read under its lock. The name is copied out,
    // so the lock is not held while the audio service works.
    const std::string name = (*app->button_sounds[button])[var_item_get_value(app->var_list_sound_items[button])];
    gui_unlock(app->gui);
    /* The placeholder plays nothing; it is compared whole. */
    if(name == kNoData) return;
    TizoString* path = tizo_string_alloc_printf("/ext/%s/%s%s", kPathParts[button], name.c_str(), kExtension);
    audio_enable(app->audio);
    audio_play_file(app->audio, tizo_string_get_cstr(path));
    audio_disable(app->audio);
    tizo_string_free(path);
}

bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    Sound* app = static_cast<Sound*>(context);
    uint32_t raised = 0;
    if(event->type == InputTypePress && event->key == InputKeyStart) raised = SoundEventStart;
    if(event->type == InputTypePress && event->key == InputKeyBack) raised = SoundEventBack;
    if(event->type == InputTypePress && event->key == InputKeyOk) raised = SoundEventOk;
    // Told from the press by the event type: Back pressed plays its sound, Back held ends the
    // application.
    if(event->type == InputTypeLong && event->key == InputKeyBack) raised = SoundEventExit;
    if(raised) tizo_event_loop_set_custom_event(app->event_loop, raised);
    return true;
}

void on_event(uint32_t events, void* context) {
    tizo_check(context);
    Sound* app = static_cast<Sound*>(context);
    // Exit wins over sounds raised in the same mask, which are dropped.
    if(events & SoundEventExit) {
        tizo_event_loop_stop(app->event_loop);
        return;
    }
    if(events & SoundEventStart) play(app, SoundButtonStart);
    if(events & SoundEventBack) play(app, SoundButtonBack);
    if(events & SoundEventOk) play(app, SoundButtonOk);
}

} // namespace

extern "C" int32_t sound_app(void* context) {
    UNUSED(context);
    Sound* app = static_cast<Sound*>(tizo_malloc(sizeof(Sound)));
    app->event_loop = tizo_event_loop_alloc();
    tizo_event_loop_set_custom_event_callback(app->event_loop, on_event, app);
    app->audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    // The folders are read only here; files added while the application runs show up at its next
    // start.
    for(int i = 0; i < SoundButtonNum; i++) {
        app->button_sounds[i] = new std::vector<std::string>();
        list_sounds(storage, kFolders[i], app->button_sounds[i]);
    }
    tizo_record_close(RECORD_STORAGE);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

    gui_lock(app->gui);
    gui_layer_add_input_callback(layer, on_key, app);
    app->var_list = var_item_list_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    for(int i = 0; i < SoundButtonNum; i++) {
        std::vector<const char*> choices;
        // These pointers lead into the strings held by button_sounds, so changing a list here or
        // later could leave them dangling.
        for(const std::string& name : *app->button_sounds[i]) choices.push_back(name.c_str());
        app->var_list_sound_items[i] =
            var_item_list_add_selector(app->var_list, kRowNames[i], nullptr, choices.data(), choices.size(), nullptr, nullptr);
    }
    app->footer_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    label_set_text(app->footer_label, "Hold 'Back' to exit");
    widget_set_align(label_get_base(app->footer_label), AlignBottomRight);
    gui_unlock(app->gui);

    tizo_event_loop_run(app->event_loop);

    gui_lock(app->gui);
    gui_layer_remove_input_callback(layer, on_key);
    var_item_list_free(app->var_list);
    label_free(app->footer_label);
    gui_unlock(app->gui);
    // Only now, with the menu gone, may the names its rows were built from go too.
    for(auto* names : app->button_sounds) delete names;
    tizo_record_close(RECORD_GUI);
    tizo_record_close(RECORD_AUDIO);
    tizo_event_loop_free(app->event_loop);
    tizo_free(app);
    return 0;
}
