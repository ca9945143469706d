/* The public calls of the link: they run on the callers' threads. */
#include "intercom_i.h"

#define TAG_META "IntercomMeta"

extern "C" {

IntercomChannel* intercom_channel_open(
    Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback callback, void* context) {
    tizo_check(intercom);
    tizo_check(channel_id < IntercomChannelIdMax);
    IntercomChannel* channel = &intercom->channels[channel_id];
    channel->rx_callback_context = context;
    channel->rx_callback = callback;
    __atomic_store_n(&channel->opened, true, __ATOMIC_RELEASE);
    if(tizo_event_flag_wait(intercom->settled, INTERCOM_SETTLED, TizoFlagWaitAny | TizoFlagNoClear, INTERCOM_OPEN_WAIT_MS) &
       TizoFlagError) {
        TIZO_LOG_W(TAG_META, "%s opened before the link is up", intercom_channel_get_name(channel_id));
    }
    /* Announced before the call returns when the link is up, so that the co-processor hears of
     * the channel before the first message on it; otherwise the link thread announces it once
     * the link is up. Every open channel is announced again after a restart of the co-processor. */
    IntercomMetaFrame meta = {IntercomMetaFrameTypeChannelReady, (uint8_t)channel_id};
    uint8_t status = IntercomStatusUnknown;
    tizo_state_get(intercom->state, &status);
    if(status == IntercomStatusOk &&
       intercom_send_frame(intercom, IntercomChannelIdMax, &meta, sizeof(meta), INTERCOM_TX_TIMEOUT_MS) == sizeof(meta)) {
        TIZO_LOG_D(TAG_META, "THIS side ready: %s", intercom_channel_get_name(channel_id));
    } else {
        __atomic_fetch_or(&intercom->announce_pending, 1u << channel_id, __ATOMIC_ACQ_REL);
        tizo_event_loop_set_custom_event(intercom->event_loop, INTERCOM_EVENT_ANNOUNCE);
    }
    return channel;
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t timeout) {
    tizo_check(channel);
    tizo_check(data);
    tizo_check(size > 0);
    uint32_t start = tizo_get_tick();
    uint32_t ready = tizo_event_flag_wait(channel->flags, INTERCOM_CHANNEL_FLAG_READY, TizoFlagWaitAny | TizoFlagNoClear, timeout);
    if(ready & TizoFlagError) return 0;

    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while(sent < size) {
        uint32_t ticks = timeout;
        if(timeout != TizoWaitForever) {
            uint32_t elapsed = tizo_get_tick() - start;
            ticks = elapsed >= timeout ? 0 : timeout - elapsed;
        }
        size_t n = intercom_send_frame(channel->owner, (uint8_t)channel->id, bytes + sent, size - sent, ticks);
        if(n == 0) break;
        sent += n;
    }
    return sent;
}

TizoState* intercom_get_state(Intercom* intercom) {
    tizo_check(intercom);
    return intercom->state;
}

bool intercom_is_starting(Intercom* intercom) {
    tizo_check(intercom);
    return !__atomic_load_n(&intercom->settled_once, __ATOMIC_ACQUIRE);
}

void intercom_subscribe_restart(Intercom* intercom, IntercomRestartCallback callback, void* context) {
    tizo_check(intercom && callback);
    struct Watch {
        IntercomRestartCallback callback;
        void* context;
        bool was_up;
        bool was_down;
    };
    Watch* watch = static_cast<Watch*>(tizo_malloc(sizeof(Watch)));
    *watch = {callback, context, false, false};
    /* The subscriber runs with the cell locked, one state change at a time. Down is an error, or
     * Unknown after the link was up (another thread resets the co-processor). */
    tizo_state_subscribe(
        intercom->state,
        [](const void* item, void* watched) {
            Watch* w = static_cast<Watch*>(watched);
            const IntercomStatus status = (IntercomStatus)*static_cast<const uint8_t*>(item);
            if(status == IntercomStatusOk) {
                if(w->was_down) w->callback(w->context);
                w->was_down = false;
                w->was_up = true;
            } else if(status != IntercomStatusUnknown || w->was_up) {
                w->was_down = true;
            }
        },
        watch);
}

} // extern "C"
