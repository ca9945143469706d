/*
 * Builds and checks the frames exchanged over the link, and packs and unpacks the characteristic
 * values they carry. A received frame has to pass the check before its header is relied on; the
 * payload of a service write can then go to the pack parser. On the way out, a pack is begun,
 * filled entry by entry and given to the frame builder as payload. No state is kept between calls:
 * everything lives in the caller's buffers and writer.
 */
#include "ble_frame.h"

#include <cstring>

// The header is copied to and from the wire as raw bytes, so the struct's layout is the wire
// format and must not shift.
static_assert(sizeof(BleIntercomFrameHeader) == BLE_FRAME_HEADER_SIZE, "the header is 12 bytes");
static_assert(offsetof(BleIntercomFrameHeader, service_index) == 4, "service_index at 4");
static_assert(offsetof(BleIntercomFrameHeader, result) == 6, "result at 6");
static_assert(offsetof(BleIntercomFrameHeader, data_size) == 8, "data_size at 8");

namespace {

// Indexed by BleFrameCheck, so the order must follow the enum's values.
const char* const kCheckTexts[] = {
    "ok",
    "shorter than its header",
    "500 bytes or more",
    "data size does not match the message",
    "unknown source",
    "unknown frame type",
    "unknown command",
    "unknown service index",
};

} // namespace

extern "C" {

BleIntercomFrameHeader ble_frame_get_header(const uint8_t* frame) {
    BleIntercomFrameHeader header;
    memcpy(&header, frame, sizeof(header));
    return header;
}

BleFrameCheck ble_frame_check(const uint8_t* data, size_t size) {
    if(size < BLE_FRAME_HEADER_SIZE) return BleFrameCheckTooShort;
    if(size > BLE_FRAME_MAX_SIZE) return BleFrameCheckTooLong;
    BleIntercomFrameHeader h = ble_frame_get_header(data);
    // The length test above keeps this subtraction from wrapping. A 20-byte frame must announce
    // exactly 8 bytes of data.
    if(h.data_size != size - BLE_FRAME_HEADER_SIZE) return BleFrameCheckSizeMismatch;
    if(h.frame_type != BleIntercomFrameTypeRequest && h.frame_type != BleIntercomFrameTypeResponse) return BleFrameCheckBadType;
    switch(h.source) {
    case BleIntercomFrameSourceSystem:
        if(h.command < BleSystemCommandInit || h.command > BleSystemCommandSetDeviceName) return BleFrameCheckBadCommand;
        return BleFrameCheckOk;
    case BleIntercomFrameSourceService:
        if(h.command < BleServiceCommandInit || h.command > BleServiceCommandUpdate) return BleFrameCheckBadCommand;
        if(h.service_index >= BLE_SERVICE_COUNT) return BleFrameCheckBadServiceIndex;
        return BleFrameCheckOk;
    default: return BleFrameCheckBadSource;
    }
}

const char* ble_frame_check_get_text(BleFrameCheck check) {
    return check < sizeof(kCheckTexts) / sizeof(kCheckTexts[0]) ? kCheckTexts[check] : "unknown";
}

size_t ble_frame_build(uint8_t* out, size_t room, BleIntercomFrameSource source, BleIntercomFrameType type, uint8_t command,
    uint16_t service_index, bool result, const void* data, size_t size) {
    size_t total = BLE_FRAME_HEADER_SIZE + size;
    // The data size is tested by itself because total can wrap: a size of SIZE_MAX would give a
    // total of 11 and pass the room test.
    if(size > BLE_FRAME_MAX_DATA_SIZE || total > room) return 0;
    BleIntercomFrameHeader h = {};
    h.source = source;
    h.frame_type = type;
    h.command = command;
    h.service_index = service_index;
    h.result = result ? 1 : 0;
    h.data_size = (uint32_t)size;
    memcpy(out, &h, sizeof(h));
    if(size) memcpy(out + BLE_FRAME_HEADER_SIZE, data, size);
    return total;
}

int ble_pack_parse(const uint8_t* data, size_t size, BlePackEntryCallback callback, void* context) {
    if(size < 1) return -1;
    const size_t count = data[0];
    size_t at = 1;
    for(size_t i = 0; i < count; i++) {
        // at never exceeds size, so the difference cannot wrap. For 01 02 03 aa bb cc, at goes
        // from 1 to 3 to 6, which equals size, and the pack is accepted.
        if(size - at < 2) return -1;
        size_t value_size = data[at + 1];
        at += 2;
        if(size - at < value_size) return -1;
        at += value_size;
    }
    if(at != size) return -1;
    at = 1;
    // This pass needs no bounds tests, as the first one has walked the same entries.
    for(size_t i = 0; i < count; i++) {
        uint8_t index = data[at];
        uint8_t value_size = data[at + 1];
        if(callback) callback(index, data + at + 2, value_size, context);
        at += 2 + value_size;
    }
    return (int)count;
}

void ble_pack_begin(BlePackWriter* writer, uint8_t* buffer, size_t room) {
    writer->buffer = buffer;
    writer->room = room;
    writer->size = 0;
    // With no room, size stays 0, which ble_pack_add takes as a reason to refuse.
    if(room >= 1) {
        buffer[0] = 0;
        writer->size = 1;
    }
}

bool ble_pack_add(BlePackWriter* writer, uint8_t index, const uint8_t* value, uint8_t size) {
    // The count byte stops at 255. With room 10 and only the count byte written, 9 bytes are left,
    // so a value of up to 7 fits.
    if(writer->size == 0 || writer->buffer[0] == 255 || writer->room - writer->size < 2u + size) return false;
    uint8_t* at = writer->buffer + writer->size;
    at[0] = index;
    at[1] = size;
    if(size) memcpy(at + 2, value, size);
    writer->size += 2u + size;
    writer->buffer[0]++;
    return true;
}

} // extern "C"
