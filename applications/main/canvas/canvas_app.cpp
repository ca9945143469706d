/* The application thread: one widget per element id on the Main layer of either display, the
 * lifetime timers, the mirror of the front display on the back one, and the requests the calls
 * queue. Widgets are built and destroyed here, under gui_lock; nothing here waits on another
 * thread while it holds that lock. */
#include <cstring>
#include <lv_bin_decoder.h>
#include <storage.h>
#include <tizo_hal_rtc.h>

#include "canvas_app_i.h"

namespace {

constexpr const char* TAG = "Canvas";

struct GuiGuard {
    explicit GuiGuard(Gui* gui) : gui(gui) { gui_lock(gui); }
    ~GuiGuard() { gui_unlock(gui); }
    GuiGuard(const GuiGuard&) = delete;
    GuiGuard& operator=(const GuiGuard&) = delete;
    Gui* gui;
};

Widget* main_root(CanvasApp* app, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}

Widget* widget_base(const CanvasWidget& widget) {
    switch(widget.type) {
    case CanvasElementTypeImage: return image_get_base(widget.image);
    case CanvasElementTypeAnimPlayer: return anim_player_get_base(widget.anim_player);
    case CanvasElementTypeText: return label_get_base(widget.label);
    case CanvasElementTypeCountdown: return countdown_get_base(widget.countdown);
    }
    tizo_crash("Unknown canvas element type");
}

/* Under gui_lock. */
void widget_create(CanvasApp* app, CanvasWidget* widget) {
    Widget* parent = main_root(app, widget->display);
    switch(widget->type) {
    case CanvasElementTypeImage: widget->image = image_alloc(parent); return;
    case CanvasElementTypeAnimPlayer: widget->anim_player = anim_player_alloc(parent); return;
    case CanvasElementTypeText: widget->label = label_alloc(parent); return;
    case CanvasElementTypeCountdown: widget->countdown = countdown_alloc(parent); return;
    }
    tizo_crash("Unknown canvas element type");
}

/* Under gui_lock. */
void widget_delete(CanvasWidget* widget) {
    switch(widget->type) {
    case CanvasElementTypeImage: image_free(widget->image); break;
    case CanvasElementTypeAnimPlayer: anim_player_free(widget->anim_player); break;
    case CanvasElementTypeText: label_free(widget->label); break;
    case CanvasElementTypeCountdown: countdown_free(widget->countdown); break;
    }
    widget->image = nullptr;
}

void timer_release(CanvasWidget* widget) {
    if(widget->timeout_timer) tizo_event_loop_timer_free(widget->timeout_timer);
    widget->timeout_timer = nullptr;
    if(widget->timeout_context) {
        tizo_free(widget->timeout_context->id);
        tizo_free(widget->timeout_context);
    }
    widget->timeout_context = nullptr;
}

void widget_destroy(CanvasApp* app, CanvasWidget* widget) {
    timer_release(widget);
    GuiGuard guard(app->gui);
    widget_delete(widget);
}

void destroy_all(CanvasApp* app) {
    for(auto& entry : *app->widgets) widget_destroy(app, &entry.second);
    app->widgets->clear();
}

void update_mirror(CanvasApp* app) {
    bool back_used = false;
    for(const auto& entry : *app->widgets) back_used |= entry.second.display == GuiDisplayIdBack;
    GuiGuard guard(app->gui);
    widget_set_visible(display_mirror_get_base(app->display_mirror), !back_used);
}

void stop_when_empty(CanvasApp* app) {
    if(app->widgets->empty()) tizo_event_loop_stop(app->event_loop);
}

/* Starts the next interval of a lifetime: the whole rest, or the longest interval a loop timer
 * takes when more is left. */
void timer_start_next(CanvasWidget* widget, uint64_t total_ms) {
    uint64_t interval = total_ms < CANVAS_TIMER_MAX_INTERVAL_MS ? total_ms : CANVAS_TIMER_MAX_INTERVAL_MS;
    widget->timeout_context->remaining_ms = total_ms - interval;
    tizo_event_loop_timer_start(widget->timeout_timer, static_cast<uint32_t>(interval));
}

void on_timeout(void* context) {
    CanvasTimeoutContext* timeout = static_cast<CanvasTimeoutContext*>(context);
    CanvasApp* app = timeout->canvas;
    auto it = app->widgets->find(CanvasKey(timeout->id));
    tizo_check(it != app->widgets->end());
    if(timeout->remaining_ms > 0) {
        timer_start_next(&it->second, timeout->remaining_ms);
        return;
    }
    CanvasWidget widget = it->second;
    app->widgets->erase(it);
    widget_destroy(app, &widget);
    update_mirror(app);
    stop_when_empty(app);
}

/* Under gui_lock. Nothing here lays out: a layout takes the whole screen, and a request of many
 * elements would lay it out once per element. */
void setup_text(CanvasWidget* widget, const CanvasElementText& text) {
    tizo_check(text.text_str && text.font_path);
    Widget* base = label_get_base(widget->label);
    label_set_text(widget->label, text.text_str);
    label_set_font(widget->label, text.font_path);
    label_set_text_color(widget->label, text.color);
    /* The label's rate is in pixels: the text's own average character width converts it. */
    widget_set_width_content(base);
    int32_t text_width = label_get_text_width(widget->label);
    if(text.width != 0) {
        /* Larger values would read as the library's special (percentage) sizes. */
        widget_set_width(base, text.width > LV_COORD_MAX ? LV_COORD_MAX : static_cast<int32_t>(text.width));
    }
    if(text.scroll_rate_cpm != 0) {
        TizoString* content = tizo_string_alloc_set_str(text.text_str);
        size_t characters = tizo_string_utf8_length(content);
        tizo_string_free(content);
        uint32_t rate = canvas_scroll_rate_px_per_minute(text.scroll_rate_cpm, text_width, characters);
        label_set_long_content_mode(
            widget->label, LabelLongContentModeScrollCircular, label_calculate_scroll_duration(widget->label, rate));
    } else {
        label_set_long_content_mode(widget->label, LabelLongContentModeClip, 0);
    }
}

/* Under gui_lock. */
void setup_widget(CanvasWidget* widget, const CanvasElement* element) {
    switch(element->type) {
    case CanvasElementTypeImage:
        tizo_check(element->image.file_path);
        image_set_source_no_cache(widget->image, tizo_string_get_cstr(element->image.file_path));
        break;
    case CanvasElementTypeAnimPlayer:
        tizo_check(element->anim.file_path);
        if(anim_player_set_source(widget->anim_player, tizo_string_get_cstr(element->anim.file_path)) &&
           element->anim.section) {
            anim_player_set_section(
                widget->anim_player, element->anim.flags, tizo_string_get_cstr(element->anim.section));
        }
        break;
    case CanvasElementTypeText: setup_text(widget, element->text); break;
    case CanvasElementTypeCountdown:
        countdown_set_text_color(widget->countdown, element->countdown.color);
        countdown_begin(widget->countdown, static_cast<time_t>(element->countdown.timestamp),
            element->countdown.direction, element->countdown.hours);
        break;
    }
}

/* The size of each display's root, taken once per request. */
struct RootSizes {
    int32_t width[GuiDisplayIdMax];
    int32_t height[GuiDisplayIdMax];
};

/* Under gui_lock. */
RootSizes root_sizes(CanvasApp* app) {
    RootSizes sizes = {};
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        lv_obj_t* root = &main_root(app, static_cast<GuiDisplayId>(display))->obj;
        lv_obj_update_layout(root);
        sizes.width[display] = lv_obj_get_width(root);
        sizes.height[display] = lv_obj_get_height(root);
    }
    return sizes;
}

