/* Private parts of the Bluetooth LE service: the GATT mirror's descriptors and objects, the
 * instance, its events and the processing steps shared by its sources. */
#pragma once

#include <atomic>

#include <device_name.h>
#include <intercom.h>
#include <saver.h>
#include <tizo.h>

#include "ble.h"
#include "ble_frame.h"

#define TAG "BleSrv"

#define BLE_SETTINGS_PATH "/data/settings.json"
#define BLE_SETTINGS_VERSION 1
#define BLE_MESSAGE_QUEUE_DEPTH 5
#define BLE_LOCK_WAIT_MS 100
#define BLE_MAILBOX_WAIT_MS 100
#define BLE_FRAME_LOCK_WAIT_MS 500
#define BLE_ENQUEUE_WAIT_MS 100
#define BLE_INVOKE_RETRY_MS 100
/* A request the co-processor leaves unanswered this long fails, so no caller waits for ever. */
#define BLE_ANSWER_TIMEOUT_MS 5000
/* How long a frame may wait for room on the link before it is given up. */
#define BLE_TX_TIMEOUT_MS 1000
/* How long a caller waits for the command before it (another caller's, answered or failed within
 * BLE_ANSWER_TIMEOUT_MS, or the service's own) to be done. */
#define BLE_CALL_LOCK_WAIT_MS (BLE_ANSWER_TIMEOUT_MS + BLE_TX_TIMEOUT_MS + 1000)
/* The slices of that wait, between which a caller looks whether the radio is still silent. */
#define BLE_CALL_LOCK_POLL_MS 100
/* The largest value of a characteristic whose buffer is made at its first write. */
#define BLE_CHARACTERISTIC_DYNAMIC_MAX 64
#define BLE_DEVICE_EVENTS_TIMEOUT_MS 500
/* A started request that finds the command with a caller's call looks again after this long. */
#define BLE_REQUEST_RETRY_MS 20

typedef enum : uint32_t {
    BleEventTypeInitOnStart = 1,
    BleEventTypeEnableOnStart = 2,
    BleEventTypeIncomingMessage = 4,
    BleEventTypeFrameReceived = 8,
    BleEventTypeDeviceNameChanged = 16,
    BleEventTypeCoprocRestarted = 32,
    BleEventTypeStatusQuery = 64,
    BleEventTypeLinkDown = 128,
    BleEventTypeRequestWaiting = 256,
} BleEventType;

