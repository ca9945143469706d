/* The account settings' entry (describe or run), its model over the MQTT service and the
 * hand-over of the cloud's events to the application thread. */
#include "account_settings_i.h"

#include <app_desc.h>
#include <core/memmgr.h>
#include <core/mutex_guard.h>

#include <cstring>
#include <new>

namespace {

// Icons of the row in the settings menu: describe picks one of the two front icons by whether the
// session is valid, and the back icon is the same either way.
constexpr const char* kFrontLinked = "/ext/apps_assets/account_settings/images/account_front_ok_8x8.image";
constexpr const char* kFrontNotLinked = "/ext/apps_assets/account_settings/images/account_front_gray_8x8.image";
constexpr const char* kBack = "/ext/apps_assets/account_settings/images/account_back_11x11.image";

// Declared ahead because the configuration below needs its address, while its body belongs with
// the other event handlers.
bool on_app_event(uint32_t event, void* context);

constexpr uint32_t kMutexWaitMs = 100;

// Ties the frame to this application. The scene table is indexed by AccountSceneId, so its length
// is AccountSceneCount, and on_app_event gets each event ahead of the scenes.
const SettingsFrameConfig kConfig = {
    "account_settings", 4, account_settings_scenes, AccountSceneCount, "ACCOUNT", nullptr, true, false, on_app_event,
};

// Loads the callback once into a local, so the pointer tested is the pointer called even when
// another thread clears it in between.
void report(AccountModel* model, AccountModelEvent event, const char* code, time_t expires_at) {
    AccountModelEventCallback callback = model->callback.load();
    if(callback) callback(event, code, expires_at, model->context.load());
}

/* "MqttSrv". */
void account_model_event_callback(const void* message, void* context) {
    AccountModel* model = static_cast<AccountModel*>(context);
    // With no callback set there is no one to tell, so the event is dropped before the timer or
    // the code is touched.
    if(!model->callback.load()) return;
    const MqttEvent* event = static_cast<const MqttEvent*>(message);
    switch(event->type) {
    case MqttEventTypeLinkPinReceived: {
        const char* pin = event->link_pin.pin;
        // Looks one character past the limit: a code of 4 gives 4, anything longer gives 5 and is
        // refused below. A null code counts as empty.
        size_t length = pin ? strnlen(pin, ACCOUNT_LINK_PIN_MAX_LENGTH + 1) : 0;
        /* A code that does not fit is not shown cut: the owner would type a wrong one. The
         * wait goes on and ends in "Cannot connect". */
        if(length == 0 || length > ACCOUNT_LINK_PIN_MAX_LENGTH) {
            TIZO_LOG_W(ACCOUNT_SETTINGS_TAG, "Link PIN of %s ignored", length ? "more than 4 characters" : "no characters");
            return;
        }
        // The answer has come, so the wait ends before the code is passed on. A timeout that fired
        // just before this is sorted out by the waiting flag of the code scene.
        tizo_timer_stop(model->link_timeout_timer);
        report(model, AccountModelEventPinGot, pin, (time_t)event->link_pin.expires_at);
        break;
    }
    case MqttEventTypeLinkDone: report(model, AccountModelEventLinkDone, nullptr, 0); break;
    case MqttEventTypeUnlinked: report(model, AccountModelEventUnlinked, nullptr, 0); break;
    // Any other event is reported as a plain change without details; a scene that cares asks the
    // model for the current state.
    default: report(model, AccountModelEventStateChange, nullptr, 0); break;
    }
}

/* Kernel timer task. */
void on_link_timeout(void* context) {
    report(static_cast<AccountModel*>(context), AccountModelEventPinTimeout, nullptr, 0);
}

/* "MqttSrv" or the timer task: only queues. */
void account_settings_account_event_callback(AccountModelEvent event, const char* code, time_t expires_at, void* context) {
    AccountSettings* app = static_cast<AccountSettings*>(context);
    if(event == AccountModelEventPinGot) {
        tizo_check(code);
        size_t length = strnlen(code, ACCOUNT_LINK_PIN_MAX_LENGTH);
        /* The application thread holds the mutex only for a copy: a wait beyond that is a fault. */
        if(tizo_mutex_acquire(app->pin_mutex, kMutexWaitMs) != TizoStatusOk) {
            TIZO_LOG_E(ACCOUNT_SETTINGS_TAG, "Link PIN dropped");
            return;
        }
        // The buffer has one byte more than the longest code, so clearing it first leaves the copy
        // terminated and removes the rest of a longer earlier code.
        memset(app->received_pin, 0, sizeof(app->received_pin));
        memcpy(app->received_pin, code, length);
        app->received_valid_untill = expires_at;
        tizo_mutex_release(app->pin_mutex);
    }
    // The application events follow the model events in the same order, one higher: PinGot is 1
    // and becomes AppEventAccountLinkPin, 2; Unlinked is 4 and becomes 5. A value added to one
    // enum must be added to the other. For a code, the event goes out after the copy, so the
    // reader finds the new one.
    settings_frame_send_event(&app->frame, AppEventAccountStateChange + static_cast<uint32_t>(event));
}

/* "WifiSrv" (the cell's setter), and once at subscription. */
void on_wifi_state(const void* item, void* context) {
    const WifiInfo* info = static_cast<const WifiInfo*>(item);
    // Only the loss of the network matters to the scenes; other Wi-Fi states send nothing.
    if(info->state == WifiStateDisconnected) {
        settings_frame_send_event(&static_cast<AccountSettings*>(context)->frame, AppEventWifiDisconnected);
    }
}

/* Application thread, before the scenes see the event. */
bool on_app_event(uint32_t event, void* context) {
    AccountSettings* app = static_cast<AccountSettings*>(context);
    if(event == AppEventAccountLinkPin) {
        // Code and expiry are copied under one lock, so a code arriving meanwhile cannot pair its
        // text with the older expiry.
        TizoMutexGuard guard(app->pin_mutex);
        memcpy(app->link_pin, app->received_pin, sizeof(app->link_pin));
        app->pin_valid_untill = app->received_valid_untill;
    }
    // Not consumed: the code scene still has to see the event to draw the code just copied.
    return false;
}

// Answers for the menu row without creating the application: it opens the MQTT record only long
// enough to read whether the session is valid.
void describe(SettingsAppDescriptor* descriptor) {
    Mqtt* mqtt = static_cast<Mqtt*>(tizo_record_open(RECORD_MQTT));
    MqttSessionInfo info = {};
    mqtt_get_session_info(mqtt, &info);
    tizo_record_close(RECORD_MQTT);
    settings_app_descriptor_set(descriptor, "Account", info.is_valid ? kFrontLinked : kFrontNotLinked, kBack);
}

// The order of the tests decides. A linked account is shown even without Wi-Fi; unlinked and
// without Wi-Fi there is nothing to do here, which AccountSceneCount, no real scene, tells the
// entry.
AccountSceneId first_scene(AccountSettings* app, const WifiInfo& wifi) {
    if(account_model_is_linked(app->model)) return AccountSceneLinkedInfo;
    if(wifi.state == WifiStateDisconnected) return AccountSceneCount;
    if(account_model_get_state(app->model) == AccountModelStateConnectedNotLinked) return AccountSceneNotLinkedMenu;
    return AccountSceneConnecting;
}

} // namespace

