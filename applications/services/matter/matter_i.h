/* Private parts of the Matter service: the channel 8 frame, the request in progress and the
 * instance. */
#pragma once

#include <intercom.h>
#include <storage.h>
#include <tizo.h>

#include "matter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MATTER_FRAME_SIZE 538
#define MATTER_CD_DATA_SIZE 512
#define MATTER_HARDWARE_VERSION_STR_SIZE 20
/* Every wait on the co-processor and on the request before: the semaphore, the link's transmit
 * slot and the reply. */
#define MATTER_TIMEOUT_MS 5000
/* Frames waiting for the loop; the receive thread never waits for room. */
#define MATTER_RX_QUEUE_DEPTH 4
#define MATTER_WINDOW_DURATION_S 900
#define MATTER_CUSTOM_EVENT_REQUEST (1U << 0)
#define MATTER_CUSTOM_EVENT_COPROC_RESTARTED (1U << 1)
#define MATTER_CUSTOM_EVENT_REQUEST_WAITING (1U << 2)
/* A back end that did not answer its initialisation is asked again after this long. */
#define MATTER_INIT_RETRY_MS 10000

/* An identity never programmed (number 0) is reported as this revision. */
#define MATTER_DEFAULT_HARDWARE_VERSION 4
#define MATTER_DEFAULT_HARDWARE_VERSION_STR "4.M41.B7.C2"

#define MATTER_CD_PATH_FORMAT "/ext/apps_assets/matter/cd-%s.der"
#define MATTER_DATA_DIR "/ext/apps_data/matter"
#define MATTER_CD_SELECTION_PATH MATTER_DATA_DIR "/cd_selection.txt"
#define MATTER_CD_SELECTION_MAX 64

typedef enum : uint8_t {
    MatterIntercomFrameTypeInitialization = 0,
    MatterIntercomFrameTypeBackendReady = 1,
    MatterIntercomFrameTypeSwitchState = 2,
    MatterIntercomFrameTypeSwitchStartupMode = 3,
    MatterIntercomFrameTypeReset = 4,
    MatterIntercomFrameTypeCommission = 5,
    MatterIntercomFrameTypePairingCodes = 6,
    MatterIntercomFrameTypeCommissionStatus = 7,
    MatterIntercomFrameTypeFabricCountUpdate = 8,
    MatterIntercomFrameTypeMax = 9,
} MatterIntercomFrameType;

#pragma pack(push, 1)
typedef struct {
    uint8_t type;
    /* The tag of a request that is answered (1..255), echoed in its answer; 0 in what the
     * co-processor says unasked. */
    uint8_t tag;
    union {
        struct {
            uint8_t hardware_version_num;
            char hardware_version_str[MATTER_HARDWARE_VERSION_STR_SIZE];
            uint8_t reserved; /* 0 */
            uint8_t data[MATTER_CD_DATA_SIZE];
            uint16_t length;
        } initialization;
        uint8_t switch_state;
        uint8_t switch_startup_mode;
        struct {
            char qr_code[MATTER_QR_CODE_SIZE];
            char manual_code[MATTER_MANUAL_CODE_SIZE];
        } pairing_codes;
        uint8_t commissioning_status;
        uint8_t fabric_count;
        uint8_t payload[MATTER_FRAME_SIZE - 2];
    };
} MatterIntercomFrame;
#pragma pack(pop)

typedef enum : uint8_t {
    MatterApiMessageTypeInitBackend = 0,
    MatterApiMessageTypeSetSwitchState = 1,
    MatterApiMessageTypeSetSwitchStartupMode = 2,
    MatterApiMessageTypeStartCommissioning = 3,
    MatterApiMessageTypeGetFabrics = 4,
    MatterApiMessageTypeFactoryReset = 5,
    MatterApiMessageTypeMax = 6, /* idle */
} MatterApiMessageType;

/* The one request in progress. result and api_lock are NULL for the service's own InitBackend and
 * for a started request, which has done instead. */
typedef struct {
    MatterApiMessageType type;
    union {
        MatterSwitchState switch_state;
        MatterSwitchStartupMode startup_mode;
        MatterCommissioningInfo* commissioning_info;
        MatterCommissionedFabrics* fabrics;
    } data;
    MatterStatus* result;
    TizoApiLock api_lock;
    MatterRequestDone done;
    void* done_context;
    /* A started StartCommissioning's codes, handed to done. */
    MatterCommissioningInfo own_info;
} MatterApiMessage;

