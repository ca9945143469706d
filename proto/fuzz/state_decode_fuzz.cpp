/* The State decoder on outside bytes: whatever it accepts is whole (every text ends inside its
 * field, every count and oneof is within the schema, every byte array can be read to its end),
 * and encodes again to a message that decodes to the same encoding.
 *
 * The decoder is Debian's nanopb library, built without the fuzzer's coverage: what steers the
 * fuzzer is the walk below, one branch per kind of update and field, so that inputs reaching
 * every kind of message are kept and grown. Inside the library the fuzzer finds crashes and
 * reads beyond the input, not new paths of its own. */
#include <cstdlib>
#include <cstring>
#include <vector>

#include <state_proto.h>

namespace {

template <size_t N>
bool terminated(const char (&text)[N]) {
    return memchr(text, 0, N) != nullptr;
}

/* Every byte is read, so that a size beyond the allocation shows to the sanitizer. */
bool readable(const pb_bytes_array_t* bytes) {
    if(!bytes) return true;
    volatile uint8_t sum = 0;
    for(pb_size_t i = 0; i < bytes->size; i++) sum = (uint8_t)(sum + bytes->bytes[i]);
    return true;
}

bool wifi_whole(const MVX_State_Wifi& wifi) {
    switch(wifi.which_wifi_state) {
    case 0:
    case MVX_State_Wifi_unknown_tag:
    case MVX_State_Wifi_disconnected_tag: break;
    case MVX_State_Wifi_connected_tag:
        if(!terminated(wifi.wifi_state.connected.ssid) || !terminated(wifi.wifi_state.connected.bssid)) return false;
        break;
    default: return false;
    }
    if(wifi.ip_addresses_count > sizeof(wifi.ip_addresses) / sizeof(wifi.ip_addresses[0])) return false;
    for(pb_size_t i = 0; i < wifi.ip_addresses_count; i++) {
        const MVX_State_IpAddress& a = wifi.ip_addresses[i];
        if(!terminated(a.address) || !terminated(a.gateway) || !terminated(a.netmask)) return false;
    }
    return true;
}

bool update_whole(const MVX_State_StateUpdate& update) {
    const auto& s = update.state;
    switch(update.which_state) {
    case 0: return true;
    case MVX_State_StateUpdate_device_name_tag: return terminated(s.device_name.name);
    case MVX_State_StateUpdate_power_tag: return s.power.which_state <= MVX_State_Power_known_tag;
    case MVX_State_StateUpdate_brightness_tag: return s.brightness.which_setting <= MVX_State_Brightness_manual_tag;
    case MVX_State_StateUpdate_audio_volume_tag: return true;
    case MVX_State_StateUpdate_wifi_tag: return wifi_whole(s.wifi);
    case MVX_State_StateUpdate_update_state_tag: return true;
    case MVX_State_StateUpdate_update_check_tag:
        if(s.update_check.which_status == MVX_Update_CheckState_available_tag)
            return terminated(s.update_check.status.available.version);
        return s.update_check.which_status <= MVX_Update_CheckState_unavailable_tag;
    case MVX_State_StateUpdate_timezone_tag: return terminated(s.timezone.name);
    case MVX_State_StateUpdate_matter_tag: return true;
    case MVX_State_StateUpdate_frame_tag: return readable(s.frame.data);
    case MVX_State_StateUpdate_input_tag: return s.input.which_event <= MVX_Input_InputEvent_encoder_event_tag;
    case MVX_State_StateUpdate_timer_tag: return !s.timer.has_json || readable(s.timer.json.data);
    default: return false;
    }
}

bool state_whole(const MVX_State_State& state) {
    if(state.updates_count > 0 && !state.updates) return false;
    for(pb_size_t i = 0; i < state.updates_count; i++) {
        if(!update_whole(state.updates[i])) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MVX_State_State state;
    if(state_proto_decode(data, size, &state)) {
        if(!state_whole(state)) __builtin_trap();
        size_t length = 0;
        if(!state_proto_encoded_size(&state, &length)) __builtin_trap();
        std::vector<uint8_t> first(length + 1), second(length + 1);
        size_t written = 0;
        if(!state_proto_encode(&state, first.data(), first.size(), &written) || written != length) __builtin_trap();
        MVX_State_State again;
        bool ok = state_proto_decode(first.data(), written, &again);
        size_t written_again = 0;
        if(!ok || !state_proto_encode(&again, second.data(), second.size(), &written_again)) __builtin_trap();
        if(written_again != written || memcmp(first.data(), second.data(), written) != 0) __builtin_trap();
        state_proto_release(&again);
    }
    state_proto_release(&state);
    return 0;
}
