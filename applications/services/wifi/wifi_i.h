/* Private parts of the Wi-Fi service: the channel 1 records, the instance, its messages and the
 * interface glue of the Wi-Fi link. */
#pragma once

#include <intercom.h>
#include <saver.h>
#include <setting_provider.h>
#include <tizo.h>

#include "wifi.h"
#include "wifi_netif.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAG "WifiSrv"

#define WIFI_REQUEST_SIZE 100
#define WIFI_RESPONSE_SIZE 1016
#define WIFI_RESPONSE_QUEUE_DEPTH 3
#define WIFI_SETTINGS_PATH "/data/settings.json"
#define WIFI_SETTINGS_VERSION 1

/* How long the co-processor may take before a request is given up (WifiStatusTimeout): a join
 * includes its authentication, a scan its sweep of every channel. */
#define WIFI_TX_TIMEOUT_MS 1000
#define WIFI_INIT_TIMEOUT_MS 5000
#define WIFI_SCAN_TIMEOUT_MS 10000
#define WIFI_CONNECT_TIMEOUT_MS 20000
#define WIFI_DISCONNECT_TIMEOUT_MS 5000
/* A co-processor that never answered Init is asked again this often. */
#define WIFI_INIT_RETRY_MS 5000
/* Rejoining the saved network after a failed join, a loss or the co-processor giving up: the
 * first try after this long, each further one after twice the wait before, up to the most. */
#define WIFI_REJOIN_FIRST_MS 5000
#define WIFI_REJOIN_MAX_MS 300000
/* How long the co-processor's own reconnection after a loss may take before this side ends it
 * and rejoins by itself. */
#define WIFI_RECONNECT_TIMEOUT_MS 30000

/* A Disconnect that went unanswered leaves the radio's link unknown: it is asked for after the
 * gap, and again the gap after each query that goes unanswered, so that the state is true within
 * a second of the radio answering again. A radio answers a query at once, from what it knows. */
#define WIFI_QUERY_GAP_MS 250
#define WIFI_QUERY_TIMEOUT_MS 500

#define WIFI_EVENT_REQUEST (1U << 0)
#define WIFI_EVENT_COPROC_RESTARTED (1U << 1)

/* Each request carries a tag (1..255, never 0) in the last byte of its SSID field, which no SSID
 * reaches (32 characters and the terminator); the answer echoes it, so that a late answer to a
 * request given up is never taken for the next one's. */
#define WIFI_REQUEST_TAG_OFFSET 34

#define WIFI_DHCP_TIMEOUT_MS 30000
#define WIFI_FRAME_TX_TIMEOUT_MS 500

typedef enum : uint8_t {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4,
} WifiRequestType;

typedef enum : uint8_t {
    WifiBackendStateDown = 0,
    WifiBackendStateUp = 1,
    WifiBackendStateLost = 2,
} WifiBackendState;

#pragma pack(push, 1)
typedef struct {
    uint8_t type;
    char ssid[WIFI_SSID_SIZE];
    char passphrase[WIFI_PASSPHRASE_SIZE];
    uint8_t security_mode;
} WifiRequest;

typedef struct {
    char ssid[WIFI_SSID_SIZE];
    uint8_t security_mode;
    uint8_t rssi;
} WifiWireScanResult;

typedef struct {
    uint8_t state;
    uint8_t bssid[6];
    uint8_t padding0;
    int32_t rssi;
    uint16_t channel;
    uint8_t padding1[2];
} WifiBackendInfo;

typedef struct {
    uint8_t type;
    uint8_t status;
    /* The request's tag echoed (its byte WIFI_REQUEST_TAG_OFFSET); 0 in what the co-processor
     * says unasked, or from one that does not echo. */
    uint8_t tag;
    uint8_t padding;
    union {
        uint8_t hw_address[6];
        struct {
            WifiWireScanResult results[WIFI_SCAN_RESULTS_MAX];
            uint8_t count;
            uint8_t padding[3];
        } scan;
        WifiBackendInfo backend_info;
    };
} WifiResponse;
#pragma pack(pop)

typedef struct {
    WifiCredentials credentials;
    WifiIpConfig ip_config;
} WifiSettingsV1;

/* A request waiting or in progress. done is NULL for the service's own requests; status is the
 * final status once written (WifiStatusMax before). */
typedef struct {
    WifiRequestType type;
    WifiRequestDone done;
    void* done_context;
    WifiStatus status;
    size_t scan_max;
    WifiCredentials credentials;
    WifiIpConfig ip_config;
    /* A user's disconnect: it also forgets the saved network. */
    bool forget;
} WifiApiMessage;

