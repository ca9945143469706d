/* The message application "Message": shows its argument (the desktop passes why an application
 * failed to start), or "Hello There" without one, on the front display until a short Back or
 * the loader's signal 0. */
#include <gui.h>
#include <label.h>

namespace {

constexpr uint32_t kScrollRatePxPerMinute = 1800;

struct MessageApp {
    TizoEventLoop* event_loop;
    Gui* gui;
    Label* label;
};

bool on_key(const InputEvent* event, void* context) {
    /* Gui thread under gui_lock: stopping the loop never waits. */
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    tizo_event_loop_stop(static_cast<MessageApp*>(context)->event_loop);
    return true;
}

bool on_signal(uint32_t signal, void* arg, void* context) {
    UNUSED(arg);
    if(signal != 0) return false;
    tizo_event_loop_stop(static_cast<MessageApp*>(context)->event_loop);
    return true;
}

} // namespace

extern "C" int32_t message_app(void* context) {
    const char* text = context ? static_cast<const char*>(context) : "Hello There";
    MessageApp app = {};
    app.event_loop = tizo_event_loop_alloc();
    app.gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    GuiLayer* layer = gui_get_layer(app.gui, GuiLayerIdMain);

    gui_lock(app.gui);
    app.label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    label_set_text(app.label, text);
    /* The error texts are longer than the 72 px panel: they scroll round. */
    widget_set_width(label_get_base(app.label), 72);
    label_set_text_align(app.label, TextAlignCenter);
    label_set_long_content_mode(app.label, LabelLongContentModeScrollCircular,
        label_calculate_scroll_duration(app.label, kScrollRatePxPerMinute));
    widget_set_align(label_get_base(app.label), AlignCenter);
    gui_layer_add_input_callback(layer, on_key, &app);
    gui_unlock(app.gui);
    tizo_thread_set_signal_callback(tizo_thread_get_current(), on_signal, &app);

    tizo_event_loop_run(app.event_loop);

    tizo_thread_set_signal_callback(tizo_thread_get_current(), nullptr, nullptr);
    gui_lock(app.gui);
    gui_layer_remove_input_callback(layer, on_key);
    label_free(app.label);
    gui_unlock(app.gui);
    tizo_record_close(RECORD_GUI);
    tizo_event_loop_free(app.event_loop);
    return 0;
}
