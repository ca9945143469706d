/* The Wi-Fi area of the REST API: "networks" (GET, a scan), "connect" (POST, credentials and an
 * IP configuration as JSON), "disconnect" (POST) and "status" (GET, from the service's state).
 * A scan, connect or disconnect is started on the Wi-Fi service without waiting, and its reply
 * is sent from the web server's loop once the service has ended it: a silent radio holds no
 * other request. A pass-phrase goes to the Wi-Fi service and nowhere else: no reply and no log
 * line carries it. */
#pragma once

#include <stddef.h>

#include <web_rest.h>
#include <wifi.h>

#ifdef __cplusplus
extern "C" {
#endif

#define API_WIFI_SCAN_MAX 20u

/* The connect body: true with credentials and ip_config filled; false with the reply's error
 * text in error. Pure. */
bool api_wifi_parse_connect(const char* body, size_t size, WifiCredentials* credentials, WifiIpConfig* ip_config,
    char* error, size_t error_size);

/* The "wifi" row: its context (the sub-table) and the request. */
void* api_wifi_alloc(void);
bool api_wifi_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

#ifdef __cplusplus
}
#endif
