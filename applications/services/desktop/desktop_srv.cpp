/* The desktop thread: switch debounce, the start-request queue, the loader's stop events and
 * the front display's fade and mask transition. */
#include "desktop.h"

#include <cstdlib>

#include <anim_player.h>
#include <gui.h>
#include <input.h>
#include <loader.h>

// Decides which application runs, from the switch, components' requests and applications that end.
// Other threads hand these over through two queues and a semaphore, so the decisions are made on
// the event loop's thread. current_request is what starts next; once it has started, the switch
// position's default takes its place, ready for when the running application ends. Replacing takes
// two passes of replace_app: the first stops the running application, the second, after the
// loader's stop event, finds none running and starts the request. A fade to black covers the
// change.
#define TAG "Desktop"

namespace {

constexpr uint32_t kInputQueueDepth = 8;
constexpr uint32_t kStartQueueDepth = 3;
constexpr uint32_t kSwitchSettleMs = 100;
// As long as the fade itself, so the display is black by the time the running application is told
// to stop.
constexpr uint32_t kFadeBeforeStopMs = 100;
constexpr uint32_t kFadeMs = 100;
constexpr const char* kPowerOnName = "Power On";
constexpr const char* kMaskPath = "/ext/apps_assets/desktop/animations/horizontal_mask_transition_72x16.anim";

typedef enum : uint8_t {
    DesktopSwitchDirectionUp = 0,
    DesktopSwitchDirectionDown = 1,
} DesktopSwitchDirection;

typedef enum : uint8_t {
    DesktopOverlayTransitionTypeUp = 0,
    DesktopOverlayTransitionTypeDown = 1,
    DesktopOverlayTransitionTypeNone = 2,
} DesktopOverlayTransitionType;

struct DesktopStartRequest {
    TizoString* name;
    TizoString* args; /* empty: none */
    bool from_switch; /* the switch position's own application, not a component's request */
    bool withdraw; /* takes back a request of this name that has not started yet */
};

struct DesktopDefaultApp {
    const char* name;
    const char* args; /* NULL: none */
};

// Indexed by InputSwitchPosition, so the order must follow that enum. Positions 0 and 1 share an
// application and differ only in its arguments.
const DesktopDefaultApp desktop_default_apps[InputSwitchPositionMAX] = {
    {"mivo", nullptr},
    {"mivo", "custom"},
    {"soft_off", nullptr},
    {"apps_menu", nullptr},
    {"settings_menu", nullptr},
};

struct DesktopOverlay {
    Gui* gui;
    Widget* fade_out_widget;
    AnimPlayer* mask_anim; /* NULL when the mask file could not be opened */
    bool show_requested;
};

} // namespace

struct Desktop {
    TizoEventLoop* event_loop;
    TizoSemaphore* exit_semaphore;
    TizoMessageQueue* input_queue;
    TizoMessageQueue* start_queue;
    TizoEventLoopTimer* switch_timer;
    TizoEventLoopTimer* start_timer;
    TizoString* error_message;
    Loader* loader;
    DesktopOverlay overlay;
    // Owned here: whoever replaces it frees the old one first.
    DesktopStartRequest* current_request;
    // InputSwitchPositionMAX until the first position arrives; code that indexes the default table
    // checks for it.
    InputSwitchPosition switch_pos;
    DesktopSwitchDirection switch_direction;
    // Set by callers of desktop_pin_current_app and read on the input service's thread.
    volatile bool pin_current_app;
    /* The input service's switch position cell: read again when a pin ends. */
    TizoState* switch_state;
    /* The switch's first settled position is the boot's choice, not a person's move: a request a
     * component made before it (a draw at start-up) keeps its place, the position's application
     * coming after it as after any requested one. */
    bool switch_chosen;
    bool requested; /* a component's request was taken before the switch's first choice */
    bool request_pending; /* and it has not been started yet */
};

