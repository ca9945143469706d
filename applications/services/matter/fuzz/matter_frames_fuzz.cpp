/* Channel 8 frames from the co-processor into the Matter service, as the receive thread hands
 * them on: the size check and the queue, then the frame handlers of the service loop with a
 * request waiting for its reply or none.
 *
 * Input: one byte for the situation (0 nothing in progress, 1 the start's initialisation waiting
 * for BackendReady, 2 a commissioning request waiting for the pairing codes, 3 a power-on mode
 * (the byte divided by 6, modulo 4) waiting to be read back, 4 a factory reset waiting for the
 * fabrics query's answer, 5 the switch (On) set back after a restart waiting for its report), one
 * for the tag of the request waiting (1..255), then frames of 538 bytes; the last may be
 * shorter. */
#include <cstdint>
#include <cstring>

#include <hal_testing.h>
#include <tizo_fuzz.h>
#include <tizo_hal_rtc.h>

#include "../matter_i.h"

namespace {

void run(const uint8_t* data, size_t size) {
    if(size < 2) return;
    const uint8_t situation = data[0] % 6;
    const MatterSwitchStartupMode mode = (MatterSwitchStartupMode)(data[0] / 6 % 4);
    const uint8_t tag = (uint8_t)(data[1] % 255 + 1);
    data += 2;
    size -= 2;

    Matter* matter = matter_alloc(nullptr);
    MatterCommissioningInfo info[2];
    memset(info, 0x7F, sizeof(info));
    MatterStatus result = MatterStatusMax;
    TizoApiLock lock = nullptr;
    if(situation == 1) {
        matter->api_message.type = MatterApiMessageTypeInitBackend;
    } else if(situation == 2) {
        lock = api_lock_alloc_locked();
        matter->api_message.type = MatterApiMessageTypeStartCommissioning;
        matter->api_message.data.commissioning_info = &info[0];
        matter->api_message.result = &result;
        matter->api_message.api_lock = lock;
    } else if(situation == 3 || situation == 4) {
        matter->api_message.type = situation == 3 ? MatterApiMessageTypeSetSwitchStartupMode : MatterApiMessageTypeFactoryReset;
        matter->api_message.data.startup_mode = mode;
        matter->api_message.result = &result;
    } else if(situation == 5) {
        matter->api_message.type = MatterApiMessageTypeInitBackend;
        matter->api_message.done = [](MatterStatus status, const MatterCommissioningInfo*, void* context) {
            *static_cast<MatterStatus*>(context) = status;
        };
        matter->api_message.done_context = &result;
        matter->backend_ready = true;
        matter->restoring = true;
        matter->kept_switch = MatterSwitchStateOn;
        tizo_state_set(matter->switch_state, &matter->kept_switch);
    }
    if(situation != 0) {
        matter->reply_awaited = true;
        matter->awaited_since = tizo_get_tick();
        matter->awaited_tag = tag;
        matter->last_tag = tag;
    }

    /* Whether a whole frame could have answered the request waiting: its kind, with its tag (or
     * none, where an untagged answer is taken). */
    static const uint8_t kAnswerType[] = {0xFF, MatterIntercomFrameTypeBackendReady, MatterIntercomFrameTypePairingCodes,
        MatterIntercomFrameTypeSwitchStartupMode, MatterIntercomFrameTypeFabricCountUpdate, MatterIntercomFrameTypeSwitchState};
    const bool untagged_taken = situation != 4 && situation != 5;
    bool answerable = false;
    MatterIntercomFrame frame;
    while(size > 0) {
        size_t chunk = size < MATTER_FRAME_SIZE ? size : MATTER_FRAME_SIZE;
        if(chunk == MATTER_FRAME_SIZE && data[0] == kAnswerType[situation] &&
            (data[1] == tag || (data[1] == 0 && untagged_taken))) {
            answerable = true;
        }
        matter_receive(data, chunk, matter);
        data += chunk;
        size -= chunk;
        while(tizo_message_queue_get(matter->rx_queue, &frame, 0) == TizoStatusOk) {
            matter_process_frame(matter, &frame);
            /* While the switch is set back, the back end's reports are its power-on state. */
            MatterSwitchState now = MatterSwitchStateUnknown;
            tizo_state_get(matter->switch_state, &now);
            if(situation == 5 && now != MatterSwitchStateOn) TIZO_FUZZ_FAULT();
        }
    }
    /* Only an answer to the request waiting ends it. */
    if(situation >= 3 && result != MatterStatusMax && !answerable) TIZO_FUZZ_FAULT();

    MatterSwitchState state = MatterSwitchStateUnknown;
    tizo_state_get(matter->switch_state, &state);
    if(state > MatterSwitchStateOn) TIZO_FUZZ_FAULT();
    if(matter->fabrics.last_status > MatterCommissioningStatusFailed) TIZO_FUZZ_FAULT();
    if(situation == 2 && result == MatterStatusOk) {
        if(strnlen(info[0].qr_code, sizeof(info[0].qr_code)) >= sizeof(info[0].qr_code)) TIZO_FUZZ_FAULT();
        if(strnlen(info[0].manual_code, sizeof(info[0].manual_code)) >= sizeof(info[0].manual_code)) TIZO_FUZZ_FAULT();
        if(info[0].window_duration_s != MATTER_WINDOW_DURATION_S) TIZO_FUZZ_FAULT();
    }
    /* Nothing is written past the caller's record. */
    const uint8_t* after = reinterpret_cast<const uint8_t*>(&info[1]);
    for(size_t i = 0; i < sizeof(info[1]); i++) {
        if(after[i] != 0x7F) TIZO_FUZZ_FAULT();
    }
    if(lock) api_lock_free(lock);
    matter_free(matter);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    /* A commissioning status is stamped with the board's clock. */
    tizo_fuzz_setup([] {
        hal_test_board_up();
        tizo_hal_rtc_init();
    });
    /* The instance has a state cell and a publish/subscribe channel, which have no free. */
    tizo_fuzz_run_releasing([&] { run(data, size); });
    return 0;
}