// Constructed in place because the atomics need their constructors run; account_model_free calls
// the destructor by hand to match.
AccountModel* account_model_alloc(void) {
    AccountModel* model = new(tizo_malloc(sizeof(AccountModel))) AccountModel();
    model->mqtt = static_cast<Mqtt*>(tizo_record_open(RECORD_MQTT));
    // Events may arrive from here on, before the timer below exists. They do no harm to it, since
    // the callback is still null and the handler returns first.
    model->mqtt_event_sub = tizo_pubsub_subscribe(mqtt_get_pubsub(model->mqtt), account_model_event_callback, model);
    model->link_timeout_timer = tizo_timer_alloc(on_link_timeout, TizoTimerTypeOnce, model);
    return model;
}

// The caller clears the callback beforehand, as the entry does, because the handler of a received
// code uses the timer that is released first here.
void account_model_free(AccountModel* model) {
    tizo_check(model);
    tizo_timer_stop(model->link_timeout_timer);
    tizo_timer_free(model->link_timeout_timer);
    model->callback.store(nullptr);
    tizo_pubsub_unsubscribe(mqtt_get_pubsub(model->mqtt), model->mqtt_event_sub);
    tizo_record_close(RECORD_MQTT);
    model->~AccountModel();
    tizo_free(model);
}

void account_model_set_event_callback(AccountModel* model, AccountModelEventCallback callback, void* context) {
    tizo_check(model);
    // When a callback is registered, its context is stored first: report loads them in the
    // opposite order, so whoever finds the new callback also finds its context.
    model->context.store(context);
    model->callback.store(callback);
}

