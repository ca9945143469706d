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
    channel->opened = true;
    IntercomMetaFrame meta = {IntercomMetaFrameTypeChannelReady, (uint8_t)channel_id};
    tizo_check(intercom_send_frame(intercom, IntercomChannelIdMax, &meta, sizeof(meta), TizoWaitForever) == sizeof(meta));
    TIZO_LOG_D(TAG_META, "THIS side ready: %s", intercom_channel_get_name(channel_id));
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

void intercom_subscribe_restart(Intercom* intercom, IntercomRestartCallback callback, void* context) {
    tizo_check(intercom && callback);
    struct Watch {
        IntercomRestartCallback callback;
        void* context;
        bool was_down;
    };
    Watch* watch = static_cast<Watch*>(tizo_malloc(sizeof(Watch)));
    *watch = {callback, context, false};
    /* The subscriber runs with the cell locked, one state change at a time. */
    tizo_state_subscribe(
        intercom->state,
        [](const void* item, void* watched) {
            Watch* w = static_cast<Watch*>(watched);
            const IntercomStatus status = (IntercomStatus)*static_cast<const uint8_t*>(item);
            if(status == IntercomStatusOk) {
                if(w->was_down) w->callback(w->context);
                w->was_down = false;
            } else if(status != IntercomStatusUnknown) {
                w->was_down = true;
            }
        },
        watch);
}

} // extern "C"
