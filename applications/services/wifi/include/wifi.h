/* The Wi-Fi service: the radio and its supplicant run on the co-processor; "WifiSrv" drives them
 * over intercom channel 1, keeps the connection state in a state cell of WifiInfo, owns the
 * network interface of the Wi-Fi link (channel 2) and keeps the last network joined in its
 * settings. It publishes the record "wifi" once "intercom" and "network" exist.
 *
 * On the host target the firmware's sockets are the computer's own: the interface is modelled by
 * its link and address as the simulated co-processor reports them. */
#pragma once

#include <core/base.h>
#include <core/state.h>
#include <core/tizo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_WIFI "wifi"

#define WIFI_SSID_SIZE 34
/* An SSID is at most 32 bytes; the field keeps room for the terminator. */
#define WIFI_SSID_MAX_LENGTH 32
#define WIFI_PASSPHRASE_SIZE 64
#define WIFI_PASSPHRASE_MAX_LENGTH 63
#define WIFI_SCAN_RESULTS_MAX 28

typedef enum : uint8_t {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
    WifiStatusMax = 9, /* a result not yet written */
    /* Refusals of this side, never said by the co-processor: the radio is joining or leaving a
     * network (or its link is not known after a leave it never answered), or it did not answer
     * the last request and has said nothing since. */
    WifiStatusBusy = 10,
    WifiStatusNotAnswering = 11,
} WifiStatus;

typedef enum : uint8_t {
    WifiStateUnknown = 0,
    WifiStateDisconnected = 1,
    WifiStateConnected = 2,
    WifiStateConnecting = 3,
    WifiStateDisconnecting = 4,
    WifiStateReconnecting = 5,
} WifiState;

typedef enum : uint8_t {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
} WifiSecurityMode;

typedef enum : uint8_t {
    WifiIpManagementStatic = 0,
    WifiIpManagementDynamic = 1,
} WifiIpManagement;

typedef enum : uint8_t {
    WifiIpTypeV4 = 0,
    WifiIpTypeV6 = 1,
} WifiIpType;

/* Network byte order. */
typedef struct {
    uint8_t addr[4];
} WifiIpv4;

typedef struct {
    uint8_t addr[16];
} WifiIpv6;

typedef struct {
    WifiIpManagement mgmt;
    WifiIpType type;
    struct {
        WifiIpv4 address;
        WifiIpv4 gateway;
        WifiIpv4 mask;
    } ip4;
    /* Carried, neither stored nor used. */
    struct {
        WifiIpv6 local;
        WifiIpv6 global;
        WifiIpv6 gateway;
    } ip6;
} WifiIpConfig;

typedef struct {
    char ssid[WIFI_SSID_SIZE];
    char passphrase[WIFI_PASSPHRASE_SIZE];
    WifiSecurityMode security_mode;
} WifiCredentials;

typedef struct {
    char ssid[WIFI_SSID_SIZE];
    WifiSecurityMode security_mode;
    uint8_t rssi; /* as the co-processor reports it: the dBm value's low byte */
} WifiScanResult;

typedef struct {
    char ssid[WIFI_SSID_SIZE];
    uint8_t bssid[6];
    int32_t rssi;
    uint16_t channel;
    WifiSecurityMode security_mode;
    WifiIpConfig ip_config;
    WifiState state;
} WifiInfo;

typedef struct Wifi Wifi;

/* How many callers' requests may wait behind the one in progress. */
#define WIFI_REQUESTS_WAITING_MAX 4

/* The blocking calls run on the caller's thread and wait for any request in progress. Every
 * request to the co-processor has a time-out (WifiStatusTimeout), so none waits for ever; one
 * that times out ends the requests waiting behind it at once (WifiStatusNotAnswering), so none
 * waits longer than one time-out for a radio already known to be silent. A request the state does not
 * admit while the radio joins or leaves is refused WifiStatusBusy (WifiStatusNotAnswering while
 * the radio is silent). Never call them from a subscriber of the state cell (it runs on
 * "WifiSrv"). */

/* Fills at most max_count results (1 or more; missing arguments crash) and sets count. Refused
 * with WifiStatusScanNotPossible unless Disconnected. */
