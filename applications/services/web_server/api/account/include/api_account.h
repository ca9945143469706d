/* The account area of the REST API: the cloud link of the MQTT service for local clients.
 * DELETE "" unlinks; POST "link" asks the cloud for a link PIN and answers once it came (or 500
 * after 3 s); GET "info", GET "status"; GET and POST "profile" (the broker profile). Runs on the
 * web server's thread; the MQTT service's calls block it until "MqttSrv" has answered. */
#pragma once

#include <mqtt.h>
#include <web_rest.h>

#ifdef __cplusplus
extern "C" {
#endif

#define API_ACCOUNT_PIN_TIMEOUT_MS 3000u
/* A PIN longer than this is not a PIN: such an answer is not delivered (never cut short). */
#define API_ACCOUNT_PIN_MAX_LENGTH 32u

/* The profile named by a query value: the first of "prod", "dev", "local", "custom" of which
 * the value is a prefix ("p" is "prod"). False for an empty value or no match. Pure. */
bool api_account_profile_from_name(const char* value, MqttProfileId* profile);
/* "dev", "prod", "local", "custom". */
const char* api_account_profile_name(MqttProfileId profile);

/* The "account" row: its context (the sub-table) and the request. */
void* api_account_alloc(void);
bool api_account_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context);

#ifdef __cplusplus
}
#endif