namespace {

// Copies both strings, so the caller's may go away. Missing arguments become an empty string,
// which start_current_app turns back into NULL.
DesktopStartRequest* request_alloc(const char* name, const char* args, bool from_switch = false) {
    DesktopStartRequest* request = static_cast<DesktopStartRequest*>(malloc(sizeof(DesktopStartRequest)));
    request->name = tizo_string_alloc_set_str(name);
    request->args = tizo_string_alloc_set_str(args ? args : "");
    request->from_switch = from_switch;
    request->withdraw = false;
    return request;
}

void request_free(DesktopStartRequest* request) {
    tizo_string_free(request->name);
    tizo_string_free(request->args);
    free(request);
}

// The queue carries a pointer, so a successful put hands the request over to the event loop, which
// frees it. With all three slots taken it is freed here and the caller gets false; nothing waits.
bool queue_request(Desktop* desktop, const char* name, const char* args, bool from_switch = false) {
    DesktopStartRequest* request = request_alloc(name, args, from_switch);
    if(tizo_message_queue_put(desktop->start_queue, &request, 0) != TizoStatusOk) {
        request_free(request);
        return false;
    }
    return true;
}

void fade_exec(void* var, int32_t value) {
    lv_obj_set_style_bg_opa(static_cast<lv_obj_t*>(var), static_cast<lv_opa_t>(value), 0);
}

// The mask hides itself after its last frame, so desktop_overlay_hide can start it and return.
void mask_frame(AnimPlayer* player, const AnimFileFrameInfo* info, void* context) {
    UNUSED(context);
    if(info->flags & AnimFileFrameFlagFinished) widget_set_visible(anim_player_get_base(player), false);
}

void overlay_alloc(DesktopOverlay* overlay) {
    overlay->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    gui_lock(overlay->gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(overlay->gui, GuiLayerIdSystem), GuiDisplayIdFront);
    overlay->fade_out_widget = widget_alloc(root);
    widget_set_background_color(overlay->fade_out_widget, color_hex_to_rgb(0x000000));
    lv_obj_set_style_bg_opa(&overlay->fade_out_widget->obj, LV_OPA_TRANSP, 0);
    widget_set_visible(overlay->fade_out_widget, false);
    overlay->mask_anim = anim_player_alloc(root);
    Widget* mask = anim_player_get_base(overlay->mask_anim);
    widget_set_visible(mask, false);
    widget_set_blend_mode(mask, WidgetBlendModeMultiply);
    if(anim_player_set_source(overlay->mask_anim, kMaskPath)) {
        anim_player_pause(overlay->mask_anim);
        anim_player_set_section(overlay->mask_anim, AnimFilePlayFlagNone, "default");
        anim_player_pause(overlay->mask_anim);
        anim_player_set_frame_callback(overlay->mask_anim, mask_frame, nullptr);
    } else {
        /* Without the file the overlay fades only. */
        anim_player_free(overlay->mask_anim);
        overlay->mask_anim = nullptr;
    }
    gui_unlock(overlay->gui);
    overlay->show_requested = false;
}

// Sets show_requested even for type None, which draws nothing. The fade starts from transparent
// each time, so callers check switch_start_allowed first to avoid restarting one that is already
// under way.
void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    if(type != DesktopOverlayTransitionTypeNone) {
        gui_lock(overlay->gui);
        lv_obj_t* obj = &overlay->fade_out_widget->obj;
        lv_obj_set_style_bg_opa(obj, LV_OPA_TRANSP, 0);
        widget_set_visible(overlay->fade_out_widget, true);
        lv_anim_t anim;
        lv_anim_init(&anim);
        lv_anim_set_var(&anim, obj);
        lv_anim_set_exec_cb(&anim, fade_exec);
        lv_anim_set_values(&anim, LV_OPA_TRANSP, LV_OPA_COVER);
        lv_anim_set_duration(&anim, kFadeMs);
        lv_anim_set_path_cb(&anim, lv_anim_path_ease_in_out);
        lv_anim_start(&anim);
        gui_unlock(overlay->gui);
    }
    overlay->show_requested = true;
}

bool desktop_overlay_show_requested(const DesktopOverlay* overlay) {
    return overlay->show_requested;
}

