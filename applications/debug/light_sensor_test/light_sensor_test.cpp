/* "LightSensorTest": the light sensor's two raw channels, instant and mean lux and the light
 * level on the back display, measured every 16 ms on the application's thread. */
#include <debug_app.h>
#include <flex_layout.h>
#include <gui.h>
#include <label.h>
#include <light_sensor.h>

// Shows five readings that arrive by two routes. A periodic timer calls measure, which pulls the
// lux values and raw channels; the light level is instead pushed by the sensor's events, which
// on_light_event passes through the queue to on_queue. Both routes store into the app's fields and
// end in show. After setup those fields are written only by loop callbacks, so they need no lock,
// and gui_lock guards just the labels.
#define TAG "LightSensorTest"

namespace {

typedef enum : uint8_t {
    LightSensorTestAppEventExit = 0,
    LightSensorTestAppEventLightLevelUpdate = 1,
} LightSensorTestAppEventType;

typedef struct {
    LightSensorTestAppEventType type;
    // Carries a value for a level update only; the exit event fills it with zero and on_queue does
    // not read it.
    LightSensorLevel light_level;
} LightSensorTestAppEvent;

struct LightSensorTestApp {
    DebugAppFrame frame;
    TizoEventLoopTimer* timer;
    TizoPubSub* light_sensor_events;
    TizoPubSubSubscription* light_sensor_subscription;
    FlexLayout* flex;
    Label* label_light_raw_600nm;
    Label* label_light_raw_840nm;
    Label* label_lux_instant;
    Label* label_lux_mean;
    Label* label_light_level;
    // The latest readings are kept here so that either route can redraw all five lines, including
    // those it did not just update.
    uint16_t raw_600nm;
    uint16_t raw_840nm;
    float lux_instant;
    float lux_mean;
    LightSensorLevel light_level;
};

void post(LightSensorTestApp* app, const LightSensorTestAppEvent& event) {
    debug_app_post(app->frame.queue, &event, TAG);
}

void show(LightSensorTestApp* app) {
    // One lock covers the five labels, so they change together. Callers must not hold it already,
    // as show takes it itself.
    gui_lock(app->frame.gui);
    label_set_text_fmt(app->label_light_raw_600nm, "600nm: %d", app->raw_600nm);
    label_set_text_fmt(app->label_light_raw_840nm, "840nm: %d", app->raw_840nm);
    label_set_text_fmt(app->label_lux_instant, "Lux instant: %.2f", (double)app->lux_instant);
    label_set_text_fmt(app->label_lux_mean, "Lux mean: %.2f", (double)app->lux_mean);
    label_set_text_fmt(app->label_light_level, "Light level: %d", app->light_level.val);
    gui_unlock(app->frame.gui);
}

void measure(void* context) {
    tizo_check(context);
    LightSensorTestApp* app = static_cast<LightSensorTestApp*>(context);
    // The light level is not read here: it changes only through the queue. The sensor is read
    // before show takes gui_lock, so the lock is not held during the readings.
    app->lux_instant = light_sensor_get_lux_instant();
    app->lux_mean = light_sensor_get_lux();
    light_sensor_get_raw_data(LightSensorLightWavelength600nm, &app->raw_600nm);
    light_sensor_get_raw_data(LightSensorLightWavelength840nm, &app->raw_840nm);
    show(app);
}

/* On the light sensor's thread: only posts. */
void on_light_event(const void* message, void* context) {
    tizo_check(message && context);
    const LightSensorEvent* event = static_cast<const LightSensorEvent*>(message);
    post(static_cast<LightSensorTestApp*>(context), {LightSensorTestAppEventLightLevelUpdate, event->light_level});
}

bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    // The exit goes through the same queue as the level updates, so updates posted earlier are
    // handled first.
    post(static_cast<LightSensorTestApp*>(context), {LightSensorTestAppEventExit, {0}});
    return true;
}

void on_queue(void* object, void* context) {
    tizo_check(object && context);
    LightSensorTestApp* app = static_cast<LightSensorTestApp*>(context);
    LightSensorTestAppEvent event;
    debug_app_read(app->frame.queue, &event);
    if(event.type == LightSensorTestAppEventExit) {
        tizo_event_loop_stop(app->frame.loop);
    } else {
        app->light_level = event.light_level;
        show(app);
    }
}

/* In the 7-pixel font the five lines fit the back's height. */
Label* add_label(LightSensorTestApp* app) {
    // The flex layout is the parent, so it must be allocated first, and the caller holds gui_lock.
    Label* label = label_alloc(flex_layout_get_base(app->flex));
    label_set_font(label, "/ext/shared/fonts/mivo_regular_7.font");
    return label;
}

} // namespace

extern "C" int32_t light_sensor_test_app(void* context) {
    UNUSED(context);
    LightSensorTestApp* app = static_cast<LightSensorTestApp*>(tizo_malloc(sizeof(LightSensorTestApp)));
    debug_app_frame_open(&app->frame, 16, sizeof(LightSensorTestAppEvent), on_queue, on_key, app);
    app->light_sensor_events = static_cast<TizoPubSub*>(tizo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    // Gives the level line a value before the first event comes; later events replace it through
    // on_queue.
    app->light_level = light_sensor_get_light_level();
    // Events may arrive from here on, before the labels exist. They wait in the queue until the
    // loop runs, which is after the screen is built.
    app->light_sensor_subscription = tizo_pubsub_subscribe(app->light_sensor_events, on_light_event, app);
    GuiLayer* layer = app->frame.layer;

    gui_lock(app->frame.gui);
    app->flex = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
    app->label_light_raw_600nm = add_label(app);
    app->label_light_raw_840nm = add_label(app);
    app->label_lux_instant = add_label(app);
    flex_layout_set_child_widget_grow(app->flex, label_get_base(app->label_lux_instant), 2);
    app->label_lux_mean = add_label(app);
    app->label_light_level = add_label(app);
    gui_unlock(app->frame.gui);

    // Called once by hand so that the labels have text before the first timer tick. It must follow
    // the unlock, because show takes gui_lock.
    measure(app);
    app->timer = tizo_event_loop_timer_alloc(app->frame.loop, measure, TizoEventLoopTimerTypePeriodic, app);
    tizo_event_loop_timer_start(app->timer, 16);

    tizo_event_loop_run(app->frame.loop);

    gui_lock(app->frame.gui);
    // The loop has ended, so neither measure nor on_queue can run and write to a freed label.
    label_free(app->label_light_raw_600nm);
    label_free(app->label_light_raw_840nm);
    label_free(app->label_lux_instant);
    label_free(app->label_lux_mean);
    label_free(app->label_light_level);
    flex_layout_free(app->flex);
    gui_unlock(app->frame.gui);
    // on_light_event posts to the frame's queue from another thread, so the subscription ends
    // before the record, the queue and the app go.
    tizo_pubsub_unsubscribe(app->light_sensor_events, app->light_sensor_subscription);
    tizo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    // The timer was allocated on the frame's loop and is freed before the frame closes.
    tizo_event_loop_timer_free(app->timer);
    debug_app_frame_close(&app->frame);
    tizo_free(app);
    return 0;
}
