/* "Dummy": its argument, or "Hello There", on both displays. Start plays the test sound; Back ends
 * it only when it was started without an argument (with one it runs until the loader ends it). */
#include <audio.h>
#include <gui.h>
#include <label.h>

namespace {

// Separate bits, since several events can arrive in one mask; a further one would have to be 4.
enum : uint32_t { DummyEventBack = 1, DummyEventStart = 2 };

struct Dummy {
    TizoEventLoop* event_loop;
    Audio* audio;
    Gui* gui;
    Label* labels[2];
    // Set once before the key callback is added and not changed afterwards.
    bool exit_on_back;
};

// Just flags the event and leaves the work to on_event on the loop, so the GUI thread is not held
// up by audio. Back returns true even when it will not end the application.
bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    Dummy* app = static_cast<Dummy*>(context);
    if(event->type != InputTypeShort) return false;
    if(event->key == InputKeyBack) {
        tizo_event_loop_set_custom_event(app->event_loop, DummyEventBack);
        return true;
    }
    if(event->key == InputKeyStart) {
        tizo_event_loop_set_custom_event(app->event_loop, DummyEventStart);
        return true;
    }
    return false;
}

void on_event(uint32_t events, void* context) {
    tizo_check(context);
    Dummy* app = static_cast<Dummy*>(context);
    // The bits are tested independently, because a mask of 3 carries both Back and Start.
    if((events & DummyEventBack) && app->exit_on_back) tizo_event_loop_stop(app->event_loop);
    if(events & DummyEventStart) {
        audio_enable(app->audio);
        audio_play_file(app->audio, "/ext/audio/test.snd");
        audio_disable(app->audio);
    }
}

} // namespace

extern "C" int32_t dummy_app(void* context) {
    const char* text = context ? static_cast<const char*>(context) : "Hello There";
    Dummy* app = static_cast<Dummy*>(tizo_malloc(sizeof(Dummy)));
    app->event_loop = tizo_event_loop_alloc();
    // In place before on_key is registered, so a key cannot raise an event that has no handler.
    tizo_event_loop_set_custom_event_callback(app->event_loop, on_event, app);
    app->audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    // Looks at the pointer and not at the text, so even an empty argument turns Back off.
    app->exit_on_back = context == nullptr;
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

    gui_lock(app->gui);
    gui_layer_add_input_callback(layer, on_key, app);
    const GuiDisplayId displays[2] = {GuiDisplayIdFront, GuiDisplayIdBack};
    for(int i = 0; i < 2; i++) {
        // Index 0 is the front label and 1 the back one, both showing the same text.
        app->labels[i] = label_alloc(gui_layer_get_root_widget(layer, displays[i]));
        label_set_text(app->labels[i], text);
        widget_set_align(label_get_base(app->labels[i]), AlignCenter);
    }
    gui_unlock(app->gui);

    tizo_event_loop_run(app->event_loop);

    gui_lock(app->gui);
    // Removed before the loop and app are freed, as on_key uses both.
    gui_layer_remove_input_callback(layer, on_key);
    for(Label* label : app->labels) label_free(label);
    gui_unlock(app->gui);
    tizo_record_close(RECORD_GUI);
    tizo_record_close(RECORD_AUDIO);
    tizo_event_loop_free(app->event_loop);
    tizo_free(app);
    return 0;
}
