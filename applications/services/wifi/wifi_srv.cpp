/* "WifiSrv": requests, responses, state transitions and the settings, all on its event loop. */
#include <cstring>

#include "wifi_i.h"

namespace {

const char* const kInvalidTransition[] = {
    "Invalid transition from WifiStateUnknown",
    "Invalid transition from WifiStateDisconnected",
    "Invalid transition from WifiStateConnected",
    "Invalid transition from WifiStateConnecting",
    "Invalid transition from WifiStateDisconnecting",
    "Invalid transition from WifiStateReconnecting",
};

enum class Effect { None, Reset, TakeCredentials, TakeIpConfig };

struct Transition {
    WifiState from;
    WifiState to;
    Effect effect;
};

const Transition kTransitions[] = {
    {WifiStateUnknown, WifiStateDisconnected, Effect::Reset},
    {WifiStateDisconnected, WifiStateConnecting, Effect::TakeCredentials},
    {WifiStateConnecting, WifiStateConnected, Effect::TakeIpConfig},
    {WifiStateConnecting, WifiStateDisconnected, Effect::None},
    {WifiStateConnecting, WifiStateDisconnecting, Effect::None},
    {WifiStateConnected, WifiStateDisconnecting, Effect::None},
    {WifiStateConnected, WifiStateReconnecting, Effect::None},
    {WifiStateDisconnecting, WifiStateDisconnected, Effect::Reset},
    {WifiStateReconnecting, WifiStateDisconnected, Effect::Reset},
    {WifiStateReconnecting, WifiStateConnected, Effect::TakeIpConfig},
    {WifiStateReconnecting, WifiStateDisconnecting, Effect::None},
    /* The co-processor started again: its radio is off and joined to nothing. */
    {WifiStateDisconnected, WifiStateUnknown, Effect::Reset},
    {WifiStateConnecting, WifiStateUnknown, Effect::Reset},
    {WifiStateConnected, WifiStateUnknown, Effect::Reset},
    {WifiStateDisconnecting, WifiStateUnknown, Effect::Reset},
    {WifiStateReconnecting, WifiStateUnknown, Effect::Reset},
};

WifiInfo get_info(Wifi* wifi) {
    WifiInfo info;
    tizo_state_get(wifi->state, &info);
    return info;
}

WifiState current_state(Wifi* wifi) {
    return get_info(wifi).state;
}

uint32_t response_timeout(WifiRequestType type) {
    switch(type) {
    case WifiRequestTypeBackendInfo: return WIFI_QUERY_TIMEOUT_MS;
    case WifiRequestTypeInit: return WIFI_INIT_TIMEOUT_MS;
    case WifiRequestTypeScan: return WIFI_SCAN_TIMEOUT_MS;
    case WifiRequestTypeConnect: return WIFI_CONNECT_TIMEOUT_MS;
    default: return WIFI_DISCONNECT_TIMEOUT_MS;
    }
}

void log_failure(WifiRequestType type, WifiStatus status) {
    TIZO_LOG_E(TAG, "Request type: %d failed with status: %d", (int)type, (int)status);
}

void log_connected(const WifiInfo& info) {
    const uint8_t* a = info.ip_config.ip4.address.addr;
    TIZO_LOG_I(TAG, "Connection success\r\n\tSSID:\t\t%s\r\n\tIPv4 address:\t%hhu.%hhu.%hhu.%hhu", info.ssid, a[0], a[1], a[2],
        a[3]);
}

/* Sends the request held in the wire buffer and waits for its answer with a time-out. */
void send_request(Wifi* wifi);
void schedule_query(Wifi* wifi);

/* The radio's link is asked for after the gap, until it answers. */
void schedule_query(Wifi* wifi) {
    if(!wifi->leave_unconfirmed) return;
    if(!wifi->query_announced) {
        TIZO_LOG_W(TAG, "Leaving \"%s\" is not confirmed: asking the radio until it answers", get_info(wifi).ssid);
        wifi->query_announced = true;
    }
    tizo_event_loop_timer_start(wifi->query_timer, WIFI_QUERY_GAP_MS);
}

void on_query_timer(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(!wifi->leave_unconfirmed) return;
    if(!wifi_request_async(wifi, WifiRequestTypeBackendInfo, nullptr, nullptr)) {
        tizo_event_loop_timer_start(wifi->query_timer, WIFI_QUERY_GAP_MS);
    }
}

void disconnect_async(void* context) {
    wifi_request_async(static_cast<Wifi*>(context), WifiRequestTypeDisconnect, nullptr, nullptr);
}

void init_async(void* context) {
    wifi_request_async(static_cast<Wifi*>(context), WifiRequestTypeInit, nullptr, nullptr);
}

/* A Connect that cannot complete becomes a Disconnect, so that the co-processor leaves the
 * network we will not use; its caller gets final_status (written now, so the Disconnect's own
 * result does not overwrite it) once that is done. */
void turn_into_disconnect(Wifi* wifi, WifiStatus final_status) {
    if(wifi->api_message.status == WifiStatusMax) wifi->api_message.status = final_status;
    wifi_state_transition(wifi, WifiStateDisconnecting, nullptr, nullptr);
    wifi->api_message.type = WifiRequestTypeDisconnect;
    memset(&wifi->request, 0, sizeof(wifi->request));
    wifi->request.type = WifiRequestTypeDisconnect;
    send_request(wifi);
}

/* The caller of the request in progress hears its end now; the service goes on with the request
 * as its own. */
void answer_caller_now(Wifi* wifi, WifiStatus status) {
    WifiApiMessage* message = &wifi->api_message;
    if(message->status == WifiStatusMax) message->status = status;
    WifiRequestDone done = message->done;
    message->done = nullptr;
    if(done) done(message->status, nullptr, 0, message->done_context);
}

void on_response_timeout(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    /* A loop timer restarted while its old time ran out still fires once for the old time. */
    if(!wifi->in_progress || tizo_get_tick() - wifi->request_sent_at < wifi->request_timeout) return;
    WifiRequestType type = wifi->api_message.type;
    /* The queries that follow an unconfirmed leave go unanswered as long as the radio is silent:
     * the first says so. */
    if(type != WifiRequestTypeBackendInfo || !wifi->radio_silent) log_failure(type, WifiStatusTimeout);
    __atomic_store_n(&wifi->radio_silent, true, __ATOMIC_RELEASE);
    switch(type) {
    case WifiRequestTypeInit:
        wifi_api_unlock(wifi, WifiStatusTimeout);
        tizo_event_loop_timer_start(wifi->init_retry_timer, WIFI_INIT_RETRY_MS);
        break;
    case WifiRequestTypeConnect:
        /* It may still be joining: tell it to stop. The caller hears of the time-out now, not
         * after the leave's own time-out too. */
        answer_caller_now(wifi, WifiStatusTimeout);
        turn_into_disconnect(wifi, WifiStatusTimeout);
        break;
    case WifiRequestTypeDisconnect:
        /* The radio may have left or not: the link is not used, and the radio is asked. */
        wifi_net_down(wifi);
        wifi->leave_unconfirmed = true;
        wifi_api_unlock(wifi, WifiStatusTimeout);
        schedule_query(wifi);
        break;
    case WifiRequestTypeBackendInfo:
        wifi_api_unlock(wifi, WifiStatusTimeout);
        schedule_query(wifi);
        break;
    default: wifi_api_unlock(wifi, WifiStatusTimeout); break;
    }
    /* What waited behind it would meet the same silence, each for a whole time-out more. */
    wifi_fail_waiting(wifi, WifiStatusNotAnswering);
}

void send_request(Wifi* wifi) {
    wifi->in_progress = true;
    wifi->request_tag = (uint8_t)(wifi->request_tag % 255 + 1);
    reinterpret_cast<uint8_t*>(&wifi->request)[WIFI_REQUEST_TAG_OFFSET] = wifi->request_tag;
    size_t sent = intercom_tx(wifi->channel, &wifi->request, sizeof(wifi->request), WIFI_TX_TIMEOUT_MS);
    /* The pass-phrase has gone over the link; no copy of it stays behind. */
    memset(wifi->request.passphrase, 0, sizeof(wifi->request.passphrase));
    if(sent != sizeof(wifi->request)) {
        TIZO_LOG_E(TAG, "Request type: %d not sent", (int)wifi->request.type);
        wifi->request_timeout = 0;
        on_response_timeout(wifi);
        return;
    }
    wifi->request_sent_at = tizo_get_tick();
    wifi->request_timeout = response_timeout((WifiRequestType)wifi->request.type);
    /* A leave told to a radio known to be silent is not waited for: the queries that follow find
     * where the radio is once it answers, and leave again if it is still joined. */
    if(wifi->request.type == WifiRequestTypeDisconnect && __atomic_load_n(&wifi->radio_silent, __ATOMIC_ACQUIRE)) {
        wifi->request_timeout = WIFI_QUERY_TIMEOUT_MS;
    }
    tizo_event_loop_timer_start(wifi->response_timer, wifi->request_timeout);
}

bool read_network(void* context);

/* A Connect with the saved network; false when there is none, or (busy) when another request is
 * in progress. A file the card could not read is read again once it answers. */
bool connect_saved(Wifi* wifi, bool* busy) {
    WifiSettingsV1 settings = {};
    if(saver_is_due(wifi->saver)) {
        /* The file is behind: the network to rejoin is the one waiting to be written. */
        settings = wifi->unsaved;
    } else {
        SettingProvider* provider = setting_provider_alloc(WIFI_SETTINGS_PATH, WIFI_SETTINGS_VERSION, nullptr, 0);
        setting_provider_load(provider, &wifi_settings_v1, &settings);
        if(setting_provider_file_unread(provider)) saver_read_later(wifi->saver, read_network);
        setting_provider_free(provider);
    }
    const bool saved = settings.credentials.ssid[0] != '\0';
    *busy = saved && !wifi_request_async(wifi, WifiRequestTypeConnect, &settings.credentials, &settings.ip_config);
    memset(&settings, 0, sizeof(settings));
    return saved;
}

void load_and_connect(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    bool busy = false;
    __atomic_store_n(&wifi->rejoin, connect_saved(wifi, &busy), __ATOMIC_RELEASE);
    if(!wifi->rejoin && !saver_is_unread(wifi->saver)) TIZO_LOG_I(TAG, "No SSID specified");
    /* A caller's request came first: the saved network is joined after it. */
    if(busy) tizo_event_loop_timer_start(wifi->rejoin_timer, WIFI_REJOIN_FIRST_MS);
}

/* The saved network, once the card that could not read it answers: joined when nothing else was
 * since (a network joined or forgotten meanwhile is the one to keep, and is written whole). */
bool read_network(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(wifi->unsaved.credentials.ssid[0] != '\0' || wifi->unsaved_forgotten) return true;
    if(current_state(wifi) != WifiStateDisconnected) return true;
    SettingProvider* provider = setting_provider_alloc(WIFI_SETTINGS_PATH, WIFI_SETTINGS_VERSION, nullptr, 0);
    WifiSettingsV1 settings = {};
    setting_provider_load(provider, &wifi_settings_v1, &settings);
    const bool read = !setting_provider_file_unread(provider);
    setting_provider_free(provider);
    memset(&settings, 0, sizeof(settings));
    if(read) tizo_event_loop_pend_callback(wifi->event_loop, load_and_connect, wifi);
    return read;
}

/* The network to keep (or, forgotten, the defaults) stays in memory only until it is in the
 * file: the pass-phrase is wiped once written. */
bool write_settings(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    SettingProvider* provider = setting_provider_alloc(WIFI_SETTINGS_PATH, WIFI_SETTINGS_VERSION, nullptr, 0);
    const bool saved = wifi->unsaved_forgotten ? setting_provider_reset(provider, &wifi_settings_v1, nullptr)
                                               : setting_provider_save(provider, &wifi_settings_v1, &wifi->unsaved);
    setting_provider_free(provider);
    if(saved) memset(&wifi->unsaved, 0, sizeof(wifi->unsaved));
    return saved;
}

void forget_network(Wifi* wifi) {
    memset(&wifi->unsaved, 0, sizeof(wifi->unsaved));
    wifi->unsaved_forgotten = true;
    saver_save(wifi->saver);
}

/* The user leaves this network: not rejoined, not joined at the next start. */
void forget_saved(Wifi* wifi) {
    __atomic_store_n(&wifi->rejoin, false, __ATOMIC_RELEASE);
    wifi->rejoin_delay_ms = 0;
    tizo_event_loop_timer_stop(wifi->rejoin_timer);
    forget_network(wifi);
}

/* The saved network is tried again after the wait, each wait twice the one before. */
void schedule_rejoin(Wifi* wifi) {
    if(!wifi->rejoin) return;
    if(wifi->rejoin_delay_ms == 0) wifi->rejoin_delay_ms = WIFI_REJOIN_FIRST_MS;
    tizo_event_loop_timer_start(wifi->rejoin_timer, wifi->rejoin_delay_ms);
    TIZO_LOG_W(TAG, "Offline, rejoining the saved network in %lu s", (unsigned long)(wifi->rejoin_delay_ms / 1000));
    wifi->rejoin_delay_ms = wifi->rejoin_delay_ms >= WIFI_REJOIN_MAX_MS / 2 ? WIFI_REJOIN_MAX_MS : wifi->rejoin_delay_ms * 2;
}

void on_rejoin_timer(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    /* A join under way (the user's, say) ends Disconnected or Connected, and either schedules
     * what follows. */
    if(!wifi->rejoin || current_state(wifi) != WifiStateDisconnected) return;
    bool busy = false;
    if(!connect_saved(wifi, &busy)) {
        __atomic_store_n(&wifi->rejoin, false, __ATOMIC_RELEASE);
        return;
    }
    if(busy) tizo_event_loop_timer_start(wifi->rejoin_timer, WIFI_REJOIN_FIRST_MS);
}

/* The co-processor's own reconnection took too long: this side leaves and rejoins by itself. */
void on_reconnect_timer(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(current_state(wifi) != WifiStateReconnecting) return;
    TIZO_LOG_W(TAG, "No reconnection to \"%s\" after %u s, leaving", get_info(wifi).ssid, WIFI_RECONNECT_TIMEOUT_MS / 1000);
    if(!wifi_request_async(wifi, WifiRequestTypeDisconnect, nullptr, nullptr)) {
        tizo_event_loop_timer_start(wifi->reconnect_timer, WIFI_REJOIN_FIRST_MS);
    }
}

void save_settings(Wifi* wifi, const WifiApiMessage* message) {
    wifi->unsaved = WifiSettingsV1{message->credentials, message->ip_config};
    wifi->unsaved_forgotten = false;
    saver_save(wifi->saver);
}

void handle_success(Wifi* wifi, const WifiResponse* response) {
    WifiApiMessage* message = &wifi->api_message;
    switch(message->type) {
    case WifiRequestTypeInit:
        if(!wifi->data_channel) wifi_net_init(wifi, response->hw_address);
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr, nullptr);
        tizo_event_loop_pend_callback(wifi->event_loop, load_and_connect, wifi);
        wifi_api_unlock(wifi, WifiStatusOk);
        break;
    case WifiRequestTypeScan: {
        size_t count = response->scan.count;
        if(count > WIFI_SCAN_RESULTS_MAX) count = WIFI_SCAN_RESULTS_MAX;
        if(count > message->scan_max) count = message->scan_max;
        for(size_t i = 0; i < count; i++) {
            const WifiWireScanResult& in = response->scan.results[i];
            WifiScanResult* out = &wifi->scan_results[i];
            memcpy(out->ssid, in.ssid, WIFI_SSID_SIZE);
            out->ssid[WIFI_SSID_SIZE - 1] = '\0';
            out->security_mode = (WifiSecurityMode)in.security_mode;
            out->rssi = in.rssi;
        }
        wifi->scan_count = count;
        wifi_api_unlock(wifi, WifiStatusOk);
        break;
    }
    case WifiRequestTypeConnect:
        if(wifi_net_up(wifi, &message->ip_config)) {
            WifiIpConfig actual;
            wifi_net_get_ip_config(wifi, &actual);
            wifi_state_transition(wifi, WifiStateConnected, nullptr, &actual);
            save_settings(wifi, message);
            __atomic_store_n(&wifi->rejoin, true, __ATOMIC_RELEASE);
            log_connected(get_info(wifi));
            wifi_api_unlock(wifi, WifiStatusOk);
        } else {
            turn_into_disconnect(wifi, WifiStatusConfigurationFailed);
        }
        break;
    case WifiRequestTypeDisconnect:
        wifi_net_down(wifi);
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr, nullptr);
        wifi_api_unlock(wifi, WifiStatusOk);
        break;
    default: break;
    }
}

