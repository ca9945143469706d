/* The front display service's instance and its messages. */
#pragma once

#include <tizo.h>

#include "front_display.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Eight messages take a burst of draws, settings and supply edges; threads wait for room, the
 * two interrupt sources never do (see FrontDisplayEvent). */
#define FRONT_DISPLAY_QUEUE_SIZE 8
#define FRONT_DISPLAY_FADE_PERIOD_MS 16
#define FRONT_DISPLAY_FADE_STEPS 12
#define FRONT_DISPLAY_POWER_SETTLE_MS 50
#define FRONT_DISPLAY_DRIVER_SETTLE_MS 5
/* Power cycles and driver starts tried for one rising supply before the matrix stays dark. */
#define FRONT_DISPLAY_START_ATTEMPTS 3

typedef enum : uint8_t {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeBlanking = 3,
    FrontDisplayMessageTypeOn = 4,
    FrontDisplayMessageTypeOff = 5,
    FrontDisplayMessageTypeMax = 6,
} FrontDisplayMessageType;

typedef struct {
    TizoApiLock api_lock; /* NULL unless the sender waits */
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame;
        uint8_t brightness;
        bool blank;
    } data;
} FrontDisplayMessage;

/* Custom loop events for what an interrupt could not queue because the queue was full: the
 * bits cannot be lost, and the service reconciles from them once its queue has drained. A new
 * frame is one too: front_display_draw copies it into pending_frame and never waits for the
 * service, which may be busy starting the matrix for a while. */
typedef enum : uint32_t {
    FrontDisplayEventDrawEnd = 1u << 0,
    FrontDisplayEventPowerResync = 1u << 1,
    FrontDisplayEventDraw = 1u << 2,
} FrontDisplayEvent;

typedef struct Power Power;

struct FrontDisplaySrv {
    Power* power;
    TizoEventLoop* event_loop;
    TizoEventLoopTimer* transition_timer;
    TizoMessageQueue* message_queue;
    bool enabled; /* the LED driver and row scan run */
    bool send_in_progress; /* a transfer was started and its end not seen yet */
    bool need_update; /* last_frame or the brightness changed since the last transfer started */
    bool is_blanked;
    uint8_t last_frame[FRONT_DISPLAY_FRAME_SIZE];
    uint8_t brightness_override; /* set through front_display_set_brightness; 100 at start */
    uint8_t brightness_current; /* the running fade's level */
    /* A supply edge was lost to a full queue: reconcile with the pin once the queue is empty. */
    volatile bool power_resync;
    /* The newest frame from front_display_draw, not yet taken by the service. */
    TizoMutex* pending_mutex;
    bool pending_new;
    bool draw_queued; /* a Draw message or event is on its way to the service */
    uint8_t pending_frame[FRONT_DISPLAY_FRAME_SIZE];
};

typedef void (*FrontDisplayMessageHandler)(FrontDisplaySrv* srv, FrontDisplayMessage* message);

/* Allocates the service on the calling thread, which becomes its thread: loop, fade timer and
 * queue, the power pin and (with the battery ready) the driver, then the record. Blocks on the
 * record "power" and for the supply and driver settling (about 120 ms). */
FrontDisplaySrv* front_display_alloc(void);

#ifdef __cplusplus
}
#endif
