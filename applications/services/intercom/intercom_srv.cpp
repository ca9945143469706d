/* The link thread "IntercomSrv": allocation, start-up sequence, status reactions, the transmit
 * slot and timer; the receive thread "IntercomRxSrv" and the heartbeat thread. */
#include <tizo_hal_cortex.h>
#include <tizo_hal_power.h>
#include <tizo_hal_serial_control.h>
#include <version.h>

#include "intercom_i.h"

#define TAG "Intercom"
#define TAG_SYNC "IntercomSync"
#define TAG_CHANNEL "IntercomChannel"
#define TAG_META "IntercomMeta"

namespace {

Intercom* intercom_of(void* context) {
    return static_cast<Intercom*>(context);
}

void on_status(const void* item, void* context) {
    UNUSED(item);
    tizo_event_loop_set_custom_event(intercom_of(context)->event_loop, INTERCOM_EVENT_STATUS_CHANGED);
}

void on_port_tx(TizoHalSerialHandle* handle, TizoHalSerialTxEvent event, void* context) {
    UNUSED(handle);
    if(event & TizoHalSerialTxEventComplete) {
        tizo_event_loop_set_custom_event(intercom_of(context)->event_loop, INTERCOM_EVENT_TX_COMPLETE);
    }
}

void on_port_rx(TizoHalSerialHandle* handle, TizoHalSerialRxEvent event, void* context) {
    UNUSED(handle);
    if(event & TizoHalSerialRxEventData) {
        tizo_thread_flags_set(tizo_thread_get_id(static_cast<TizoThread*>(context)), INTERCOM_RX_FLAG_DATA);
    }
}

void on_tx_timer(void* context) {
    Intercom* intercom = intercom_of(context);
    if(intercom_get_status(intercom) == IntercomStatusOk) intercom_set_status(intercom, IntercomStatusErrorTimeout);
}

uint32_t frames_received(Intercom* intercom) {
    return __atomic_load_n(&intercom->frames_received, __ATOMIC_RELAXED);
}

/* Interrupt context: the presence line changed level. */
void on_presence_edge(TizoHalSerialHandle* handle, bool level, void* context) {
    UNUSED(handle);
    UNUSED(level);
    tizo_event_loop_set_custom_event(intercom_of(context)->event_loop, INTERCOM_EVENT_PRESENCE);
}

/* On the link thread, whenever the line moved or a frame came while a restart is suspected: a
 * high line raises the suspicion and starts the silence; any frame since clears it. */
void check_presence(Intercom* intercom) {
    if(intercom_get_status(intercom) != IntercomStatusOk) return;
    if(intercom->restart_suspected && frames_received(intercom) != intercom->frames_when_suspected) {
        __atomic_store_n(&intercom->restart_suspected, false, __ATOMIC_RELAXED);
        tizo_event_loop_timer_stop(intercom->silence_timer);
    }
    if(intercom->restart_suspected || !tizo_hal_serial_get_pin_state(intercom->serial, TizoHalSerialPinCts)) return;
    intercom->frames_when_suspected = frames_received(intercom);
    __atomic_store_n(&intercom->restart_suspected, true, __ATOMIC_RELAXED);
    tizo_event_loop_timer_start(intercom->silence_timer, INTERCOM_RESTART_SILENCE_MS);
}

void on_silence(void* context) {
    Intercom* intercom = intercom_of(context);
    if(intercom_get_status(intercom) != IntercomStatusOk || !intercom->restart_suspected) return;
    if(frames_received(intercom) != intercom->frames_when_suspected) {
        /* A frame came just now, before its event: the other side runs. */
        __atomic_store_n(&intercom->restart_suspected, false, __ATOMIC_RELAXED);
        check_presence(intercom);
        return;
    }
    /* A co-processor that restarted by itself waits for a handshake and no longer answers this
     * link, which is taken up again. */
    TIZO_LOG_E(TAG, "The other side restarted: its presence signal dropped and it has been silent since");
    intercom_set_status(intercom, IntercomStatusErrorTimeout);
}

bool is_held(Intercom* intercom) {
    return __atomic_load_n(&intercom->held, __ATOMIC_ACQUIRE) || tizo_hal_power_917_in_boot_loader();
}

/* While the link is down nothing goes out: no channel is ready, the transmitter is off (a frame
 * the port still held would reach a co-processor that takes every byte for its handshake; the
 * port is opened afresh before the link comes up), and the transmit slot stays the link's own. */
void stop_traffic(Intercom* intercom) {
    tizo_event_loop_timer_stop(intercom->tx_timer);
    tizo_event_loop_timer_stop(intercom->silence_timer);
    for(IntercomChannel& channel : intercom->channels) tizo_event_flag_clear(channel.flags, INTERCOM_CHANNEL_FLAG_READY);
    tizo_hal_serial_set_transfer_direction(intercom->serial, TizoHalSerialDirectionRx);
    tizo_semaphore_acquire(intercom->tx_semaphore, 0);
}

/* The co-processor runs (nobody holds it): after the link was up, a fresh port and every open
 * channel to announce again; then the start-up sequence, its reset and handshake. */
void take_up(Intercom* intercom) {
    tizo_event_loop_timer_stop(intercom->boot_loader_timer);
    tizo_event_loop_timer_stop(intercom->take_up_timer);
    if(intercom->ever_up) {
        tizo_hal_serial_control_release(intercom->serial);
        intercom->serial = intercom_serial_open();
        /* The slot may have been held by a frame the co-processor never took. */
        tizo_semaphore_acquire(intercom->tx_semaphore, 0);
        __atomic_store_n(&intercom->restart_suspected, false, __ATOMIC_RELAXED);
        uint32_t opened = 0;
        for(IntercomChannel& channel : intercom->channels) {
            if(__atomic_load_n(&channel.opened, __ATOMIC_ACQUIRE)) opened |= 1u << channel.id;
        }
        __atomic_fetch_or(&intercom->announce_pending, opened, __ATOMIC_ACQ_REL);
    }
    intercom_startup_sequence(intercom);
}

/* The link went down for a fault of the co-processor or of the line (a frame that broke, a
 * transmission it never took, a restart told by its silence, a handshake that failed): no state
 * of it is final. It is taken up again by itself, at once the first time and after growing
 * waits while the tries keep failing. While another thread holds the co-processor (a reset, a
 * flash), the link waits for it instead. */
void recover(Intercom* intercom) {
    stop_traffic(intercom);
    if(is_held(intercom)) {
        TIZO_LOG_W(TAG, "The co-processor is in its boot loader: the link waits for its firmware");
        if(!tizo_event_loop_timer_is_running(intercom->boot_loader_timer)) {
            tizo_event_loop_timer_start(intercom->boot_loader_timer, INTERCOM_BOOT_LOADER_POLL_MS);
        }
        return;
    }
    if(tizo_event_loop_timer_is_running(intercom->take_up_timer)) return;
    if(intercom->up_since && tizo_get_tick() - intercom->up_since >= tizo_ms_to_ticks(INTERCOM_TAKE_UP_STABLE_MS)) {
        intercom->take_up_failures = 0;
    }
    intercom->up_since = 0;
    uint32_t wait = 0;
    if(intercom->take_up_failures > 0) {
        wait = INTERCOM_TAKE_UP_FIRST_WAIT_MS;
        for(uint32_t i = 1; i < intercom->take_up_failures && wait < INTERCOM_TAKE_UP_LONGEST_WAIT_MS; i++) wait *= 2;
        if(wait > INTERCOM_TAKE_UP_LONGEST_WAIT_MS) wait = INTERCOM_TAKE_UP_LONGEST_WAIT_MS;
    }
    intercom->take_up_failures++;
    if(wait) {
        TIZO_LOG_W(TAG, "Taking the link up again in %lu s", (unsigned long)(wait / 1000));
    } else {
        TIZO_LOG_W(TAG, "Taking the link up again");
    }
    tizo_event_loop_timer_start(intercom->take_up_timer, wait ? wait : 1);
}

void on_boot_loader_poll(void* context);

/* Unknown: at start, while another thread resets the co-processor, or to take a link up again. */
void take_up_when_free(Intercom* intercom) {
    if(!is_held(intercom)) {
        if(tizo_event_loop_timer_is_running(intercom->boot_loader_timer)) {
            on_boot_loader_poll(intercom);
        } else {
            take_up(intercom);
        }
        return;
    }
    TIZO_LOG_I(TAG, "The co-processor is being reset or flashed: the link waits for its firmware");
    if(!tizo_event_loop_timer_is_running(intercom->boot_loader_timer)) {
        tizo_event_loop_timer_start(intercom->boot_loader_timer, INTERCOM_BOOT_LOADER_POLL_MS);
    }
}

/* The wait before the next try is over: the link goes through Unknown, as at start. */
void on_take_up_timer(void* context) {
    intercom_set_status(intercom_of(context), IntercomStatusUnknown);
}

/* Another thread resets the co-processor, or has let it go. */
void on_hold(Intercom* intercom) {
    if(is_held(intercom)) {
        if(intercom_get_status(intercom) == IntercomStatusOk) {
            stop_traffic(intercom);
            intercom_set_status(intercom, IntercomStatusUnknown);
        }
        tizo_event_flag_set(intercom->hold_ack, INTERCOM_HOLD_ACK);
    } else if(tizo_event_loop_timer_is_running(intercom->boot_loader_timer)) {
        on_boot_loader_poll(intercom);
    }
}

void on_status_changed(Intercom* intercom) {
    switch(intercom_get_status(intercom)) {
    case IntercomStatusUnknown: take_up_when_free(intercom); break;
    case IntercomStatusOk: intercom_begin_operation(intercom); break;
    case IntercomStatusErrorSync:
        TIZO_LOG_E(TAG, "Failed to sync with the other side");
        recover(intercom);
        break;
    case IntercomStatusErrorFraming:
        TIZO_LOG_E(TAG, "Corrupt frame received");
        recover(intercom);
        break;
    case IntercomStatusErrorTimeout:
        TIZO_LOG_E(TAG, "Other side is not responding");
        recover(intercom);
        break;
    default: tizo_crash("Invalid IntercomStatus value");
    }
}

/* The next channel to announce (opened since, or open before the co-processor restarted); one
 * frame at a time, as the transmit slot comes free, and only while the link is up. */
void announce_next(Intercom* intercom) {
    if(intercom_get_status(intercom) != IntercomStatusOk) return;
    uint32_t pending = __atomic_load_n(&intercom->announce_pending, __ATOMIC_ACQUIRE);
    if(!pending || tizo_semaphore_acquire(intercom->tx_semaphore, 0) != TizoStatusOk) return;
    uint8_t channel = (uint8_t)__builtin_ctz(pending);
    __atomic_fetch_and(&intercom->announce_pending, ~(1u << channel), __ATOMIC_ACQ_REL);
    IntercomMetaFrame meta = {IntercomMetaFrameTypeChannelReady, channel};
    intercom_build_frame(&intercom->tx_frame, IntercomChannelIdMax, &meta, sizeof(meta));
    tizo_event_loop_set_custom_event(intercom->event_loop, INTERCOM_EVENT_FRAME_READY);
    TIZO_LOG_D(TAG_META, "THIS side ready: %s", intercom_channel_get_name((IntercomChannelId)channel));
}

/* The co-processor runs its firmware again after a flash or a reset by another thread. */
void on_boot_loader_poll(void* context) {
    Intercom* intercom = intercom_of(context);
    if(is_held(intercom)) return;
    TIZO_LOG_I(TAG, "The co-processor runs its firmware again: taking the link up");
    take_up(intercom);
}

void on_custom_event(uint32_t events, void* context) {
    Intercom* intercom = intercom_of(context);
    if(events & INTERCOM_EVENT_HOLD) on_hold(intercom);
    if(events & INTERCOM_EVENT_STATUS_CHANGED) on_status_changed(intercom);
    /* While the link is down the slot stays taken and a frame handed over is dropped: the
     * co-processor restarts, and would take its bytes for its handshake. */
    const bool up = intercom_get_status(intercom) == IntercomStatusOk;
    if(events & INTERCOM_EVENT_TX_COMPLETE && up) {
        tizo_event_loop_timer_stop(intercom->tx_timer);
        tizo_check(tizo_semaphore_release(intercom->tx_semaphore) == TizoStatusOk);
        announce_next(intercom);
    }
    if(events & INTERCOM_EVENT_PRESENCE) check_presence(intercom);
    if(events & INTERCOM_EVENT_ANNOUNCE) announce_next(intercom);
    if(events & INTERCOM_EVENT_FRAME_READY && up) {
        tizo_event_loop_timer_start(intercom->tx_timer, INTERCOM_TX_TIMEOUT_MS);
        tizo_hal_serial_dma_tx(intercom->serial, reinterpret_cast<const uint8_t*>(&intercom->tx_frame), INTERCOM_FRAME_SIZE);
    }
}

/* Time since start, on the cycle counter: the handshake spins on the port, and only the cycle
 * counter moves while a thread spins. */
uint32_t elapsed_ms(uint32_t start_cycles) {
    return (tizo_hal_cortex_get_cycles() - start_cycles) / (tizo_hal_cortex_instructions_per_microsecond() * 1000);
}

bool wait_for_presence(Intercom* intercom, uint32_t start) {
    uint32_t counter = 0;
    for(;;) {
        if(!tizo_hal_serial_get_pin_state(intercom->serial, TizoHalSerialPinCts)) {
            counter++;
        } else if(counter > 0) {
            counter--;
        }
        if(counter > 9) return true;
        if(elapsed_ms(start) >= INTERCOM_SYNC_BUDGET_MS) return false;
        tizo_delay_tick(1);
    }
}

bool exchange_hash(Intercom* intercom, uint32_t start) {
    TizoHalSerialHandle* serial = intercom->serial;
    for(const char* c = version_get_githash(nullptr); *c; c++) {
        uint32_t used = elapsed_ms(start);
        if(used >= INTERCOM_SYNC_BUDGET_MS) return false;
        uint8_t byte = (uint8_t)*c;
        if(tizo_hal_serial_tx(serial, &byte, 1, INTERCOM_SYNC_BUDGET_MS - used) != 1) return false;
        used = elapsed_ms(start);
        if(used >= INTERCOM_SYNC_BUDGET_MS) return false;
        if(!tizo_hal_serial_tx_wait_complete(serial, INTERCOM_SYNC_BUDGET_MS - used)) return false;
        for(;;) {
            if(tizo_hal_serial_rx_available(serial) && tizo_hal_serial_rx(serial) == byte) break;
            if(elapsed_ms(start) >= INTERCOM_SYNC_BUDGET_MS) return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

IntercomStatus intercom_get_status(Intercom* intercom) {
    uint8_t status;
    tizo_state_get(intercom->state, &status);
    return (IntercomStatus)status;
}

void intercom_set_status(Intercom* intercom, IntercomStatus status) {
    uint8_t value = (uint8_t)status;
    if(status == IntercomStatusUnknown) tizo_event_flag_clear(intercom->settled, INTERCOM_SETTLED);
    tizo_state_set(intercom->state, &value);
    if(status != IntercomStatusUnknown) {
        __atomic_store_n(&intercom->settled_once, true, __ATOMIC_RELEASE);
        tizo_event_flag_set(intercom->settled, INTERCOM_SETTLED);
    }
}

void intercom_on_coproc_reset(bool begin, void* context) {
    Intercom* intercom = intercom_of(context);
    /* The link's own reset, in its start-up sequence. */
    if(tizo_thread_get_current_id() == intercom->link_thread) return;
    if(begin) {
        tizo_event_flag_clear(intercom->hold_ack, INTERCOM_HOLD_ACK);
        __atomic_store_n(&intercom->held, true, __ATOMIC_RELEASE);
        tizo_event_loop_set_custom_event(intercom->event_loop, INTERCOM_EVENT_HOLD);
        /* Only a link that is up sends; one that is down (or gone for good) is not waited for. */
        if(intercom_get_status(intercom) == IntercomStatusOk &&
           tizo_event_flag_wait(intercom->hold_ack, INTERCOM_HOLD_ACK, TizoFlagWaitAny, INTERCOM_HOLD_WAIT_MS) & TizoFlagError) {
            TIZO_LOG_W(TAG, "The co-processor is reset while the link is busy");
        }
    } else {
        /* Where it went (firmware or boot loader) the power layer now says. */
        __atomic_store_n(&intercom->held, false, __ATOMIC_RELEASE);
        tizo_event_loop_set_custom_event(intercom->event_loop, INTERCOM_EVENT_HOLD);
    }
}

void intercom_reset_other_side(void) {
    tizo_hal_power_reset_917(false);
}

bool intercom_sync_serial(Intercom* intercom) {
    uint32_t start = tizo_hal_cortex_get_cycles();
    if(!wait_for_presence(intercom, start)) {
        TIZO_LOG_E(TAG_SYNC, "No presence signal from the other side");
        return false;
    }
    if(!exchange_hash(intercom, start)) {
        TIZO_LOG_E(TAG_SYNC, "Handshake failure, possible version mismatch");
        return false;
    }
    return true;
}

void intercom_startup_sequence(Intercom* intercom) {
    intercom_reset_other_side();
    intercom_set_status(intercom, intercom_sync_serial(intercom) ? IntercomStatusOk : IntercomStatusErrorSync);
}

void intercom_begin_operation(Intercom* intercom) {
    tizo_hal_serial_set_tx_callback(intercom->serial, on_port_tx, intercom);
    tizo_hal_serial_dma_init(intercom->serial);
    intercom->ever_up = true;
    intercom->up_since = tizo_get_tick() | 1u;
    if(!intercom->rx_thread) {
        intercom->rx_thread = tizo_thread_alloc_service("IntercomRxSrv", 2048, intercom_rx_thread, intercom);
        tizo_thread_start(intercom->rx_thread);
        intercom->heartbeat_thread =
            tizo_thread_alloc_service("IntercomHeartbeatSrv", 768, intercom_heartbeat_thread, intercom);
        tizo_thread_start(intercom->heartbeat_thread);
    } else {
        tizo_thread_flags_set(tizo_thread_get_id(intercom->rx_thread), INTERCOM_RX_FLAG_RESUME);
    }
    TIZO_LOG_I(TAG, "In sync with the other side");
    tizo_hal_serial_set_pin_callback(intercom->serial, TizoHalSerialPinCts, on_presence_edge, intercom);
    check_presence(intercom);
    tizo_check(tizo_semaphore_release(intercom->tx_semaphore) == TizoStatusOk);
    announce_next(intercom);
}

TizoHalSerialHandle* intercom_serial_open(void) {
    TizoHalSerialHandle* serial = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart1);
    tizo_check(serial);
    tizo_hal_serial_init(serial, INTERCOM_BAUD_RATE);
    tizo_hal_serial_set_hw_flow_control(serial, TizoHalSerialHwFlowControlRtsCts);
    return serial;
}

Intercom* intercom_alloc(void) {
    Intercom* intercom = static_cast<Intercom*>(tizo_malloc(sizeof(Intercom)));
    intercom->event_loop = tizo_event_loop_alloc();
    intercom->tx_semaphore = tizo_semaphore_alloc(1, 0);
    intercom->tx_timer =
        tizo_event_loop_timer_alloc(intercom->event_loop, on_tx_timer, TizoEventLoopTimerTypeOnce, intercom);
    intercom->silence_timer =
        tizo_event_loop_timer_alloc(intercom->event_loop, on_silence, TizoEventLoopTimerTypeOnce, intercom);
    intercom->boot_loader_timer =
        tizo_event_loop_timer_alloc(intercom->event_loop, on_boot_loader_poll, TizoEventLoopTimerTypePeriodic, intercom);
    intercom->take_up_timer =
        tizo_event_loop_timer_alloc(intercom->event_loop, on_take_up_timer, TizoEventLoopTimerTypeOnce, intercom);
    intercom->state = tizo_state_alloc(sizeof(uint8_t));
    intercom->hold_ack = tizo_event_flag_alloc();
    intercom->settled = tizo_event_flag_alloc();
    intercom->link_thread = tizo_thread_get_current_id();
    tizo_event_loop_set_custom_event_callback(intercom->event_loop, on_custom_event, intercom);
    intercom->serial = intercom_serial_open();

    for(size_t i = 0; i < IntercomChannelIdMax; i++) {
        intercom->channels[i].owner = intercom;
        intercom->channels[i].flags = tizo_event_flag_alloc();
        intercom->channels[i].id = (IntercomChannelId)i;
    }

    intercom_set_status(intercom, IntercomStatusUnknown);
    tizo_state_subscribe(intercom->state, on_status, intercom);
    tizo_hal_power_set_917_reset_observer(intercom_on_coproc_reset, intercom);
    tizo_record_create("intercom", intercom);
    return intercom;
}

size_t intercom_send_frame(Intercom* intercom, uint8_t channel_id, const void* data, size_t size, uint32_t ticks) {
    if(tizo_semaphore_acquire(intercom->tx_semaphore, ticks) != TizoStatusOk) return 0;
    uint16_t chunk = (uint16_t)(size < INTERCOM_FRAME_DATA_SIZE ? size : INTERCOM_FRAME_DATA_SIZE);
    intercom_build_frame(&intercom->tx_frame, channel_id, data, chunk);
    tizo_event_loop_set_custom_event(intercom->event_loop, INTERCOM_EVENT_FRAME_READY);
    return chunk;
}

int32_t intercom_rx_thread(void* context) {
    Intercom* intercom = intercom_of(context);
    TizoThread* self = tizo_thread_get_current();
    tizo_hal_serial_set_rx_callback(intercom->serial, on_port_rx, self);
    tizo_state_subscribe(
        intercom->state,
        [](const void* item, void* thread) {
            if(*static_cast<const uint8_t*>(item) != IntercomStatusOk) {
                tizo_thread_flags_set(tizo_thread_get_id(static_cast<TizoThread*>(thread)), INTERCOM_RX_FLAG_STATUS);
            }
        },
        self);
    IntercomFrame* frame = &intercom->rx_frame;
    for(;;) {
        tizo_hal_serial_dma_rx_start(intercom->serial, reinterpret_cast<uint8_t*>(frame), INTERCOM_FRAME_SIZE);
        uint32_t flags;
        do {
            flags = tizo_thread_flags_wait(INTERCOM_RX_FLAG_DATA | INTERCOM_RX_FLAG_STATUS, TizoFlagWaitAny, TizoWaitForever);
        } while(flags & TizoFlagError);
        if(!(flags & INTERCOM_RX_FLAG_STATUS) && intercom_receive_frame(intercom, frame)) continue;
        if(!(flags & INTERCOM_RX_FLAG_STATUS)) {
            /* Frame boundaries are lost: only the start-up sequence finds them again. */
            intercom_set_status(intercom, IntercomStatusErrorFraming);
            intercom_dump_frame(frame);
        }
        /* Down: the link thread takes it up again on a fresh port, and says so. A word that it
         * was up may be older than a later fall: only a link that is up now is received on. */
        do {
            tizo_thread_flags_wait(INTERCOM_RX_FLAG_RESUME, TizoFlagWaitAny, TizoWaitForever);
            tizo_thread_flags_wait(INTERCOM_RX_FLAG_STATUS | INTERCOM_RX_FLAG_DATA, TizoFlagWaitAny, 0);
        } while(intercom_get_status(intercom) != IntercomStatusOk);
        tizo_hal_serial_set_rx_callback(intercom->serial, on_port_rx, self);
    }
}

bool intercom_receive_frame(Intercom* intercom, const IntercomFrame* frame) {
    if(!intercom_frame_is_valid(frame)) return false;
    __atomic_fetch_add(&intercom->frames_received, 1u, __ATOMIC_RELAXED);
    if(__atomic_load_n(&intercom->restart_suspected, __ATOMIC_RELAXED)) {
        tizo_event_loop_set_custom_event(intercom->event_loop, INTERCOM_EVENT_PRESENCE);
    }
    if(frame->channel_id < IntercomChannelIdMax) {
        IntercomChannel* channel = &intercom->channels[frame->channel_id];
        if(channel->rx_callback) {
            channel->rx_callback(frame->data, frame->data_size, channel->rx_callback_context);
        } else {
            TIZO_LOG_W(TAG_CHANNEL, "Receive callback is NOT set, but other side is sending data");
        }
    } else {
        intercom_meta_process_frame(intercom, frame);
    }
    return true;
}

int32_t intercom_heartbeat_thread(void* context) {
    Intercom* intercom = intercom_of(context);
    IntercomMetaFrame meta = {IntercomMetaFrameTypeHeartbeat, 0};
    for(;;) {
        tizo_check(intercom_send_frame(intercom, IntercomChannelIdMax, &meta, sizeof(meta), TizoWaitForever) ==
                   sizeof(meta));
        tizo_delay_ms(INTERCOM_HEARTBEAT_PERIOD_MS);
    }
}

int32_t intercom_srv(void* context) {
    UNUSED(context);
    Intercom* intercom = intercom_alloc();
    tizo_event_loop_run(intercom->event_loop);
    tizo_crash("IntercomSrv loop ended");
}

} // extern "C"
