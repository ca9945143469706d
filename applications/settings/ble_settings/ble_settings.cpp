/* The Bluetooth settings' entry (describe or run) and its model over the Bluetooth LE and device
 * name services. */
#include "ble_settings_i.h"

#include <app_desc.h>
#include <core/memmgr.h>
#include <core/mutex_guard.h>

#include <new>

namespace {

// Describes the Bluetooth menu row or runs the Bluetooth settings, both on top of a model that
// keeps a copy of the service's last state. News from the Bluetooth and device name services and
// the end of the pairing time arrive as callbacks, which pass through report() to the one
// registered listener. The copy is shared between those callbacks and the getters, so it is read
// and written under the model's lock. Pairing mode is bounded by a one-shot timer of 300 * 1000
// ms, five minutes.
constexpr uint32_t kPairingMs = 300 * 1000;
constexpr uint32_t kLockMs = 1000;

const SettingsFrameConfig kConfig = {
    "ble_settings", 4, ble_settings_scenes, BleSceneCount, "Bluetooth", nullptr, false, false, nullptr,
};

// Connectable counts as paired too: a device is known although it is not connected at the moment.
bool is_paired(BleServiceStatus status) {
    return status == BleServiceStatusConnectable || status == BleServiceStatusConnected;
}

// The callback is loaded once into a local, so it cannot turn null between the test and the call.
void report(BleModel* model, BleModelStateEvent event) {
    BleModelStateCallback callback = model->callback.load();
    if(callback) callback(event, model->context.load());
}

void on_ble(const void* message, void* context) {
    BleModel* model = static_cast<BleModel*>(context);
    const BleState* state = static_cast<const BleState*>(message);
    {
        // The guard's block ends before report() is called. The listener may call
        // ble_model_get_state, which takes the same lock, and a normal mutex cannot be taken twice
        // by one thread.
        TizoMutexGuard guard(model->lock, kLockMs);
        model->state = *state;
        model->state_known = true;
    }
    /* Pairing mode ends with a pairing, not with any news: starting it announces Advertising. */
    if(is_paired(state->status)) tizo_timer_stop(model->pairing_timer);
    report(model, BleModelStateEventBleChanged);
}

void on_name(const void* message, void* context) {
    UNUSED(message);
    report(static_cast<BleModel*>(context), BleModelStateEventNameChanged);
}

void on_pairing_timeout(void* context) {
    report(static_cast<BleModel*>(context), BleModelStateEventPairingTimeout);
}

// Needs the state only once, so the model lives just long enough to copy it. No listener is set,
// and news in between goes nowhere.
void describe(SettingsAppDescriptor* descriptor) {
    BleModel* model = ble_model_alloc();
    BleState state;
    ble_model_get_state(model, &state);
    ble_model_free(model);
    const char* front = "ble_front_gray_8x8.image";
    const char* back = "ble_back_11x11.image";
    switch(state.status) {
    case BleServiceStatusReady: break;
    case BleServiceStatusAdvertising: front = "ble_front_8x8.image"; break;
    case BleServiceStatusConnectable:
        front = "ble_front_paired_8x8.image";
        back = "ble_back_pairing_11x11.image";
        break;
    case BleServiceStatusConnected:
        front = "ble_front_checkmark_8x8.image";
        back = "ble_back_paired_11x11.image";
        break;
    // Also reached when the service reported nothing, as the model then holds Reset. The row keeps
    // the grey front icon and the plain back one.
    default: TIZO_LOG_W(BLE_SETTINGS_TAG, "Wrong state!"); break;
    }
    settings_app_descriptor_set(descriptor, "Bluetooth", nullptr, nullptr);
    tizo_string_printf(descriptor->front_icon, "/ext/apps_assets/ble_settings/images/%s", front);
    tizo_string_printf(descriptor->back_icon, "/ext/apps_assets/ble_settings/images/%s", back);
}

} // namespace

BleModel* ble_model_alloc(void) {
    // Built by placement new, so the members' constructors run in memory from tizo_malloc.
    // ble_model_free has to mirror this with an explicit destructor call and tizo_free.
    BleModel* model = new(tizo_malloc(sizeof(BleModel))) BleModel();
    model->device_name = static_cast<DeviceName*>(tizo_record_open(RECORD_DEVICE_NAME));
    model->device_name_subscription = tizo_pubsub_subscribe(device_name_get_pubsub(model->device_name), on_name, model);
    model->ble = static_cast<Ble*>(tizo_record_open(RECORD_BLE));
    model->lock = tizo_mutex_alloc(TizoMutexTypeNormal);
    // Stands until the service reports, so that a model without news counts as neither paired nor
    // available.
    model->state.status = BleServiceStatusReset;
    BleState state = {};
    if(ble_get_state(model->ble, &state)) {
        model->state = state;
        model->state_known = true;
    } else {
        TIZO_LOG_W(BLE_SETTINGS_TAG, "The Bluetooth service did not report its state");
    }
    model->ble_subscription = tizo_pubsub_subscribe(ble_get_pubsub(model->ble), on_ble, model);
    model->pairing_timer = tizo_timer_alloc(on_pairing_timeout, TizoTimerTypeOnce, model);
    return model;
}