struct Matter {
    TizoEventLoop* event_loop;
    TizoEventLoopTimer* timeout_timer;
    TizoEventLoopTimer* init_retry_timer;
    /* The back end is to be initialised as soon as the request in progress has ended. */
    bool init_due;
    /* Tick at which the reply awaited was asked for: a one-shot loop timer restarted after it ran
     * out still fires once for the old time, which must not end the newer request. */
    uint32_t awaited_since;
    bool reply_awaited;
    /* Of the frame last sent, and of the one whose answer is awaited. */
    uint8_t last_tag;
    uint8_t awaited_tag;
    /* The back end answered its initialisation and its link has not restarted since. */
    bool backend_ready;
    /* The tag of the last switch frame sent: a late answer to an older one is stale. */
    uint8_t last_switch_tag;
    /* A switch request went unconfirmed: what the back end has is not known until it reports. */
    bool switch_unsure;
    /* The back end's initialisation is queued or under way (atomic). */
    bool initialising;
    /* After the co-processor started again the switch is set back to what it was: from the restart
     * until that is confirmed, its reports are the back end's power-on default, not a change. */
    bool restoring;
    MatterSwitchState kept_switch;
    /* The window was open when the co-processor started again: the initialisation opens it again
     * once the switch is set back (reopening while that answer is awaited). */
    bool reopen_due;
    bool reopening;
    /* Requests the back end left unanswered, counted (atomic): a caller that waited for one that
     * went unanswered is not sent into the same silence. */
    uint32_t unanswered;
    /* The window as the back end last said (under fabrics_mutex; its end is kept as uptime in
     * window_closes_ms, so that a clock set meanwhile moves neither its end nor its reading), the
     * codes it gave, and when the last Commission frame went (uptime, ms): a late answer opened a
     * window from then. */
    MatterCommissioningWindow window;
    uint64_t window_closes_ms;
    MatterCommissioningInfo window_codes;
    uint64_t commission_sent_ms;
    /* Started requests waiting for the one in progress, oldest first. */
    MatterApiMessage waiting[MATTER_REQUESTS_WAITING_MAX];
    size_t waiting_first;
    size_t waiting_count;
    TizoMutex* waiting_mutex;
    /* Guards fabrics, read without the semaphore. */
    TizoMutex* fabrics_mutex;
    TizoSemaphore* api_semaphore;
    TizoMessageQueue* rx_queue;
    TizoPubSub* pubsub;
    TizoState* switch_state;
    TizoStateSub* switch_state_log;
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    Storage* storage;
    MatterApiMessage api_message;
    MatterCommissionedFabrics fabrics;
    MatterCertificationConfig cert_config;
    MatterIntercomFrame tx_frame;
    uint32_t frames_dropped;
};

/* The instance with its loop, timer, semaphore (taken), queue, pubsub and state cell (Unknown),
 * on the thread that will run the loop. Reads the certification configuration from storage when
 * it is given. No channel is opened. */
Matter* matter_alloc(Storage* storage);
/* Frees what matter_alloc made (tests and fuzzing; the service itself never ends). */
void matter_free(Matter* matter);

/* The channel 8 callback (intercom receive thread): frames of MATTER_FRAME_SIZE bytes are copied
 * into rx_queue without waiting; other sizes and a full queue are logged and dropped. */
void matter_receive(const uint8_t* data, size_t size, void* context);
/* One received frame, on "MatterSrv". Types without a handler and unknown types are logged and
 * dropped. */
void matter_process_frame(Matter* matter, const MatterIntercomFrame* frame);
/* Runs the handler of api_message (custom event bit 0, on "MatterSrv"). */
void matter_process_request(Matter* matter);
/* Ends the request in progress with the status and opens the API for the next one, or, when the
 * back end is due to be initialised, starts that first. */
void matter_api_unlock(Matter* matter, MatterStatus status);
/* The co-processor started again and its back end knows nothing: a reply awaited is lost, and the
 * back end is initialised anew before the next request. On "MatterSrv". */
void matter_on_coproc_restarted(Matter* matter);

/* The certification configuration: wanted from the selection file, actual from the CD files
 * present; false (actual none) when no CD file is there. */
bool matter_cert_load(Storage* storage, MatterCertificationConfig* config);
MatterStatus matter_cert_store(Storage* storage, MatterCertificationType type);
/* The path of a type's CD file. */
void matter_cert_path(MatterCertificationType type, char* path, size_t size);

#ifdef __cplusplus
}

static_assert(sizeof(MatterIntercomFrame) == MATTER_FRAME_SIZE, "a frame is 538 bytes");
static_assert(offsetof(MatterIntercomFrame, initialization.hardware_version_str) == 3, "the version text is at 3");
static_assert(offsetof(MatterIntercomFrame, tag) == 1, "the tag is at 1");
static_assert(offsetof(MatterIntercomFrame, initialization.data) == 24, "the CD is at 24");
static_assert(offsetof(MatterIntercomFrame, initialization.length) == 536, "the CD length is at 536");
static_assert(offsetof(MatterIntercomFrame, pairing_codes.manual_code) == 258, "the manual code is at 258");
#endif
