/* The thread "Gui": builds the library, the two displays and their layers, then runs the event
 * loop that runs the library's timers when they are due and dispatches key events. */
#include <lv_bin_decoder.h>
#include <lvgl_fs.h>
#include <lvgl_osal.h>
#include <font_registry.h>
#include <lvgl_themes.h>

#include <cstring>

#include "gui_i.h"

#define TAG "Gui"

namespace {

const char* const kInputEventsRecord = "input_events";
const char* const kPowerRecord = "power";

void log_bridge(lv_log_level_t level, const char* buf) {
    TizoLogLevel to;
    switch(level) {
    case LV_LOG_LEVEL_ERROR:
        to = TizoLogLevelError;
        break;
    case LV_LOG_LEVEL_WARN:
        to = TizoLogLevelWarn;
        break;
    case LV_LOG_LEVEL_INFO:
        to = TizoLogLevelInfo;
        break;
    default:
        to = TizoLogLevelDebug;
        break;
    }
    char* line = tizo_strdup(buf);
    size_t length = strlen(line);
    if(length) line[length - 1] = '\0';
    tizo_log_print_format(to, TAG, "%s", line);
    tizo_free(line);
}

void flush(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map) {
    UNUSED(area);
    Gui* gui = static_cast<Gui*>(lv_display_get_user_data(disp));
    GuiDisplay* front = &gui->displays[GuiDisplayIdFront];
    GuiDisplay* back = &gui->displays[GuiDisplayIdBack];
    if(disp == front->lv_display) {
        tizo_check(px_map == front->draw_buffer);
        front_display_draw(static_cast<FrontDisplaySrv*>(front->driver), px_map);
    } else {
        tizo_check(disp == back->lv_display);
        tizo_check(px_map == back->draw_buffer);
        back_display_draw(static_cast<BackDisplaySrv*>(back->driver), px_map);
    }
    lv_display_flush_ready(disp);
}

/* The library's timers run on the loop's tick points, every 8 ms since the loop started, as a
 * periodic tick would run them; but the loop sleeps through the points at which nothing is
 * due, so an idle screen costs nothing until its next timer, an input or a change from
 * another thread. The first tick point at or after at, and never the one just run. */
uint32_t tick_point(const Gui* gui, uint32_t at) {
    const uint32_t interval = tizo_ms_to_ticks(GUI_TICK_MS);
    uint32_t point = gui->tick_origin + (at - gui->tick_origin + interval - 1) / interval * interval;
    if(gui->timers_ran && point == gui->timers_ran_at) point += interval;
    return point;
}

/* A tick point already gone (the handler ran past it, or the thread was held up before it got
 * here) is due at once: taken as an unsigned interval it would be some 49 days away, and the loop
 * would sleep through every later timer until a change from another thread woke it. */
void schedule_timers(Gui* gui, uint32_t at) {
    int32_t wait = (int32_t)(tick_point(gui, at) - tizo_get_tick());
    tizo_event_loop_timer_start(gui->timers_timer, wait > 0 ? (uint32_t)wait : 0);
}

void run_timers(void* context) {
    Gui* gui = static_cast<Gui*>(context);
    uint32_t now = tizo_get_tick();
    gui->timers_ran = true;
    gui->timers_ran_at = now;
    uint32_t next = lv_timer_handler();
    if(next == LV_NO_TIMER_READY) {
        tizo_event_loop_timer_stop(gui->timers_timer);
    } else {
        schedule_timers(gui, now + tizo_ms_to_ticks(next));
    }
}

void on_wake(uint32_t events, void* context) {
    if(events & GUI_EVENT_TIMERS) schedule_timers(static_cast<Gui*>(context), tizo_get_tick());
}

/* The library's timers changed on some thread (under the library lock): the loop runs them at
 * the next tick point. */
void wake_timers(void* context) {
    tizo_event_loop_set_custom_event(static_cast<Gui*>(context)->event_loop, GUI_EVENT_TIMERS);
}

bool offer_to_widgets(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(lv_obj_t* root : layer->root_objs) {
        if(widget_input_children(root, event)) consumed = true;
    }
    return consumed;
}

bool offer_to_callbacks(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    GuiInputItem* item = layer->input_list;
    while(item) {
        GuiInputItem* next = item->next;
        if(item->callback(event, item->context)) consumed = true;
        item = next;
    }
    return consumed;
}

void dispatch(Gui* gui, const InputEvent* event) {
    for(GuiLayer& layer : gui->layers) {
        bool consumed = offer_to_widgets(&layer, event);
        if(!consumed) consumed = offer_to_callbacks(&layer, event);
        if(consumed) return;
    }
}

/* One lock for the whole drain: widget and layer callbacks run with it held. */
void input_dispatch(void* object, void* context) {
    Gui* gui = static_cast<Gui*>(context);
    tizo_check(object == gui->input_queue);
    lv_lock();
    InputEvent event;
    while(tizo_message_queue_get(gui->input_queue, &event, 0) == TizoStatusOk) dispatch(gui, &event);
    lv_unlock();
}

/* On the input service's thread, inside its publish: only the queue is touched. */
void input_enqueue(const void* message, void* context) {
    Gui* gui = static_cast<Gui*>(context);
    tizo_check(tizo_message_queue_put(gui->input_queue, message, TizoWaitForever) == TizoStatusOk);
}

void display_init(Gui* gui, GuiDisplayId id, int32_t width, int32_t height, lv_color_format_t format,
    const char* driver_record) {
    GuiDisplay* display = &gui->displays[id];
    uint32_t size = (uint32_t)(width * height) * (format == LV_COLOR_FORMAT_L8 ? 1 : 3);
    display->draw_buffer = static_cast<uint8_t*>(tizo_malloc(size));
    display->lv_display = lv_display_create(width, height);
    lv_display_set_user_data(display->lv_display, gui);
    display->driver = tizo_record_open(driver_record);
    lv_display_set_flush_cb(display->lv_display, flush);
    lv_display_set_color_format(display->lv_display, format);
    lv_display_set_buffers(display->lv_display, display->draw_buffer, nullptr, size, LV_DISPLAY_RENDER_MODE_DIRECT);
    /* The themes wait for the font registry and keep the fonts they take from it. */
    const LvThemeFonts fonts = font_registry_theme_fonts(static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY)));
    lv_theme_t* theme = id == GuiDisplayIdFront ? lv_theme_front_alloc(display->lv_display, &fonts)
                                                : lv_theme_back_alloc(display->lv_display, &fonts);
    lv_display_set_theme(display->lv_display, theme);
}

