/* The Matter service: the device is a Matter on/off switch whose stack runs on the radio
 * co-processor. "MatterSrv" is its front end here: at start it hands the co-processor the
 * certification declaration (CD) chosen from the eMMC and the hardware version, then forwards
 * switch commands, the power-on mode, commissioning and factory reset over intercom channel 8,
 * keeps the switch state as the co-processor reports it, caches the fabric count and the last
 * commissioning status, and publishes commissioning events. Record "matter". */
#pragma once

#include <time.h>

#include <core/base.h>
#include <core/pubsub.h>
#include <core/state.h>

#include <matter_switch_state.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MATTER "matter"

#define MATTER_QR_CODE_SIZE 256
#define MATTER_MANUAL_CODE_SIZE 27

typedef enum : uint8_t {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3,
} MatterSwitchStartupMode;

typedef enum : uint8_t {
    MatterCommissioningStatusNeverStarted = 0,
    MatterCommissioningStatusStarted = 1,
    MatterCommissioningStatusComplete = 2,
    MatterCommissioningStatusFailed = 3,
} MatterCommissioningStatus;

typedef enum : uint8_t {
    MatterStatusOk = 0,
    MatterStatusTimeout = 1,
    MatterStatusFsError = 2,
    MatterStatusBadConfig = 3,
    MatterStatusMax = 4, /* inside the service: the reply is awaited */
    /* Sent, but the co-processor did not confirm it took effect (no answer in time, or it reads
     * back otherwise). */
    MatterStatusNotConfirmed = 5,
    /* Not sent: it waited behind a request the back end left unanswered, and would have met the
     * same silence. */
    MatterStatusNotAnswering = 6,
} MatterStatus;

typedef enum : uint8_t {
    MatterCertificationTypeProduction = 0,
    MatterCertificationTypeDevelopment = 1,
    MatterCertificationTypeProvisional = 2,
    MatterCertificationTypeMax = 3, /* none */
} MatterCertificationType;

typedef struct {
    char qr_code[MATTER_QR_CODE_SIZE];
    char manual_code[MATTER_MANUAL_CODE_SIZE];
    uint32_t window_duration_s;
} MatterCommissioningInfo;

typedef struct {
    uint32_t count;
    MatterCommissioningStatus last_status;
    /* Real-time clock in milliseconds since the Unix epoch when last_status arrived; 0 if none. */
    time_t last_status_at;
} MatterCommissionedFabrics;

typedef enum : uint8_t {
    MatterEventTypeCommissioning = 0,
    MatterEventTypeFabricCountChanged = 1, /* never published */
    /* The commissioning window opened or closed by what the back end did (a late answer that
     * opened it, a restart that closed it); the window's state is matter_get_commissioning_window. */
    MatterEventTypeCommissioningWindow = 2,
} MatterEventType;

typedef enum : uint8_t {
    MatterWindowStateClosed = 0,
    MatterWindowStateOpen = 1,
    /* It was open when the co-processor started again, and could not be opened again. */
    MatterWindowStateClosedByRestart = 2,
} MatterWindowState;

typedef struct {
    MatterWindowState state;
    /* Real-time clock in milliseconds since the Unix epoch when an open window closes. */
    uint64_t open_until_ms;
} MatterCommissioningWindow;

typedef struct {
    MatterCommissioningStatus status;
} MatterCommissioningEvent;

typedef struct {
    MatterEventType type;
    union {
        MatterCommissioningEvent commissioning;
        size_t fabric_count;
        MatterCommissioningWindow window;
    };
} MatterEvent;

typedef struct {
    MatterCertificationType wanted;
    MatterCertificationType actual;
} MatterCertificationConfig;

typedef struct Matter Matter;

/* The synchronous requests: on the caller's thread, one at a time system-wide. Each waits up to
 * 5000 ms for the request before it (Timeout, nothing sent; NotAnswering when that one went
 * unanswered), and the co-processor's answer is awaited for at most 5000 ms, so none blocks for
 * ever. Never call them from a subscriber of the
 * state cell or the pubsub (those run on "MatterSrv"). */

/* Ok once the co-processor reports the new state (or at once when the state cell already holds
 * it); the cell changes only when the co-processor reports it. NotConfirmed when it was sent and
 * not reported in time. */
MatterStatus matter_set_switch_state(Matter* instance, MatterSwitchState state);
/* Ok once the co-processor reads the new mode back; NotConfirmed when it reads back another or
 * says nothing in time. */
MatterStatus matter_set_switch_startup_mode(Matter* instance, MatterSwitchStartupMode mode);
/* Opens the commissioning window; Ok with the pairing codes once the co-processor sends them;
 * NotConfirmed when they did not come in time (the window may be open: codes that come later
 * open it here too, and say so on the pubsub). A window open when the co-processor starts again
 * is opened again once its back end is up (or, refused, reported ClosedByRestart). */
MatterStatus matter_enable_commissioning(Matter* instance, MatterCommissioningInfo* info);
MatterStatus matter_get_commissioned_fabrics(Matter* instance, MatterCommissionedFabrics* fabrics);
/* Factory reset of the co-processor's Matter back end: fabrics and its settings go. Ok once the
 * fabrics query that follows the reset answers none; NotConfirmed otherwise. */
MatterStatus matter_factory_reset(Matter* instance);

/* The same requests, started without waiting, for callers that must not block (the web server):
 * queued on the service and served in turn; done is called once, on "MatterSrv", with the
 * pairing codes for StartCommissioning. */
typedef enum : uint8_t {
    MatterRequestSetSwitchState = 0, /* value: MatterSwitchState */
    MatterRequestSetSwitchStartupMode = 1, /* value: MatterSwitchStartupMode */
    MatterRequestStartCommissioning = 2,
    MatterRequestFactoryReset = 3,
} MatterRequest;
typedef void (*MatterRequestDone)(MatterStatus status, const MatterCommissioningInfo* info, void* context);
#define MATTER_REQUESTS_WAITING_MAX 4
/* False (done never called) when MATTER_REQUESTS_WAITING_MAX requests wait already. Any thread but
 * "MatterSrv". */
bool matter_request_start(Matter* instance, MatterRequest request, uint8_t value, MatterRequestDone done, void* context);
/* Whether the back end can be asked: initialised or being initialised, its link in sync (or the
 * link's first take-up after the device's start still under way); false while the co-processor is
 * away or the back end never answered. Any thread. */
bool matter_is_ready(Matter* instance);
/* The fabric cache without waiting for the request in progress; false (fabrics untouched) while the
 * back end is not up. Any thread. */
bool matter_get_commissioned_fabrics_now(Matter* instance, MatterCommissionedFabrics* fabrics);

/* The commissioning window as the back end last said: open until its time, or closed (and why).
 * Any thread; never waits. */
void matter_get_commissioning_window(Matter* instance, MatterCommissioningWindow* window);

/* Non-blocking. */
/* The channel of MatterEvent; Commissioning and CommissioningWindow events are published, on
 * "MatterSrv". */
TizoPubSub* matter_get_pubsub(Matter* instance);
/* The cell of one MatterSwitchState (Unknown until the co-processor reports one). */
TizoState* matter_get_switch_state(Matter* instance);
MatterStatus matter_get_certification_config(Matter* instance, MatterCertificationConfig* config);
/* Stores the choice (Production, Development or Provisional; anything else crashes) for the next
 * start of the service; FsError when it cannot be written. Any thread but "MatterSrv". */
MatterStatus matter_set_certification_config(Matter* instance, MatterCertificationType type);


/* Service entry of "MatterSrv". */
int32_t matter_srv(void* context);

#ifdef __cplusplus
}
#endif
