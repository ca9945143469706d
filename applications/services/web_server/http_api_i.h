/* The API root's context and the access rules (http_api_access.cpp), kept apart so that the
 * rules can be tested without a server. */
#pragma once

#include <saver.h>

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

/* Wrong keys a peer may give in a row before its key attempts are refused for a while. Counted
 * per peer address, so that one peer's wrong keys never lock out another (the owner with the
 * right key); the table keeps the peers seen last, but never gives up a peer still locked out.
 * Over all peers together at most API_ACCESS_KEY_TRIES_ALL wrong keys are taken in any
 * API_ACCESS_KEY_LOCKOUT_MS: beyond, only peers that have given the right key before have their
 * key tried, so that many addresses buy no more guesses than two. */
#define API_ACCESS_KEY_TRIES 5
#define API_ACCESS_KEY_LOCKOUT_MS 10000u
#define API_ACCESS_KEY_PEERS 16
#define API_ACCESS_KEY_TRIES_ALL 10
#define API_ACCESS_KEY_OWNERS 8

typedef struct {
    uint8_t ip[16];
    bool is_ip6;
    uint32_t wrong_keys; /* in a row; 0: the row is free */
    uint64_t last_wrong_key_ms;
} ApiKeyTries;

/* A peer that gave the right key. */
typedef struct {
    uint8_t ip[16];
    bool is_ip6;
    bool used;
    uint64_t last_right_key_ms;
} ApiKeyOwner;

typedef struct {
    HttpHandlersList handlers;
    ApiAccessMode access_mode;
    char access_key[11];
    ApiKeyTries key_tries[API_ACCESS_KEY_PEERS];
    ApiKeyOwner key_owners[API_ACCESS_KEY_OWNERS];
    /* When the last API_ACCESS_KEY_TRIES_ALL wrong keys of all peers came, a ring. */
    uint64_t wrong_key_ms[API_ACCESS_KEY_TRIES_ALL];
    uint32_t wrong_keys_all; /* taken since the key was set (wrapping below twice the ring's size) */
    /* The access file: the mode and key are in force at once and written until storage takes
     * them (a key that was given is written with them); retried from a timer of the server's
     * manager, added at the first failure. A file the card could not read at start-up is read
     * before the next request is judged once the card answers; a mode or key set since stays. */
    Saver* access_saver;
    bool access_key_unsaved;
    bool access_mode_set;
    struct mg_timer* access_retry;
    struct mg_mgr* access_retry_mgr;
} ApiRootCtx;

/* Forgets every peer's wrong and right keys (a new key was set). */
void http_api_key_tries_reset(ApiRootCtx* ctx);
/* The wrong keys the peer of c has given in a row. */
uint32_t http_api_key_tries_of(const ApiRootCtx* ctx, const struct mg_connection* c);

typedef enum {
    ApiAccessAllowed = 0,
    ApiAccessForbidden = 1, /* no key could let it in */
    ApiAccessThrottled = 2, /* a key was given while wrong keys are locked out */
    ApiAccessKeyMissing = 3, /* the key is required and none came where it is looked for */
    ApiAccessKeyWrong = 4,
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
/* Whether a Host header value (with or without a port) names this device: "localhost", the
 * address the connection arrived at, the USB network's address, or its mDNS name
 * ("<hostname>.local"). Against DNS rebinding: a page of another site that got its name pointed
 * at the device still sends that name. */
bool http_api_host_is_device(const struct mg_connection* c, struct mg_str host);
/* Whether the request may be served at all by its Host: none given, or the device's. */
bool http_api_host_allowed(const struct mg_connection* c, struct mg_http_message* hm);
/* Whether the request comes from a page of another site: an Origin header that is not the
 * device's own origin, "http://", a name of the device and the port the request arrived at. */
bool http_api_origin_is_foreign(const struct mg_connection* c, struct mg_http_message* hm);
/* The access rules for a request under "/api" (path relative to it); counts wrong keys. The local
 * host and the USB computer are admitted by their address alone, unless the request comes from a
 * page of another site (which their browsers would let drive the API) or names no host (which
 * no browser sends): that one needs what any other peer needs. */
ApiAccessVerdict http_api_is_access_allowed(
    ApiRootCtx* ctx, const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm);
/* The requested API version against this firmware's major version. */
ApiVersionVerdict http_api_is_version_allowed(HttpMethod method, struct mg_http_message* hm, unsigned major);
