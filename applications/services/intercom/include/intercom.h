/* The intercom link: the only data path to the radio co-processor. Fixed 1024-byte frames on
 * eleven numbered channels plus the link's own meta channel, over one serial port with hardware
 * flow control. The service "IntercomSrv" publishes the record "intercom"; every user opens its
 * channel once and receives on "IntercomRxSrv" through its callback. */
#pragma once

#include <core/base.h>
#include <core/state.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_FRAME_SIZE 1024
/* The largest payload of one frame; longer messages travel as several frames. */
#define INTERCOM_FRAME_DATA_SIZE 1019

typedef enum {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMax = 11, /* the meta channel */
} IntercomChannelId;

typedef enum {
    IntercomStatusOk = 0,
    IntercomStatusUnknown = 1,
    IntercomStatusErrorSync = 2,
    IntercomStatusErrorFraming = 3,
    IntercomStatusErrorTimeout = 4,
} IntercomStatus;

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

/* Called on "IntercomRxSrv" with a pointer into the one receive buffer: valid only during the
 * call. Copy what is kept and return soon, since no further frame is received until then. */
typedef void (*IntercomRxCallback)(const uint8_t* data, size_t size, void* context);

/* Stores the callback and announces the channel to the co-processor: before it returns when the
 * link is up, else once it is, and again after every restart of the co-processor. Waits until
 * the link is in sync or has failed, at most a few seconds (the reset and the sync budget): a
 * co-processor that never synchronises holds no caller. Opening again replaces the callback.
 * Threads only. */
IntercomChannel* intercom_channel_open(
    Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback callback, void* context);

/* Sends size bytes (1 or more) as consecutive frames of at most 1019 bytes. Waits up to timeout
 * ms for the co-processor to have opened the channel (0 then), and for the transmit slot of each
 * frame within the time left. Returns the bytes handed to the port. Threads only. */
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t timeout);

/* The link status cell, one IntercomStatus byte. No error is final: the link takes itself up
 * again (Unknown, then Ok or another error) until the co-processor answers. */
TizoState* intercom_get_state(Intercom* intercom);

/* True until the link's first take-up after the device's start is over (in sync, or failed): a
 * service's caller may wait for the co-processor then, as it is about to be reached or known to
 * be away. Any thread; never waits. */
bool intercom_is_starting(Intercom* intercom);

/* Called each time the link is back after it went down: the co-processor started again (after a
 * flash of its firmware, a reset by the power service, or a fault of its own or of the line that
 * the link took itself up again from) with its own side of every service as after its start.
 * Runs on the thread that sets the link's state, before any frame of the new link is received;
 * it must only hand the news over. Threads only; the subscription lasts for ever. */
typedef void (*IntercomRestartCallback)(void* context);
void intercom_subscribe_restart(Intercom* intercom, IntercomRestartCallback callback, void* context);

/* The channel's name as log lines show it ("Input", ..., "Debug"). */
const char* intercom_channel_get_name(IntercomChannelId channel_id);

/* Service entry of "IntercomSrv". */
int32_t intercom_srv(void* context);

#ifdef __cplusplus
}
#endif