struct Wifi {
    TizoEventLoop* event_loop;
    TizoMessageQueue* response_queue;
    TizoSemaphore* api_semaphore;
    TizoSemaphore* dhcp_semaphore;
    TizoState* state;
    Intercom* intercom;
    IntercomChannel* channel;
    IntercomChannel* data_channel;
    WifiNetif netif;
    WifiApiMessage api_message;
    bool in_progress;
    /* The service's own request is in api_message, to be processed. */
    bool own_request;
    /* Callers' requests waiting for the one in progress, oldest first: a ring under its mutex,
     * with a token per free place. */
    WifiApiMessage waiting[WIFI_REQUESTS_WAITING_MAX];
    size_t waiting_first;
    size_t waiting_count;
    TizoMutex* waiting_mutex;
    TizoSemaphore* waiting_room;
    /* The results of the scan in progress. */
    WifiScanResult scan_results[WIFI_SCAN_RESULTS_MAX];
    size_t scan_count;
    /* A Disconnect went unanswered: the radio may still be joined. The state stays Disconnecting
     * and the radio is asked for its link until it says (WifiRequestTypeBackendInfo). */
    bool leave_unconfirmed;
    /* The unconfirmed leave was logged; its queries are not, one by one. */
    bool query_announced;
    TizoEventLoopTimer* query_timer;
    /* The radio left a request unanswered and has said nothing since (atomic: read by callers). */
    bool radio_silent;
    WifiRequest request;
    uint8_t request_tag; /* of the request in progress */
    TizoEventLoopTimer* response_timer;
    uint32_t request_sent_at;
    uint32_t request_timeout;
    TizoEventLoopTimer* init_retry_timer;
    uint32_t responses_dropped;
    /* Rejoining: whether a saved network is to be joined again whenever the link is down
     * (until a user's disconnect), and the wait before the next try. */
    bool rejoin;
    uint32_t rejoin_delay_ms;
    TizoEventLoopTimer* rejoin_timer;
    TizoEventLoopTimer* reconnect_timer;
    /* The network joined last while it waits for its file (zero otherwise, and when the last
     * change forgot the network). */
    WifiSettingsV1 unsaved;
    bool unsaved_forgotten;
    Saver* saver;
};

extern const SettingProviderSetting wifi_settings_v1;

/* The instance with its loop, queue, semaphores, state cell (Unknown) and timers, on the thread
 * that will run the loop; no channel open yet. */
Wifi* wifi_alloc(void);

/* Admission, request and response processing on "WifiSrv". */
void wifi_process_request(Wifi* wifi);
void wifi_process_response(Wifi* wifi, const WifiResponse* response);
/* The channel 1 callback (intercom receive thread): a copy into the response queue, never
 * waiting; any other size, or a full queue, is logged and dropped. */
void wifi_receive(const uint8_t* data, size_t size, void* context);
/* Takes api_semaphore without waiting and starts the service's own request; false (nothing
 * done) while another request is in progress. BackendInfo asks the radio for its link. */
bool wifi_request_async(Wifi* wifi, WifiRequestType type, const WifiCredentials* credentials, const WifiIpConfig* ip_config);
void wifi_api_unlock(Wifi* wifi, WifiStatus status);
/* Queues a caller's request (wait: for a free place, ms); false when none came. Any thread. */
bool wifi_request_queue(Wifi* wifi, const WifiApiMessage* message, uint32_t wait);
/* Ends every caller's request waiting, each with status, as if it had been refused. */
void wifi_fail_waiting(Wifi* wifi, WifiStatus status);
/* The checked state machine; credentials for Disconnected -> Connecting, ip_config for the
 * transitions to Connected. */
void wifi_state_transition(Wifi* wifi, WifiState to, const WifiCredentials* credentials, const WifiIpConfig* ip_config);
/* Terminated copies, false when the text does not fit its field. */
bool wifi_credentials_are_valid(const WifiCredentials* credentials);

/* The interface glue. */
void wifi_net_init(Wifi* wifi, const uint8_t mac[6]);
bool wifi_net_up(Wifi* wifi, const WifiIpConfig* ip_config);
void wifi_net_down(Wifi* wifi);
void wifi_net_get_ip_config(Wifi* wifi, WifiIpConfig* out);
/* The channel 2 callback (intercom receive thread): one Ethernet frame. */
void wifi_net_receive(const uint8_t* data, size_t size, void* context);

#ifdef __cplusplus
}

static_assert(sizeof(WifiRequest) == WIFI_REQUEST_SIZE, "a request is 100 bytes");
static_assert(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE, "a response is 1016 bytes");
static_assert(offsetof(WifiResponse, scan.count) == 1012, "the scan count is at 1012");
static_assert(offsetof(WifiResponse, backend_info.rssi) == 12, "the backend rssi is at 12");
static_assert(offsetof(WifiResponse, tag) == 2, "the echoed tag is at 2");
static_assert(offsetof(WifiRequest, ssid) + WIFI_SSID_SIZE - 1 == WIFI_REQUEST_TAG_OFFSET, "the tag is the SSID's last byte");
static_assert(offsetof(WifiResponse, backend_info.channel) == 16, "the backend channel is at 16");
#endif
