/* The GATT mirror: the service objects' frames, their processing on "BleSrv" and local writes. */
#include <cstdio>
#include <cstring>

#include <core/mutex_guard.h>

#include "ble_i.h"

namespace {

/* Copies a value into the characteristic; false when it is larger than the characteristic holds. */
bool store(BleCharacteristicObject* ch, const uint8_t* value, size_t size, bool modified) {
    if(size > ch->max_data_size) return false;
    // The buffer is made at full capacity once, so later writes of any accepted size reuse it.
    if(!ch->data) ch->data = static_cast<uint8_t*>(tizo_calloc(1, ch->max_data_size));
    if(size) memcpy(ch->data, value, size);
    ch->data_size = (uint8_t)size;
    ch->modified = modified;
    return true;
}

// Keeps the reason in the service, cut to the field's size, until
// ble_check_invoke_service_process_result joins it to the service's name.
void fail(BleServiceObject* service, const char* format, unsigned a, unsigned b) {
    snprintf(service->error, sizeof(service->error), format, a, b);
}

// Gathers characteristic values into one pack and sends it as a single frame. Init sends them all,
// while a Run sends only those marked modified. A characteristic without a buffer yet has size 0
// and goes out as an empty entry.
bool send_pack(BleServiceObject* service, BleIntercomFrameType type, uint8_t command, bool only_modified) {
    uint8_t pack[BLE_FRAME_MAX_DATA_SIZE];
    BlePackWriter writer;
    ble_pack_begin(&writer, pack, sizeof(pack));
    for(uint8_t i = 0; i < service->descriptor->characteristic_count; i++) {
        BleCharacteristicObject* ch = &service->characteristics[i];
        if(only_modified && !ch->modified) continue;
        /* Every service's characteristics fit one frame together (Nordic UART: 485 bytes). */
        tizo_check(ble_pack_add(&writer, ch->descriptor->intercom_index, ch->data, ch->data_size));
        ch->modified = false;
    }
    // A Run with nothing modified counts as success and sends no frame; an Init is sent even when
    // its pack is empty.
    if(only_modified && pack[0] == 0) return true;
    return ble_service_send(service, type, command, true, pack, writer.size);
}

struct Delivery {
    BleServiceObject* service;
    bool ok;
};

/* The phone wrote: every entry is stored and its callback told; what does not fit its
 * characteristic is refused (the answer's result says so), never stored. */
void deliver(uint8_t index, const uint8_t* value, uint8_t size, void* context) {
    Delivery* d = static_cast<Delivery*>(context);
    BleServiceObject* service = d->service;
    // The modified mark is passed through unchanged, so a value from the phone is not marked for
    // sending back to it.
    if(index >= service->descriptor->characteristic_count ||
       !store(&service->characteristics[index], value, size, service->characteristics[index].modified)) {
        TIZO_LOG_W(TAG, "%s - write of %u bytes to characteristic %u refused", service->descriptor->name, (unsigned)size,
            (unsigned)index);
        d->ok = false;
        return;
    }
    BleCharacteristicObject* ch = &service->characteristics[index];
    if(ch->update_callback) {
        // Cleared before the callback, so that a value the callback itself stores in this
        // characteristic keeps its mark and is sent.
        ch->modified = false;
        ch->update_callback(size, value, ch->update_context);
    }
}

/* A phone's write. Its faults are refused in the answer and never put the service in Error. */
void phone_update(BleServiceObject* service, const uint8_t* data, size_t size, bool bonded, uint32_t central) {
    Ble* ble = service->ble;
    Delivery d = {service, true};
    int count = 0;
    if(size == 0) {
        TIZO_LOG_W(TAG, "Data_size == 0");
        d.ok = false;
    } else {
        // These fields let ble_uart_is_remote_bonded and ble_uart_get_central answer for the
        // writer while the callbacks run. They must be set before the parse, which makes the
        // calls, and delivering is dropped right after it.
        ble->delivering = true;
        ble->delivering_bonded = bonded;
        ble->delivering_central = central;
        count = ble_pack_parse(data, size, deliver, &d);
        ble->delivering = false;
        if(count < 0) {
            TIZO_LOG_W(TAG, "%s - malformed write refused", service->descriptor->name);
            d.ok = false;
            count = 0;
        }
    }
    // The count covers refused entries too: a pack of two entries with one too large answers 2
    // with result 0. A malformed or empty write answers 0.
    uint8_t answer = (uint8_t)count;
    ble_service_send(service, BleIntercomFrameTypeResponse, BleServiceCommandUpdate, d.ok, &answer, 1);
}

// A delivery report holds the number of deliveries, then the characteristic's index: 03 01 calls
// the tx-done callback of characteristic 1 three times.
void notified(BleServiceObject* service, const uint8_t* data, size_t size) {
    if(size < 2 || data[1] >= service->descriptor->characteristic_count) {
        TIZO_LOG_W(TAG, "%s - delivery report of %u bytes dropped", service->descriptor->name, (unsigned)size);
        return;
    }
    BleCharacteristicObject* ch = &service->characteristics[data[1]];
    for(uint8_t i = 0; i < data[0]; i++) {
        if(ch->tx_done_callback) {
            ch->modified = false;
            ch->tx_done_callback(ch->tx_done_context);
        }
    }
}

// Acts on one frame and returns false only for what may put the service in Error: a result of 0, a
// failed init or an Init that was not sent. Unexpected commands are logged and count as success.
bool execute(BleServiceObject* service, const uint8_t* frame, bool bonded, uint32_t central, bool local) {
    BleIntercomFrameHeader h = ble_frame_get_header(frame);
    const uint8_t* data = frame + BLE_FRAME_HEADER_SIZE;
    if(!h.result) {
        fail(service, "Error, frame_type: %d, cmd: %d,", h.frame_type, h.command);
        return false;
    }
    bool request = h.frame_type == BleIntercomFrameTypeRequest;
    switch(h.command) {
    case BleServiceCommandInit:
        if(!request) {
            // The answer to our Init completes the handshake; from here on, a failed step no
            // longer puts the service in Error.
            service->ready = true;
            return true;
        }
        /* The co-processor answers an Init; only this side starts one. */
        if(!local) break;
        // The descriptor's init fills in the starting values first, since the Init frame below
        // carries them all.
        if(!service->descriptor->init(service)) {
            fail(service, "init failed (%d, %d)", h.frame_type, h.command);
            return false;
        }
        return send_pack(service, BleIntercomFrameTypeRequest, BleServiceCommandInit, false);
    case BleServiceCommandUpdate:
        if(request) {
            phone_update(service, data, h.data_size, bonded, central);
        } else {
            notified(service, data, h.data_size);
        }
        return true;
    default: break;
    }
    TIZO_LOG_W(TAG, "%s - frame type %u, command %u dropped", service->descriptor->name, (unsigned)h.frame_type, (unsigned)h.command);
    return true;
}

// Lets the service refresh its values, if it has a run operation, then sends what is marked
// modified. When that operation fails, nothing is sent and the step still counts as success.
bool run(BleServiceObject* service) {
    if(service->descriptor->run && !service->descriptor->run(service)) {
        TIZO_LOG_W(TAG, "%s - run error", service->descriptor->name);
        return true;
    }
    return send_pack(service, BleIntercomFrameTypeRequest, BleServiceCommandUpdate, true);
}

void ble_check_invoke_service_process_result(BleServiceObject* service, bool ok) {
    Ble* ble = service->ble;
    // Failures matter only until the service is ready: before that they put the whole service in
    // Error, afterwards they are passed over and post-processing goes on.
    if(ok || service->ready) {
        ble_post_process(ble);
        return;
    }
    snprintf(ble->error, sizeof(ble->error), "%s - %s", service->descriptor->name, service->error);
    TIZO_LOG_W(TAG, "Error: %s", ble->error);
    ble_set_error(ble);
    ble_answer_waiting_caller_false(ble);
}

/* The frame being executed, out of the receive buffer so the next one can arrive meanwhile. */
uint8_t g_frame[BLE_FRAME_MAX_SIZE];

} // namespace