void handle_failure(Wifi* wifi, WifiStatus status) {
    WifiRequestType type = wifi->api_message.type;
    log_failure(type, status);
    switch(type) {
    case WifiRequestTypeInit: tizo_event_loop_timer_start(wifi->init_retry_timer, WIFI_INIT_RETRY_MS); break;
    case WifiRequestTypeConnect:
        /* The saved network stays, and is tried again (a network tried for the first time is not
         * saved: the one before is). */
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr, nullptr);
        break;
    case WifiRequestTypeDisconnect:
        wifi_net_down(wifi);
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr, nullptr);
        break;
    default: break;
    }
    wifi_api_unlock(wifi, status);
}

/* The radio's link after a Disconnect it never answered: gone, or still there and to be left. */
void follow_unconfirmed_leave(Wifi* wifi, const WifiBackendInfo* backend) {
    if(wifi->in_progress && wifi->api_message.type == WifiRequestTypeBackendInfo) wifi_api_unlock(wifi, WifiStatusOk);
    const WifiInfo info = get_info(wifi);
    if(backend->state == WifiBackendStateDown) {
        TIZO_LOG_I(TAG, "The radio has left \"%s\"", info.ssid);
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr, nullptr);
        return;
    }
    TIZO_LOG_W(TAG, "The radio is still joined to \"%s\": leaving again", info.ssid);
    if(!wifi_request_async(wifi, WifiRequestTypeDisconnect, nullptr, nullptr)) schedule_query(wifi);
}

