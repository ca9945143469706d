/*
 * Moves keys and events from other threads onto one application's event loop and builds the
 * windows its scenes draw in. on_gui_input and settings_frame_send_event put items into two queues
 * without waiting; on_input and on_event empty them on the loop and hand them to the scene
 * manager. Two one-shot timers run on the same loop: one repeats a refused desktop request, the
 * other takes a notice down and may then go back to the menu. Alloc, run and free belong on one
 * thread, in that order.
 */
#include "settings_frame.h"

#include <core/memmgr.h>
#include <toolbox.h>

#include <cinttypes>

#define TAG "SettingsFrame"

namespace {

constexpr uint32_t kRetryMs = 100;
// Counted down in on_retry, which gives up when a refusal finds the count at 0. Starting from 30,
// the timer therefore asks up to 31 times, the last about 3.1 s after the first refusal.
constexpr uint32_t kRetries = 30;

/* GUI thread under gui_lock: never waits. */
bool on_gui_input(const InputEvent* event, void* context) {
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    SettingsFrame* frame = static_cast<SettingsFrame*>(context);
    if(tizo_message_queue_put(frame->input_queue, event, 0) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "%s: Back dropped, the queue is full", frame->config->appid);
    }
    // Handled even when the queue was full: the return value does not tell a dropped Back from a
    // queued one.
    return true;
}

// Does nothing unless a notice shows; notice[0] stands for both labels because they are set and
// cleared as a pair. Takes gui_lock itself, so the callers here call it before they lock.
void hide_notice(SettingsFrame* frame) {
    if(!frame->notice[0]) return;
    gui_lock(frame->gui);
    for(Label*& label : frame->notice) {
        label_free(label);
        label = nullptr;
    }
    gui_unlock(frame->gui);
}

void on_notice_timer(void* context) {
    SettingsFrame* frame = static_cast<SettingsFrame*>(context);
    hide_notice(frame);
    if(frame->return_after_notice) {
        frame->return_after_notice = false;
        settings_frame_return_to_menu(frame);
    }
}

} // namespace

/* As the warnings of the supervisor, one layer lower: the text's background covers the display. */
Label* settings_notice_alloc(Gui* gui, GuiDisplayId display, const char* text) {
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), display);
    Label* label = label_alloc(root);
    Widget* base = label_get_base(label);
    const int32_t width = lv_obj_get_width(&root->obj);
    const int32_t height = lv_obj_get_height(&root->obj);
    // Half the display on each side fills it whatever the text's size: on a root 160 wide, 80 + 80
    // px of padding already span the 160.
    widget_set_padding(base, width / 2, width / 2, height / 2, height / 2);
    widget_set_align(base, AlignCenter);
    widget_set_background_color(base, color_hexa_to_rgb(0x000000E5));
    label_set_text_align(label, TextAlignCenter);
    if(display == GuiDisplayIdBack) label_set_line_spacing(label, 4);
    label_set_text(label, text);
    return label;
}

namespace {

// Signal 1 goes through the event queue so that the filter and the scenes see it on the loop like
// any other event; it is likewise dropped when the queue is full. Other signals return false as
// not handled.
bool on_signal(uint32_t signal, void* arg, void* context) {
    UNUSED(arg);
    SettingsFrame* frame = static_cast<SettingsFrame*>(context);
    if(signal == 0) {
        tizo_event_loop_stop(frame->event_loop);
        return true;
    }
    if(signal == 1) {
        settings_frame_send_event(frame, SETTINGS_FRAME_EVENT_ABOUT_TO_EXIT);
        return true;
    }
    return false;
}

void on_input(void* object, void* context) {
    UNUSED(object);
    SettingsFrame* frame = static_cast<SettingsFrame*>(context);
    InputEvent event;
    // Empties the queue in one call, giving one back event per key. The event's content is not
    // looked at, as on_gui_input queues nothing but short Back presses.
    while(tizo_message_queue_get(frame->input_queue, &event, 0) == TizoStatusOk) {
        scene_manager_handle_back_event(frame->scene_manager);
    }
}

void on_event(void* object, void* context) {
    UNUSED(object);
    SettingsFrame* frame = static_cast<SettingsFrame*>(context);
    uint32_t event;
    while(tizo_message_queue_get(frame->event_queue, &event, 0) == TizoStatusOk) {
        if(frame->config->event_filter && frame->config->event_filter(event, frame->context)) continue;
        scene_manager_handle_custom_event(frame->scene_manager, event);
    }
}

// A null pending_name tells on_retry that there is nothing to ask, so the pointers are cleared
// along with the strings.
void clear_pending(SettingsFrame* frame) {
    tizo_free(frame->pending_name);
    tizo_free(frame->pending_args);
    frame->pending_name = nullptr;
    frame->pending_args = nullptr;
}

void on_retry(void* context) {
    SettingsFrame* frame = static_cast<SettingsFrame*>(context);
    if(!frame->pending_name) return;
    // Asks the desktop directly and not through settings_frame_replace_app, which would free the
    // pending strings before using them and set retries_left back to 30.
    if(desktop_replace_current_app(frame->desktop, frame->pending_name, frame->pending_args)) {
        clear_pending(frame);
        return;
    }
    if(frame->retries_left == 0) {
        TIZO_LOG_E(TAG, "%s: the desktop never took '%s'", frame->config->appid, frame->pending_name);
        clear_pending(frame);
        return;
    }
    frame->retries_left--;
    tizo_event_loop_timer_start(frame->retry_timer, kRetryMs);
}

} // namespace