void ble_model_free(BleModel* model) {
    tizo_check(model);
    // Cleared first, so that a report() starting during the teardown finds no listener.
    model->callback.store(nullptr);
    tizo_timer_free(model->pairing_timer);
    tizo_pubsub_unsubscribe(ble_get_pubsub(model->ble), model->ble_subscription);
    tizo_pubsub_unsubscribe(device_name_get_pubsub(model->device_name), model->device_name_subscription);
    tizo_mutex_free(model->lock);
    tizo_record_close(RECORD_BLE);
    tizo_record_close(RECORD_DEVICE_NAME);
    model->~BleModel();
    tizo_free(model);
}

// Fills state in either case; false means that it is still the initial Reset and not something the
// service said.
bool ble_model_get_state(BleModel* model, BleState* state) {
    tizo_check(model && state);
    TizoMutexGuard guard(model->lock, kLockMs);
    *state = model->state;
    return model->state_known;
}

bool ble_model_is_device_paired(BleModel* model) {
    // The result can be ignored below: an unknown state reads as Reset, which is not paired.
    BleState state;
    ble_model_get_state(model, &state);
    return is_paired(state.status);
}

bool ble_model_is_available(BleModel* model) {
    BleState state;
    if(!ble_model_get_state(model, &state)) return false;
    return state.status != BleServiceStatusReset && state.status != BleServiceStatusError;
}

void ble_model_get_name(BleModel* model, TizoString* name) {
    tizo_check(model && name);
    device_name_get(model->device_name, name);
}

void ble_model_set_state_callback(BleModel* model, BleModelStateCallback callback, void* context) {
    tizo_check(model);
    // The context goes in before the callback, the reverse of the order in which report() loads
    // them. A first listener is thus never called with the context still missing.
    model->context.store(context);
    model->callback.store(callback);
}

bool ble_model_start(BleModel* model) {
    tizo_check(model);
    if(!ble_start(model->ble)) {
        TIZO_LOG_E(BLE_SETTINGS_TAG, "Pairing mode refused");
        return false;
    }
    // Started only once the service has accepted, so a refused start cannot lead to a pairing
    // timeout.
    tizo_timer_start(model->pairing_timer, kPairingMs);
    return true;
}

bool ble_model_stop(BleModel* model) {
    tizo_check(model);
    // Stopped before the service is asked, and even if it then refuses, so no timeout is reported
    // for a pairing mode the user has left.
    tizo_timer_stop(model->pairing_timer);
    if(ble_stop(model->ble)) return true;
    TIZO_LOG_E(BLE_SETTINGS_TAG, "Stopping Bluetooth refused");
    return false;
}

bool ble_model_is_setting_saved(BleModel* model) {
    tizo_check(model);
    return ble_is_setting_saved(model->ble);
}

bool ble_model_forget(BleModel* model) {
    tizo_check(model);
    if(ble_forget(model->ble)) return true;
    TIZO_LOG_E(BLE_SETTINGS_TAG, "Forgetting the device refused");
    return false;
}

extern "C" int32_t ble_settings_entry(void* arg) {
    // An argument means that only the menu row is wanted: it is filled in and no screen is
    // created.
    if(arg) {
        describe(static_cast<SettingsAppDescriptor*>(arg));
        return 0;
    }
    BleSettings* app = static_cast<BleSettings*>(tizo_malloc(sizeof(BleSettings)));
    app->model = ble_model_alloc();
    settings_frame_alloc(&app->frame, &kConfig, app);
    app->status_lights = static_cast<StatusLights*>(tizo_record_open(RECORD_STATUS_LIGHTS));
    app->brightness_control = static_cast<BrightnessControl*>(tizo_record_open(RECORD_BRIGHTNESS_CONTROL));
    // The first scene has to be chosen before the frame runs. A paired device leads to forgetting
    // it, anything else, an unknown state included, to pairing mode.
    scene_manager_next_scene(app->frame.scene_manager,
        ble_model_is_device_paired(app->model) ? BleSceneForgetDevice : BleScenePairingMode);
    settings_frame_run(&app->frame);
    // The frame goes before the model, as it was given app, whose model has to last as long as the
    // frame does.
    settings_frame_free(&app->frame);
    ble_model_free(app->model);
    tizo_record_close(RECORD_BRIGHTNESS_CONTROL);
    tizo_record_close(RECORD_STATUS_LIGHTS);
    tizo_free(app);
    return 0;
}