void handle_backend_info(Wifi* wifi, const WifiBackendInfo* backend) {
    WifiInfo info = get_info(wifi);
    if(wifi->leave_unconfirmed && info.state == WifiStateDisconnecting) {
        follow_unconfirmed_leave(wifi, backend);
    } else if(info.state == WifiStateConnected && backend->state == WifiBackendStateLost) {
        TIZO_LOG_W(TAG, "Disconnected from \"%s\", trying to reconnect", info.ssid);
        wifi_net_down(wifi);
        wifi_state_transition(wifi, WifiStateReconnecting, nullptr, nullptr);
        tizo_event_loop_timer_start(wifi->reconnect_timer, WIFI_RECONNECT_TIMEOUT_MS);
    } else if(info.state == WifiStateReconnecting && backend->state == WifiBackendStateUp) {
        TIZO_LOG_I(TAG, "Reconnected to \"%s\"", info.ssid);
        if(wifi_net_up(wifi, &info.ip_config)) {
            WifiIpConfig actual;
            wifi_net_get_ip_config(wifi, &actual);
            wifi_state_transition(wifi, WifiStateConnected, nullptr, &actual);
            log_connected(get_info(wifi));
        } else {
            tizo_event_loop_pend_callback(wifi->event_loop, disconnect_async, wifi);
        }
    } else if(info.state == WifiStateReconnecting && backend->state == WifiBackendStateDown) {
        TIZO_LOG_W(TAG, "The radio gave up on \"%s\"", info.ssid);
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr, nullptr);
    }
    WifiInfo* cell = static_cast<WifiInfo*>(tizo_state_acquire(wifi->state));
    memcpy(cell->bssid, backend->bssid, sizeof(cell->bssid));
    cell->channel = backend->channel;
    cell->rssi = backend->rssi;
    tizo_state_release(wifi->state);
}

