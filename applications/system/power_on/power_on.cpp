/* The power-on screen "Power On": the first application at every boot. It ends only when the
 * desktop asks it to; until then it shows "Starting..." if the switch takes longer than half a
 * second to report. On the first boot (no "/data/done.txt" yet) it then plays the first-boot
 * animations until Start is pressed, or powers off on a held Back or after 15 minutes.
 * No event loop: it blocks on its thread flags, set by the key callback (Gui thread), the
 * kernel timer and the loader's signal. */
#include <anim_player.h>
#include <back_display.h>
#include <front_display.h>
#include <gui.h>
#include <label.h>
#include <power.h>
#include <storage.h>

#define TAG "PowerON"

namespace {

constexpr uint32_t kFlagStart = 1;
constexpr uint32_t kFlagPowerOff = 2;
constexpr uint32_t kFlagStop = 4;
constexpr uint32_t kStartingDelayMs = 500;
constexpr uint32_t kBackToTransportMs = 900000;
constexpr const char* kDoneMarker = "/data/done.txt";
constexpr const char* kFrontAnim = "/bkp/recovery/resources/power_on/animations/front_power_on_72x16.anim";
constexpr const char* kBackAnim = "/bkp/recovery/resources/power_on/animations/back_power_on_148x80.anim";

struct PowerOnApp {
    Gui* gui;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    Power* power;
    Storage* storage;
    TizoThreadId thread;
    TizoTimer* back_to_transport_timer;
    Label* labels[GuiDisplayIdMax];
    AnimPlayer* anims[GuiDisplayIdMax];
    bool key_callback_set;
};

Widget* main_root(PowerOnApp* app, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}

void on_timer(void* context) {
    tizo_thread_flags_set(static_cast<PowerOnApp*>(context)->thread, kFlagPowerOff);
}

bool on_signal(uint32_t signal, void* arg, void* context) {
    UNUSED(arg);
    if(signal != 0) return false;
    tizo_thread_flags_set(static_cast<PowerOnApp*>(context)->thread, kFlagStop);
    return true;
}

bool on_key(const InputEvent* event, void* context) {
    /* Gui thread under gui_lock: setting a flag never waits. */
    PowerOnApp* app = static_cast<PowerOnApp*>(context);
    if(event->key == InputKeyStart && event->type == InputTypeShort) {
        tizo_thread_flags_set(app->thread, kFlagStart);
        return true;
    }
    if(event->key == InputKeyBack && event->type == InputTypeLong) {
        tizo_thread_flags_set(app->thread, kFlagPowerOff);
        return true;
    }
    return false;
}

void show_labels(PowerOnApp* app) {
    gui_lock(app->gui);
    for(int d = 0; d < GuiDisplayIdMax; d++) {
        app->labels[d] = label_alloc(main_root(app, static_cast<GuiDisplayId>(d)));
        label_set_text(app->labels[d], "Starting...");
        widget_set_align(label_get_base(app->labels[d]), AlignCenter);
    }
    gui_unlock(app->gui);
}

/* Under gui_lock. */
void remove_labels(PowerOnApp* app) {
    for(auto& label : app->labels) {
        if(label) label_free(label);
        label = nullptr;
    }
}

void play_first_boot(PowerOnApp* app) {
    const char* paths[GuiDisplayIdMax] = {kFrontAnim, kBackAnim};
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), on_key, app);
    app->key_callback_set = true;
    remove_labels(app);
    for(int d = 0; d < GuiDisplayIdMax; d++) {
        app->anims[d] = anim_player_alloc(main_root(app, static_cast<GuiDisplayId>(d)));
        widget_set_align(anim_player_get_base(app->anims[d]), AlignCenter);
        if(anim_player_set_source(app->anims[d], paths[d])) {
            anim_player_set_section(
                app->anims[d], static_cast<AnimFilePlayFlag>(AnimFilePlayFlagLoop | AnimFilePlayFlagFinishCurrent), "loop");
            anim_player_start(app->anims[d]);
        }
    }
    gui_unlock(app->gui);

    uint32_t flags = tizo_thread_flags_wait(kFlagStart | kFlagPowerOff, TizoFlagWaitAny, TizoWaitForever);
    if(flags & kFlagPowerOff) {
        if(!power_off(app->power)) TIZO_LOG_I(TAG, "Power off refused");
        return;
    }
    tizo_timer_stop(app->back_to_transport_timer);
    /* Made beside its name and moved there, checked to the close: a marker that is there is
     * whole, and one that could not be made is said so (the power-on runs again next boot). */
    File* file = storage_file_alloc(app->storage);
    TizoString* temporary = storage_temporary_alloc(app->storage, kDoneMarker);
    const char* temp = temporary ? tizo_string_get_cstr(temporary) : nullptr;
    if(!temp || !storage_file_open(file, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS) ||
       storage_file_close_replace(file, temp, kDoneMarker) != FSE_OK) {
        TIZO_LOG_W(TAG, "Failed to create file");
        if(storage_file_is_open(file)) storage_file_close(file);
    }
    storage_file_free(file);
    if(temporary) storage_temporary_free(app->storage, temporary);
}

} // namespace

extern "C" int32_t power_on_app(void* context) {
    UNUSED(context);
    PowerOnApp app = {};
    app.gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    app.front_display = static_cast<FrontDisplaySrv*>(tizo_record_open(FRONT_DISPLAY_RECORD));
    app.back_display = static_cast<BackDisplaySrv*>(tizo_record_open(BACK_DISPLAY_RECORD));
    app.power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    app.storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    app.thread = tizo_thread_get_current_id();
    app.back_to_transport_timer = tizo_timer_alloc(on_timer, TizoTimerTypeOnce, &app);
    tizo_timer_start(app.back_to_transport_timer, kBackToTransportMs);
    tizo_thread_set_signal_callback(tizo_thread_get_current(), on_signal, &app);

    uint32_t flags = tizo_thread_flags_wait(kFlagStop, TizoFlagWaitAny, kStartingDelayMs);
    if((flags & TizoFlagError) || !(flags & kFlagStop)) {
        show_labels(&app);
        tizo_thread_flags_wait(kFlagStop, TizoFlagWaitAny, TizoWaitForever);
    }

    if(!storage_file_exists(app.storage, kDoneMarker)) play_first_boot(&app);

    gui_lock(app.gui);
    remove_labels(&app);
    for(auto& anim : app.anims) {
        if(anim) anim_player_free(anim);
        anim = nullptr;
    }
    if(app.key_callback_set) gui_layer_remove_input_callback(gui_get_layer(app.gui, GuiLayerIdMain), on_key);
    gui_unlock(app.gui);
    tizo_thread_set_signal_callback(tizo_thread_get_current(), nullptr, nullptr);
    tizo_timer_stop(app.back_to_transport_timer);
    tizo_timer_free(app.back_to_transport_timer);
    tizo_record_close(RECORD_STORAGE);
    tizo_record_close(RECORD_POWER);
    tizo_record_close(BACK_DISPLAY_RECORD);
    tizo_record_close(FRONT_DISPLAY_RECORD);
    tizo_record_close(RECORD_GUI);
    return 0;
}
