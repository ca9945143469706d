#include "status_bar.h"

#include <audio.h>
#include <gui.h>
#include <power.h>
#include <tizo.h>

#include "status_bar_view.h"

#define TAG "StatusBar"

namespace {

struct StatusBar {
    TizoEventLoop* event_loop;
    Gui* gui;
    Power* power;
    Audio* audio;
    TizoPubSubSubscription* power_subscription;
    TizoPubSubSubscription* audio_subscription;
    StatusBarView view;
};

/* On the power service's thread: only raises the event. */
void on_power_event(const void* message, void* context) {
    StatusBar* bar = static_cast<StatusBar*>(context);
    switch(static_cast<const PowerEvent*>(message)->type) {
    case PowerEventChargingStateUpdate:
        tizo_event_loop_set_custom_event(bar->event_loop, StatusBarEventChargingStateChanged);
        break;
    case PowerEventChargeAmountUpdate:
        tizo_event_loop_set_custom_event(bar->event_loop, StatusBarEventChargeAmountChanged);
        break;
    case PowerEventUsbConnectionStateUpdate:
        tizo_event_loop_set_custom_event(bar->event_loop, StatusBarEventUsbConnectionChanged);
        break;
    default:
        break;
    }
}

/* On the audio service's thread. */
void on_audio_event(const void* message, void* context) {
    StatusBar* bar = static_cast<StatusBar*>(context);
    if(static_cast<const AudioEvent*>(message)->type == AudioEventVolumeUpdate) {
        tizo_event_loop_set_custom_event(bar->event_loop, StatusBarEventVolumeChanged);
    }
}

void on_custom_events(uint32_t events, void* context) {
    StatusBar* bar = static_cast<StatusBar*>(context);
    PowerInfo info = {};
    if(events & (StatusBarEventChargingStateChanged | StatusBarEventChargeAmountChanged)) {
        power_get_info(bar->power, &info);
    }
    float volume = (events & StatusBarEventVolumeChanged) ? audio_get_volume(bar->audio) : 0.0f;
    bool usb = (events & StatusBarEventUsbConnectionChanged) ? power_is_usb_connected(bar->power) : false;

    gui_lock(bar->gui);
    if(events & StatusBarEventChargingStateChanged) {
        battery_status_indicator_set_charging_state(bar->view.battery_status_indicator, info.is_charging);
    }
    if(events & StatusBarEventChargeAmountChanged) {
        battery_status_indicator_set_charge_amount(
            bar->view.battery_status_indicator, status_bar_displayed_charge(info.is_full_charged, info.charge));
    }
    if(events & StatusBarEventUsbConnectionChanged) {
        usb_status_indicator_set_connection_state(bar->view.usb_status_indicator, usb);
    }
    if(events & StatusBarEventVolumeChanged) {
        audio_status_indicator_set_volume(bar->view.audio_status_indicator, volume);
    }
    gui_unlock(bar->gui);
}

StatusBar* status_bar_alloc() {
    StatusBar* bar = static_cast<StatusBar*>(tizo_calloc(1, sizeof(StatusBar)));
    bar->event_loop = tizo_event_loop_alloc();
    bar->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    bar->power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    PowerInfo info = {};
    power_get_info(bar->power, &info);
    bool usb = power_is_usb_connected(bar->power);
    bar->audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    float volume = audio_get_volume(bar->audio);

    gui_lock(bar->gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(bar->gui, GuiLayerIdSystem), GuiDisplayIdBack);
    status_bar_view_build(&bar->view, root, volume, usb, info.is_charging,
        status_bar_displayed_charge(info.is_full_charged, info.charge));
    gui_unlock(bar->gui);

    tizo_event_loop_set_custom_event_callback(bar->event_loop, on_custom_events, bar);
    bar->power_subscription = tizo_pubsub_subscribe(power_get_pubsub(bar->power), on_power_event, bar);
    bar->audio_subscription = tizo_pubsub_subscribe(audio_get_pubsub(bar->audio), on_audio_event, bar);
    tizo_record_create(RECORD_STATUS_BAR, bar);
    return bar;
}

} // namespace

void status_bar_view_build(StatusBarView* view, Widget* root, float volume, bool usb_connected, bool charging,
    uint8_t charge) {
    view->column = flex_layout_alloc(root, FlexLayoutTypeColumn);
    Widget* column = flex_layout_get_base(view->column);
    widget_set_align(column, AlignRightMid);
    widget_set_width(column, STATUS_BAR_WIDTH);
    widget_set_padding(column, 0, 0, 2, 1);
    flex_layout_set_spacing(view->column, 3);
    view->ble_status_indicator = ble_status_indicator_alloc(column);
    view->wifi_status_indicator = wifi_status_indicator_alloc(column);
    view->audio_status_indicator = audio_status_indicator_alloc(column);
    audio_status_indicator_set_volume(view->audio_status_indicator, volume);
    view->usb_status_indicator = usb_status_indicator_alloc(column);
    usb_status_indicator_set_connection_state(view->usb_status_indicator, usb_connected);
    view->battery_status_indicator = battery_status_indicator_alloc(column);
    Widget* battery = battery_status_indicator_get_base(view->battery_status_indicator);
    widget_set_ignore_layout(battery, true);
    widget_set_align(battery, AlignBottomMid);
    battery_status_indicator_set_error_state(view->battery_status_indicator, false);
    battery_status_indicator_set_charging_state(view->battery_status_indicator, charging);
    battery_status_indicator_set_charge_amount(view->battery_status_indicator, charge);
}

extern "C" {

uint8_t status_bar_displayed_charge(bool is_full_charged, uint8_t charge) {
    if(is_full_charged) return 100;
    return charge > 100 ? 100 : charge;
}

int32_t status_bar_srv(void* context) {
    UNUSED(context);
    StatusBar* bar = status_bar_alloc();
    tizo_event_loop_run(bar->event_loop);
    return 0;
}

} // extern "C"
