/* What each source's value becomes in the state schema. */
#include <cmath>
#include <cstring>

#include "state_publisher_i.h"

extern "C" {

// Like the other fill functions that write into update directly, this sets only the fields it has
// values for, so update must come in zeroed. The setting is carried only in manual mode; the
// automatic variant has no value, and the effective brightness is reported in both.
void state_update_fill_brightness(MVX_State_StateUpdate* update, const BrightnessControlState* state) {
    update->which_state = MVX_State_StateUpdate_brightness_tag;
    MVX_State_Brightness& b = update->state.brightness;
    if(state->mode == BrightnessControlBrightnessModeManual) {
        b.which_setting = MVX_State_Brightness_manual_tag;
        b.setting.manual.brightness = state->brightness_setting;
    } else {
        b.which_setting = MVX_State_Brightness_automatic_tag;
    }
    b.actual_brightness = state->effective_brightness;
}

// Full counts only while charging: a full battery that is not charging is reported as discharging.
void state_update_fill_power(MVX_State_StateUpdate* update, const PowerInfo* info) {
    update->which_state = MVX_State_StateUpdate_power_tag;
    MVX_State_Power& p = update->state.power;
    p.which_state = MVX_State_Power_known_tag;
    MVX_State_PowerState& k = p.state.known;
    if(info->is_charging && info->is_full_charged) {
        k.battery_status = MVX_State_BatteryStatus_CHARGED;
    } else if(info->is_charging) {
        k.battery_status = MVX_State_BatteryStatus_CHARGING;
    } else {
        k.battery_status = MVX_State_BatteryStatus_DISCHARGING;
    }
    k.battery_charge_percent = info->charge;
    // The schema's voltages are unsigned, so a negative reading becomes 0; cast directly, -5 would
    // turn into a value above four billion. The current is passed on as it is.
    k.battery_voltage_mv = info->voltage_battery > 0 ? (uint32_t)info->voltage_battery : 0;
    k.usb_voltage_mv = info->voltage_usb > 0 ? (uint32_t)info->voltage_usb : 0;
    k.battery_current_ma = info->current_battery;
}

void state_update_fill_timezone(MVX_State_StateUpdate* update, const utz_zone_t* zone) {
    update->which_state = MVX_State_StateUpdate_timezone_tag;
    state_proto_set_string(update->state.timezone.name, sizeof(update->state.timezone.name), zone->name);
    // The offset is sent in minutes: 5 hours and 30 minutes become 5 * 60 + 30 = 330.
    update->state.timezone.offset = zone->offset.hours * 60 + zone->offset.minutes;
}

void state_update_fill_audio_volume(MVX_State_StateUpdate* update, float volume) {
    update->which_state = MVX_State_StateUpdate_audio_volume_tag;
    update->state.audio_volume.volume = audio_volume_percent(volume);
}

// The size of the destination goes along with the name, because the message holds it in a fixed
// array, not behind a pointer.
void state_update_fill_device_name(MVX_State_StateUpdate* update, const char* name) {
    update->which_state = MVX_State_StateUpdate_device_name_tag;
    state_proto_set_string(update->state.device_name.name, sizeof(update->state.device_name.name), name);
}

// Mapped by name, since the two enumerations are separate. A mode without a case here is reported
// as UNKNOWN, so a newly added mode needs its own line to be told apart.
MVX_State_WifiSecurity state_update_wifi_security(WifiSecurityMode mode) {
    switch(mode) {
    case WifiSecurityModeOpen: return MVX_State_WifiSecurity_OPEN;
    case WifiSecurityModeWpa: return MVX_State_WifiSecurity_WPA;
    case WifiSecurityModeWpa2: return MVX_State_WifiSecurity_WPA2;
    case WifiSecurityModeWep: return MVX_State_WifiSecurity_WEP;
    case WifiSecurityModeWpaWpa2Mixed: return MVX_State_WifiSecurity_WPA_WPA2;
    case WifiSecurityModeWpa3: return MVX_State_WifiSecurity_WPA3;
    case WifiSecurityModeWpa3Transition: return MVX_State_WifiSecurity_WPA2_WPA3;
    default: return MVX_State_WifiSecurity_UNKNOWN;
    }
}

// Connecting, disconnecting and reconnecting use the same connected variant as a live connection
// and differ only in its status. Disconnected and unrecognised states carry no network details and
// return early.
void state_update_fill_wifi(MVX_State_StateUpdate* update, const WifiInfo* info) {
    update->which_state = MVX_State_StateUpdate_wifi_tag;
    MVX_State_Wifi& w = update->state.wifi;
    MVX_State_WifiConnectionStatus status;
    switch(info->state) {
    case WifiStateConnected: status = MVX_State_WifiConnectionStatus_CONNECTED; break;
    case WifiStateConnecting: status = MVX_State_WifiConnectionStatus_CONNECTING; break;
    case WifiStateDisconnecting: status = MVX_State_WifiConnectionStatus_DISCONNECTING; break;
    case WifiStateReconnecting: status = MVX_State_WifiConnectionStatus_RECONNECTING; break;
    case WifiStateDisconnected: w.which_wifi_state = MVX_State_Wifi_disconnected_tag; return;
    default: w.which_wifi_state = MVX_State_Wifi_unknown_tag; return;
    }
    // Beyond this point status is set, because the states that leave it unset have returned. They
    // also return before the string below is allocated, so there is a single place to free it.
    w.which_wifi_state = MVX_State_Wifi_connected_tag;
    MVX_State_WifiStateConnected& c = w.wifi_state.connected;
    c.status = status;
    state_proto_set_string(c.ssid, sizeof(c.ssid), info->ssid);
    // One string serves for the BSSID and then for the three addresses in turn, so each text has
    // to be stored in the message before the next format call overwrites it.
    TizoString* text = tizo_string_alloc();
    wifi_format_bssid(info->bssid, text);
    state_proto_set_string(c.bssid, sizeof(c.bssid), tizo_string_get_cstr(text));
    c.channel = info->channel;
    c.rssi = info->rssi;
    c.security = state_update_wifi_security(info->security_mode);
    // Only an IPv4 configuration is listed; with any other type the address list stays empty.
    if(info->ip_config.type == WifiIpTypeV4) {
        // Takes the next free entry and counts it in one step. This relies on the count starting
        // at 0: entry 0 is filled and the count becomes 1.
        MVX_State_IpAddress& ip = w.ip_addresses[w.ip_addresses_count++];
        ip.protocol = MVX_State_IpProtocol_IPV4;
        // Anything that is not static management is reported as DHCP.
        ip.method = info->ip_config.mgmt == WifiIpManagementStatic ? MVX_State_IpConfigurationMethod_STATIC
                                                                  : MVX_State_IpConfigurationMethod_DHCP;
        wifi_format_ipv4(&info->ip_config.ip4.address, text);
        state_proto_set_string(ip.address, sizeof(ip.address), tizo_string_get_cstr(text));
        wifi_format_ipv4(&info->ip_config.ip4.gateway, text);
        state_proto_set_string(ip.gateway, sizeof(ip.gateway), tizo_string_get_cstr(text));
        wifi_format_ipv4(&info->ip_config.ip4.mask, text);
        state_proto_set_string(ip.netmask, sizeof(ip.netmask), tizo_string_get_cstr(text));
    }
    tizo_string_free(text);
}

void state_update_fill_matter(MVX_State_StateUpdate* update, const MatterCommissionedFabrics* fabrics) {
    update->which_state = MVX_State_StateUpdate_matter_tag;
    MVX_State_Matter& m = update->state.matter;
    m.fabric_count = fabrics->count;
    // A time of 0 means that no commissioning status has been recorded. The state is then left out
    // of the message altogether, while the fabric count is still sent.
    if(fabrics->last_status_at != 0) {
        m.has_state = true;
        switch(fabrics->last_status) {
        case MatterCommissioningStatusStarted: m.state.status = MVX_State_MatterCommissioningStatus_STARTED; break;
        case MatterCommissioningStatusComplete:
            m.state.status = MVX_State_MatterCommissioningStatus_COMPLETED_SUCCESSFULLY;
            break;
        case MatterCommissioningStatusFailed: m.state.status = MVX_State_MatterCommissioningStatus_FAILED; break;
        default: m.state.status = MVX_State_MatterCommissioningStatus_NEVER_STARTED; break;
        }
        m.state.timestamp = (uint64_t)fabrics->last_status_at;
    }
}

// Works on a local copy and writes update only on success, so the caller may pass an uninitialised
// one and must not read it after false. Buttons report press and release; the switch and the
// encoder report only the press, so one turn or move gives one event. Other event types and keys
// return false.
bool state_update_fill_input(MVX_State_StateUpdate* update, const InputEvent* event) {
    bool press = event->type == InputTypePress;
    bool release = event->type == InputTypeRelease;
    MVX_State_StateUpdate u = MVX_State_StateUpdate_init_zero;
    u.which_state = MVX_State_StateUpdate_input_tag;
    MVX_Input_InputEvent& in = u.state.input;
    switch(event->key) {
    case InputKeyOk:
    case InputKeyBack:
    case InputKeyStart:
        if(!press && !release) return false;
        in.which_event = MVX_Input_InputEvent_button_event_tag;
        in.event.button_event.button = event->key == InputKeyOk     ? MVX_Input_Button_OK
                                       : event->key == InputKeyBack ? MVX_Input_Button_BACK
                                                                    : MVX_Input_Button_START;
        in.event.button_event.action = press ? MVX_Input_ButtonAction_PRESS : MVX_Input_ButtonAction_RELEASE;
        break;
    case InputKeyMivo:
    case InputKeyCustom:
    case InputKeyOff:
    case InputKeyApps:
    case InputKeySettings:
        if(!press) return false;
        in.which_event = MVX_Input_InputEvent_switch_event_tag;
        // The position is the key's distance from InputKeyMivo, which itself gives 0. The five
        // switch keys must therefore follow one another in InputKey in the same order as the
        // schema's positions; a key inserted between them would shift those after it.
        in.event.switch_event.position = (MVX_Input_SwitchPosition)(event->key - InputKeyMivo);
        break;
    case InputKeyUp:
    case InputKeyDown:
        if(!press) return false;
        in.which_event = MVX_Input_InputEvent_encoder_event_tag;
        // Each press of up or down is one step, +1 or -1. Steps are not summed here, so three
        // quick presses up become three updates of +1.
        in.event.encoder_event.delta = event->key == InputKeyUp ? 1 : -1;
        break;
    default: return false;
    }
    *update = u;
    return true;
}

// Not a cast, because the updater knows more outcomes than the schema and some of them share one
// value. Statuses that are not listed end as UNKNOWN_FAILURE, never as OK.
MVX_Update_UpdateStatus state_update_updater_status(UpdaterStatus status) {
    switch(status) {
    case UpdaterStatusOk: return MVX_Update_UpdateStatus_OK;
    case UpdaterStatusBatteryLow: return MVX_Update_UpdateStatus_BATTERY_LOW;
    case UpdaterStatusMivo: return MVX_Update_UpdateStatus_MIVO;
    case UpdaterStatusDownloadFailure: return MVX_Update_UpdateStatus_DOWNLOAD_FAILURE;
    case UpdaterStatusDownloadAbort: return MVX_Update_UpdateStatus_DOWNLOAD_ABORT;
    case UpdaterStatusShaMismatch: return MVX_Update_UpdateStatus_SHA_MISMATCH;
    case UpdaterStatusUnpackCreateStagingDirectoryFailure: return MVX_Update_UpdateStatus_UNPACK_CREATE_STAGING_DIRECTORY_FAILURE;
    case UpdaterStatusUnpackArchiveOpenFailure: return MVX_Update_UpdateStatus_UNPACK_ARCHIVE_OPEN_FAILURE;
    case UpdaterStatusUnpackArchiveUnpackFailure: return MVX_Update_UpdateStatus_UNPACK_ARCHIVE_UNPACK_FAILURE;
    case UpdaterStatusInstallationPrepareManifestNotFound: return MVX_Update_UpdateStatus_INSTALLATION_PREPARE_MANIFEST_NOT_FOUND;
    /* The schema has no value of its own for a bundle built with other security settings: its
     * manifest does not fit this device, as one that fails to validate. */
    case UpdaterStatusInstallationPrepareManifestInvalid:
    case UpdaterStatusInstallationPrepareSecurityMismatch: return MVX_Update_UpdateStatus_INSTALLATION_PREPARE_MANIFEST_INVALID;
    case UpdaterStatusInstallationPrepareSessionConfigSetupFailure:
        return MVX_Update_UpdateStatus_INSTALLATION_PREPARE_SESSION_CONFIG_SETUP_FAILURE;
    case UpdaterStatusInstallationPreparePointerSetupFailure: return MVX_Update_UpdateStatus_INSTALLATION_PREPARE_POINTER_SETUP_FAILURE;
    /* A bundle too large for the free space, or a download past its deadline: the download
     * failed. */
    case UpdaterStatusDownloadNoSpace:
    case UpdaterStatusDownloadTimeout: return MVX_Update_UpdateStatus_DOWNLOAD_FAILURE;
    case UpdaterStatusUnknownFailure:
    default: return MVX_Update_UpdateStatus_UNKNOWN_FAILURE;
    }
}

void state_update_fill_update_state(MVX_State_StateUpdate* update, const UpdaterUpdateState* state) {
    update->which_state = MVX_State_StateUpdate_update_state_tag;
    MVX_Update_UpdateState& u = update->state.update_state;
    /* The two enumerations are the updater's own, value for value. */
    u.event = state->event <= UpdaterUpdateEventNone ? (MVX_Update_UpdateEvent)state->event : MVX_Update_UpdateEvent_EVENT_NONE;
    // Converted by number, with the None value as the upper bound. A value above it, which the
    // schema could not name, is sent as none instead of as an undefined number.
    u.action = state->action <= UpdaterUpdateActionNone ? (MVX_Update_UpdateAction)state->action
                                                        : MVX_Update_UpdateAction_ACTION_NONE;
    u.status = state_update_updater_status(state->status);
}

// Sets either the available variant with its version or the unavailable one with a reason, never
// both. A null version is sent as an empty text.
void state_update_fill_update_check(MVX_State_StateUpdate* update, UpdaterCheckResult result, const char* version) {
    update->which_state = MVX_State_StateUpdate_update_check_tag;
    MVX_Update_CheckState& c = update->state.update_check;
    if(result == UpdaterCheckResultAvailable) {
        c.which_status = MVX_Update_CheckState_available_tag;
        state_proto_set_string(c.status.available.version, sizeof(c.status.available.version), version ? version : "");
        return;
    }
    c.which_status = MVX_Update_CheckState_unavailable_tag;
    // Results other than not available and failure fall to IDLE, so a result added later would be
    // reported as idle until it gets a case here.
    c.status.unavailable.reason = result == UpdaterCheckResultNotAvailable ? MVX_Update_CheckError_NOT_AVAILABLE
                                  : result == UpdaterCheckResultFailure    ? MVX_Update_CheckError_FAILURE
                                                                           : MVX_Update_CheckError_IDLE;
}

} // extern "C"