void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    gui_lock(overlay->gui);
    // A fade still running would go on changing the widget's opacity, so it is removed before the
    // widget is hidden.
    lv_anim_delete(&overlay->fade_out_widget->obj, fade_exec);
    widget_set_visible(overlay->fade_out_widget, false);
    if(type != DesktopOverlayTransitionTypeNone && overlay->mask_anim) {
        const char* section = type == DesktopOverlayTransitionTypeUp ? "right_to_left" : "left_to_right";
        if(anim_player_set_section(overlay->mask_anim, AnimFilePlayFlagNone, section)) {
            widget_set_visible(anim_player_get_base(overlay->mask_anim), true);
            anim_player_start(overlay->mask_anim);
        }
    }
    gui_unlock(overlay->gui);
    overlay->show_requested = false;
}

bool running_app_is(Desktop* desktop, const char* name) {
    TizoString* running = tizo_string_alloc();
    bool is = loader_get_application_name(desktop->loader, running) && tizo_string_equal_str(running, name);
    tizo_string_free(running);
    return is;
}

// False while a change is already covered by the fade, so a second event neither restarts it nor
// waits for it again, and false while the power-on screen runs, which is replaced without a fade.
bool switch_start_allowed(Desktop* desktop) {
    return !desktop_overlay_show_requested(&desktop->overlay) && !running_app_is(desktop, kPowerOnName);
}

void switch_interaction_start(Desktop* desktop) {
    TIZO_LOG_D(TAG, "Switch interaction started");
    desktop_overlay_show(&desktop->overlay,
        desktop->switch_direction == DesktopSwitchDirectionDown ? DesktopOverlayTransitionTypeDown :
                                                                  DesktopOverlayTransitionTypeUp);
    loader_send_signal(desktop->loader, LOADER_SIGNAL_SWITCH_MOVING, nullptr);
}

void switch_interaction_finish(Desktop* desktop) {
    TIZO_LOG_D(TAG, "Switch interaction finished");
    DesktopOverlayTransitionType type = DesktopOverlayTransitionTypeNone;
    // In the Off position the overlay is simply removed, without the mask transition.
    if(desktop->switch_pos != InputSwitchPositionOff) {
        type = desktop->switch_direction == DesktopSwitchDirectionDown ? DesktopOverlayTransitionTypeDown :
                                                                         DesktopOverlayTransitionTypeUp;
    }
    desktop_overlay_hide(&desktop->overlay, type);
}

/* A change that ends without a new application must not leave the front display black. */
void switch_interaction_abandon(Desktop* desktop) {
    if(desktop_overlay_show_requested(&desktop->overlay)) desktop_overlay_hide(&desktop->overlay, DesktopOverlayTransitionTypeNone);
}

// Makes the switch position's application the next to start, for example after a requested one has
// ended. Before the first position is known there is no table entry to use, and current_request
// stays as it is.
void prepare_default_request(Desktop* desktop) {
    if(desktop->switch_pos >= InputSwitchPositionMAX) return;
    const DesktopDefaultApp* app = &desktop_default_apps[desktop->switch_pos];
    if(desktop->current_request) request_free(desktop->current_request);
    desktop->current_request = request_alloc(app->name, app->args, true);
}

void start_current_app(Desktop* desktop) {
    DesktopStartRequest* request = desktop->current_request;
    tizo_check(request && !tizo_string_empty(request->name));
    // A start timer still pending would call replace_app and stop the application that is about to
    // start.
    tizo_event_loop_timer_stop(desktop->start_timer);
    const char* name = tizo_string_get_cstr(request->name);
    const char* args = tizo_string_empty(request->args) ? nullptr : tizo_string_get_cstr(request->args);
    if(args) {
        TIZO_LOG_D(TAG, "Starting application '%s' with args '%s'", name, args);
    } else {
        TIZO_LOG_D(TAG, "Starting application '%s' with no args", name);
    }
    LoaderStatus status = loader_start(desktop->loader, name, args, desktop->error_message);
    desktop->request_pending = false;
    if(status == LoaderStatusOk) {
        switch_interaction_finish(desktop);
        return;
    }
    const char* error = tizo_string_get_cstr(desktop->error_message);
    TIZO_LOG_D(TAG, "Error starting app: %s", error);
    // The failure is shown by starting the "message" application with the error as its argument.
    // It goes through the queue like other requests, and the fade stays up until it has started;
    // if the queue is full, the fade is taken down instead.
    if(!queue_request(desktop, "message", error)) {
        TIZO_LOG_W(TAG, "Request queue full, error message dropped");
        switch_interaction_abandon(desktop);
    }
}

