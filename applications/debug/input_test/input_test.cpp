/* "Input Test": counts Ok and Start presses and encoder steps and shows the last switch position
 * on the back display. The desktop is pinned meanwhile, so moving the switch does not leave it;
 * a long Back ends it. */
#include <debug_app.h>
#include <desktop.h>
#include <gui.h>
#include <input.h>
#include <label.h>

// Turns key events into counters and redraws them as text. on_key only classifies a key and posts
// a small event; on_queue, run by the event loop, changes the model and calls show. The counters
// are therefore changed on the application's thread alone and need no lock, while the labels are
// touched under gui_lock. The queue is opened before the labels exist, but its events wait until
// the loop runs, by which time the screen is built.
#define TAG "InputTest"

namespace {

constexpr uint32_t kFrontScrollMs = 3000;

typedef enum : uint8_t {
    InputTestAppEventExit = 0,
    InputTestAppEventKeyStateChanged = 1,
} InputTestAppEventType;

typedef struct {
    InputTestAppEventType type;
    uint8_t input_key; /* InputKey */
} InputTestAppEvent;

struct InputTestAppModel {
    uint32_t ok;
    uint32_t start;
    int32_t encoder;
    // Holds an InputKey value, or -1 while no switch movement has been counted.
    int32_t switch_pos;
};

struct InputTestApp {
    DebugAppFrame frame;
    Desktop* desktop;
    InputTestAppModel input_model;
    Label* front_label;
    Widget* back_window;
    Label* header_label;
    Label* content_label;
    Label* footer_label;
};

// The -1 marks the switch position as unknown, which show prints as "--". It runs at the start and
// again on a short Back.
void model_reset(InputTestAppModel* model) {
    *model = {0, 0, 0, -1};
}

void show(InputTestApp* app) {
    const InputTestAppModel& m = app->input_model;
    gui_lock(app->frame.gui);
    // The sign test comes before the cast to InputKey, so -1 is never looked up as a key name.
    label_set_text_fmt(app->content_label, "OK: %lu   Start: %lu\nEncoder: %ld\nSwitch: %s", (unsigned long)m.ok,
        (unsigned long)m.start, (long)m.encoder, m.switch_pos < 0 ? "--" : input_get_key_name((InputKey)m.switch_pos));
    gui_unlock(app->frame.gui);
}

bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    InputTestApp* app = static_cast<InputTestApp*>(context);
    InputTestAppEvent posted;
    // Long Back is tested first and is the only long press taken. A short Back falls to the next
    // branch and reaches on_queue as an ordinary key, where it clears the counters.
    if(event->type == InputTypeLong && event->key == InputKeyBack) {
        posted = {InputTestAppEventExit, event->key};
    } else if(event->type == InputTypeShort) {
        posted = {InputTestAppEventKeyStateChanged, event->key};
    } else {
        return false;
    }
    debug_app_post(app->frame.queue, &posted, TAG);
    return true;
}

void on_queue(void* object, void* context) {
    tizo_check(object && context);
    InputTestApp* app = static_cast<InputTestApp*>(context);
    InputTestAppEvent event;
    debug_app_read(app->frame.queue, &event);
    if(event.type == InputTestAppEventExit) {
        tizo_event_loop_stop(app->frame.loop);
        // Leaves without a redraw, since the exit event changes nothing in the model.
        return;
    }
    InputTestAppModel& m = app->input_model;
    switch(event.input_key) {
    // The encoder arrives as Up and Down keys and its sum may go below zero: three Up and five
    // Down show -2.
    case InputKeyUp: m.encoder++; break;
    case InputKeyDown: m.encoder--; break;
    case InputKeyOk: m.ok++; break;
    case InputKeyStart: m.start++; break;
    case InputKeyBack: model_reset(&m); break;
    case InputKeyMivo:
    case InputKeyCustom:
    case InputKeyOff:
    case InputKeyApps:
    // The switch positions arrive as keys too; the last one stays on screen until another replaces
    // it or a short Back resets it.
    case InputKeySettings: m.switch_pos = event.input_key; break;
    default: break;
    }
    show(app);
}

} // namespace

extern "C" int32_t input_test_app(void* context) {
    UNUSED(context);
    InputTestApp* app = static_cast<InputTestApp*>(tizo_malloc(sizeof(InputTestApp)));
    debug_app_frame_open(&app->frame, 16, sizeof(InputTestAppEvent), on_queue, on_key, app);
    model_reset(&app->input_model);
    app->desktop = static_cast<Desktop*>(tizo_record_open(RECORD_DESKTOP));
    desktop_pin_current_app(app->desktop, true);
    GuiLayer* layer = app->frame.layer;

    gui_lock(app->frame.gui);
    app->front_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    label_set_text(app->front_label, "Look at back display");
    /* A pixel wider than the 72 px panel: it scrolls round. */
    widget_set_width(label_get_base(app->front_label), 72);
    label_set_long_content_mode(app->front_label, LabelLongContentModeScrollCircular, kFrontScrollMs);
    widget_set_align(label_get_base(app->front_label), AlignCenter);
    app->back_window = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    app->header_label = label_alloc(app->back_window);
    label_set_text(app->header_label, "Input Test");
    widget_set_align(label_get_base(app->header_label), AlignTopMid);
    app->content_label = label_alloc(app->back_window);
    label_set_line_spacing(app->content_label, 2);
    /* "Switch: InputKeySettings" runs past the right edge in the theme's font. */
    label_set_font(app->content_label, "/ext/shared/fonts/mivo_regular_7.font");
    widget_set_align(label_get_base(app->content_label), AlignLeftMid);
    app->footer_label = label_alloc(app->back_window);
    label_set_text(app->footer_label, "Hold 'Back' to exit");
    widget_set_align(label_get_base(app->footer_label), AlignBottomRight);
    gui_unlock(app->frame.gui);
    // show takes gui_lock itself, so it is called after the unlock above.
    show(app);

    tizo_event_loop_run(app->frame.loop);

    gui_lock(app->frame.gui);
    label_free(app->front_label);
    // The header, content and footer labels are children of back_window, so they are freed before
    // it.
    label_free(app->header_label);
    label_free(app->content_label);
    label_free(app->footer_label);
    widget_free(app->back_window);
    gui_unlock(app->frame.gui);
    // Undoes the pin from the start while the desktop record is still open.
    desktop_pin_current_app(app->desktop, false);
    tizo_record_close(RECORD_DESKTOP);
    debug_app_frame_close(&app->frame);
    tizo_free(app);
    return 0;
}