/* Under gui_lock: x and y name the absolute display point where the element's aligned point
 * lies, while the library offsets from the aligned point of the parent. */
void place_widget(const RootSizes& roots, CanvasWidget* widget, const CanvasElement* element) {
    tizo_check(element->align < AlignMax);
    int32_t width = roots.width[element->display];
    int32_t height = roots.height[element->display];
    uint8_t bits = widget_align_to_bitmask(element->align);
    int32_t x = element->x;
    int32_t y = element->y;
    if(bits & AlignBitmaskRight) x -= width;
    if(bits & AlignBitmaskHorCenter) x -= width / 2;
    if(bits & AlignBitmaskBottom) y -= height;
    if(bits & AlignBitmaskVerCenter) y -= height / 2;
    if(element->type == CanvasElementTypeText) y += canvas_font_nudge(element->text.font_path, element->align);
    Widget* base = widget_base(*widget);
    widget_set_align(base, element->align);
    widget_set_pos(base, x, y);
}

/* What drawing the image file at path takes of the heap at once, by its header (0 when it is no
 * image the decoder takes: it is then drawn as the error icon). */
size_t image_heap(const char* path) {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    lv_image_header_t header = {};
    const bool read = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING) &&
                      storage_file_read(file, &header, sizeof(header)) == sizeof(header);
    storage_file_free(file);
    tizo_record_close(RECORD_STORAGE);
    return read ? lv_bin_decoder_draw_heap(&header) : 0;
}

