/* The API root's context and the access rules (http_api_access.cpp), kept apart so that the
 * rules can be tested without a server. */
#pragma once

#include "web_server_i.h"

typedef enum {
    ApiAccessDisabled = 0,
    ApiAccessEnabled = 1,
    ApiAccessKeyRequired = 2,
} ApiAccessMode;

/* The interface a connection arrived on. On the host the loopback interface is 127.0.0.1
 * talking to 127.0.0.1; the USB computer is a lease address talking to the USB network's own
 * address (a loopback one when its settings say so) while the cable is mounted and awake; every
 * other peer stands for a Wi-Fi peer. */
typedef enum {
    HttpPeerLoopback = 0,
    HttpPeerWifi = 1,
    HttpPeerUsb = 2,
} HttpPeerInterface;

/* Wrong keys allowed in a row before key attempts are refused for a while. */
#define API_ACCESS_KEY_TRIES 5
#define API_ACCESS_KEY_LOCKOUT_MS 10000u

typedef struct {
    HttpHandlersList handlers;
    ApiAccessMode access_mode;
    char access_key[11];
    /* Wrong keys in a row and the time of the last one. */
    uint32_t wrong_keys;
    uint64_t last_wrong_key_ms;
} ApiRootCtx;

typedef enum {
    ApiAccessAllowed = 0,
    ApiAccessForbidden = 1,
    ApiAccessThrottled = 2, /* a key was given while wrong keys are locked out */
} ApiAccessVerdict;

typedef enum {
    ApiVersionAllowed = 0,
    ApiVersionBad = 1, /* 400 */
    ApiVersionIncompatible = 2, /* 405 */
} ApiVersionVerdict;

/* 4 to 10 decimal digits. */
bool validate_access_key(const char* key);
/* Equal texts, compared in a time that does not depend on where they differ. */
bool http_api_key_equal(const char* a, const char* b);
HttpPeerInterface http_api_peer_interface(const struct mg_connection* c);
/* The access rules for a request under "/api" (path relative to it); counts wrong keys. */
ApiAccessVerdict http_api_is_access_allowed(
    ApiRootCtx* ctx, const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm);
/* The requested API version against this firmware's major version. */
ApiVersionVerdict http_api_is_version_allowed(HttpMethod method, struct mg_http_message* hm, unsigned major);