// With an application running, loader_stop returns Ok and this ends here; on_exit_semaphore calls
// it again once the application is gone, and then AppNotRunning leads to the start. An application
// without a signal handler gets a second try and is then left running, with current_request kept
// for when it ends by itself.
void replace_app(Desktop* desktop) {
    for(int attempt = 0; attempt < 2; attempt++) {
        LoaderStatus status = loader_stop(desktop->loader);
        switch(status) {
        case LoaderStatusOk:
            return; /* continues when the loader reports the application stopped */
        case LoaderStatusErrorAppNotRunning:
            start_current_app(desktop);
            prepare_default_request(desktop);
            return;
        case LoaderStatusErrorNoSignalHandler:
            TIZO_LOG_W(TAG, "no signal handler installed");
            break;
        default:
            tizo_crash("Unexpected loader status");
        }
    }
    /* The running application stays. */
    switch_interaction_abandon(desktop);
}

void on_input_queue(void* object, void* context) {
    UNUSED(object);
    Desktop* desktop = static_cast<Desktop*>(context);
    bool changed = false;
    uint8_t position;
    while(tizo_message_queue_get(desktop->input_queue, &position, 0) == TizoStatusOk) {
        if(position >= InputSwitchPositionMAX || position == desktop->switch_pos) continue;
        // Needs the old switch_pos, so it comes before the update: from 1 to 3 is Down, from 3 to
        // 1 is Up. The first position counts as Up, since the starting value MAX is above them
        // all.
        desktop->switch_direction =
            desktop->switch_pos < position ? DesktopSwitchDirectionDown : DesktopSwitchDirectionUp;
        if(switch_start_allowed(desktop)) switch_interaction_start(desktop);
        desktop->switch_pos = static_cast<InputSwitchPosition>(position);
        TIZO_LOG_D(TAG, "Switch position updated");
        changed = true;
    }
    // Started again after each batch of moves, so positions passed on the way do not start their
    // applications. Going from 1 to 3 and back to 1 still counts as a change.
    if(changed) tizo_event_loop_timer_start(desktop->switch_timer, kSwitchSettleMs);
}

void on_switch_timer(void* context) {
    Desktop* desktop = static_cast<Desktop*>(context);
    if(desktop->switch_pos >= InputSwitchPositionMAX) return;
    const bool first = !desktop->switch_chosen;
    desktop->switch_chosen = true;
    // If a component asked first, the switch's first position does not displace its application
    // but is lined up behind it. With the request still waiting, replace_app does the lining up
    // after the start.
    if(first && desktop->requested) {
        TIZO_LOG_D(TAG, "Switch position after the requested application");
        /* Still to start: the position's application is prepared once it has. */
        if(!desktop->request_pending) prepare_default_request(desktop);
        return;
    }
    const DesktopDefaultApp* app = &desktop_default_apps[desktop->switch_pos];
    if(!queue_request(desktop, app->name, app->args, true)) {
        TIZO_LOG_W(TAG, "Request queue full, switch position dropped");
        /* A request is pending in the queue; if none is, the fade must not stay. */
        if(tizo_message_queue_get_count(desktop->start_queue) == 0) switch_interaction_abandon(desktop);
    }
}

/* The request waits behind an application that has not gone (the first boot's power-on screen
 * until Start): its caller has given up, so the position's application comes instead. */