/* What an element counts for of the canvas's share of the heap (see canvas_heap_limit). */
size_t element_heap(const CanvasElement* element) {
    size_t heap = CANVAS_ELEMENT_HEAP + strlen(element->id);
    if(element->type == CanvasElementTypeText && element->text.text_str) heap += strlen(element->text.text_str);
    if(element->type == CanvasElementTypeImage && element->image.file_path) {
        heap += image_heap(tizo_string_get_cstr(element->image.file_path));
    }
    if(element->type == CanvasElementTypeAnimPlayer && element->anim.file_path) {
        /* The player's picture and the one it shows. */
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        heap += anim_file_heap_size(storage, tizo_string_get_cstr(element->anim.file_path), 2);
        tizo_record_close(RECORD_STORAGE);
    }
    return heap;
}

using PlannedHeap = std::unordered_map<CanvasKey, size_t, CanvasKeyHash, std::equal_to<CanvasKey>,
    CanvasAllocator<std::pair<const CanvasKey, size_t>>>;

/* Whether the canvas stays within its bounds once the list is applied (its owner's elements
 * replaced first when replacing is set); planned gets what each id of the list will count for
 * (0: removed). */
CanvasShowStatus check_room(CanvasApp* app, const CanvasElementsArray* list, bool replacing, PlannedHeap* planned) {
    const int64_t now = static_cast<int64_t>(tizo_hal_rtc_get_timestamp());
    for(size_t i = 0; i < canvas_elements_array_size(list); i++) {
        const CanvasElement* element = canvas_elements_array_get(list, i);
        tizo_check(element->id);
        (*planned)[CanvasKey(element->id)] = canvas_element_lifetime(element, now) == 0 ? 0 : element_heap(element);
    }
    size_t count = 0, heap = 0;
    if(!replacing) {
        for(const auto& entry : *app->widgets) {
            if(planned->count(entry.first)) continue;
            count++;
            heap += entry.second.heap;
        }
    }
    for(const auto& entry : *planned) {
        if(entry.second == 0) continue;
        count++;
        heap += entry.second;
    }
    if(count > canvas_elements_limit()) {
        TIZO_LOG_W(TAG, "List of %zu refused: the canvas would show %zu elements, more than its %zu",
            canvas_elements_array_size(list), count, canvas_elements_limit());
        return CanvasShowTooManyElements;
    }
    if(heap > canvas_heap_limit()) {
        TIZO_LOG_W(TAG, "List of %zu refused: its elements would hold %zu bytes, more than the canvas's %zu",
            canvas_elements_array_size(list), heap, canvas_heap_limit());
        return CanvasShowTooLarge;
    }
    return CanvasShowOk;
}