typedef enum : uint8_t {
    BleServiceInitMethodLocal = 0,
    BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

typedef enum : uint32_t {
    BleServiceDeviceEventFlagBitNameChange = 1U << 0,
} BleServiceDeviceEventFlag;

struct BleServiceObject;

typedef bool (*BleServiceOperation)(BleServiceObject* service);

typedef struct {
    uint8_t intercom_index;
    uint8_t initial_data_size;
    uint8_t security_permissions; /* 0: open to every central */
    const char* name;
} BleCharacteristicDescriptor;

typedef struct {
    BleServiceIndex index;
    uint8_t characteristic_count;
    BleServiceInitMethod init_method;
    const BleCharacteristicDescriptor* characteristics;
    const char* name;
    BleServiceOperation init;
    BleServiceOperation run; /* may be NULL */
} BleServiceDescriptor;

typedef struct {
    bool modified;
    uint8_t max_data_size;
    uint8_t data_size;
    uint8_t* data; /* NULL until the first write when the initial size is 0 */
    BleCharacteristicUpdateCallback update_callback;
    void* update_context;
    BleCharacteristicTxDoneCallback tx_done_callback;
    void* tx_done_context;
    const BleCharacteristicDescriptor* descriptor;
} BleCharacteristicObject;

struct BleServiceObject {
    bool ready;
    const BleServiceDescriptor* descriptor;
    BleCharacteristicObject* characteristics;
    struct Ble* ble;
    TizoMessageQueue* queue; /* the service's shared message queue */
    TizoMutex* service_lock;
    TizoSemaphore* frame_lock; /* one token: guards frame_buf between the receive thread and "BleSrv" */
    bool frame_pending;
    bool frame_bonded; /* the central's bond when the frame was received */
    uint32_t frame_central; /* and the central's number */
    bool frame_local; /* written by this side (the service's Init), not received */
    uint8_t frame_buf[BLE_FRAME_MAX_SIZE];
    size_t frame_size;
    char error[64];
    void* context;
};

typedef struct {
    uint8_t header[BLE_FRAME_HEADER_SIZE];
    uint8_t data[BLE_FRAME_MAX_DATA_SIZE];
} BleCommandBuffer;

typedef void (*BlePostProcessCallback)(struct Ble* ble);
/* Hands a whole frame to the link; returns the bytes taken. */
typedef size_t (*BleTransmit)(struct Ble* ble, const void* frame, size_t size);

struct Ble {
    std::atomic<BleServiceStatus> status;
    const BleCompanion* companion; /* NULL: none */
    TizoMutex* ble_lock;
    TizoSemaphore* mailbox_lock;
    uint8_t mailbox[BLE_FRAME_MAX_SIZE];
    size_t mailbox_size;
    TizoMessageQueue* message_queue;
    TizoEventLoop* event_loop;
    TizoThreadId thread;
    Intercom* intercom;
    IntercomChannel* channel;
    char error[128];
    BleServiceObject services[BLE_SERVICE_COUNT];
    char remote_device_address[BLE_REMOTE_DEVICE_ADDRESS_SIZE];
    TizoPubSub* on_status_change;

    /* The system command being served: a caller's or the service's own. */
    BleCommandBuffer current_command;
    void* command_reply; /* the caller's out data (GetStatus), or NULL */
    size_t command_reply_size;
    TizoMutex* current_command_lock;
    TizoEventFlag* current_command_api_lock;
    BlePostProcessCallback post_process;
    /* The current command is the service's own (Init, Enable at start, the device name, the
     * status query after an unanswered Disable), not a caller's. */
    bool internal_command;
    /* Init went unanswered and is being sent again: callers are refused at once meanwhile. */
    std::atomic<bool> init_unanswered;
    /* The Disable in flight went unanswered: its answer is a status query, not an Error. */
    bool disable_unanswered;
    /* Whether the link was up when its state last changed; written on the thread that sets it. */
    std::atomic<bool> link_up;
    TizoStateSub* link_state_subscription;

    /* The request on the link: its command, 0 when none; it fails after BLE_ANSWER_TIMEOUT_MS.
     * Its tag (1..255, in the header's byte 3) comes back in its answer: a tagged answer to
     * another request (late, after its request gave up, or a copy) is dropped. */
    uint8_t in_flight;
    uint8_t in_flight_tag;
    uint8_t last_tag;
    /* Requests the radio left unanswered, counted: a caller that waits for the command while one
     * more goes unanswered is refused at once rather than meeting the same silence. */
    std::atomic<uint32_t> unanswered;

    /* Started requests (ble_request_start), oldest first: served on "BleSrv" one at a time, each
     * holding the command lock from its first system command until its done is called. */
    struct {
        BleRequest request;
        BleRequestDone done;
        void* context;
    } waiting[BLE_REQUESTS_WAITING_MAX];
    size_t waiting_first;
    size_t waiting_count;
    TizoMutex* waiting_mutex;
    /* The oldest has the command: which of its commands is in progress (Forget has two). */
    bool request_active;
    uint8_t request_step;
    BleState request_state;
    TizoEventLoopTimer* request_retry_timer;
    TizoEventLoopTimer* answer_timer;
    TizoEventLoopTimer* retry_timer;
    TizoEventLoopTimer* init_retry_timer;
    TizoEventLoopTimer* query_retry_timer;
    uint32_t retry_events;

    /* Whether the connected central is bonded, as the latest status frame received says; read
     * by the receive thread for service frames. */
    std::atomic<bool> link_bonded;
    /* The connected central as the status frames say: whether there is one, its address, and its
     * number, which changes whenever the central goes away or another one connects. Written by
     * the receive thread, and on "BleSrv" when the radio goes off. */
    std::atomic<uint32_t> link_central;
    bool link_connected;
    char link_address[BLE_REMOTE_DEVICE_ADDRESS_SIZE];
    /* Set while an Rx or session callback runs: the bond and number of the writer delivered. */
    bool delivering;
    bool delivering_bonded;
    uint32_t delivering_central;

    bool enabled_setting;
    /* enabled_setting is a choice made in this run, not what a load found. */
    bool enabled_chosen;
    Saver* settings_saver;
    DeviceName* device_name;
    TizoPubSubSubscription* device_name_subscription;
    BleTransmit transmit;
    uint8_t tx_buf[BLE_FRAME_MAX_SIZE];
    uint32_t frames_dropped;
};
typedef struct Ble Ble;

extern const BleServiceDescriptor ble_service_descriptors[BLE_SERVICE_COUNT];

/* The instance, its loop, locks and the five service objects, on the thread that runs the loop;
 * no channel open, no event raised. */
Ble* ble_alloc(void);
/* The channel 5 callback (intercom receive thread): checks, then copies into the mailbox or the
 * service's frame buffer; what is not a valid frame is logged and dropped. */
void ble_receive(const uint8_t* data, size_t size, void* context);
/* The custom events, on "BleSrv". */
void ble_handle_events(Ble* ble, uint32_t events);
/* One queued service on "BleSrv". */
void ble_service_process(BleServiceObject* service);
/* Queues the service for processing (waits up to 100 ms); any thread. */
void ble_service_enqueue(BleServiceObject* service);
/* Stores a value locally (marked modified) and queues a Run; false when it is too large. Any thread. */
bool ble_service_write_data(BleServiceObject* service, uint8_t index, const void* data, size_t size);
/* Stores a value marked modified without queueing a Run: for the service's own operations, which
 * run under its lock. False when it is too large. */
bool ble_service_store(BleServiceObject* service, uint8_t index, const void* data, size_t size);
/* Sends a service frame; false when the link did not take it. On "BleSrv". */
bool ble_service_send(BleServiceObject* service, BleIntercomFrameType type, uint8_t command, bool result, const void* data, size_t size);
/* Writes a pending Service Request Init frame and queues the service. */
void ble_service_enqueue_init(BleServiceObject* service);
/* Raises a Device Events flag; any thread. */
void ble_device_events_raise(BleServiceObject* service, uint32_t flags);
/* After each service step that succeeded (or of a ready service): the post-processing, if any. */
void ble_post_process(Ble* ble);
/* A service failed: the whole service is in Error, and a caller still waiting hears false. */
void ble_set_error(Ble* ble);
/* The started request that has the command ends (from the answer handlers, the time-out or the
 * radio going away). */
void ble_request_finish(Ble* ble, BleRequestResult result);
/* Ends every started request still waiting (not the one with the command) with result. */
void ble_fail_waiting(Ble* ble, BleRequestResult result);
void ble_answer_waiting_caller_false(Ble* ble);
/* The settings file's "enabled" into enabled_setting. On "BleSrv". The choice is in force at once;
 * the saver writes it (ble_settings_write) until storage takes it. A file the card could not read
 * is read once it answers, unless a choice was made meanwhile. */
void ble_settings_load(Ble* ble);
void ble_settings_save_enabled(Ble* ble, bool enabled);
bool ble_settings_write(void* context);
