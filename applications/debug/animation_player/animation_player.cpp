/* "AnimationPlayer": plays one animation file, "PATH" or "back:PATH" (any other prefix before the
 * first ":" means the front), and labels the other display. */
#include <cstring>

#include <anim_player.h>
#include <debug_app.h>
#include <gui.h>
#include <label.h>

#define TAG "AnimationPlayer"

namespace {

typedef enum : uint8_t {
    AnimationPlayerAppEventExit = 0,
} AnimationPlayerAppEvent;

struct AnimationPlayerApp {
    TizoEventLoop* event_loop;
    TizoMessageQueue* event_queue;
    Gui* gui;
    AnimPlayer* anim_player;
    Label* label;
};

bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    AnimationPlayerApp* app = static_cast<AnimationPlayerApp*>(context);
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    const AnimationPlayerAppEvent exit = AnimationPlayerAppEventExit;
    debug_app_post(app->event_queue, &exit, TAG);
    return true;
}

void on_queue(void* object, void* context) {
    tizo_check(object && context);
    AnimationPlayerApp* app = static_cast<AnimationPlayerApp*>(context);
    AnimationPlayerAppEvent event;
    debug_app_read(app->event_queue, &event);
    if(event == AnimationPlayerAppEventExit) tizo_event_loop_stop(app->event_loop);
}

} // namespace

extern "C" int32_t animation_player_app(void* context) {
    const char* argument = context ? static_cast<const char*>(context) : "";
    const char* colon = strchr(argument, ':');
    const char* path = colon ? colon + 1 : argument;
    const bool on_back = colon && strncmp(argument, "back:", 5) == 0;

    AnimationPlayerApp* app = static_cast<AnimationPlayerApp*>(tizo_malloc(sizeof(AnimationPlayerApp)));
    app->event_loop = tizo_event_loop_alloc();
    app->event_queue = debug_app_queue_alloc(app->event_loop, 16, sizeof(AnimationPlayerAppEvent), on_queue, app);
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

    gui_lock(app->gui);
    gui_layer_add_input_callback(layer, on_key, app);
    Widget* anim_root = gui_layer_get_root_widget(layer, on_back ? GuiDisplayIdBack : GuiDisplayIdFront);
    Widget* label_root = gui_layer_get_root_widget(layer, on_back ? GuiDisplayIdFront : GuiDisplayIdBack);
    app->label = label_alloc(label_root);
    widget_set_align(label_get_base(app->label), AlignCenter);
    app->anim_player = anim_player_alloc(anim_root);
    if(!anim_player_set_source(app->anim_player, path)) TIZO_LOG_E(TAG, "Failed to load animation");
    label_set_text(app->label, "Look at other\nscreen");
    gui_unlock(app->gui);

    tizo_event_loop_run(app->event_loop);

    gui_lock(app->gui);
    gui_layer_remove_input_callback(layer, on_key);
    anim_player_free(app->anim_player);
    label_free(app->label);
    gui_unlock(app->gui);
    tizo_record_close(RECORD_GUI);
    debug_app_queue_free(app->event_loop, app->event_queue);
    tizo_event_loop_free(app->event_loop);
    tizo_free(app);
    return 0;
}
