/* The cloud's way to the REST API: "MqttHttpProxySrv" takes each raw HTTP request the cloud
 * publishes on the linked session's "http-request" topic, replays it byte for byte against the
 * device's own web server on the local host, and publishes the raw response to the request's
 * Response Topic with its Correlation Data. It publishes no record. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every request the cloud sends with a response topic and correlation data gets exactly one
 * reply, its correlation data echoed byte for byte: the local server's, or a short one of the
 * proxy's own (422 for a request it does not replay, 413 for one over
 * MQTT_HTTP_PROXY_MAX_REQUEST_SIZE or with correlation data over
 * MQTT_HTTP_PROXY_MAX_CORRELATION_SIZE, and in place of a reply larger than the broker takes, 503
 * for a reply over MQTT_HTTP_PROXY_MAX_REPLY_SIZE, 504 after MQTT_HTTP_PROXY_TIMEOUT_MS from its
 * arrival, 500 when the local exchange failed, 503 when more wait than the heap set aside for
 * them holds), with the web server's JSON error body. At most MQTT_HTTP_PROXY_MAX_REQUESTS run at
 * once, each on its own local connection; a request's acknowledgement is kept back until it has
 * been answered, so the broker holds what comes beyond MQTT_RECEIVE_MAXIMUM, and those that come
 * while all connections are in use (a broker may send more than it should) wait their turn; a
 * reply the link has no room for yet waits for it, keeping its request's place, and so does a
 * refusal, its acknowledgement kept back too, within a heap bound of its own; one that finds no
 * heap left to wait in is queued past the link's limit rather than not sent. No count of requests
 * bounds what the service takes: a burst costs heap within those bounds, never a reply. */
#define MQTT_HTTP_PROXY_TIMEOUT_MS 5000u
#define MQTT_HTTP_PROXY_MAX_REQUESTS 8u
#define MQTT_HTTP_PROXY_MAX_REQUEST_SIZE (80u * 1024u)
#define MQTT_HTTP_PROXY_MAX_CORRELATION_SIZE 4096u
/* Held whole until published; under the link's send buffer, so an idle link always takes it. */
#define MQTT_HTTP_PROXY_MAX_REPLY_SIZE (48u * 1024u)

/* Whether a raw request may be replayed: exactly one request, its head and the body its
 * Content-Length announces and nothing after them (no Transfer-Encoding, at most one
 * Content-Length), a path under "/api/" with something after it, not a blocked route (POST on the
 * bundle upload, "/api/update" itself, judged by the path the web server routes on and the method
 * as it reads it) and not
 * a protocol upgrade. Pure. */
bool mqtt_http_proxy_is_valid_request(const char* data, size_t size);

/* Service entry of "MqttHttpProxySrv". */
int32_t mqtt_http_proxy_srv(void* context);

#ifdef __cplusplus
}
#endif