bool apply_element(CanvasApp* app, const RootSizes& roots, const CanvasElement* element, size_t heap) {
    tizo_check(element->id);
    tizo_check(element->display < GuiDisplayIdMax);
    CanvasKey key(element->id);
    auto it = app->widgets->find(key);
    bool exists = it != app->widgets->end();
    if(exists && it->second.type != element->type) return false;

    int64_t lifetime = canvas_element_lifetime(element, static_cast<int64_t>(tizo_hal_rtc_get_timestamp()));
    if(lifetime == 0) {
        if(exists) {
            CanvasWidget widget = it->second;
            app->widgets->erase(it);
            widget_destroy(app, &widget);
        }
        return true;
    }

    CanvasWidget widget = {};
    if(exists) {
        widget = it->second;
    } else {
        widget.type = element->type;
        widget.display = element->display;
    }
    {
        GuiGuard guard(app->gui);
        /* A widget lives on one display's root: moving an element to the other display builds
         * it anew there (its timer stays). */
        if(exists && widget.display != element->display) {
            widget_delete(&widget);
            widget.display = element->display;
            widget_create(app, &widget);
        } else if(!exists) {
            widget_create(app, &widget);
        }
        setup_widget(&widget, element);
        place_widget(roots, &widget, element);
    }
    widget.heap = heap;

    if(lifetime > 0) {
        if(!widget.timeout_context) {
            widget.timeout_context = static_cast<CanvasTimeoutContext*>(tizo_malloc(sizeof(CanvasTimeoutContext)));
            widget.timeout_context->canvas = app;
            widget.timeout_context->id = tizo_strdup(element->id);
        }
        if(!widget.timeout_timer) {
            widget.timeout_timer = tizo_event_loop_timer_alloc(
                app->event_loop, on_timeout, TizoEventLoopTimerTypeOnce, widget.timeout_context);
        }
        timer_start_next(&widget, canvas_lifetime_to_ms(lifetime));
    } else {
        timer_release(&widget);
    }
    (*app->widgets)[key] = widget;
    return true;
}

CanvasShowStatus apply_list(CanvasApp* app, const CanvasElementsArray* elements, const PlannedHeap& planned) {
    CanvasShowStatus result = CanvasShowOk;
    RootSizes roots;
    {
        GuiGuard guard(app->gui);
        roots = root_sizes(app);
    }
    for(size_t i = 0; i < canvas_elements_array_size(elements); i++) {
        const CanvasElement* element = canvas_elements_array_get(elements, i);
        if(!apply_element(app, roots, element, planned.at(CanvasKey(element->id)))) {
            TIZO_LOG_W(TAG, "Element %zu of %zu not applied", i + 1, canvas_elements_array_size(elements));
            result = CanvasShowNotApplied;
            break;
        }
    }
    update_mirror(app);
    stop_when_empty(app);
    return result;
}

void set_owner(CanvasApp* app, const char* app_id) {
    if(app->app_id) tizo_free(app->app_id);
    app->app_id = tizo_strdup(app_id);
}

CanvasShowStatus handle_update(CanvasApp* app, CanvasAppQueueEvent* event) {
    tizo_check(event->result && event->priority && event->status);
    tizo_check(event->app_id);
    const bool replacing = app->app_id && strcmp(app->app_id, event->app_id) != 0;
    PlannedHeap planned;
    CanvasShowStatus room = check_room(app, &event->elements, replacing, &planned);
    if(room != CanvasShowOk) return room;
    if(!app->app_id) {
        set_owner(app, event->app_id);
    } else if(replacing) {
        destroy_all(app);
        set_owner(app, event->app_id);
    }
    loader_set_priority(app->loader, *event->priority);
    return apply_list(app, &event->elements, planned);
}

bool handle_clear(CanvasApp* app, CanvasAppQueueEvent* event) {
    if(event->app_id && app->app_id && strcmp(event->app_id, app->app_id) != 0) return false;
    destroy_all(app);
    update_mirror(app);
    tizo_event_loop_stop(app->event_loop);
    loader_set_priority(app->loader, 0);
    return true;
}

