/* "Gui Test": every kind of settings row on the front display; each change is logged. Short Back
 * ends it. */
#include <gui.h>
#include <var_item_list.h>

// Builds one list of rows on the front display and logs a row's value from that row's own
// callback. Setup adds the rows under gui_lock, then the thread stays in the event loop until
// on_key stops it, and teardown follows. The row callbacks read only the item they are handed; of
// the callbacks, on_key alone uses the app pointer, to reach the loop.
#define TAG "GuiTest"

namespace {

struct GuiTestApp {
    TizoEventLoop* event_loop;
    Gui* gui;
    VarItemList* var_list;
};

// A selector's value is used as an index into its table, so a callback must read the same table
// its row was given: value 2 logs "Hopping" here.
const char* const kModes[] = {"Rx", "Tx", "Hopping"};
const char* const kChannels[] = {"2402", "2440", "2480"};

void on_mode(VarItem* item, void* context) {
    TIZO_LOG_I(TAG, "Mode set: %s", kModes[var_item_get_value(item)]);
}

void on_channel(VarItem* item, void* context) {
    TIZO_LOG_I(TAG, "Channel set: %s", kChannels[var_item_get_value(item)]);
}

void on_power(VarItem* item, void* context) {
    TIZO_LOG_I(TAG, "Power set: %ld", (long)var_item_get_value(item));
}

void on_data_rate(VarItem* item, void* context) {
    TIZO_LOG_I(TAG, "Data rate set: %ld %s", (long)var_item_get_value(item), "Mbps");
}

void on_time(VarItem* item, void* context) {
    // The value is in minutes: 125 gives 125 / 60 = 2 and 125 % 60 = 5, logged as "2:05".
    const long minutes = var_item_get_value(item);
    TIZO_LOG_I(TAG, "Time set: %ld:%02ld", minutes / 60, minutes % 60);
}

void on_value(VarItem* item, void* context) {
    TIZO_LOG_I(TAG, "Value set: %ld", (long)var_item_get_value(item));
}

void on_switch(VarItem* item, void* context) {
    TIZO_LOG_I(TAG, "Switch set: %s", var_item_get_value(item) ? "ON" : "OFF");
}

bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    tizo_event_loop_stop(static_cast<GuiTestApp*>(context)->event_loop);
    return true;
}

} // namespace

extern "C" int32_t gui_test_app(void* context) {
    UNUSED(context);
    GuiTestApp* app = static_cast<GuiTestApp*>(tizo_malloc(sizeof(GuiTestApp)));
    app->event_loop = tizo_event_loop_alloc();
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

    gui_lock(app->gui);
    // on_key needs only event_loop, which is already set, so it can be registered before the list
    // exists.
    gui_layer_add_input_callback(layer, on_key, app);
    app->var_list = var_item_list_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    var_item_list_add_selector(app->var_list, "Mode", nullptr, kModes, COUNT_OF(kModes), on_mode, app);
    var_item_list_add_selector(app->var_list, "Channel", nullptr, kChannels, COUNT_OF(kChannels), on_channel, app);
    var_item_list_add_spinbox(app->var_list, "Power", nullptr, 0, 6, 2, on_power, app);
    var_item_list_add_spinbox(app->var_list, "Data Rate", "Mbps", 1, 2, 1, on_data_rate, app);
    VarItem* time = var_item_list_add_timebox(app->var_list, "Time", 0, 180, 5, on_time, app);
    var_item_set_flags(time, VAR_ITEM_FLAG_INFINITE_AT_MIN);
    VarItem* value = var_item_list_add_spinbox(app->var_list, "Value", nullptr, 0, 11, 1, on_value, app);
    var_item_set_flags(value, VAR_ITEM_FLAG_INFINITE_AT_MAX);
    var_item_list_add_switch(app->var_list, "Switch", on_switch, app);
    gui_unlock(app->gui);

    tizo_event_loop_run(app->event_loop);

    gui_lock(app->gui);
    // Goes before the app is freed, because on_key holds it as its context.
    gui_layer_remove_input_callback(layer, on_key);
    var_item_list_free(app->var_list);
    gui_unlock(app->gui);
    tizo_record_close(RECORD_GUI);
    tizo_event_loop_free(app->event_loop);
    tizo_free(app);
    return 0;
}
