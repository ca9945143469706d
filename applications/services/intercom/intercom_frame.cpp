/* Frames: the check value, building, validation, meta processing and the dump. */
#include <cstdio>
#include <cstring>

#include "intercom_i.h"

#define TAG_META "IntercomMeta"

namespace {

const char* const kChannelNames[IntercomChannelIdMax] = {
    "Input",
    "Wifi",
    "WifiData",
    "StatusLights",
    "Cli",
    "Ble",
    "CryptoBackup",
    "TlsCrypto",
    "Matter",
    "SlInfo",
    "Debug",
};

} // namespace

extern "C" {

const char* intercom_channel_get_name(IntercomChannelId channel_id) {
    tizo_check(channel_id < IntercomChannelIdMax);
    return kChannelNames[channel_id];
}

uint16_t intercom_crc16(const uint8_t* data, size_t size) {
    /* x^16 + x^2 + x + 1, MSB first, initial 0, no final XOR: a*(x^2 + x + 1) never exceeds 16
     * bits, so the byte-wise form needs no table. */
    uint16_t crc = 0;
    for(size_t i = 0; i < size; i++) {
        uint16_t a = (uint16_t)(data[i] ^ (crc >> 8));
        crc = (uint16_t)((crc << 8) ^ a ^ (a << 1) ^ (a << 2));
    }
    return crc;
}

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
    size_t used = frame->data_size > INTERCOM_FRAME_DATA_SIZE ? INTERCOM_FRAME_DATA_SIZE : frame->data_size;
    return intercom_crc16(reinterpret_cast<const uint8_t*>(frame), 3 + used);
}

void intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data, uint16_t size) {
    tizo_check(size <= INTERCOM_FRAME_DATA_SIZE);
    frame->channel_id = channel_id;
    frame->data_size = size;
    if(size) memcpy(frame->data, data, size);
    frame->check = intercom_frame_get_checksum(frame);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    if(frame->data_size > INTERCOM_FRAME_DATA_SIZE) return false;
    return frame->check == intercom_frame_get_checksum(frame);
}

void intercom_meta_process_frame(Intercom* intercom, const IntercomFrame* frame) {
    /* The co-processor never sends a meta frame that breaks these rules; one that does must not
     * stop the device, so it is dropped with a warning. */
    if(frame->channel_id != IntercomChannelIdMax) {
        TIZO_LOG_W(TAG_META, "Dropping frame for unknown channel %u", (unsigned)frame->channel_id);
        return;
    }
    if(frame->data_size != sizeof(IntercomMetaFrame)) {
        TIZO_LOG_W(TAG_META, "Dropping meta frame of size %u", (unsigned)frame->data_size);
        return;
    }
    IntercomMetaFrame meta;
    memcpy(&meta, frame->data, sizeof(meta));
    switch(meta.type) {
    case IntercomMetaFrameTypeChannelReady:
        if(meta.payload >= IntercomChannelIdMax) {
            TIZO_LOG_W(TAG_META, "Dropping ChannelReady for unknown channel %u", (unsigned)meta.payload);
            return;
        }
        tizo_event_flag_set(intercom->channels[meta.payload].flags, INTERCOM_CHANNEL_FLAG_READY);
        TIZO_LOG_D(TAG_META, "OTHER side ready: %s", kChannelNames[meta.payload]);
        break;
    case IntercomMetaFrameTypeHeartbeat:
        break;
    default:
        TIZO_LOG_W(TAG_META, "Dropping meta frame: Invalid IntercomMetaFrameType %u", (unsigned)meta.type);
        break;
    }
}

void intercom_dump_frame(const IntercomFrame* frame) {
    /* Line by line, so that the dump needs no large buffer on the receive thread's stack. */
    char line[128];
    snprintf(line, sizeof(line), "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", frame->channel_id,
        (unsigned short)frame->data_size);
    tizo_log_puts(line);
    size_t used = 0;
    for(size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
        if(i > 0 && i % 32 == 0) {
            line[used] = '\0';
            tizo_log_puts(line);
            used = 0;
            line[used++] = '\r';
            line[used++] = '\n';
        }
        used += (size_t)snprintf(line + used, sizeof(line) - used, "%02X ", frame->data[i]);
    }
    line[used] = '\0';
    tizo_log_puts(line);
    snprintf(line, sizeof(line), "\r\ncheck: 0x%04X\r\n", (unsigned)frame->check);
    tizo_log_puts(line);
}

} // extern "C"
