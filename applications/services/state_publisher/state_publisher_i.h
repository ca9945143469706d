/* Private parts of the state publisher. */
#pragma once

#include <atomic>

#include <audio.h>
#include <brightness_control.h>
#include <input.h>
#include <matter.h>
#include <mivo_timer.h>
#include <power.h>
#include <time_service.h>
#include <tizo.h>
#include <updater.h>
#include <wifi.h>

#include "screen_streamer.h"
#include "state_publisher.h"

#define STATE_PUBLISHER_TAG "StPubSrv"
#define STATE_PUBLISHER_QUEUE_SIZE 16
#define STATE_PUBLISHER_HEARTBEAT_MS 991
#define STATE_PUBLISHER_NO_WAIT 0xFFFFFFFFU
/* One slot per oneof number of StateUpdate, from 1. */
#define STATE_PUBLISHER_KINDS (MVX_State_StateUpdate_timer_tag + 1)

typedef enum : uint8_t {
    MessageTypePublishUpdate = 0,
    MessageTypePowerEvent = 1,
    MessageTypeAudioEvent = 2,
    MessageTypeMatterEvent = 3,
    MessageTypeUpdaterCheckEvent = 4,
    MessageTypeMivoTimer = 5,
    MessageTypeMax = 6,
} MessageType;

/* A shared update: the StateUpdate is its first member, so the two pointers are one. */
typedef struct {
    MVX_State_StateUpdate update;
    std::atomic<uint32_t> references;
} SharedUpdate;

struct StatePublisherMessage {
    std::atomic<uint32_t> references;
    size_t size;
    uint8_t data[];
};

/* The updater's check state as the message carries it: its text fields stay behind. */
typedef struct {
    UpdaterCheckResult result;
    UpdaterCheckEvent event;
} StatePublisherCheckState;

typedef struct {
    MessageType type;
    uint8_t flags;
    SharedUpdate* update; /* MessageTypePublishUpdate */
    StatePublisherCheckState check; /* MessageTypeUpdaterCheckEvent */
} StatePublisherQueueMessage;

typedef struct {
    RateLimiterLimit limit;
    int64_t last_tick_ms;
    uint32_t sent_since_last_tick;
} RateLimiter;

typedef struct {
    bool valid;
    uint8_t flags;
    uint32_t frame_interval_ms;
    RateLimiter limiter;
    SharedUpdate* seq_updates[STATE_PUBLISHER_SEQ_UPDATES_MAX];
    size_t seq_count;
    SharedUpdate* state_updates[STATE_PUBLISHER_KINDS];
    StatePublisherPublishCb cb;
    void* cb_context;
} Transport;

/* What the publisher follows; a NULL member is not followed (the tests give only some). */
typedef struct {
    BrightnessControl* brightness;
    Power* power;
    Time* time;
    Audio* audio;
    TizoPubSub* device_name_events;
    Wifi* wifi;
    Matter* matter;
    TizoPubSub* input_events;
    MivoTimer* mivo_timer;
    Updater* updater;
    /* The front display's frames; without it no screen streamer runs. */
    ScreenStreamerCapture capture;
    void* capture_context;
} StatePublisherSources;

struct StatePublisher {
    TizoEventLoop* event_loop;
    TizoMessageQueue* queue;
    TizoThreadId thread_id;
    ScreenStreamer* front_streamer;
    TizoEventLoopTimer* heartbeat_timer;
    TizoEventLoopTimer* retry_timer;
    StatePublisherSources sources;
    TizoMutex* transports_mutex;
    Transport transports[STATE_PUBLISHER_TRANSPORTS_MAX];
    /* The slot whose callback "StatePublisherSrv" is running with the lock released, or -1;
     * a delete of that slot waits on callback_done for it to end. */
    int calling_slot;
    TizoSemaphore* callback_done;
    bool deleter_waiting;
};

extern "C" {

/* Allocates the publisher and subscribes to the sources; the caller then runs the loop on the
 * same thread. */
StatePublisher* state_publisher_alloc(const StatePublisherSources* sources);
void state_publisher_run(StatePublisher* publisher);

void state_publisher_shared_update_release(SharedUpdate* update);
SharedUpdate* state_publisher_shared_update_ref(SharedUpdate* update);

/* The kernel tick in milliseconds, 64 bits wide: rate limits and frame pacing follow it, so a
 * clock set back never stalls a stream. */
int64_t state_publisher_tick_ms(void);

/* Rate limiter: true when a send is allowed at now_ms (a period that has passed starts a new
 * one); otherwise wait_ms says how long until it is. count_send counts one sent State. */
bool rate_limiter_allows(RateLimiter* limiter, int64_t now_ms, uint32_t* wait_ms);
void rate_limiter_count_send(RateLimiter* limiter);

/* Under the transports lock: the streamer's outputs from the transports now in the table. */
void update_screen_streamer_outputs(StatePublisher* publisher);
/* Stores update for the transports of flags (NULL: nothing) and sends out. On
 * "StatePublisherSrv"; takes over the caller's reference. */
void handle_publish_update(StatePublisher* publisher, SharedUpdate* update, uint8_t flags);
/* Handles message at once on "StatePublisherSrv"; from any other thread queues it, waiting for
 * room as long as it takes (a failed put is a crash). */
void state_publisher_send_message(StatePublisher* publisher, const StatePublisherQueueMessage* message);
/* What the publisher's thread does with one message. */
void state_publisher_handle_message(StatePublisher* publisher, const StatePublisherQueueMessage* message);

/* The updates built from the sources' values (pure; the caller owns the StateUpdate). */
void state_update_fill_brightness(MVX_State_StateUpdate* update, const BrightnessControlState* state);
void state_update_fill_power(MVX_State_StateUpdate* update, const PowerInfo* info);
void state_update_fill_timezone(MVX_State_StateUpdate* update, const utz_zone_t* zone);
void state_update_fill_audio_volume(MVX_State_StateUpdate* update, float volume);
void state_update_fill_device_name(MVX_State_StateUpdate* update, const char* name);
void state_update_fill_wifi(MVX_State_StateUpdate* update, const WifiInfo* info);
void state_update_fill_matter(MVX_State_StateUpdate* update, const MatterCommissionedFabrics* fabrics);
/* False for an event the stream does not report. */
bool state_update_fill_input(MVX_State_StateUpdate* update, const InputEvent* event);
MVX_State_WifiSecurity state_update_wifi_security(WifiSecurityMode mode);
void state_update_fill_update_state(MVX_State_StateUpdate* update, const UpdaterUpdateState* state);
/* version: the available update's (read only for Available). */
void state_update_fill_update_check(MVX_State_StateUpdate* update, UpdaterCheckResult result, const char* version);
MVX_Update_UpdateStatus state_update_updater_status(UpdaterStatus status);

} // extern "C"
