/* Private parts of the intercom link. */
#pragma once

#include <tizo.h>
#include <tizo_hal_serial.h>

#include "intercom.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
typedef struct {
    uint8_t channel_id;
    uint16_t data_size;
    uint8_t data[INTERCOM_FRAME_DATA_SIZE];
    uint16_t check;
} IntercomFrame;

typedef struct {
    uint8_t type;
    uint8_t payload;
} IntercomMetaFrame;
#pragma pack(pop)

typedef enum {
    IntercomMetaFrameTypeChannelReady = 0,
    IntercomMetaFrameTypeHeartbeat = 1,
} IntercomMetaFrameType;

#define INTERCOM_CHANNEL_FLAG_READY (1U << 0)

#define INTERCOM_EVENT_STATUS_CHANGED (1U << 0)
#define INTERCOM_EVENT_TX_COMPLETE (1U << 1)
#define INTERCOM_EVENT_FRAME_READY (1U << 2)
#define INTERCOM_EVENT_PRESENCE (1U << 3) /* the presence line moved, or a frame came while suspected */
#define INTERCOM_EVENT_HOLD (1U << 4) /* another thread resets the co-processor, or has let it go */
#define INTERCOM_EVENT_ANNOUNCE (1U << 5) /* a channel was opened: announce it */

#define INTERCOM_HOLD_ACK (1U << 0)
#define INTERCOM_SETTLED (1U << 0)

#define INTERCOM_RX_FLAG_DATA (1U << 0)
#define INTERCOM_RX_FLAG_STATUS (1U << 1)
#define INTERCOM_RX_FLAG_RESUME (1U << 2)

#define INTERCOM_BAUD_RATE 11250000U
#define INTERCOM_SYNC_BUDGET_MS 2000U
#define INTERCOM_TX_TIMEOUT_MS 1000U
#define INTERCOM_HEARTBEAT_PERIOD_MS 5000U
/* A co-processor that restarts lets its presence line (our CTS) go high while it boots, and then
 * waits for a handshake, silent. A high line is also flow control, so it only raises suspicion:
 * the line's edges are watched, and a co-processor that is still running sends its heartbeat
 * within one period. Silence for this long after the line went high is a restart. */
#define INTERCOM_RESTART_SILENCE_MS (2U * INTERCOM_HEARTBEAT_PERIOD_MS + 1000U)
/* While the co-processor sits in its boot loader (a flash of its firmware), a link that went down
 * waits; it is looked at this often and taken up again once the co-processor runs its firmware. */
#define INTERCOM_BOOT_LOADER_POLL_MS 100U
/* How long a reset of the co-processor by another thread waits for the link to stop sending: the
 * link thread may be in the middle of a handshake. */
#define INTERCOM_HOLD_WAIT_MS (INTERCOM_SYNC_BUDGET_MS + 500U)
/* How long a channel open waits for the link to come up (or fail) at start: the reset and the
 * sync budget, with room for a loaded machine. */
#define INTERCOM_OPEN_WAIT_MS (2U * INTERCOM_SYNC_BUDGET_MS + 1000U)
/* A link that went down is taken up again by itself (the co-processor reset and the handshake
 * again): the first time at once, and while tries keep failing after growing waits, from this
 * one doubling up to the longest, so that a co-processor that keeps failing is reset now and
 * then rather than without end. A link that stayed up this long starts the count afresh. */
#define INTERCOM_TAKE_UP_FIRST_WAIT_MS 1000U
#define INTERCOM_TAKE_UP_LONGEST_WAIT_MS 30000U
#define INTERCOM_TAKE_UP_STABLE_MS 30000U

struct IntercomChannel {
    Intercom* owner;
    TizoEventFlag* flags;
    IntercomRxCallback rx_callback;
    void* rx_callback_context;
    IntercomChannelId id;
    /* Opened by its user, who may only send on it (no receive callback); set on the user's
     * thread, read on the link thread. */
    bool opened;
};

struct Intercom {
    TizoEventLoop* event_loop;
    TizoSemaphore* tx_semaphore;
    TizoEventLoopTimer* tx_timer;
    TizoHalSerialHandle* serial;
    TizoState* state;
    IntercomChannel channels[IntercomChannelIdMax];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
    TizoThread* rx_thread;
    TizoThread* heartbeat_thread;
    /* Presence watch during operation, on the link thread; frames counted by the receive thread. */
    TizoEventLoopTimer* silence_timer;
    bool restart_suspected; /* also read by the receive thread */
    uint32_t frames_when_suspected;
    uint32_t frames_received;
    /* Taking the link up again after a flash: the poll, and the channels still to announce
     * (bits set by openers and the link thread, taken by the link thread; atomic). */
    TizoEventLoopTimer* boot_loader_timer;
    uint32_t announce_pending;
    /* Another thread holds the co-processor in reset (atomic): the link is down and waits. */
    TizoThreadId link_thread;
    bool held;
    TizoEventFlag* hold_ack;
    /* Set while the status is not Unknown: the link is up, or has failed. */
    TizoEventFlag* settled;
    /* Set once the status has first been other than Unknown: the link's first take-up is over. */
    bool settled_once;
    /* Taking the link up again after it went down: the wait before the next try, the tries
     * since the link last stayed up, and when it came up last (ticks). */
    TizoEventLoopTimer* take_up_timer;
    uint32_t take_up_failures;
    uint32_t up_since;
    bool ever_up;
};

Intercom* intercom_alloc(void);
/* USART1 from the serial broker, opened at the link's rate with RTS/CTS flow control. A port
 * held by another client is a check failure. */
TizoHalSerialHandle* intercom_serial_open(void);
void intercom_startup_sequence(Intercom* intercom);
bool intercom_sync_serial(Intercom* intercom);
void intercom_begin_operation(Intercom* intercom);
void intercom_reset_other_side(void);
/* The observer of the co-processor's resets (tizo_hal_power): a reset by another thread (the
 * power service, the flasher) stops the link before the reset line is pulled, and the link is
 * taken up again once the co-processor runs its firmware. */
void intercom_on_coproc_reset(bool begin, void* context);
IntercomStatus intercom_get_status(Intercom* intercom);
void intercom_set_status(Intercom* intercom, IntercomStatus status);

/* Takes the transmit slot within ticks, fills tx_frame and has the link thread send it. Returns
 * the payload bytes taken (at most 1019), 0 when the slot was not had in time. */
size_t intercom_send_frame(Intercom* intercom, uint8_t channel_id, const void* data, size_t size, uint32_t ticks);

uint16_t intercom_crc16(const uint8_t* data, size_t size);
/* CRC-16 over channel, size and the used payload. */
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);
void intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data, uint16_t size);
bool intercom_frame_is_valid(const IntercomFrame* frame);
void intercom_meta_process_frame(Intercom* intercom, const IntercomFrame* frame);
/* The receive path of one frame off the wire: to its channel's callback, or to the meta
 * processing. False, with nothing done, for a frame that is not valid. */
bool intercom_receive_frame(Intercom* intercom, const IntercomFrame* frame);
void intercom_dump_frame(const IntercomFrame* frame);

int32_t intercom_rx_thread(void* context);
int32_t intercom_heartbeat_thread(void* context);

#ifdef __cplusplus
}

static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "a frame is 1024 bytes on the wire");
static_assert(sizeof(IntercomMetaFrame) == 2, "a meta frame is 2 bytes");
#endif