void withdraw(Desktop* desktop, DesktopStartRequest* request) {
    DesktopStartRequest* current = desktop->current_request;
    // Acts only if that request is still the one waiting. Once it has started, or a later one has
    // replaced it, the withdrawal does nothing but free itself. Names are compared, not arguments.
    if(desktop->request_pending && current && tizo_string_equal(current->name, request->name)) {
        TIZO_LOG_D(TAG, "Request for '%s' withdrawn", tizo_string_get_cstr(request->name));
        desktop->request_pending = false;
        if(desktop->switch_pos < InputSwitchPositionMAX) {
            prepare_default_request(desktop);
        } else {
            /* The switch's first choice is still to come and takes the request's place. */
            desktop->requested = false;
        }
    }
    request_free(request);
}

void on_start_queue(void* object, void* context) {
    UNUSED(object);
    Desktop* desktop = static_cast<Desktop*>(context);
    DesktopStartRequest* request;
    bool taken = false;
    // The queue is emptied in one go and the last request wins; earlier ones are freed without
    // being started. Withdrawals come through the same queue, so each is handled after the request
    // it follows.
    while(tizo_message_queue_get(desktop->start_queue, &request, 0) == TizoStatusOk) {
        if(request->withdraw) {
            withdraw(desktop, request);
            continue;
        }
        taken = true;
        if(desktop->current_request) request_free(desktop->current_request);
        desktop->current_request = request;
        if(!desktop->switch_chosen) desktop->requested = desktop->requested || !request->from_switch;
        desktop->request_pending = !request->from_switch;
    }
    if(!taken) return;
    // A component's request normally starts the fade here and gives it 100 ms. After a switch move
    // the fade is already up and the settle time has passed, so the replacement can begin at once.
    if(switch_start_allowed(desktop)) {
        switch_interaction_start(desktop);
        tizo_event_loop_timer_start(desktop->start_timer, kFadeBeforeStopMs);
    } else {
        replace_app(desktop);
    }
}

void on_start_timer(void* context) {
    replace_app(static_cast<Desktop*>(context));
}

void on_exit_semaphore(void* object, void* context) {
    UNUSED(object);
    Desktop* desktop = static_cast<Desktop*>(context);
    /* Given back first: the loader may report the next application's end while this one starts. */
    tizo_check(tizo_semaphore_release(desktop->exit_semaphore) == TizoStatusOk);
    // An application that ended by itself gets a fade before the next one starts. One stopped by
    // replace_app is already behind the fade, so the next one starts straight away.
    if(switch_start_allowed(desktop)) {
        switch_interaction_start(desktop);
        tizo_event_loop_timer_start(desktop->start_timer, kFadeBeforeStopMs);
    } else {
        replace_app(desktop);
    }
}

void on_loader_event(const void* message, void* context) {
    /* Loader thread. */
    const LoaderEvent* event = static_cast<const LoaderEvent*>(message);
    if(event->type != LoaderEventTypeApplicationStopped) return;
    Desktop* desktop = static_cast<Desktop*>(context);
    // Taking the only token raises the event that on_exit_semaphore handles on the desktop thread.
    // If the previous stop has not been handled yet, the loader waits here, so no stop is lost.
    tizo_check(tizo_semaphore_acquire(desktop->exit_semaphore, TizoWaitForever) == TizoStatusOk);
}

void on_switch_pos(const void* item, void* context) {
    /* Input service thread. */
    Desktop* desktop = static_cast<Desktop*>(context);
    if(desktop->pin_current_app) return;
    uint8_t position = *static_cast<const uint8_t*>(item);
    // Waits for room rather than drop a move, so the input service is held up while the queue is
    // full.
    tizo_check(tizo_message_queue_put(desktop->input_queue, &position, TizoWaitForever) == TizoStatusOk);
}

