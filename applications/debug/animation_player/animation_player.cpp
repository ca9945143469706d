/* "AnimationPlayer": plays one animation file, "PATH" or "back:PATH" (any other prefix before the
 * first ":" means the front), and labels the other display. */
#include <cstring>

#include <anim_player.h>
#include <debug_app.h>
#include <gui.h>
#include <label.h>

#define TAG "AnimationPlayer"

namespace {

// The queue's message size is sizeof this type, and on_queue reads into a variable of the same
// type, so both ends must keep using it.
typedef enum : uint8_t {
    AnimationPlayerAppEventExit = 0,
} AnimationPlayerAppEvent;

struct AnimationPlayerApp {
    DebugAppFrame frame;
    AnimPlayer* anim_player;
    Label* label;
};

bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    AnimationPlayerApp* app = static_cast<AnimationPlayerApp*>(context);
    // Presses other than a short Back return false and change nothing.
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    const AnimationPlayerAppEvent exit = AnimationPlayerAppEventExit;
    debug_app_post(app->frame.queue, &exit, TAG);
    return true;
}

void on_queue(void* object, void* context) {
    tizo_check(object && context);
    AnimationPlayerApp* app = static_cast<AnimationPlayerApp*>(context);
    AnimationPlayerAppEvent event;
    debug_app_read(app->frame.queue, &event);
    if(event == AnimationPlayerAppEventExit) tizo_event_loop_stop(app->frame.loop);
}

} // namespace

// For "back:/ext/a" the colon is at index 4, so path becomes "/ext/a" and on_back is true. Without
// a colon the whole argument is the path and the front is used; a null context counts as an empty
// argument.
extern "C" int32_t animation_player_app(void* context) {
    const char* argument = context ? static_cast<const char*>(context) : "";
    const char* colon = strchr(argument, ':');
    const char* path = colon ? colon + 1 : argument;
    const bool on_back = colon && strncmp(argument, "back:", 5) == 0;

    AnimationPlayerApp* app = static_cast<AnimationPlayerApp*>(tizo_malloc(sizeof(AnimationPlayerApp)));
    // Keys can arrive from here on, before the widgets exist. That works because on_key just
    // posts, and on_queue runs once the loop does.
    debug_app_frame_open(&app->frame, 16, sizeof(AnimationPlayerAppEvent), on_queue, on_key, app);
    GuiLayer* layer = app->frame.layer;

    gui_lock(app->frame.gui);
    Widget* anim_root = gui_layer_get_root_widget(layer, on_back ? GuiDisplayIdBack : GuiDisplayIdFront);
    Widget* label_root = gui_layer_get_root_widget(layer, on_back ? GuiDisplayIdFront : GuiDisplayIdBack);
    app->label = label_alloc(label_root);
    widget_set_align(label_get_base(app->label), AlignCenter);
    app->anim_player = anim_player_alloc(anim_root);
    // A failed load is logged and the application carries on with its label until Back is pressed.
    if(!anim_player_set_source(app->anim_player, path)) TIZO_LOG_E(TAG, "Failed to load animation");
    label_set_text(app->label, "Look at other\nscreen");
    gui_unlock(app->frame.gui);

    tizo_event_loop_run(app->frame.loop);

    // The widgets go before the frame, and the lock is released first because
    // debug_app_frame_close takes it again.
    gui_lock(app->frame.gui);
    anim_player_free(app->anim_player);
    label_free(app->label);
    gui_unlock(app->frame.gui);
    debug_app_frame_close(&app->frame);
    tizo_free(app);
    return 0;
}