WifiStatus wifi_scan(Wifi* instance, WifiScanResult* results, size_t* count, size_t max_count);
/* Joins and configures the address; returns once the interface has it, or on failure. An SSID
 * of 1..32 bytes and a pass-phrase of at most 63 bytes, both terminated inside their fields, are
 * required (WifiStatusError otherwise). The network is saved once joined; a failed attempt
 * keeps the network saved before, which the service goes on rejoining by itself. */
WifiStatus wifi_connect(Wifi* instance, const WifiCredentials* credentials, const WifiIpConfig* ip_config);
/* The user's disconnect: leaves the network and forgets it, so that it is neither rejoined nor
 * joined at the next start. While Disconnected it answers WifiStatusAlreadyDisconnected and
 * still forgets the saved network. A lost link or a failed join never forgets it. One the radio
 * does not answer ends in WifiStatusTimeout with the state still Disconnecting: the service asks
 * the radio for its link until it answers, and leaves again while it is still joined. */
WifiStatus wifi_disconnect(Wifi* instance);

/* What a request started without waiting reports when it ends: its status and, for a scan that
 * succeeded, its results (count of them, valid during the call only). Runs on "WifiSrv", exactly
 * once per started request; it must only copy and hand over, never call the blocking calls. */
typedef void (*WifiRequestDone)(WifiStatus status, const WifiScanResult* results, size_t count, void* context);

/* The same three requests for a caller that must not wait (the web server's thread): queued
 * behind the request in progress, done called when each ends. False, with done never called,
 * when WIFI_REQUESTS_WAITING_MAX requests already wait. The arguments are checked as the
 * blocking calls check them; a connect with credentials that do not fit is done at once, on the
 * caller's thread, with WifiStatusError. Any thread. */
bool wifi_scan_start(Wifi* instance, size_t max_count, WifiRequestDone done, void* context);
bool wifi_connect_start(
    Wifi* instance, const WifiCredentials* credentials, const WifiIpConfig* ip_config, WifiRequestDone done, void* context);
bool wifi_disconnect_start(Wifi* instance, WifiRequestDone done, void* context);

/* Whether a network is saved (to be joined again whenever the link is down). Any thread; never
 * waits. */
bool wifi_has_saved_network(Wifi* instance);
/* False while the network joined or forgotten last waits for storage to take it (the service
 * keeps trying); a caller checks it after wifi_connect or wifi_disconnect to report the save.
 * Any thread; never waits. */
bool wifi_is_setting_saved(Wifi* instance);

/* The cell of WifiInfo; subscribers run on "WifiSrv" with the cell locked. */
TizoState* wifi_get_state(Wifi* instance);
/* Copies the current WifiInfo; always Ok. */
WifiStatus wifi_get_info(Wifi* instance, WifiInfo* info);
/* False while the radio cannot be reached: it never answered its start and the co-processor's
 * link is down. A start still awaited on a working link (or on the link's first take-up after the
 * device's start) counts as ready: requests wait for it. Any thread; never waits. */
bool wifi_is_radio_ready(Wifi* instance);

/* "AA:BB:CC:DD:EE:FF". */
void wifi_format_bssid(const uint8_t bssid[6], TizoString* out);
void wifi_format_ipv4(const WifiIpv4* address, TizoString* out);
/* Lower-case groups, the longest run of two or more zero groups (the first of equal runs) as "::". */
void wifi_format_ipv6(const WifiIpv6* address, TizoString* out);

/* The REST layer's code and text for a status ("Generic error" for an unknown value); Busy and
 * NotAnswering are 503 "Radio not ready", with their detail. */
int wifi_status_get_http_code(WifiStatus status);
const char* wifi_status_get_text(WifiStatus status);
/* What a client is told beside the text of Busy and NotAnswering; NULL for every other status. */
const char* wifi_status_get_detail(WifiStatus status);
/* Whether the radio left the last request unanswered and has said nothing since. Any thread;
 * never waits. */
bool wifi_is_radio_silent(Wifi* instance);

/* Service entry of "WifiSrv". */
int32_t wifi_srv(void* context);

#ifdef __cplusplus
}
#endif