Desktop* desktop_alloc() {
    Desktop* desktop = static_cast<Desktop*>(malloc(sizeof(Desktop)));
    desktop->event_loop = tizo_event_loop_alloc();
    // Starts with its token in place; the loop subscribes to the token being taken, not to it
    // being given.
    desktop->exit_semaphore = tizo_semaphore_alloc(1, 1);
    desktop->input_queue = tizo_message_queue_alloc(kInputQueueDepth, sizeof(uint8_t));
    desktop->start_queue = tizo_message_queue_alloc(kStartQueueDepth, sizeof(DesktopStartRequest*));
    desktop->switch_pos = InputSwitchPositionMAX;
    desktop->switch_direction = DesktopSwitchDirectionUp;
    desktop->pin_current_app = false;
    desktop->switch_chosen = false;
    desktop->requested = false;
    desktop->request_pending = false;
    desktop->switch_timer =
        tizo_event_loop_timer_alloc(desktop->event_loop, on_switch_timer, TizoEventLoopTimerTypeOnce, desktop);
    desktop->start_timer =
        tizo_event_loop_timer_alloc(desktop->event_loop, on_start_timer, TizoEventLoopTimerTypeOnce, desktop);
    desktop->error_message = tizo_string_alloc();
    desktop->loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
    overlay_alloc(&desktop->overlay);
    desktop->current_request = nullptr;

    tizo_event_loop_subscribe_message_queue(
        desktop->event_loop, desktop->input_queue, TizoEventLoopEventIn, on_input_queue, desktop);
    tizo_event_loop_subscribe_message_queue(
        desktop->event_loop, desktop->start_queue, TizoEventLoopEventIn, on_start_queue, desktop);
    tizo_event_loop_subscribe_semaphore(
        desktop->event_loop, desktop->exit_semaphore, TizoEventLoopEventOut, on_exit_semaphore, desktop);
    // Subscribed before the first application starts, so that its end is not missed.
    tizo_pubsub_subscribe(loader_get_pubsub(desktop->loader), on_loader_event, desktop);

    desktop->current_request = request_alloc("power_on", nullptr);
    // With the loader locked nothing is started here; the request stays in current_request for the
    // next replace_app.
    if(!loader_is_locked(desktop->loader)) start_current_app(desktop);

    Input* input = static_cast<Input*>(tizo_record_open("input"));
    desktop->switch_state = input_get_switch_pos(input);
    tizo_state_subscribe(desktop->switch_state, on_switch_pos, desktop);
    // Published last, so whoever opens the record finds the queues and the switch state in place.
    tizo_record_create(RECORD_DESKTOP, desktop);
    return desktop;
}

} // namespace

extern "C" {

// May be called from another thread, since it only puts a copy of the strings into the queue. True
// means queued, not started: a later request or a withdrawal can still take its place.
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    tizo_check(desktop && name);
    return queue_request(desktop, name, args);
}

bool desktop_withdraw_request(Desktop* desktop, const char* name) {
    tizo_check(desktop && name);
    DesktopStartRequest* request = request_alloc(name, nullptr);
    // Travels as a request with a flag, so it keeps its order behind the request it takes back.
    // False means the queue was full and nothing was withdrawn.
    request->withdraw = true;
    if(tizo_message_queue_put(desktop->start_queue, &request, 0) != TizoStatusOk) {
        request_free(request);
        return false;
    }
    return true;
}

/* Moves of the switch while pinned are not queued; when the pin ends the position is read again,
 * so a switch moved meanwhile still starts its application. */
void desktop_pin_current_app(Desktop* desktop, bool pin) {
    tizo_check(desktop);
    const bool was_pinned = desktop->pin_current_app;
    // Cleared before the position is read: a move in between then arrives through on_switch_pos as
    // well, and on_input_queue ignores a position equal to the current one. The other order could
    // lose that move.
    desktop->pin_current_app = pin;
    if(pin || !was_pinned) return;
    uint8_t position = InputSwitchPositionMAX;
    tizo_state_get(desktop->switch_state, &position);
    if(tizo_message_queue_put(desktop->input_queue, &position, 0) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Input queue full, switch position after the pin dropped");
    }
}

int32_t desktop_srv(void* context) {
    UNUSED(context);
    Desktop* desktop = desktop_alloc();
    tizo_event_loop_run(desktop->event_loop);
    return 0;
}

} // extern "C"