void ble_service_enqueue(BleServiceObject* service) {
    // The queue item is the pointer itself, hence the address of the local variable. When the
    // queue stays full for the whole wait, the item is dropped with a warning.
    if(tizo_message_queue_put(service->queue, &service, BLE_ENQUEUE_WAIT_MS) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "%s - unable to enqueue for processing", service->descriptor->name);
    }
}

// One queue item makes one step: a pending frame if there is one, otherwise a Run. If a local
// write and a frame are both queued, the first item handles the frame and the second sends the
// written value.
void ble_service_process(BleServiceObject* service) {
    bool ok;
    {
        TizoMutexGuard guard(service->service_lock);
        if(service->frame_pending) {
            size_t size = service->frame_size;
            bool bonded = service->frame_bonded;
            uint32_t central = service->frame_central;
            bool local = service->frame_local;
            // g_frame serves all services, which works because they are processed one at a time on
            // "BleSrv". The copy and the flags come before the release: once the token is back,
            // frame_buf belongs to whoever takes it next.
            memcpy(g_frame, service->frame_buf, size);
            service->frame_pending = false;
            service->frame_local = false;
            tizo_check(tizo_semaphore_release(service->frame_lock) == TizoStatusOk);
            ok = execute(service, g_frame, bonded, central, local);
        } else {
            ok = run(service);
        }
    }
    // Called after the guard's block has ended, so post-processing and error handling run without
    // this service's lock.
    ble_check_invoke_service_process_result(service, ok);
}

