/* The screen and keys both packet-error-rate tests share: the settings list and the counters on
 * the back display, the title above the status bar, the lab image on the front; Long Start starts
 * or stops the test, Short Back stops it or leaves. */
#pragma once

#include <atomic>

#include <gui.h>
#include <image.h>
#include <label.h>
#include <var_item_list.h>

#include "radio_per_cli.h"

#define RADIO_PER_FRONT_IMAGE "/ext/apps_assets/debug/images/lab_test_front_display_72x16.image"

/* Custom events, handled in the order exit, start, stop. */
enum : uint32_t { RadioPerEventExit = 1, RadioPerEventStart = 2, RadioPerEventStop = 4 };

/* The values of BLEPerTestState and WifiPerTestState. */
enum : uint8_t { RadioPerStateStop = 0, RadioPerStateLoading = 1, RadioPerStateRunning = 2, RadioPerStateStoping = 3 };

/* The Gui thread reads and sets the state and the exit flag while the application's thread
 * works on them: both are atomic. */
template <typename Settings, typename State> struct RadioPerTest {
    TizoEventLoop* event_loop;
    Gui* gui;
    VarItemList* var_list;
    Label* label_status;
    std::atomic<bool> exit_on_back;
    Label* label;
    Settings settings;
    std::atomic<State> test_state;
    Image* image_front;
    const char* title;
};

/* A key-value row's change: logs "NAME set: TEXT" and "NAME value: N" and returns the number. */
template <size_t N> int32_t radio_per_take(const char* tag, VarItem* item, const VarItemKeyValue (&table)[N], const char* name) {
    const VarItemKeyValue& chosen = table[var_item_get_value(item)];
    TIZO_LOG_I(tag, "%s set: %s", name, chosen.key);
    TIZO_LOG_I(tag, "%s value: %ld", name, (long)chosen.value);
    return chosen.value;
}

template <typename App> bool radio_per_on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    App* app = static_cast<App*>(context);
    const uint8_t state = app->test_state.load();
    bool handled = false;
    if(event->type == InputTypeShort && event->key == InputKeyBack) {
        if(state == RadioPerStateRunning) {
            tizo_event_loop_set_custom_event(app->event_loop, RadioPerEventStop);
        } else {
            app->exit_on_back = true;
            tizo_event_loop_set_custom_event(app->event_loop, RadioPerEventExit);
        }
        handled = true;
    } else if(event->type == InputTypeLong && event->key == InputKeyStart) {
        if(state == RadioPerStateRunning) {
            tizo_event_loop_set_custom_event(app->event_loop, RadioPerEventStop);
        } else if(state == RadioPerStateStop) {
            app->test_state = (decltype(app->test_state.load()))RadioPerStateLoading;
            tizo_event_loop_set_custom_event(app->event_loop, RadioPerEventStart);
        }
        handled = true;
    }
    /* Nothing reaches anything else while a test loads or runs. */
    return handled || state != RadioPerStateStop;
}

/* Under gui_lock: the screen of both tests; the list is filled by the caller. */
template <typename App> void radio_per_screen_alloc(App* app, GuiInputCallback on_key) {
    GuiLayer* main = gui_get_layer(app->gui, GuiLayerIdMain);
    GuiLayer* top = gui_get_layer(app->gui, GuiLayerIdTop);
    gui_layer_add_input_callback(main, on_key, app);
    Widget* back = gui_layer_get_root_widget(main, GuiDisplayIdBack);
    app->var_list = var_item_list_alloc(back);
    widget_set_pos_y(var_item_list_get_base(app->var_list), 15);
    widget_set_height(var_item_list_get_base(app->var_list), 65);
    app->label_status = label_alloc(back);
    /* Four lines of counters: from just under the title to the bottom edge. */
    widget_set_pos_y(label_get_base(app->label_status), 16);
    widget_set_height(label_get_base(app->label_status), 64);
    widget_set_visible(label_get_base(app->label_status), false);
    app->label = label_alloc(gui_layer_get_root_widget(top, GuiDisplayIdBack));
    widget_set_pos(label_get_base(app->label), 10, 0);
    label_set_text(app->label, app->title);
    app->image_front = image_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
    widget_set_align(image_get_base(app->image_front), AlignCenter);
    image_set_source(app->image_front, RADIO_PER_FRONT_IMAGE);
}

template <typename App> void radio_per_screen_free(App* app, GuiInputCallback on_key) {
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), on_key);
    var_item_list_free(app->var_list);
    label_free(app->label_status);
    label_free(app->label);
    image_free(app->image_front);
    gui_unlock(app->gui);
}

/* The counters instead of the list while running; the title names an error when there is one. */
template <typename App> void radio_per_screen_show(App* app, bool running, RadioPerCliResult error = RadioPerCliOk) {
    gui_lock(app->gui);
    widget_set_visible(var_item_list_get_base(app->var_list), !running);
    widget_set_visible(label_get_base(app->label_status), running);
    if(error == RadioPerCliOk) {
        label_set_text(app->label, app->title);
    } else {
        label_set_text_fmt(app->label, "%s: %s", app->title, radio_per_cli_result_text(error));
    }
    gui_unlock(app->gui);
}
