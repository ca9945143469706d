/* The soft-off screen "Software Power Off", bound to the switch's Off position: the back display
 * sleeps and the front plays the turn-off animation once; the device keeps running until the
 * desktop asks the screen to end (signal 0). No event loop: it blocks on thread flag 1. */
#include <anim_player.h>
#include <back_display.h>
#include <gui.h>
#include <loader.h>

namespace {

constexpr uint32_t kFlagStop = 1;
constexpr const char* kTurnOffAnim = "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim";

bool on_signal(uint32_t signal, void* arg, void* context) {
    UNUSED(arg);
    if(signal != 0) return false;
    tizo_thread_flags_set(static_cast<TizoThreadId>(context), kFlagStop);
    return true;
}

} // namespace

extern "C" int32_t soft_off_app(void* context) {
    UNUSED(context);
    Loader* loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
    Gui* gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    BackDisplaySrv* back = static_cast<BackDisplaySrv*>(tizo_record_open(BACK_DISPLAY_RECORD));
    loader_set_priority(loader, 0);
    back_display_sleep_mode(back, true);
    tizo_thread_set_signal_callback(tizo_thread_get_current(), on_signal, tizo_thread_get_current_id());

    gui_lock(gui);
    AnimPlayer* anim =
        anim_player_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
    widget_set_align(anim_player_get_base(anim), AlignCenter);
    if(anim_player_set_source(anim, kTurnOffAnim)) {
        anim_player_set_section(anim, AnimFilePlayFlagNone, "default");
        anim_player_start(anim);
    }
    gui_unlock(gui);

    tizo_thread_flags_wait(kFlagStop, TizoFlagWaitAny, TizoWaitForever);

    tizo_thread_set_signal_callback(tizo_thread_get_current(), nullptr, nullptr);
    gui_lock(gui);
    anim_player_free(anim);
    gui_unlock(gui);
    back_display_sleep_mode(back, false);
    tizo_record_close(BACK_DISPLAY_RECORD);
    tizo_record_close(RECORD_GUI);
    tizo_record_close(RECORD_LOADER);
    return 0;
}