void on_responses(void* object, void* context) {
    UNUSED(object);
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiResponse* response = static_cast<WifiResponse*>(tizo_malloc(sizeof(WifiResponse)));
    while(tizo_message_queue_get(wifi->response_queue, response, 0) == TizoStatusOk) {
        wifi_process_response(wifi, response);
    }
    tizo_free(response);
}

/* After a flash of its firmware the co-processor comes back with its radio as after its start.
 * This side follows as at its own start: the request under way ends (its answer will not come),
 * the interface goes down, and the radio is initialised anew, which joins the saved network. */
void on_coproc_restarted(Wifi* wifi) {
    TIZO_LOG_W(TAG, "The co-processor started again: initialising the radio anew");
    __atomic_store_n(&wifi->radio_silent, false, __ATOMIC_RELEASE);
    if(wifi->in_progress) {
        log_failure(wifi->api_message.type, WifiStatusError);
        wifi_api_unlock(wifi, WifiStatusError);
    }
    if(wifi->data_channel) wifi_net_down(wifi);
    tizo_event_loop_timer_stop(wifi->reconnect_timer);
    tizo_event_loop_timer_stop(wifi->rejoin_timer);
    wifi->rejoin_delay_ms = 0;
    if(current_state(wifi) != WifiStateUnknown) wifi_state_transition(wifi, WifiStateUnknown, nullptr, nullptr);
    if(!wifi_request_async(wifi, WifiRequestTypeInit, nullptr, nullptr)) {
        tizo_event_loop_timer_start(wifi->init_retry_timer, WIFI_INIT_RETRY_MS);
    }
}

