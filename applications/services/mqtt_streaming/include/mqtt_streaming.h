/* The cloud's state stream: "MqttStreamingSrv" takes the linked session's "stream-request"
 * messages, registers one MQTT transport with the state publisher for as long as the request's
 * expiry interval (renewed by every new request) and publishes each encoded State to the
 * request's Response Topic. An empty request, the time-out or the loss of the broker connection
 * stops the stream. It publishes no record. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <state_publisher.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_STREAMING_FRAME_INTERVAL_MS 500u
/* A request without a Message Expiry Interval streams this long. */
#define MQTT_STREAMING_DEFAULT_EXPIRY_S 60u

/* The rate limit of a request payload {"message_limits": {"max_count": n, "interval_s": s}}:
 * max_count rounded (halves away from zero), interval_s x 1000 rounded; both 0 (no limit) when
 * either is missing, negative or not a number, the payload is not JSON, or max_count is 0. Pure. */
RateLimiterLimit mqtt_streaming_parse_limit(const void* payload, size_t size);

/* Service entry of "MqttStreamingSrv". */
int32_t mqtt_streaming_srv(void* context);

#ifdef __cplusplus
}
#endif