extern "C" {

void settings_frame_alloc(SettingsFrame* frame, const SettingsFrameConfig* config, void* context) {
    tizo_check(frame && config && config->appid && config->scenes && config->queue_depth > 0);
    *frame = SettingsFrame{};
    // Kept as a pointer and read until settings_frame_free, so the config must outlive the frame.
    frame->config = config;
    frame->context = context;
    frame->event_loop = tizo_event_loop_alloc();
    frame->input_queue = tizo_message_queue_alloc(config->queue_depth, sizeof(InputEvent));
    frame->event_queue = tizo_message_queue_alloc(config->queue_depth, sizeof(uint32_t));
    frame->scene_manager = scene_manager_alloc(config->scenes, config->scene_count, context);
    frame->retry_timer = tizo_event_loop_timer_alloc(frame->event_loop, on_retry, TizoEventLoopTimerTypeOnce, frame);
    frame->notice_timer = tizo_event_loop_timer_alloc(frame->event_loop, on_notice_timer, TizoEventLoopTimerTypeOnce, frame);

    frame->desktop = static_cast<Desktop*>(tizo_record_open(RECORD_DESKTOP));
    frame->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    if(config->open_displays) {
        frame->front_display = static_cast<FrontDisplaySrv*>(tizo_record_open(FRONT_DISPLAY_RECORD));
        frame->back_display = static_cast<BackDisplaySrv*>(tizo_record_open(BACK_DISPLAY_RECORD));
    }

    gui_lock(frame->gui);
    GuiLayer* main = gui_get_layer(frame->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(main, on_gui_input, frame);
    frame->front_scene_window = widget_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
    frame->back_container = flex_layout_alloc(gui_layer_get_root_widget(main, GuiDisplayIdBack), FlexLayoutTypeColumn);
    frame->back_nav_bar = nav_bar_alloc(flex_layout_get_base(frame->back_container));
    nav_bar_set_header_image(frame->back_nav_bar, SETTINGS_NAV_BAR_IMAGE);
    if(config->header_text) nav_bar_set_header_text(frame->back_nav_bar, config->header_text);
    Widget* bar = nav_bar_get_base(frame->back_nav_bar);
    widget_set_height(bar, 16);
    widget_set_padding(bar, 2, 2, 0, 0);
    // Pushed directly and not counted in pushed_locations, which keeps settings_frame_pop_location
    // from removing it.
    if(config->location) nav_bar_push_location(frame->back_nav_bar, config->location);
    frame->back_scene_window = widget_alloc(flex_layout_get_base(frame->back_container));
    flex_layout_set_child_widget_grow(frame->back_container, frame->back_scene_window, 1);
    gui_unlock(frame->gui);

    tizo_event_loop_subscribe_message_queue(frame->event_loop, frame->input_queue, TizoEventLoopEventIn, on_input, frame);
    tizo_event_loop_subscribe_message_queue(frame->event_loop, frame->event_queue, TizoEventLoopEventIn, on_event, frame);
    // Set last, as on_signal uses the loop and the event queue. It is set on the calling thread,
    // so the application must allocate the frame on its own thread.
    if(config->signal_callback) tizo_thread_set_signal_callback(tizo_thread_get_current(), on_signal, frame);
}

void settings_frame_run(SettingsFrame* frame) {
    tizo_check(frame);
    tizo_event_loop_run(frame->event_loop);
}

void settings_frame_free(SettingsFrame* frame) {
    tizo_check(frame);
    // Removed first, so that no signal reaches a frame being taken apart.
    if(frame->config->signal_callback) tizo_thread_set_signal_callback(tizo_thread_get_current(), nullptr, nullptr);
    // The current scene exits here and may still use the windows, the records and the timers, so
    // these go afterwards.
    scene_manager_free(frame->scene_manager);
    hide_notice(frame);
    tizo_event_loop_timer_free(frame->notice_timer);
    gui_lock(frame->gui);
    // on_gui_input runs under gui_lock, so once the callback is removed under that lock the GUI
    // thread no longer touches input_queue, which is freed below.
    gui_layer_remove_input_callback(gui_get_layer(frame->gui, GuiLayerIdMain), on_gui_input);
    widget_free(frame->front_scene_window);
    flex_layout_free(frame->back_container);
    gui_unlock(frame->gui);
    if(frame->config->open_displays) {
        tizo_record_close(BACK_DISPLAY_RECORD);
        tizo_record_close(FRONT_DISPLAY_RECORD);
    }
    tizo_record_close(RECORD_GUI);
    tizo_record_close(RECORD_DESKTOP);
    tizo_event_loop_timer_free(frame->retry_timer);
    clear_pending(frame);
    // The loop refers to both queues until they are unsubscribed, so this comes before freeing
    // them, and the loop itself goes last.
    tizo_event_loop_unsubscribe(frame->event_loop, frame->input_queue);
    tizo_event_loop_unsubscribe(frame->event_loop, frame->event_queue);
    tizo_message_queue_free(frame->input_queue);
    tizo_message_queue_free(frame->event_queue);
    tizo_event_loop_free(frame->event_loop);
    *frame = SettingsFrame{};
}

void settings_frame_show_notice(SettingsFrame* frame, const char* front_text, const char* back_text) {
    tizo_check(frame && front_text && back_text);
    // hide_notice leaves return_after_notice alone, so a return already asked for still takes
    // place, after the newer notice.
    hide_notice(frame);
    gui_lock(frame->gui);
    frame->notice[0] = settings_notice_alloc(frame->gui, GuiDisplayIdFront, front_text);
    frame->notice[1] = settings_notice_alloc(frame->gui, GuiDisplayIdBack, back_text);
    gui_unlock(frame->gui);
    tizo_event_loop_timer_start(frame->notice_timer, SETTINGS_FRAME_NOTICE_MS);
}

void settings_frame_report_not_saved(SettingsFrame* frame) {
    settings_frame_show_notice(frame, SETTINGS_NOT_SAVED_FRONT, SETTINGS_NOT_SAVED_BACK);
}

void settings_frame_return_to_menu_after_notice(SettingsFrame* frame) {
    tizo_check(frame);
    if(frame->notice[0]) {
        // on_notice_timer makes the return once it has taken the notice down.
        frame->return_after_notice = true;
    } else {
        settings_frame_return_to_menu(frame);
    }
}

void settings_frame_send_event(SettingsFrame* frame, uint32_t event) {
    tizo_check(frame);
    if(tizo_message_queue_put(frame->event_queue, &event, 0) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "%s: event %" PRIu32 " dropped, the queue is full", frame->config->appid, event);
    }
}

bool settings_frame_replace_app(SettingsFrame* frame, const char* name, const char* args) {
    tizo_check(frame && name);
    // An older waiting request is given up even if the desktop takes this one at once. Its strings
    // are freed first, so name and args must not point at them.
    clear_pending(frame);
    tizo_event_loop_timer_stop(frame->retry_timer);
    if(desktop_replace_current_app(frame->desktop, name, args)) return true;
    TIZO_LOG_W(TAG, "%s: the desktop is busy, asking again for '%s'", frame->config->appid, name);
    // Copies, because the retry runs after this call, when the caller's strings may be gone.
    frame->pending_name = tizo_strdup(name);
    frame->pending_args = args ? tizo_strdup(args) : nullptr;
    frame->retries_left = kRetries;
    tizo_event_loop_timer_start(frame->retry_timer, kRetryMs);
    return false;
}

void settings_frame_return_to_menu(SettingsFrame* frame) {
    tizo_check(frame);
    // The result can be ignored: a refused request is kept and repeated by on_retry.
    settings_frame_replace_app(frame, SETTINGS_MENU_APPID, frame->config->appid);
}

void settings_frame_push_location(SettingsFrame* frame, const char* name) {
    tizo_check(frame && name);
    gui_lock(frame->gui);
    nav_bar_push_location(frame->back_nav_bar, name);
    gui_unlock(frame->gui);
    frame->pushed_locations++;
}

void settings_frame_pop_location(SettingsFrame* frame) {
    tizo_check(frame);
    // With the config's location and one pushed name the count is 1: the first pop takes it to 0,
    // the second only warns and leaves the config's location.
    if(frame->pushed_locations == 0) {
        TIZO_LOG_W(TAG, "%s: no location to pop", frame->config->appid);
        return;
    }
    frame->pushed_locations--;
    gui_lock(frame->gui);
    nav_bar_pop_location(frame->back_nav_bar);
    gui_unlock(frame->gui);
}

void settings_frame_set_nav_bar_visible(SettingsFrame* frame, bool visible) {
    tizo_check(frame);
    widget_set_visible(nav_bar_get_base(frame->back_nav_bar), visible);
}

} // extern "C"