void set_root(GuiLayer* layer, GuiDisplayId id, lv_obj_t* root) {
    tizo_check(layer->root_objs[id] == nullptr);
    lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
    layer->root_objs[id] = root;
}

void layers_init(Gui* gui) {
    for(int d = 0; d < GuiDisplayIdMax; d++) {
        GuiDisplayId id = (GuiDisplayId)d;
        lv_display_t* disp = gui->displays[id].lv_display;
        lv_obj_t* main = lv_display_get_screen_active(disp);
        if(id == GuiDisplayIdBack) {
            lv_obj_t* screen = main;
            main = lv_obj_create(screen);
            lv_obj_set_size(main, lv_display_get_horizontal_resolution(disp) - GUI_BACK_STATUS_COLUMN_WIDTH,
                lv_display_get_vertical_resolution(disp));
            lv_obj_set_pos(main, 0, 0);
        }
        set_root(&gui->layers[GuiLayerIdSystem], id, lv_display_get_layer_sys(disp));
        set_root(&gui->layers[GuiLayerIdTop], id, lv_display_get_layer_top(disp));
        set_root(&gui->layers[GuiLayerIdMain], id, main);
        set_root(&gui->layers[GuiLayerIdBottom], id, lv_display_get_layer_bottom(disp));
    }
}

} // namespace

extern "C" {

Gui* gui_alloc(void) {
    Gui* gui = static_cast<Gui*>(tizo_malloc(sizeof(Gui)));
    gui->power = tizo_record_open(kPowerRecord);

    gui->event_loop = tizo_event_loop_alloc();
    gui->input_queue = tizo_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    tizo_event_loop_subscribe_message_queue(
        gui->event_loop, gui->input_queue, TizoEventLoopEventIn, input_dispatch, gui);
    gui->timers_timer = tizo_event_loop_timer_alloc(gui->event_loop, run_timers, TizoEventLoopTimerTypeOnce, gui);
    tizo_event_loop_set_custom_event_callback(gui->event_loop, on_wake, gui);

    lvgl_osal_set_heap_hooks();
    lv_log_register_print_cb(log_bridge);
    lv_init();
    lv_timer_handler_set_resume_cb(wake_timers, gui);
    wake_timers(gui);
    lv_storage_driver_init();
    lv_tick_set_cb(tizo_get_tick);
    lv_delay_set_cb(tizo_delay_ms);
    lv_libpng_init();
    lv_bin_decoder_init();

    display_init(gui, GuiDisplayIdFront, FRONT_DISPLAY_WIDTH, FRONT_DISPLAY_HEIGHT, LV_COLOR_FORMAT_RGB888,
        FRONT_DISPLAY_RECORD);
    display_init(gui, GuiDisplayIdBack, (int32_t)back_display_get_width(), (int32_t)back_display_get_height(),
        LV_COLOR_FORMAT_L8, BACK_DISPLAY_RECORD);
    layers_init(gui);

    TizoPubSub* input_events = static_cast<TizoPubSub*>(tizo_record_open(kInputEventsRecord));
    tizo_pubsub_subscribe(input_events, input_enqueue, gui);

    tizo_record_create(RECORD_GUI, gui);
    /* The loop runs from here on: its tick points count from now, the first one a tick later. */
    gui->tick_origin = tizo_get_tick();
    gui->timers_ran = true;
    gui->timers_ran_at = gui->tick_origin;
    return gui;
}

int32_t gui_srv(void* context) {
    UNUSED(context);
    Gui* gui = gui_alloc();
    tizo_event_loop_run(gui->event_loop);
    tizo_crash("Gui: event loop ended");
}

} // extern "C"
