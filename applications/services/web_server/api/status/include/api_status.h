/* The status area of the REST API: "status" (GET /api/status and /api/status/<section> with the
 * sections "device", "firmware", "system" and "power" as JSON objects) and "status/ws" (a
 * WebSocket on which up to four clients switch the state publisher's protobuf stream on and
 * off with {"enable": true|false} and receive one State per binary message; PINGs every 10 s
 * close a client that stops answering). The rows' hooks run on the web server's thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <web_rest.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encoded States waiting for a stream client, and the most of its stream the server keeps unsent
 * for it: beyond that its updates are skipped until it takes some. */
#define API_STATUS_QUEUE_SIZE 8u
#define API_STATUS_SEND_AHEAD (16u * 1024u)
#define API_STATUS_FRAME_INTERVAL_MS 100u
#define API_STATUS_SEMVER_MAJOR 17u

/* "%02lud %02luh %02lum %02lus" of a time in seconds. */
void api_status_format_uptime(uint64_t seconds, char* out, size_t size);

/* A client's text message: true with enable set for a JSON object with the boolean "enable". */
bool api_status_parse_enable(struct mg_str text, bool* enable);

/* The "status" row: its context (the boot time, taken when the server starts) and GET on the
 * exact path or one section; every other path is declined. */
void* api_status_alloc(void);
bool api_status_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

/* The "status/ws" row: its context (the stream's client pool, api_stream.h) and the upgrade on
 * the exact path. */
void* api_status_ws_alloc(void);
bool api_status_ws_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

#ifdef __cplusplus
}
#endif