void on_link_restart(void* context) {
    tizo_event_loop_set_custom_event(static_cast<Wifi*>(context)->event_loop, WIFI_EVENT_COPROC_RESTARTED);
}

/* The oldest caller's request, once nothing is in progress. */
void start_waiting(Wifi* wifi) {
    while(tizo_semaphore_acquire(wifi->api_semaphore, 0) == TizoStatusOk) {
        tizo_mutex_acquire(wifi->waiting_mutex, TizoWaitForever);
        const bool any = wifi->waiting_count > 0;
        if(any) {
            WifiApiMessage* oldest = &wifi->waiting[wifi->waiting_first];
            wifi->api_message = *oldest;
            memset(oldest, 0, sizeof(*oldest));
            wifi->waiting_first = (wifi->waiting_first + 1) % WIFI_REQUESTS_WAITING_MAX;
            wifi->waiting_count--;
        }
        tizo_mutex_release(wifi->waiting_mutex);
        if(!any) {
            tizo_check(tizo_semaphore_release(wifi->api_semaphore) == TizoStatusOk);
            return;
        }
        tizo_check(tizo_semaphore_release(wifi->waiting_room) == TizoStatusOk);
        wifi_process_request(wifi);
        if(wifi->in_progress) return;
    }
}

void on_custom_event(uint32_t events, void* context) {
    tizo_check((events & ~(WIFI_EVENT_REQUEST | WIFI_EVENT_COPROC_RESTARTED)) == 0);
    Wifi* wifi = static_cast<Wifi*>(context);
    if(events & WIFI_EVENT_COPROC_RESTARTED) on_coproc_restarted(wifi);
    if(events & WIFI_EVENT_REQUEST) {
        if(wifi->own_request) {
            wifi->own_request = false;
            wifi_process_request(wifi);
        }
        start_waiting(wifi);
    }
}

