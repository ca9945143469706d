/*
 * Runs the status bar's thread: it reads the current power and audio values, builds the column,
 * subscribes to the publishers and then serves its event loop. Changes arrive by two paths. Wi-Fi
 * and Bluetooth LE states travel by value through the event queue, with an atomic copy of the
 * latest one as a fallback when the queue is full. Power and audio callbacks raise only a bit, and
 * the service thread reads the current value when it handles that bit. Both paths end in the
 * indicator setters, called under gui_lock.
 */
#include "status_bar.h"

#include <audio.h>
#include <gui.h>
#include <power.h>
#include <tizo.h>

#include <atomic>

#include "status_bar_view.h"

#define TAG "StatusBar"

namespace {

/* No Wi-Fi state seen yet. */
constexpr uint8_t kNoWifiState = 0xFF;
constexpr const char* kWifiRecord = "wifi";
// No Bluetooth LE status published yet; the handler of a dropped event then leaves the indicator
// alone.
constexpr uint8_t kNoBleStatus = 0xFF;

// Shared between the service thread and the publishers' threads. The callbacks touch only the
// loop, the queue and the two atomics; the view is changed under gui_lock.
struct StatusBar {
    TizoEventLoop* event_loop;
    TizoMessageQueue* event_queue; /* StatusBarEvent */
    Gui* gui;
    Power* power;
    Audio* audio;
    Wifi* wifi;
    TizoStateSub* wifi_subscription;
    /* The Wi-Fi state last seen by the subscriber, for the event a full queue could not take. */
    std::atomic<uint8_t> last_wifi_state;
    Ble* ble;
    TizoPubSubSubscription* ble_subscription;
    /* The Bluetooth LE status last published, for the event a full queue could not take. */
    std::atomic<uint8_t> last_ble_status;
    TizoPubSubSubscription* power_subscription;
    TizoPubSubSubscription* audio_subscription;
    StatusBarView view;
};

/* On "WifiSrv" with the state cell locked: the put never waits, so a busy status bar cannot hold
 * the Wi-Fi service up. The cell is set for every link report; only a change of state is queued. */
void on_wifi_state(const void* item, void* context) {
    StatusBar* bar = static_cast<StatusBar*>(context);
    WifiState state = static_cast<const WifiInfo*>(item)->state;
    // Stores the new state and compares it with the old one in a single step. With link reports of
    // Connected, Connected, Disconnected, the second ends here and the other two are queued.
    if(bar->last_wifi_state.exchange(state) == state) return;
    StatusBarEvent event = {};
    event.type = StatusBarEventTypeWifi;
    event.wifi_state = state;
    if(tizo_message_queue_put(bar->event_queue, &event, 0) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Event queue full, Wi-Fi state %u dropped", (unsigned)state);
        // The state was stored above before this bit is raised, so the handler finds this state or
        // a newer one, and a full queue cannot leave the indicator out of date.
        tizo_event_loop_set_custom_event(bar->event_loop, StatusBarEventWifiStateDropped);
    }
}

/* On "BleSrv": like the Wi-Fi subscriber, the put never waits. */
void on_ble_state(const void* message, void* context) {
    StatusBar* bar = static_cast<StatusBar*>(context);
    StatusBarEvent event = {};
    event.type = StatusBarEventTypeBle;
    // Copies the whole state, so the queued event does not depend on the publisher's message after
    // the callback returns.
    event.ble_state = *static_cast<const BleState*>(message);
    // Stored before the put, so that it is in place if the put fails. Unlike Wi-Fi, a repeated
    // status is queued again; the indicator's setter ignores it.
    bar->last_ble_status = event.ble_state.status;
    if(tizo_message_queue_put(bar->event_queue, &event, 0) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Event queue full, Bluetooth LE status %u dropped", (unsigned)event.ble_state.status);
        tizo_event_loop_set_custom_event(bar->event_loop, StatusBarEventBleStateDropped);
    }
}

// Takes gui_lock itself, for this one change. on_custom_events calls it before taking the lock for
// the other indicators.
void set_ble_indicator(StatusBar* bar, BleServiceStatus status) {
    gui_lock(bar->gui);
    ble_status_indicator_set_state(bar->view.ble_status_indicator, status_bar_ble_indicator_state(status));
    gui_unlock(bar->gui);
}

void set_wifi_indicator(StatusBar* bar, WifiState state) {
    gui_lock(bar->gui);
    wifi_status_indicator_set_state(bar->view.wifi_status_indicator, status_bar_wifi_indicator_state(state));
    gui_unlock(bar->gui);
}

/* Service thread. */
void drain_events(StatusBar* bar) {
    StatusBarEvent event;
    // A timeout of 0 ends the loop as soon as the queue is empty. Events are applied in the order
    // they were queued, so the newest of them decides what stays shown.
    while(tizo_message_queue_get(bar->event_queue, &event, 0) == TizoStatusOk) {
        switch(event.type) {
        case StatusBarEventTypeWifi:
            set_wifi_indicator(bar, event.wifi_state);
            break;
        case StatusBarEventTypeBle:
            set_ble_indicator(bar, event.ble_state.status);
            break;
        default:
            break;
        }
    }
}

// The queue may already be empty here, as on_custom_events drains it too; the call then changes
// nothing.
void on_events(void* object, void* context) {
    UNUSED(object);
    drain_events(static_cast<StatusBar*>(context));
}

/* On the power service's thread: only raises the event. */
void on_power_event(const void* message, void* context) {
    StatusBar* bar = static_cast<StatusBar*>(context);
    // The message's type only selects a bit. The value is read later on the service thread, so
    // several updates before that show just the latest reading.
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

// Handles one or more bits in a single call, in three steps: dropped states first, then readings
// from the services, then the indicators under one lock.
void on_custom_events(uint32_t events, void* context) {
    StatusBar* bar = static_cast<StatusBar*>(context);
    if(events & StatusBarEventWifiStateDropped) {
        /* What was queued before the drop is older than the state last seen. */
        drain_events(bar);
        uint8_t last = bar->last_wifi_state.load();
        // Applied after the drain, or an older queued state would overwrite it. If Connecting is
        // still queued and Connected was dropped, the indicator passes through Connecting and ends
        // on Connected.
        if(last != kNoWifiState) set_wifi_indicator(bar, static_cast<WifiState>(last));
    }
    // The queue is shared, so the Wi-Fi branch may have drained these events already. The status
    // last published still has to be applied, as it never entered the queue.
    if(events & StatusBarEventBleStateDropped) {
        drain_events(bar);
        uint8_t last = bar->last_ble_status.load();
        if(last != kNoBleStatus) set_ble_indicator(bar, static_cast<BleServiceStatus>(last));
    }
    PowerInfo info = {};
    // One reading serves both bits, so the charging symbol and the charge shown come from the same
    // moment.
    if(events & (StatusBarEventChargingStateChanged | StatusBarEventChargeAmountChanged)) {
        power_get_info(bar->power, &info);
    }
    // Volume and USB are read before gui_lock is taken, so the GUI is not held up by calls into
    // other services. The defaults go unused, since each setter below tests the same bit.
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

// The order matters: the loop, the queue and the two atomics must be ready before the first
// subscription, because the callbacks use them from other threads at once.
StatusBar* status_bar_alloc() {
    StatusBar* bar = static_cast<StatusBar*>(tizo_calloc(1, sizeof(StatusBar)));
    // Must differ from any real state. Left at the zero of the allocation, a first Wi-Fi state
    // with value 0 would look like a repeat and never be queued.
    bar->last_wifi_state = kNoWifiState;
    bar->last_ble_status = kNoBleStatus;
    bar->event_loop = tizo_event_loop_alloc();
    bar->event_queue = tizo_message_queue_alloc(STATUS_BAR_EVENT_QUEUE_SIZE, sizeof(StatusBarEvent));
    bar->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    bar->power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    PowerInfo info = {};
    power_get_info(bar->power, &info);
    bool usb = power_is_usb_connected(bar->power);
    bar->audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    float volume = audio_get_volume(bar->audio);
    /* The current state is queued at once and shown once the loop runs. */
    bar->wifi = static_cast<Wifi*>(tizo_record_open(kWifiRecord));
    bar->wifi_subscription = tizo_state_subscribe(wifi_get_state(bar->wifi), on_wifi_state, bar);
    bar->ble = static_cast<Ble*>(tizo_record_open(RECORD_BLE));

    // Held while the widgets are created, as the GUI draws from the same tree.
    gui_lock(bar->gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(bar->gui, GuiLayerIdSystem), GuiDisplayIdBack);
    status_bar_view_build(&bar->view, root, volume, usb, info.is_charging,
        status_bar_displayed_charge(info.is_full_charged, info.charge));
    // From here on statuses are stored and queued; the indicator stays hidden until the loop
    // handles one.
    bar->ble_subscription = tizo_pubsub_subscribe(ble_get_pubsub(bar->ble), on_ble_state, bar);
    gui_unlock(bar->gui);

    tizo_event_loop_subscribe_message_queue(bar->event_loop, bar->event_queue, TizoEventLoopEventIn, on_events, bar);
    tizo_event_loop_set_custom_event_callback(bar->event_loop, on_custom_events, bar);
    bar->power_subscription = tizo_pubsub_subscribe(power_get_pubsub(bar->power), on_power_event, bar);
    bar->audio_subscription = tizo_pubsub_subscribe(audio_get_pubsub(bar->audio), on_audio_event, bar);
    // Published last, so whoever opens the record finds the column built and the subscriptions
    // made.
    tizo_record_create(RECORD_STATUS_BAR, bar);
    return bar;
}

} // namespace

// Creates the column and its five indicators under root, with gui_lock held by the caller.
// Bluetooth LE and Wi-Fi get no value here and stay hidden until their first state; charge must
// already be limited to 100, or the battery's setter crashes.
void status_bar_view_build(StatusBarView* view, Widget* root, float volume, bool usb_connected, bool charging,
    uint8_t charge) {
    view->column = flex_layout_alloc(root, FlexLayoutTypeColumn);
    Widget* column = flex_layout_get_base(view->column);
    widget_set_align(column, AlignRightMid);
    widget_set_width(column, STATUS_BAR_WIDTH);
    widget_set_padding(column, 0, 0, 2, 1);
    flex_layout_set_spacing(view->column, 3);
    // The order of creation is the order in the column, from the top down.
    view->ble_status_indicator = ble_status_indicator_alloc(column);
    view->wifi_status_indicator = wifi_status_indicator_alloc(column);
    view->audio_status_indicator = audio_status_indicator_alloc(column);
    audio_status_indicator_set_volume(view->audio_status_indicator, volume);
    view->usb_status_indicator = usb_status_indicator_alloc(column);
    usb_status_indicator_set_connection_state(view->usb_status_indicator, usb_connected);
    view->battery_status_indicator = battery_status_indicator_alloc(column);
    Widget* battery = battery_status_indicator_get_base(view->battery_status_indicator);
    // Takes the battery out of the column's flow and pins it to the bottom, so it does not move
    // when the indicators above appear or vanish.
    widget_set_ignore_layout(battery, true);
    widget_set_align(battery, AlignBottomMid);
    battery_status_indicator_set_error_state(view->battery_status_indicator, false);
    battery_status_indicator_set_charging_state(view->battery_status_indicator, charging);
    battery_status_indicator_set_charge_amount(view->battery_status_indicator, charge);
}

extern "C" {

// Statuses without a case of their own give Unknown, which hides the indicator, so a status added
// later stays invisible until it gets a case.
BleStatusIndicatorState status_bar_ble_indicator_state(BleServiceStatus status) {
    switch(status) {
    case BleServiceStatusAdvertising:
    case BleServiceStatusConnectable:
        return BleStatusIndicatorStateConnectable;
    case BleServiceStatusConnected:
        return BleStatusIndicatorStateConnected;
    case BleServiceStatusError:
        return BleStatusIndicatorStateDisconnected;
    default:
        return BleStatusIndicatorStateUnknown;
    }
}

// Here the default is Connecting, the opposite choice to Bluetooth LE: a state without a case is
// shown as in progress, and only Unknown hides the indicator.
WifiStatusIndicatorState status_bar_wifi_indicator_state(WifiState state) {
    switch(state) {
    case WifiStateUnknown:
        return WifiStatusIndicatorStateUnknown;
    case WifiStateDisconnected:
        return WifiStatusIndicatorStateDisconnected;
    case WifiStateConnected:
        return WifiStatusIndicatorStateConnected;
    default:
        return WifiStatusIndicatorStateConnecting;
    }
}

// The limit also keeps the battery indicator's check from failing on an odd reading: 57 stays 57,
// 104 becomes 100, and 97 with the full flag set becomes 100.
uint8_t status_bar_displayed_charge(bool is_full_charged, uint8_t charge) {
    if(is_full_charged) return 100;
    return charge > 100 ? 100 : charge;
}

// Setup and loop run on the same thread, so queued events and raised bits are handled only after
// status_bar_alloc has finished. The return is reached only if the loop ends.
int32_t status_bar_srv(void* context) {
    UNUSED(context);
    StatusBar* bar = status_bar_alloc();
    tizo_event_loop_run(bar->event_loop);
    return 0;
}

} // extern "C"