/* Frees what the request carries, writes the result and wakes its caller. */
void answer(CanvasAppQueueEvent* event, CanvasShowStatus status) {
    canvas_elements_array_clear(&event->elements);
    if(event->app_id) tizo_free(event->app_id);
    event->app_id = nullptr;
    if(event->result) *event->result = status == CanvasShowOk;
    if(event->status) *event->status = status;
    api_lock_unlock(event->lock);
}

void on_request(void* object, void* context) {
    UNUSED(object);
    CanvasApp* app = static_cast<CanvasApp*>(context);
    CanvasAppQueueEvent event;
    if(tizo_message_queue_get(app->event_queue, &event, 0) != TizoStatusOk) return;
    CanvasShowStatus status = CanvasShowNotApplied;
    switch(event.type) {
    case CanvasAppEventUpdate: status = handle_update(app, &event); break;
    case CanvasAppEventClear: status = handle_clear(app, &event) ? CanvasShowOk : CanvasShowNotApplied; break;
    default: break;
    }
    answer(&event, status);
}

/* Requests that arrive after the loop has stopped find nothing to show them on: their callers
 * get false at once instead of waiting for ever, told that the application was ending (a new
 * start of it shows their elements). */
void answer_late_requests(CanvasApp* app) {
    CanvasAppQueueEvent event;
    while(tizo_message_queue_get(app->event_queue, &event, 0) == TizoStatusOk) {
        TIZO_LOG_W(TAG, "Request after the end refused");
        answer(&event, CanvasShowEnded);
    }
}

bool on_key(const InputEvent* event, void* context) {
    /* Gui thread under gui_lock: stopping the loop never waits. Others still see the key. */
    if(event->key == InputKeyBack && event->type == InputTypeShort) {
        tizo_event_loop_stop(static_cast<CanvasApp*>(context)->event_loop);
    }
    return false;
}

CanvasApp* canvas_alloc() {
    CanvasApp* app = static_cast<CanvasApp*>(tizo_malloc(sizeof(CanvasApp)));
    app->event_loop = tizo_event_loop_alloc();
    app->event_queue = tizo_message_queue_alloc(CANVAS_APP_QUEUE_SIZE, sizeof(CanvasAppQueueEvent));
    void* widgets = tizo_malloc(sizeof(CanvasWidgets));
    app->widgets = new(widgets) CanvasWidgets();
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    app->loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
    {
        GuiGuard guard(app->gui);
        gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), on_key, app);
        app->display_mirror = display_mirror_alloc(main_root(app, GuiDisplayIdBack));
    }
    tizo_event_loop_subscribe_message_queue(
        app->event_loop, app->event_queue, TizoEventLoopEventIn, on_request, app);
    return app;
}

void canvas_free(CanvasApp* app) {
    destroy_all(app);
    {
        GuiGuard guard(app->gui);
        gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), on_key);
        display_mirror_free(app->display_mirror);
    }
    tizo_record_close(RECORD_GUI);
    tizo_record_close(RECORD_LOADER);
    app->widgets->~CanvasWidgets();
    tizo_free(app->widgets);
    tizo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    answer_late_requests(app);
    tizo_message_queue_free(app->event_queue);
    tizo_event_loop_free(app->event_loop);
    if(app->app_id) tizo_free(app->app_id);
    tizo_free(app);
}

} // namespace

extern "C" int32_t canvas_app(void* context) {
    UNUSED(context);
    CanvasApp* app = canvas_alloc();
    loader_set_priority(app->loader, 0);
    tizo_record_create(RECORD_CANVAS, app);
    TIZO_LOG_D(TAG, "Started");

    tizo_event_loop_run(app->event_loop);

    /* Callers hold the record while they wait for their answer. */
    while(!tizo_record_destroy(RECORD_CANVAS)) {
        answer_late_requests(app);
        tizo_delay_ms(1);
    }
    canvas_free(app);
    TIZO_LOG_D(TAG, "Ended");
    return 0;
}