/* A Disconnect the radio never answered leaves Disconnecting until the radio says where it is.
 * A refusal says what is so: "already connected" only for a link there is, and while the radio is
 * on its way between two states, that it is busy (or not answering). */
bool is_admitted(WifiRequestType type, WifiState state, bool leave_unconfirmed, bool silent, WifiStatus* refusal) {
    const bool between = state == WifiStateConnecting || state == WifiStateDisconnecting || state == WifiStateReconnecting;
    const WifiStatus busy = silent ? WifiStatusNotAnswering : WifiStatusBusy;
    switch(type) {
    case WifiRequestTypeInit: *refusal = WifiStatusError; return state == WifiStateUnknown;
    case WifiRequestTypeScan:
        *refusal = between ? busy : WifiStatusScanNotPossible;
        return state == WifiStateDisconnected;
    case WifiRequestTypeConnect:
        *refusal = between ? busy : WifiStatusAlreadyConnected;
        return state == WifiStateDisconnected;
    case WifiRequestTypeDisconnect:
        *refusal = state == WifiStateDisconnecting ? busy : WifiStatusAlreadyDisconnected;
        return state == WifiStateConnected || state == WifiStateConnecting || state == WifiStateReconnecting ||
               (state == WifiStateDisconnecting && leave_unconfirmed);
    case WifiRequestTypeBackendInfo: *refusal = WifiStatusError; return state == WifiStateDisconnecting && leave_unconfirmed;
    default: tizo_crash("Invalid WifiRequestType value");
    }
}

} // namespace

