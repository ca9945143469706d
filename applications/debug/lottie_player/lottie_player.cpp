/* "Lottie Player": one Lottie file on the front display (the argument, or the wave animation);
 * Up and Down move the slot "wave_offset" by 0.2. */
#include <debug_app.h>
#include <gui.h>
#include <label.h>
#include <lottie_animation.h>

// Loads one animation and lets two keys shift a value inside it while it is on screen. on_key
// translates a key into a one-byte event, and on_queue adds the step to offset, writes the whole
// slot as JSON into text_store and hands it to the animation under gui_lock. Since offset holds
// the running total, each override replaces the previous one instead of adding to it.
#define TAG "LottiePlayer"

namespace {

typedef enum : uint8_t {
    LottiePlayerEventExit = 0,
    LottiePlayerEventIncOffset = 1,
    LottiePlayerEventDecOffset = 2,
} LottiePlayerEvent;

struct LottiePlayer {
    DebugAppFrame frame;
    TizoString* text_store;
    LottieAnimation* lottie;
    Label* back_label;
    float offset;
};

bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    LottiePlayer* app = static_cast<LottiePlayer*>(context);
    if(event->type != InputTypeShort) return false;
    LottiePlayerEvent posted;
    switch(event->key) {
    case InputKeyBack: posted = LottiePlayerEventExit; break;
    case InputKeyUp: posted = LottiePlayerEventIncOffset; break;
    case InputKeyDown: posted = LottiePlayerEventDecOffset; break;
    // Other keys are left unhandled, so on_queue sees just the three events and may treat whatever
    // is not Exit or Inc as Dec.
    default: return false;
    }
    debug_app_post(app->frame.queue, &posted, TAG);
    return true;
}

void on_queue(void* object, void* context) {
    tizo_check(object && context);
    LottiePlayer* app = static_cast<LottiePlayer*>(context);
    LottiePlayerEvent event;
    debug_app_read(app->frame.queue, &event);
    if(event == LottiePlayerEventExit) {
        tizo_event_loop_stop(app->frame.loop);
        return;
    }
    // The total starts at 0 and has no limits: Up, Up, Down leaves about 0.2, and one Down from
    // the start gives -0.2.
    app->offset += event == LottiePlayerEventIncOffset ? 0.2f : -0.2f;
    // In Lottie's format "a": 0 marks a value without keyframes and "k" holds it. The first number
    // stays 0 and the second is the offset, so one Up writes 0.000000 and 0.200000.
    tizo_string_printf(app->text_store, "{ \"%s\": {  \"p\": {   \"a\": 0,   \"k\": [     %f,     %f   ]}}}",
        "wave_offset", 0.0, (double)app->offset);
    gui_lock(app->frame.gui);
    const bool ok = lottie_animation_override_slot(app->lottie, tizo_string_get_cstr(app->text_store));
    gui_unlock(app->frame.gui);
    // A refused override is only logged; offset keeps its new total and the next key sends it
    // again with its own step.
    if(!ok) TIZO_LOG_E(TAG, "Failed to override slot");
}

} // namespace

extern "C" int32_t lottie_player_app(void* context) {
    const char* path = context ? static_cast<const char*>(context) : "/ext/apps_assets/lottie_player/wave.json";
    LottiePlayer* app = static_cast<LottiePlayer*>(tizo_malloc(sizeof(LottiePlayer)));
    debug_app_frame_open(&app->frame, 16, sizeof(LottiePlayerEvent), on_queue, on_key, app);
    app->text_store = tizo_string_alloc();
    app->offset = 0;
    GuiLayer* layer = app->frame.layer;

    gui_lock(app->frame.gui);
    app->lottie = lottie_animation_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    app->back_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    label_set_text_align(app->back_label, TextAlignCenter);
    label_set_line_spacing(app->back_label, 4);
    /* A path runs wider than the display: in the 7-pixel font it breaks over the lines it needs. */
    label_set_font(app->back_label, "/ext/shared/fonts/mivo_regular_7.font");
    widget_set_width(label_get_base(app->back_label), LV_PCT(100));
    widget_set_align(label_get_base(app->back_label), AlignCenter);
    // A failed load does not end the application: the back display names the path and the loop
    // still runs until Back.
    if(lottie_animation_set_source(app->lottie, path)) {
        label_set_text_fmt(app->back_label, "Playing animation:\n%s", path);
    } else {
        label_set_text_fmt(app->back_label, "Failed to load:\n%s", path);
    }
    gui_unlock(app->frame.gui);

    tizo_event_loop_run(app->frame.loop);

    gui_lock(app->frame.gui);
    lottie_animation_free(app->lottie);
    label_free(app->back_label);
    gui_unlock(app->frame.gui);
    // on_queue is the user of this string, so it is freed only after the loop has ended.
    tizo_string_free(app->text_store);
    debug_app_frame_close(&app->frame);
    tizo_free(app);
    return 0;
}