// The frame is built in tx_buf, which all services share, so sending has to stay on "BleSrv". A
// link that takes fewer bytes than the whole frame counts as a failure.
bool ble_service_send(BleServiceObject* service, BleIntercomFrameType type, uint8_t command, bool result, const void* data, size_t size) {
    Ble* ble = service->ble;
    size_t n = ble_frame_build(ble->tx_buf, sizeof(ble->tx_buf), BleIntercomFrameSourceService, type, command,
        service->descriptor->index, result, data, size);
    tizo_check(n > 0);
    if(ble->transmit(ble, ble->tx_buf, n) != n) {
        fail(service, "frame of %u bytes (command %u) not sent", (unsigned)n, command);
        TIZO_LOG_E(TAG, "%s - %s", service->descriptor->name, service->error);
        return false;
    }
    return true;
}

void ble_service_enqueue_init(BleServiceObject* service) {
    TizoMutexGuard guard(service->service_lock);
    /* A frame of the phone still waiting belongs to the radio's session before this Init: the
     * Init takes its place (its buffer's token) rather than waiting on this very thread. */
    if(service->frame_pending || tizo_semaphore_acquire(service->frame_lock, BLE_FRAME_LOCK_WAIT_MS) != TizoStatusOk) {
        tizo_check(service->frame_pending);
        TIZO_LOG_W(TAG, "%s - frame of the radio's earlier session dropped", service->descriptor->name);
    }
    // Just a header, 12 bytes with no data. Its result must be true, because execute treats 0 as a
    // failure before it looks at the command.
    service->frame_size = ble_frame_build(service->frame_buf, sizeof(service->frame_buf), BleIntercomFrameSourceService,
        BleIntercomFrameTypeRequest, BleServiceCommandInit, service->descriptor->index, true, nullptr, 0);
    service->frame_bonded = false;
    service->frame_central = 0;
    // Without this mark execute would drop the Init request as one that came over the link.
    service->frame_local = true;
    service->frame_pending = true;
    TIZO_LOG_I(TAG, "%s - enqueue init", service->descriptor->name);
    ble_service_enqueue(service);
}

// An index outside the service crashes, while a value that is too large only returns false and
// leaves the old one in place. Storing happens under service_lock, so a Run cannot send a
// half-written value.
bool ble_service_write_data(BleServiceObject* service, uint8_t index, const void* data, size_t size) {
    tizo_check(index < service->descriptor->characteristic_count);
    TizoMutexGuard guard(service->service_lock);
    bool ok = store(&service->characteristics[index], static_cast<const uint8_t*>(data), size, true);
    if(ok) ble_service_enqueue(service);
    return ok;
}

// Nothing needs queueing here: after a descriptor's init or run succeeds, send_pack follows in the
// same step and picks the value up.
bool ble_service_store(BleServiceObject* service, uint8_t index, const void* data, size_t size) {
    tizo_check(index < service->descriptor->characteristic_count);
    return store(&service->characteristics[index], static_cast<const uint8_t*>(data), size, true);
}