extern "C" {

void wifi_state_transition(Wifi* wifi, WifiState to, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    WifiInfo info = get_info(wifi);
    if(info.state > WifiStateReconnecting) tizo_crash("Invalid WifiState value");
    const Transition* found = nullptr;
    for(const Transition& t : kTransitions) {
        if(t.from == info.state && t.to == to) found = &t;
    }
    if(!found) tizo_crash(kInvalidTransition[info.state]);
    const WifiState from = info.state;
    switch(found->effect) {
    case Effect::Reset:
        memset(&info, 0, sizeof(info));
        info.rssi = -99;
        break;
    case Effect::TakeCredentials:
        tizo_check(credentials);
        memcpy(info.ssid, credentials->ssid, WIFI_SSID_SIZE);
        info.ssid[WIFI_SSID_SIZE - 1] = '\0';
        info.security_mode = credentials->security_mode;
        break;
    case Effect::TakeIpConfig:
        tizo_check(ip_config);
        info.ip_config = *ip_config;
        break;
    case Effect::None: break;
    }
    info.state = to;
    tizo_state_set(wifi->state, &info);
    /* Whatever took the link down, the saved network is joined again, unless the user left it. */
    if(to == WifiStateConnected) {
        wifi->rejoin_delay_ms = 0;
        tizo_event_loop_timer_stop(wifi->rejoin_timer);
    } else if(to == WifiStateDisconnected && from != WifiStateUnknown) {
        schedule_rejoin(wifi);
    }
    if(to != WifiStateReconnecting) tizo_event_loop_timer_stop(wifi->reconnect_timer);
    if(to != WifiStateDisconnecting) {
        wifi->leave_unconfirmed = false;
        wifi->query_announced = false;
        tizo_event_loop_timer_stop(wifi->query_timer);
    }
}

bool wifi_credentials_are_valid(const WifiCredentials* credentials) {
    size_t ssid = strnlen(credentials->ssid, WIFI_SSID_SIZE);
    size_t passphrase = strnlen(credentials->passphrase, WIFI_PASSPHRASE_SIZE);
    return ssid >= 1 && ssid <= WIFI_SSID_MAX_LENGTH && passphrase <= WIFI_PASSPHRASE_MAX_LENGTH;
}

void wifi_api_unlock(Wifi* wifi, WifiStatus status) {
    WifiApiMessage* message = &wifi->api_message;
    tizo_event_loop_timer_stop(wifi->response_timer);
    wifi->in_progress = false;
    if(message->status == WifiStatusMax) message->status = status;
    memset(&message->credentials, 0, sizeof(message->credentials));
    WifiRequestDone done = message->done;
    message->done = nullptr;
    if(done) {
        const bool scanned = message->type == WifiRequestTypeScan && message->status == WifiStatusOk;
        done(message->status, scanned ? wifi->scan_results : nullptr, scanned ? wifi->scan_count : 0, message->done_context);
    }
    tizo_check(tizo_semaphore_release(wifi->api_semaphore) == TizoStatusOk);
    /* The next caller's request, from the loop. */
    tizo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
}

bool wifi_request_queue(Wifi* wifi, const WifiApiMessage* message, uint32_t wait) {
    if(tizo_semaphore_acquire(wifi->waiting_room, wait) != TizoStatusOk) return false;
    tizo_mutex_acquire(wifi->waiting_mutex, TizoWaitForever);
    WifiApiMessage* slot = &wifi->waiting[(wifi->waiting_first + wifi->waiting_count) % WIFI_REQUESTS_WAITING_MAX];
    *slot = *message;
    slot->status = WifiStatusMax;
    wifi->waiting_count++;
    tizo_mutex_release(wifi->waiting_mutex);
    tizo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
    return true;
}

bool wifi_request_async(Wifi* wifi, WifiRequestType type, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    if(tizo_semaphore_acquire(wifi->api_semaphore, 0) != TizoStatusOk) return false;
    WifiApiMessage* message = &wifi->api_message;
    memset(message, 0, sizeof(*message));
    message->type = type;
    message->status = WifiStatusMax;
    if(credentials) message->credentials = *credentials;
    if(ip_config) message->ip_config = *ip_config;
    wifi->own_request = true;
    tizo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
    return true;
}

void wifi_fail_waiting(Wifi* wifi, WifiStatus status) {
    tizo_mutex_acquire(wifi->waiting_mutex, TizoWaitForever);
    size_t count = wifi->waiting_count;
    tizo_mutex_release(wifi->waiting_mutex);
    /* Only those waiting now: a caller answered may queue another at once, which gets its turn. */
    for(; count > 0; count--) {
        tizo_mutex_acquire(wifi->waiting_mutex, TizoWaitForever);
        WifiApiMessage message = wifi->waiting[wifi->waiting_first];
        memset(&wifi->waiting[wifi->waiting_first], 0, sizeof(wifi->waiting[0]));
        wifi->waiting_first = (wifi->waiting_first + 1) % WIFI_REQUESTS_WAITING_MAX;
        wifi->waiting_count--;
        tizo_mutex_release(wifi->waiting_mutex);
        tizo_check(tizo_semaphore_release(wifi->waiting_room) == TizoStatusOk);
        memset(&message.credentials, 0, sizeof(message.credentials));
        /* Forgetting needs no radio: the user's leave forgets the network as it would have. */
        if(message.forget) forget_saved(wifi);
        log_failure(message.type, status);
        if(message.done) message.done(status, nullptr, 0, message.done_context);
    }
}

void wifi_process_request(Wifi* wifi) {
    WifiApiMessage* message = &wifi->api_message;
    WifiStatus refusal = WifiStatusError;
    if(message->forget) forget_saved(wifi);
    const bool silent = __atomic_load_n(&wifi->radio_silent, __ATOMIC_ACQUIRE);
    if(!is_admitted(message->type, current_state(wifi), wifi->leave_unconfirmed, silent, &refusal)) {
        log_failure(message->type, refusal);
        wifi_api_unlock(wifi, refusal);
        return;
    }
    memset(&wifi->request, 0, sizeof(wifi->request));
    if(message->type == WifiRequestTypeConnect) {
        /* Settings and callers are checked before; a text that would not be terminated inside
         * its field never reaches the link. */
        if(!wifi_credentials_are_valid(&message->credentials)) {
            log_failure(message->type, WifiStatusError);
            wifi_api_unlock(wifi, WifiStatusError);
            return;
        }
        memcpy(wifi->request.ssid, message->credentials.ssid, WIFI_SSID_SIZE);
        memcpy(wifi->request.passphrase, message->credentials.passphrase, WIFI_PASSPHRASE_SIZE);
        wifi->request.security_mode = message->credentials.security_mode;
        wifi_state_transition(wifi, WifiStateConnecting, &message->credentials, nullptr);
        TIZO_LOG_I(TAG, "Connecting to \"%s\"", message->credentials.ssid);
    } else if(message->type == WifiRequestTypeDisconnect && current_state(wifi) != WifiStateDisconnecting) {
        wifi_state_transition(wifi, WifiStateDisconnecting, nullptr, nullptr);
    }
    wifi->request.type = message->type;
    send_request(wifi);
}

void wifi_process_response(Wifi* wifi, const WifiResponse* response) {
    /* Whatever it says, late or not, the radio is talking again. */
    __atomic_store_n(&wifi->radio_silent, false, __ATOMIC_RELEASE);
    /* A tagged answer that is not the request in progress's: one given up, or a copy. */
    if(response->tag != 0 && (!wifi->in_progress || response->tag != wifi->request_tag)) {
        wifi->responses_dropped++;
        TIZO_LOG_W(TAG, "Late response type %u (tag %u) to a request no longer waiting dropped", response->type,
            response->tag);
        return;
    }
    if(response->type == WifiRequestTypeBackendInfo) {
        handle_backend_info(wifi, &response->backend_info);
        return;
    }
    if(!wifi->in_progress || response->type != wifi->api_message.type) {
        wifi->responses_dropped++;
        TIZO_LOG_W(TAG, "Unexpected response type %u (status %u) dropped", response->type, response->status);
        return;
    }
    tizo_event_loop_timer_stop(wifi->response_timer);
    if(response->status == WifiStatusOk) {
        handle_success(wifi, response);
    } else {
        WifiStatus status = response->status < WifiStatusMax ? (WifiStatus)response->status : WifiStatusError;
        handle_failure(wifi, status);
    }
}

void wifi_receive(const uint8_t* data, size_t size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(size != WIFI_RESPONSE_SIZE) {
        TIZO_LOG_W(TAG, "Dropping a response of %u bytes", (unsigned)size);
        return;
    }
    /* The receive thread serves every channel: it never waits for this one. */
    if(tizo_message_queue_put(wifi->response_queue, data, 0) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Response queue full, response type %u dropped", data[0]);
    }
}

Wifi* wifi_alloc(void) {
    Wifi* wifi = static_cast<Wifi*>(tizo_malloc(sizeof(Wifi)));
    memset(wifi, 0, sizeof(*wifi));
    wifi->event_loop = tizo_event_loop_alloc();
    wifi->response_queue = tizo_message_queue_alloc(WIFI_RESPONSE_QUEUE_DEPTH, WIFI_RESPONSE_SIZE);
    wifi->api_semaphore = tizo_semaphore_alloc(1, 1);
    wifi->dhcp_semaphore = tizo_semaphore_alloc(1, 0);
    wifi->state = tizo_state_alloc(sizeof(WifiInfo));
    WifiInfo unknown = {};
    tizo_state_set(wifi->state, &unknown);
    wifi->response_timer = tizo_event_loop_timer_alloc(wifi->event_loop, on_response_timeout, TizoEventLoopTimerTypeOnce, wifi);
    wifi->init_retry_timer = tizo_event_loop_timer_alloc(wifi->event_loop, init_async, TizoEventLoopTimerTypeOnce, wifi);
    wifi->rejoin_timer = tizo_event_loop_timer_alloc(wifi->event_loop, on_rejoin_timer, TizoEventLoopTimerTypeOnce, wifi);
    wifi->reconnect_timer = tizo_event_loop_timer_alloc(wifi->event_loop, on_reconnect_timer, TizoEventLoopTimerTypeOnce, wifi);
    wifi->query_timer = tizo_event_loop_timer_alloc(wifi->event_loop, on_query_timer, TizoEventLoopTimerTypeOnce, wifi);
    wifi->waiting_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    wifi->waiting_room = tizo_semaphore_alloc(WIFI_REQUESTS_WAITING_MAX, WIFI_REQUESTS_WAITING_MAX);
    tizo_event_loop_set_custom_event_callback(wifi->event_loop, on_custom_event, wifi);
    tizo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->response_queue, TizoEventLoopEventIn, on_responses, wifi);
    wifi->saver = saver_alloc(wifi->event_loop, TAG, "the Wi-Fi network", write_settings, wifi);
    return wifi;
}

int32_t wifi_srv(void* context) {
    UNUSED(context);
    Wifi* wifi = wifi_alloc();
    wifi->intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    tizo_record_open("network");
    /* The record first: callers read the state cell and queue requests, and never wait for the
     * link. */
    tizo_record_create("wifi", wifi);
    wifi->channel = intercom_channel_open(wifi->intercom, IntercomChannelIdWifiControl, wifi_receive, wifi);
    intercom_subscribe_restart(wifi->intercom, on_link_restart, wifi);
    wifi_request_async(wifi, WifiRequestTypeInit, nullptr, nullptr);
    tizo_event_loop_run(wifi->event_loop);
    tizo_crash("WifiSrv loop ended");
}

} // extern "C"