AccountModelState account_model_get_state(AccountModel* model) {
    tizo_check(model);
    switch(mqtt_get_status(model->mqtt)) {
    case MqttStatusConnectedLinked: return AccountModelStateConnectedLinked;
    case MqttStatusConnectedNotLinked: return AccountModelStateConnectedNotLinked;
    default: return AccountModelStateNotConnected;
    }
}

// Reads the stored session, not the connection, so an account can count as linked while
// account_model_get_state says not connected.
bool account_model_is_linked(AccountModel* model) {
    tizo_check(model);
    MqttSessionInfo info = {};
    mqtt_get_session_info(model->mqtt, &info);
    return info.is_valid;
}

void account_model_get_email(AccountModel* model, TizoString* email) {
    tizo_check(model && email);
    MqttSessionInfo info = {};
    // The service writes into the string the info points at; the other callers leave this pointer
    // null and get no address.
    info.email = email;
    mqtt_get_session_info(model->mqtt, &info);
}

bool account_model_unlink(AccountModel* model) {
    tizo_check(model);
    return mqtt_unlink(model->mqtt);
}

void account_model_request_link_pin(AccountModel* model) {
    tizo_check(model);
    // Started before the request, so that a quick answer finds a running timer to stop. Started
    // after it, the timer could outlive the answer and report a timeout for a code already
    // received.
    tizo_timer_start(model->link_timeout_timer, ACCOUNT_LINK_PIN_TIMEOUT_MS);
    // A request that could not be sent needs no handling of its own: the timer is running, and its
    // timeout leads to the same error scene.
    if(!mqtt_request_link_pin(model->mqtt)) TIZO_LOG_W(ACCOUNT_SETTINGS_TAG, "Link PIN request not sent");
}

void account_settings_shorten_email(const char* email, TizoString* out) {
    tizo_check(email && out);
    const char* at = strchr(email, '@');
    /* An address without an at sign is not one to show shortened: nothing is shown. */
    if(email[0] == '\0' || !at) {
        tizo_string_reset(out);
        return;
    }
    // Keeps the first character and everything from the first at sign on, so name@host becomes
    // n...@host.
    tizo_string_printf(out, "%c...%s", email[0], at);
}

void account_settings_get_short_email(AccountSettings* app, TizoString* email) {
    tizo_check(app && email);
    TizoString* full = tizo_string_alloc();
    account_model_get_email(app->model, full);
    account_settings_shorten_email(tizo_string_get_cstr(full), email);
    tizo_string_free(full);
}

// With an expiry of 1000, a now of 999 counts down, while 1000 and later do not; the moment of
// expiry itself is already past.
bool account_settings_pin_counts_down(time_t expires_at, time_t now) {
    return expires_at > 0 && expires_at > now;
}

extern "C" int32_t account_settings_entry(void* arg) {
    if(arg) {
        describe(static_cast<SettingsAppDescriptor*>(arg));
        return 0;
    }
    AccountSettings* app = static_cast<AccountSettings*>(tizo_malloc(sizeof(AccountSettings)));
    *app = AccountSettings{};
    app->pin_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    // The frame comes before the model and the Wi-Fi subscription, because the callbacks of both
    // send their events into it.
    settings_frame_alloc(&app->frame, &kConfig, app);
    app->model = account_model_alloc();
    account_model_set_event_callback(app->model, account_settings_account_event_callback, app);
    Wifi* wifi = static_cast<Wifi*>(tizo_record_open(RECORD_WIFI));
    WifiInfo info = {};
    wifi_get_info(wifi, &info);
    app->wifi_state_sub = tizo_state_subscribe(wifi_get_state(wifi), on_wifi_state, app);
    AccountSceneId first = first_scene(app, info);
    // No scene is entered in this case. The loop below still runs while the frame is asked to open
    // the Wi-Fi settings instead.
    if(first == AccountSceneCount) {
        settings_frame_replace_app(&app->frame, "wifi_settings", nullptr);
    } else {
        scene_manager_next_scene(app->frame.scene_manager, first);
    }
    settings_frame_run(&app->frame);
    tizo_state_unsubscribe(app->wifi_state_sub);
    tizo_record_close(RECORD_WIFI);
    // Detached before the frame is freed, since the callback sends into the frame's queue.
    account_model_set_event_callback(app->model, nullptr, nullptr);
    // The frame goes before the model: scene handlers reach into the model, as the code scene does
    // on exit when it stops the timer.
    settings_frame_free(&app->frame);
    account_model_free(app->model);
    // Outlives the model, whose events take this mutex to hand over a code.
    tizo_mutex_free(app->pin_mutex);
    tizo_free(app);
    return 0;
}
