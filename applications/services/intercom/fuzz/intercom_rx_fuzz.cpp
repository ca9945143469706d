/* Frames off the co-processor link into the receive path, as the receive thread hands them on:
 * data frames to the channels' callbacks, meta frames to the meta processing, and the dump of the
 * first frame that is not valid, after which the link stops reading.
 *
 * Input: one byte whose bits say which of the following frames get their check value computed
 * (bit i for frame i; the others keep the check they carry), then up to 8 frames of 1024 bytes
 * as on the wire (the last one padded with zeros). */
#include <cstdint>
#include <cstring>

#include <tizo_fuzz.h>

#include "../intercom_i.h"

namespace {

constexpr size_t kMaxFrames = 8;

struct Received {
    size_t frames = 0;
    uint32_t sum = 0;
};

/* Reads every byte handed over, so that a size beyond the frame shows. */
void on_rx(const uint8_t* data, size_t size, void* context) {
    Received* received = static_cast<Received*>(context);
    if(size > INTERCOM_FRAME_DATA_SIZE) TIZO_FUZZ_FAULT();
    for(size_t i = 0; i < size; i++) received->sum += data[i];
    received->frames++;
}

void receive(const uint8_t* data, size_t size) {
    Intercom* intercom = static_cast<Intercom*>(tizo_malloc(sizeof(Intercom)));
    memset(intercom, 0, sizeof(*intercom));
    Received received;
    for(size_t i = 0; i < IntercomChannelIdMax; i++) {
        intercom->channels[i].owner = intercom;
        intercom->channels[i].flags = tizo_event_flag_alloc();
        intercom->channels[i].id = (IntercomChannelId)i;
        /* Every other channel has no receiver, as before a service opens it. */
        if(i % 2 == 0) {
            intercom->channels[i].rx_callback = on_rx;
            intercom->channels[i].rx_callback_context = &received;
        }
    }
    const uint8_t fix_checks = size ? data[0] : 0;
    const uint8_t* wire = size ? data + 1 : data;
    size_t left = size ? size - 1 : 0;
    IntercomFrame* frame = &intercom->rx_frame;
    for(size_t n = 0; n < kMaxFrames && left > 0; n++) {
        const size_t chunk = left < INTERCOM_FRAME_SIZE ? left : INTERCOM_FRAME_SIZE;
        memset(frame, 0, sizeof(*frame));
        memcpy(frame, wire, chunk);
        wire += chunk;
        left -= chunk;
        if(fix_checks & (1u << n)) frame->check = intercom_frame_get_checksum(frame);
        if(!intercom_receive_frame(intercom, frame)) {
            intercom_dump_frame(frame);
            break;
        }
    }
    for(size_t i = 0; i < IntercomChannelIdMax; i++) tizo_event_flag_free(intercom->channels[i].flags);
    tizo_free(intercom);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] { receive(data, size); });
    return 0;
}
