/* The schema as another implementation reads it: what nanopb encodes here is decoded by protoc
 * from the same .proto files. */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <state_proto.h>

namespace {

std::vector<uint8_t> encode(const MVX_State_State& state) {
    size_t size = 0;
    EXPECT_TRUE(state_proto_encoded_size(&state, &size));
    std::vector<uint8_t> out(size);
    size_t written = 0;
    EXPECT_TRUE(state_proto_encode(&state, out.data(), out.size(), &written));
    EXPECT_EQ(written, size);
    return out;
}

/* protoc --decode's text form of the bytes. */
std::string protoc_decode(const std::vector<uint8_t>& bytes) {
    char path[] = "/tmp/state_proto_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* file = fdopen(fd, "wb");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    std::string command = std::string("protoc -I") + STATE_PROTO_DIR + " -I" + NANOPB_PROTO_DIR +
        " --decode=MVX.State.State state.proto < " + path + " 2>&1";
    std::string cwd_command = std::string("cd ") + STATE_PROTO_DIR + " && " + command;
    FILE* pipe = popen(cwd_command.c_str(), "r");
    std::string text;
    char buffer[512];
    size_t n;
    while((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << text;
    remove(path);
    return text;
}

} // namespace

TEST(StateProto, AStateWithoutUpdatesIsTheTimestampAlone) {
    MVX_State_State state = MVX_State_State_init_zero;
    state.timestamp = 0x0102030405060708ULL;
    std::vector<uint8_t> bytes = encode(state);
    const std::vector<uint8_t> expected = {0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(protoc_decode(bytes), "timestamp: 72623859790382856\n");
}

TEST(StateProto, EveryKindOfUpdateReadsBackInProtoc) {
    std::vector<MVX_State_StateUpdate> updates(12, MVX_State_StateUpdate(MVX_State_StateUpdate_init_zero));
    updates[0].which_state = MVX_State_StateUpdate_device_name_tag;
    state_proto_set_string(updates[0].state.device_name.name, sizeof(updates[0].state.device_name.name), "Desk");
    updates[1].which_state = MVX_State_StateUpdate_power_tag;
    updates[1].state.power.which_state = MVX_State_Power_known_tag;
    updates[1].state.power.state.known = {MVX_State_BatteryStatus_CHARGING, 57, 3912, -120, 5021};
    updates[2].which_state = MVX_State_StateUpdate_brightness_tag;
    updates[2].state.brightness.which_setting = MVX_State_Brightness_manual_tag;
    updates[2].state.brightness.setting.manual.brightness = 40;
    updates[2].state.brightness.actual_brightness = 40;
    updates[3].which_state = MVX_State_StateUpdate_audio_volume_tag;
    updates[3].state.audio_volume.volume = 75;
    updates[4].which_state = MVX_State_StateUpdate_wifi_tag;
    MVX_State_Wifi& wifi = updates[4].state.wifi;
    wifi.which_wifi_state = MVX_State_Wifi_connected_tag;
    wifi.wifi_state.connected.status = MVX_State_WifiConnectionStatus_RECONNECTING;
    state_proto_set_string(wifi.wifi_state.connected.ssid, sizeof(wifi.wifi_state.connected.ssid), "Office");
    state_proto_set_string(wifi.wifi_state.connected.bssid, sizeof(wifi.wifi_state.connected.bssid), "AA:BB:CC:DD:EE:FF");
    wifi.wifi_state.connected.channel = 11;
    wifi.wifi_state.connected.rssi = -61;
    wifi.wifi_state.connected.security = MVX_State_WifiSecurity_WPA2_WPA3;
    wifi.ip_addresses_count = 1;
    wifi.ip_addresses[0].method = MVX_State_IpConfigurationMethod_STATIC;
    state_proto_set_string(wifi.ip_addresses[0].address, 40, "192.168.1.20");
    updates[5].which_state = MVX_State_StateUpdate_update_state_tag;
    updates[5].state.update_state = {MVX_Update_UpdateEvent_ACTION_DONE, MVX_Update_UpdateAction_UNPACK,
        MVX_Update_UpdateStatus_UNKNOWN_FAILURE};
    updates[6].which_state = MVX_State_StateUpdate_update_check_tag;
    updates[6].state.update_check.which_status = MVX_Update_CheckState_available_tag;
    state_proto_set_string(updates[6].state.update_check.status.available.version, 64, "1.2.3");
    updates[7].which_state = MVX_State_StateUpdate_timezone_tag;
    state_proto_set_string(updates[7].state.timezone.name, 32, "Asia/Kolkata");
    updates[7].state.timezone.offset = 330;
    updates[8].which_state = MVX_State_StateUpdate_matter_tag;
    updates[8].state.matter.fabric_count = 2;
    updates[8].state.matter.has_state = true;
    updates[8].state.matter.state = {MVX_State_MatterCommissioningStatus_FAILED, 1700000000123ULL};
    uint8_t pixels[] = {0x02, 0xff, 0x00, 0x10};
    pb_bytes_array_t* frame_data = static_cast<pb_bytes_array_t*>(malloc(PB_BYTES_ARRAY_T_ALLOCSIZE(sizeof(pixels))));
    frame_data->size = sizeof(pixels);
    memcpy(frame_data->bytes, pixels, sizeof(pixels));
    updates[9].which_state = MVX_State_StateUpdate_frame_tag;
    updates[9].state.frame = {MVX_Frame_Screen_BACK, 160, 80, MVX_Frame_Encoding_RUN_LENGTH, MVX_Frame_PixelFormat_L4, frame_data};
    updates[10].which_state = MVX_State_StateUpdate_input_tag;
    updates[10].state.input.which_event = MVX_Input_InputEvent_encoder_event_tag;
    updates[10].state.input.event.encoder_event.delta = -1;
    const char json[] = "{\"type\":\"not_started\"}";
    pb_bytes_array_t* json_data = static_cast<pb_bytes_array_t*>(malloc(PB_BYTES_ARRAY_T_ALLOCSIZE(sizeof(json) - 1)));
    json_data->size = sizeof(json) - 1;
    memcpy(json_data->bytes, json, sizeof(json) - 1);
    updates[11].which_state = MVX_State_StateUpdate_timer_tag;
    updates[11].state.timer.has_json = true;
    updates[11].state.timer.json = {MVX_Util_Compression_PLAIN, json_data};

    MVX_State_State state = {1700000000000ULL, (pb_size_t)updates.size(), updates.data()};
    std::vector<uint8_t> bytes = encode(state);
    std::string text = protoc_decode(bytes);
    for(const char* expected : {
            "device_name {\n    name: \"Desk\"",
            "battery_status: CHARGING", "battery_charge_percent: 57", "battery_current_ma: -120", "usb_voltage_mv: 5021",
            "manual {\n      brightness: 40", "actual_brightness: 40", "volume: 75",
            "status: RECONNECTING", "ssid: \"Office\"", "bssid: \"AA:BB:CC:DD:EE:FF\"", "rssi: -61", "security: WPA2_WPA3",
            "method: STATIC", "address: \"192.168.1.20\"",
            "event: ACTION_DONE", "action: UNPACK", "status: UNKNOWN_FAILURE", "version: \"1.2.3\"",
            "name: \"Asia/Kolkata\"", "offset: 330", "fabric_count: 2", "status: FAILED", "timestamp: 1700000000123",
            "screen: BACK", "width: 160", "encoding: RUN_LENGTH", "pixel_format: L4", "data: \"\\002\\377\\000\\020\"",
            "delta: -1", "data: \"{\\\"type\\\":\\\"not_started\\\"}\"",
        }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    }

    MVX_State_State decoded;
    ASSERT_TRUE(state_proto_decode(bytes.data(), bytes.size(), &decoded));
    ASSERT_EQ(decoded.updates_count, 12u);
    for(size_t i = 0; i < updates.size(); i++) EXPECT_EQ(decoded.updates[i].which_state, i + 1);
    EXPECT_EQ(decoded.updates[9].state.frame.data->size, sizeof(pixels));
    EXPECT_EQ(decoded.updates[4].state.wifi.ip_addresses_count, 1);
    state_proto_release(&decoded);
    free(frame_data);
    free(json_data);
}

TEST(StateProto, StringsAreCutToTheirFieldsAndADisconnectedWifiHasNoAddresses) {
    MVX_State_StateUpdate updates[2] = {MVX_State_StateUpdate_init_zero, MVX_State_StateUpdate_init_zero};
    updates[0].which_state = MVX_State_StateUpdate_device_name_tag;
    std::string longer(70, 'n');
    state_proto_set_string(updates[0].state.device_name.name, sizeof(updates[0].state.device_name.name), longer.c_str());
    updates[1].which_state = MVX_State_StateUpdate_wifi_tag;
    updates[1].state.wifi.which_wifi_state = MVX_State_Wifi_disconnected_tag;
    MVX_State_State state = {1, 2, updates};
    std::string text = protoc_decode(encode(state));
    EXPECT_NE(text.find("name: \"" + std::string(63, 'n') + "\""), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string(64, 'n')), std::string::npos);
    EXPECT_NE(text.find("disconnected {\n    }"), std::string::npos) << text;
    EXPECT_EQ(text.find("ip_addresses"), std::string::npos);
}

TEST(StateProto, OutsideBytesThatOverflowAFieldAreRefused) {
    /* update 1 { device_name { name: 70 bytes } }: more than the field holds. */
    std::vector<uint8_t> bytes = {0x12, 74, 0x0a, 72, 0x0a, 70};
    bytes.insert(bytes.end(), 70, 'x');
    MVX_State_State state;
    EXPECT_FALSE(state_proto_decode(bytes.data(), bytes.size(), &state));
    state_proto_release(&state);
    /* A length past the end. */
    const uint8_t cut[] = {0x12, 0x7f, 0x0a};
    EXPECT_FALSE(state_proto_decode(cut, sizeof(cut), &state));
    state_proto_release(&state);
}
